/*
 * Implements the Language dialog. The constructor builds the designed form, adds the copy menu and
 * the flag-drawing item delegate, connects the signals, and then calls FormCreate. FormCreate sets
 * the translated captions, fills the sorted language list, shows the credits and records the item
 * shown at opening. Button1Click compares the current item with that record and either just closes
 * or, once confirmed, calls Restart. Restart writes the restart script and then runs it, unless
 * the process-wide restart hook is set.
 */
#include "companion/gui/TranslateForm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>

#include "companion/Translation.h"
#include "companion/Website.h"
#include "companion/gui/CompanionGui.h"
#include "companion/gui/Desktop.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "runtime/Exceptions.h"
#include "ui_TranslateForm.h"

using companiongui::FromStd;
using companiongui::Tr;

namespace {

// Fixed row height of every list item, whatever the font; the 24×16 flag fits inside it with one
// pixel to spare above.
constexpr int kItemHeight = 18;
constexpr QSize kFlagSize(24, 16);

// A function-local static, so the hook exists on first use and all dialogs share it; an empty
// function means the real restart.
std::function<void(const std::string&)>& RestartHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// ComboBox1's owner drawing: the flag at the left of the item, the text beside it at the same top.
class TLanguageItemDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The style draws only the background and selection, because text and icon are cleared first;
    // the flag and text are then drawn by ComboBox1DrawItem, in the highlighted text colour when
    // the item is selected.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        const QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);

        painter->save();
        painter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                   : QPalette::Text));
        TTranslateForm::ComboBox1DrawItem(*painter, option.rect, index.data(Qt::DisplayRole).toString());
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The width is the default hint plus the 24-pixel flag, so the text beside the flag is not
        // cut off; the height is always 18.
        return {QStyledItemDelegate::sizeHint(option, index).width() + kFlagSize.width(), kItemHeight};
    }
};

}  // namespace

void TTranslateForm::SetRestartHook(std::function<void(const std::string&)> hook) {
    RestartHook() = std::move(hook);
}

