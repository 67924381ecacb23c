#include "companion/gui/TranslateForm.h"

#include "companion/gui/CompanionWindows.h"

TTranslateForm::TTranslateForm(const TCompanionContext&, QWidget* parent) : QDialog(parent) {}
TTranslateForm::~TTranslateForm() = default;
