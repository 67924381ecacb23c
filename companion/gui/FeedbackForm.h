#pragma once
// The Feedback window: an opinion, optionally marked "I like it!" or "I dislike it!" and with an
// e-mail address, sent to the maker's feedback service while the window waits.

#include <QDialog>
#include <memory>

#include "companion/Feedback.h"
#include "companion/gui/CompanionWindows.h"

namespace Ui {
class FeedbackForm;
}
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TFeedbackForm : public QDialog {
    Q_OBJECT
  public:
    explicit TFeedbackForm(const TCompanionContext& context, QWidget* parent = nullptr);
    ~TFeedbackForm() override;

    // A panel counts as chosen when its background is not the button face.
    bool IsChosen(const QFrame* panel) const;
    // What the window holds now, as the sender takes it.
    TFeedbackInput Input() const;

    // Replaces the post to the feedback service (tests); answers whether it was confirmed.
    using TSender = std::function<bool(const std::vector<TFormField>& fields)>;
    static void SetSenderHook(TSender sender);

    QFrame* Panel4 = nullptr;
    QFrame* Panel5 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* BitBtn1 = nullptr;

  public slots:
    void FormCreate();
    void Panel4MouseDown();
    void Panel5MouseDown();
    void BitBtn1Click();
    void Memo1Change();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void SetChosen(QFrame* panel, bool chosen);
    QLabel* CaptionOf(const QFrame* panel) const;

    TCompanionContext context_;
    std::unique_ptr<Ui::FeedbackForm> ui_;
};
