#include "companion/gui/AboutBox.h"

#include "companion/gui/CompanionWindows.h"

TAboutBox::TAboutBox(const TCompanionContext&, QWidget* parent) : QDialog(parent) {}
TAboutBox::~TAboutBox() = default;
