#include "companion/gui/NewVer.h"

#include "companion/gui/CompanionWindows.h"

TNewVer::TNewVer(const TCompanionContext&, QWidget* parent) : QWidget(parent) {}
TNewVer::~TNewVer() = default;