void TTranslateForm::ComboBox1DrawItem(QPainter& painter, const QRect& rect, const QString& text) {
    // The flag sits one pixel below the item's top. The text starts 28 pixels in (the 24-pixel
    // flag plus a 4-pixel gap) and is centred vertically.
    FlagPicture(text).paint(&painter, QRect(rect.topLeft() + QPoint(0, 1), kFlagSize));
    painter.drawText(rect.adjusted(kFlagSize.width() + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

QIcon TTranslateForm::FlagPicture(const QString& itemText) {
    // The Name of the item's flag, read as Latin-1, names the picture to load.
    return companiongui::Picture(QString::fromLatin1(LanguageFlag(itemText.toStdString()).Name));
}

TTranslateForm::TTranslateForm(const TCompanionContext& context, QWidget* parent)
    : QDialog(parent), context_(context), ui_(std::make_unique<Ui::TranslateForm>()) {
    // Runs before setupUi and before the Picture calls below.
    companiongui::InitResources();
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Freezes the dialog at the size the designed form gives it.
    setFixedSize(size());
    ComboBox1 = ui_->ComboBox1;
    RichEdit1 = ui_->RichEdit1;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;
    Label3 = ui_->Label3;
    Button1 = ui_->Button1;
    Button1->setIcon(companiongui::Picture(QStringLiteral("tick_button")));

    // The menu is a child of the dialog and its actions belong to the menu, so Qt deletes them
    // together with the dialog.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Copy1 = PopupMenu1->addAction(QStringLiteral("Copy"));
    Copy1->setObjectName(QStringLiteral("Copy1"));
    Copy1->setIcon(companiongui::Picture(QStringLiteral("copy")));
    SelectAll1 = PopupMenu1->addAction(QStringLiteral("Select All"));
    SelectAll1->setObjectName(QStringLiteral("SelectAll1"));
    ComboBox1->setItemDelegate(new TLanguageItemDelegate(ComboBox1));

    connect(ComboBox1, &QComboBox::currentIndexChanged, this, &TTranslateForm::ComboBox1Change);
    connect(Button1, &QPushButton::clicked, this, &TTranslateForm::Button1Click);
    connect(Copy1, &QAction::triggered, this, &TTranslateForm::Copy1Click);
    connect(SelectAll1, &QAction::triggered, this, &TTranslateForm::SelectAll1Click);
    // The request gives a point local to RichEdit1; it is mapped to screen coordinates for the
    // popup.
    connect(RichEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(RichEdit1->mapToGlobal(at)); });
    // Label3 has no click signal, so eventFilter turns its left-button release into Label3Click.
    Label3->installEventFilter(this);
    FormCreate();
}

TTranslateForm::~TTranslateForm() = default;

void TTranslateForm::FormCreate() {
    setWindowTitle(Tr(context_, "Language"));
    Label1->setText(Tr(context_, "User Interface Language:"));
    Label2->setText(Tr(context_, "Translated by:"));
    Button1->setText(Tr(context_, "OK"));
    Label3->setText(Tr(context_, "Contribute to Translation"));
    Copy1->setText(Tr(context_, "Copy"));
    SelectAll1->setText(Tr(context_, "Select All"));

    // The designed "English" item stays; the list is kept sorted (without regard to case).
    const TTranslator& translator = companiongui::TranslatorOf(context_);
    // "English" is always in the list, with one more item for each language file.
    QStringList items{QStringLiteral("English")};
    for (const std::string& file : translator.LanguageFiles) items << FromStd(LanguageItemText(file));
    // A stable sort, so items that differ only in case keep their order.
    std::stable_sort(items.begin(), items.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    const QString selected = ComboBox1->currentText();
    {
        // Blocks currentIndexChanged while the list is rebuilt, so ComboBox1Change runs only once,
        // below.
        const QSignalBlocker block(ComboBox1);
        ComboBox1->clear();
        for (const QString& item : items) ComboBox1->addItem(FlagPicture(item), item);
        // findText returns -1 when the earlier text is no longer in the list, which leaves nothing
        // selected. The translator's current language then takes over whenever it is found.
        ComboBox1->setCurrentIndex(ComboBox1->findText(selected, Qt::MatchExactly | Qt::MatchCaseSensitive));
        const int current = ComboBox1->findText(FromStd(translator.CurrentLanguageName),
                                                Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (current >= 0) ComboBox1->setCurrentIndex(current);
    }
    ComboBox1Change();
    // Button1Click compares against this to decide whether a restart is needed.
    shownAtOpening_ = ComboBox1->currentText();
}

void TTranslateForm::ComboBox1Change() {
    const TTranslator& translator = companiongui::TranslatorOf(context_);
    const std::string credits =
        LanguageCredits(translator.LanguageFolder, ComboBox1->currentText().toStdString());
    QStringList lines;
    for (const std::string& line : SplitCredits(credits)) lines << FromStd(line);
    RichEdit1->clear();
    // When there are no credits, the box stays empty.
    if (!credits.empty()) RichEdit1->setPlainText(lines.join(QLatin1Char('\n')));
}

void TTranslateForm::Button1Click() {
    const QString itemText = ComboBox1->currentText();
    // An unchanged choice just closes the dialog, with no confirmation and no restart.
    if (itemText == shownAtOpening_) {
        accept();
        return;
    }
    // Answering No leaves the dialog open and changes nothing.
    if (!CaptionedMessageDialog(this, Tr(context_, "Restart Application?"), Tr(context_, "Confirmation"),
                                {Tr(context_, "Yes"), Tr(context_, "No")}))
        return;
    Restart(itemText);
}

void TTranslateForm::Restart(const QString& itemText) {
    // The item text names the file, so for example "French" becomes "French.lang.txt". This
    // happens only when the context supplies the callback.
    if (context_.SetLanguageFile) context_.SetLanguageFile(itemText.toStdString() + ".lang.txt");
    QApplication::processEvents();
    const std::string dataFolder = platform::IncludeTrailingPathDelimiter(context_.DataFolder);
    try {
        WriteRestartScript(dataFolder, platform::ExecutablePath());
        QApplication::processEvents();
        // With a hook set, the script is written but not run, the application keeps going, and the
        // dialog is accepted.
        if (RestartHook()) {
            RestartHook()(dataFolder);
        } else {
            RunRestartScript(dataFolder);
            QApplication::processEvents();
            QCoreApplication::quit();
        }
    } catch (const std::exception& failure) {
        // The language stays as it is; the program goes on.
        ShowErrorMessage(this, QString::fromLocal8Bit(failure.what()));
        // On failure the dialog stays open; accept is reached only when the restart path succeeds.
        return;
    }
    accept();
}

void TTranslateForm::Copy1Click() {
    RichEdit1->copy();
}

void TTranslateForm::SelectAll1Click() {
    RichEdit1->selectAll();
}

void TTranslateForm::Label3Click() {
    OpenUrl(QUrl(FromStd(MakerWebsiteUrl("https", "/translation/"))));
}

bool TTranslateForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label3 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label3Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
