#pragma once

#include <QDialog>
#include <memory>

struct TCompanionContext;

class TTranslateForm : public QDialog {
    Q_OBJECT
  public:
    explicit TTranslateForm(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TTranslateForm() override;
};
