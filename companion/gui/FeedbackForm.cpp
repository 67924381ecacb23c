#include "companion/gui/FeedbackForm.h"

#include "companion/gui/CompanionWindows.h"

TFeedbackForm::TFeedbackForm(const TCompanionContext&, QWidget* parent) : QDialog(parent) {}
TFeedbackForm::~TFeedbackForm() = default;
