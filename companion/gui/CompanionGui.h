#pragma once
// Helpers shared by the companion windows (not part of the library's interface).

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string>

struct TCompanionContext;
class TTranslator;

namespace companiongui {

// Registers the library's pictures and the font substitution for Tahoma; safe to call often.
void InitResources();

// The translator the windows of `context` use.
const TTranslator& TranslatorOf(const TCompanionContext& context);
// `key` translated for `context`, as a QString.
QString Tr(const TCompanionContext& context, const char* key);

QString FromStd(const std::string& text);

// A picture of the library by its collection name ("close", "arrow", "de", ...).
QIcon Picture(const QString& name);
// A picture at `size` logical pixels, drawn for `devicePixelRatio`.
QPixmap PicturePixmap(const QString& name, QSize size, qreal devicePixelRatio);
// The application's icon; our own drawing when the application has none.
QIcon ApplicationIcon();

}  // namespace companiongui
