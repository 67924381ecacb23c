#pragma once
// Helpers shared by the companion windows (not part of the library's interface).

#include <QIcon>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <string>

struct TCompanionContext;
class TTranslator;
class QMouseEvent;
class QWidget;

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
// The application's icon as `window` inherits it (from its parent or the application), else the
// program's icon file.
QIcon ApplicationIcon(const QWidget& window);

// Moving a borderless or tool window by dragging its background: a press of any button but the
// right one starts it, the window follows the pointer by the distance moved, the release ends it.
class TWindowDrag {
  public:
    // Answers whether the press started a drag.
    bool Down(const QMouseEvent& event);
    // Answers whether a drag is under way (and moved the window).
    bool Move(QWidget& window, const QMouseEvent& event);
    // Answers whether a drag ended.
    bool Up();

  private:
    bool dragging_ = false;
    QPoint from_;
};

}  // namespace companiongui
