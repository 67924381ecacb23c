#pragma once

#include <QWidget>
#include <memory>

struct TCompanionContext;

class TNewVer : public QWidget {
    Q_OBJECT
  public:
    explicit TNewVer(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TNewVer() override;
};
