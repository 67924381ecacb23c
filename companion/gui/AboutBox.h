#pragma once

#include <QDialog>
#include <memory>

struct TCompanionContext;

class TAboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutBox(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TAboutBox() override;
};
