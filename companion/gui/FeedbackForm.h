#pragma once

#include <QDialog>
#include <memory>

struct TCompanionContext;

class TFeedbackForm : public QDialog {
    Q_OBJECT
  public:
    explicit TFeedbackForm(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TFeedbackForm() override;
};
