/*
 * Shared helpers for the companion windows: one-time resource and font setup, and translation
 * through the context's own translator or the process-wide one. SVG pictures are looked up among
 * the flags first and then among the general images. A small drag tracker moves a window by the
 * pointer's movement between mouse events.
 */
#include "companion/gui/CompanionGui.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

#include "companion/Translation.h"
#include "companion/gui/CompanionWindows.h"

// Q_INIT_RESOURCE sits in a global function because the macro cannot be expanded inside a
// namespace.
static void InitCompanionQrc() {
    Q_INIT_RESOURCE(companion);
}

namespace companiongui {

void InitResources() {
    // The static's initializer runs once per process, so every later call only reads the flag.
    static const bool done = [] {
        InitCompanionQrc();
        // The layouts name Tahoma; where it is missing the system's sans font takes its place.
        QFont::insertSubstitutions(
            QStringLiteral("Tahoma"),
            {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Sans Serif")});
        return true;
    }();
    (void)done;
}

const TTranslator& TranslatorOf(const TCompanionContext& context) {
    return context.Translator != nullptr ? *context.Translator : Translator();
}

QString Tr(const TCompanionContext& context, const char* key) {
    return FromStd(TranslatorOf(context).TranslateText(key));
}

QString FromStd(const std::string& text) {
    return QString::fromStdString(text);
}

static QString PicturePath(const QString& name) {
    const QString flag = QStringLiteral(":/companion/images/flags/%1.svg").arg(name);
    if (QFile::exists(flag)) return flag;
    return QStringLiteral(":/companion/images/%1.svg").arg(name);
}

QPixmap PicturePixmap(const QString& name, QSize size, qreal devicePixelRatio) {
    InitResources();
    // The pixmap holds device pixels: 32×32 at ratio 1.5 becomes 48×48. Setting the ratio
    // afterwards makes it lay out as 32×32 logical pixels.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(PicturePath(name));
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon Picture(const QString& name) {
    InitResources();
    return QIcon(PicturePath(name));
}

QIcon ApplicationIcon(const QWidget& window) {
    // The window's own icon, else its parent's, else the application's (Qt walks that chain).
    const QIcon icon = window.windowIcon();
    // An icon that is non-null but yields no 32-pixel pixmap also falls back to the program's own
    // picture.
    if (!icon.isNull() && !icon.pixmap(32).isNull()) return icon;
    return Picture(QStringLiteral("appicon"));
}

bool TWindowDrag::Down(const QMouseEvent& event) {
    if (event.button() == Qt::RightButton) return false;
    dragging_ = true;
    from_ = event.globalPosition().toPoint();
    return true;
}

bool TWindowDrag::Move(QWidget& window, const QMouseEvent& event) {
    if (!dragging_) return false;
    const QPoint at = event.globalPosition().toPoint();
    // Only the step since the previous event is added, and from_ then advances, so no step is
    // counted twice.
    window.move(window.pos() + (at - from_));
    from_ = at;
    return true;
}

bool TWindowDrag::Up() {
    const bool was = dragging_;
    dragging_ = false;
    return was;
}

}  // namespace companiongui
