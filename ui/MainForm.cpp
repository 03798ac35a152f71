/*
 * Lays out a fixed-size window by hand and connects its controls to loading, extraction and
 * saving. Dialog choices and dropped files meet in loadInto, which fills Picture1 or Picture2. A
 * run works on the shared images_ and speaks to the window only through Host, while saving reads
 * Picture4. Because a run lets events through at each yield, other handlers can nest inside it on
 * the same stack; closing_ tells the run to stop and runDepth_ tells that one is still active.
 */
#include "MainForm.h"

#include <limits>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include "AppIcon.h"
#include "ButtonKeys.h"
#include "ImageIntake.h"
#include "NumericGuard.h"
#include "PathBox.h"
#include "ResultWindow.h"
#include "Startup.h"
#include "UiPrompts.h"

namespace zorvane::ui {

namespace {

// Places are given in twips, 15 to a device-independent pixel.
constexpr int px(int twips) { return twips / 15; }

// The label takes its size from its text and font, so the font must already be set on the parent.
// Integer division places it: y = 1365 twips becomes 91 pixels.
QLabel* autoSizedLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setMargin(0);
    label->setIndent(0);
    label->move(px(x), px(y));
    label->adjustSize();  // one line of its text, top-left corner kept
    return label;
}

// `twips` is a QRect in twips, converted member by member: {4680, 120, 375, 255} becomes x 312, y
// 8, 25 wide and 17 high.
QPushButton* button(QWidget* parent, const char* name, const QString& text, QRect twips) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setGeometry(px(twips.x()), px(twips.y()), px(twips.width()), px(twips.height()));
    return b;
}

// The caller names the class, so a PathBox comes back as a PathBox and its filesDropped signal can
// be connected without a cast.
template <class Edit>
Edit* textBox(QWidget* parent, const char* name, QRect twips) {
    auto* e = new Edit(parent);
    e->setObjectName(QString::fromLatin1(name));
    // QLineEdit cuts text at 32767 characters by default, also text given to setText; the raised
    // limit keeps long text whole.
    e->setMaxLength(std::numeric_limits<int>::max());
    e->setGeometry(px(twips.x()), px(twips.y()), px(twips.width()), px(twips.height()));
    return e;
}

}  // namespace

// The window side of a run. After the window was asked to close, the run gets false from its
// next yield and touches nothing more.
class MainForm::Host : public RunHost {
  public:
    explicit Host(MainForm& form) : form_(form) {}

    // The three settings are read from the controls at the moment of the call, so a change made
    // during a yield is seen by a later call.
    std::string toleranceText() override { return form_.MixLimit->text().toStdString(); }
    std::string mergeText() override { return form_.PicZoom->text().toStdString(); }
    bool samePart() override { return form_.SamePick->isChecked(); }
    void setProgress(std::string_view caption) override {
        // A string_view need not end in a zero byte, so the length is passed along.
        form_.ProgressLabel->setText(QString::fromUtf8(caption.data(), qsizetype(caption.size())));
    }
    void showResult(std::shared_ptr<const Raster> image, std::string_view title) override {
        form_.showResult(std::move(image),
                         QString::fromUtf8(title.data(), qsizetype(title.size())));
    }
    bool yieldRow() override {
        // Tested on both sides of the event processing: here so that a closing form handles no
        // further events for the run, and below because closeEvent may have run inside
        // processEvents.
        if (form_.closing_) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return !form_.closing_;
    }
    void runFailed(std::string_view message) override {
        // A form that is going away opens no message box.
        if (form_.closing_) return;
        // The run did not finish: "実行中" would claim it is still going.
        form_.ProgressLabel->clear();
        form_.prompts_->showError(&form_, kRunFailedTitle,
                                  QString::fromUtf8(message.data(), qsizetype(message.size())));
    }

  private:
    MainForm& form_;
};

// ownPrompts_ is declared before prompts_ and is therefore initialised first, which lets prompts_
// point into it. CustomizeWindowHint switches off the default title bar buttons, so just the hints
// listed here apply.
MainForm::MainForm(UiPrompts* prompts)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      ownPrompts_(prompts ? nullptr : std::make_unique<QtPrompts>()),
      prompts_(prompts ? prompts : ownPrompts_.get()) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(kMainTitle);
    // Must precede buildControls: the labels inherit this font and measure their text with it.
    setFont(uiFont());
    setWindowIcon(resources::applicationIcon());
    setFixedSize(kClientSize);
    buildControls();
    Form_Load();
}

MainForm::~MainForm() {
    Q_ASSERT_X(runDepth_ == 0, "MainForm", "deleted while one of its handlers is running");
    // The result window has no parent, so nothing else deletes it with the form. The QPointer is
    // null if the window is already gone. Deleting it here, before the members are destroyed,
    // keeps the prompts and lastPngPath_ it was given valid to its end.
    if (resultWindow_) delete resultWindow_.data();
}

void MainForm::buildControls() {
    Label2 = autoSizedLabel(this, "Label2", QStringLiteral("抜き出すキャラクタ画像"), 120, 120);
    CharactorPic = textBox<PathBox>(this, "CharactorPic", {1800, 120, 2895, 270});
    CharactorDlg = button(this, "CharactorDlg", QStringLiteral("..."), {4680, 120, 375, 255});
    Label1 = autoSizedLabel(this, "Label1", QStringLiteral("背景画像"), 960, 480);
    BackPick = textBox<PathBox>(this, "BackPick", {1800, 480, 2895, 270});
    BackDlg = button(this, "BackDlg", QStringLiteral("..."), {4680, 480, 375, 255});

    // Sized by hand, not by its text, because the caption changes during a run; it stays centred
    // in a place 97 by 17 pixels.
    ProgressLabel = new QLabel(this);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    ProgressLabel->setAlignment(Qt::AlignCenter);
    ProgressLabel->setGeometry(px(0), px(840), px(1455), px(255));

    DoPick = button(this, "DoPick", QStringLiteral("背景を抜き取り"), {1560, 840, 1695, 375});
    SavePic =
        button(this, "SavePic", QStringLiteral("抜き取った画像の保存"), {3360, 840, 1935, 375});
    Label3 =
        autoSizedLabel(this, "Label3", QStringLiteral("近い色なら切り抜く（64まで）"), 0, 1365);
    MixLimit = textBox<QLineEdit>(this, "MixLimit", {2040, 1320, 615, 270});
    MixLimit->setAlignment(Qt::AlignCenter);
    Label6 = autoSizedLabel(this, "Label6", QStringLiteral("色"), 2760, 1365);
    Label4 =
        autoSizedLabel(this, "Label4", QStringLiteral("近い点をまとめる（50まで）"), 3000, 1365);
    PicZoom = textBox<QLineEdit>(this, "PicZoom", {4920, 1320, 615, 270});
    PicZoom->setAlignment(Qt::AlignCenter);
    Label5 = autoSizedLabel(this, "Label5", QStringLiteral("％"), 5640, 1365);

    SamePick = new QCheckBox(QStringLiteral("一致する部分を切り出す"), this);
    SamePick->setObjectName(QStringLiteral("SamePick"));
    SamePick->setGeometry(px(3240), px(1680), px(2415), px(180));
    // The box's place is one text line tall; a smaller tick box fits it whole.
    SamePick->setStyleSheet(QStringLiteral("QCheckBox::indicator { width: 10px; height: 10px; }"));

    // Labels lie beneath the controls they may reach under, as labels do.
    for (QLabel* l : {Label1, Label2, Label3, Label4, Label5, Label6}) l->lower();

    // Each call puts its second control right after its first, so the chain is built from front to
    // back.
    QWidget::setTabOrder(DoPick, SavePic);
    QWidget::setTabOrder(SavePic, CharactorPic);
    QWidget::setTabOrder(CharactorPic, BackPick);
    QWidget::setTabOrder(BackPick, CharactorDlg);
    QWidget::setTabOrder(CharactorDlg, BackDlg);
    QWidget::setTabOrder(BackDlg, MixLimit);
    QWidget::setTabOrder(MixLimit, PicZoom);
    QWidget::setTabOrder(PicZoom, SamePick);
    DoPick->setFocus();

    auto* enterKeys = new EnterPressesButton(this);
    for (QPushButton* b : {DoPick, SavePic, CharactorDlg, BackDlg}) pressOnEnter(b, enterKeys);

    connect(DoPick, &QPushButton::clicked, this, [this] { DoPick_Click(); });
    connect(SavePic, &QPushButton::clicked, this, [this] { SavePic_Click(); });
    connect(CharactorDlg, &QPushButton::clicked, this, [this] { OpenPicDialog(kCharacterKind); });
    connect(BackDlg, &QPushButton::clicked, this, [this] { OpenPicDialog(kBackgroundKind); });
    // Queued: the drop completes (and the source learns so) before any message box opens.
    connect(
        CharactorPic, &PathBox::filesDropped, this,
        [this](const QStringList& paths) { dropFiles(InputKind::Character, paths); },
        Qt::QueuedConnection);
    connect(
        BackPick, &PathBox::filesDropped, this,
        [this](const QStringList& paths) { dropFiles(InputKind::Background, paths); },
        Qt::QueuedConnection);
    // textChanged also fires for text set by code, so the limits hold for that too. They are the
    // ones the two labels announce.
    connect(MixLimit, &QLineEdit::textChanged, this, [this] { guard(MixLimit, 64); });
    connect(PicZoom, &QLineEdit::textChanged, this, [this] { guard(PicZoom, 50); });
}

// Appends to the current title, so it must run once, after the constructor has set kMainTitle.
void MainForm::Form_Load() { setWindowTitle(windowTitle() + QLatin1Char(' ') + versionText()); }

// With a maximum of 64, 64.5 rounds to the even 64 and stays as typed, while 65 is replaced by
// "64".
void MainForm::guard(QLineEdit* field, int maximum) {
    // setText raises textChanged again; that second pass finds "0" or the maximum and stops.
    if (std::optional<QString> replacement = guardReplacement(field->text(), maximum)) {
        field->setText(*replacement);
    }
}

// Text typed into the box loads nothing; the box reports drops only, and its text is rewritten
// here after a successful load.
void MainForm::LoadCharactor(QString path) { loadInto(images_.Picture1, CharactorPic, path); }

void MainForm::LoadBack(QString path) { loadInto(images_.Picture2, BackPick, path); }

// The file is read and decoded completely before `target` is touched, which is what lets a refusal
// leave the old picture in place.
void MainForm::loadInto(WorkImage& target, QLineEdit* box, const QString& path) {
    files::Intake intake = files::loadPicture(path);
    switch (intake.status) {
        case files::IntakeStatus::Loaded:
            target.clear();
            target.setPicture(std::move(intake.image));
            box->setText(path);
            return;
        case files::IntakeStatus::NotFound:
            prompts_->showError(this, files::kReadErrorTitle, files::kNotFoundMessage);
            return;
        case files::IntakeStatus::NotAccepted:
            return;
        case files::IntakeStatus::Undecodable:
        case files::IntakeStatus::TooLarge:
            // Nothing was cleared: the previous picture and path stay.
            prompts_->showError(this, intake.title, intake.message);
            return;
    }
}

// Several files are refused as a whole, not cut down to the first. PathBox never sends an empty
// list, so that test serves direct callers.
void MainForm::dropFiles(InputKind kind, const QStringList& paths) {
    if (paths.size() > 1) {
        prompts_->showError(this, kFileCountTitle, kFileCountMessage);
        return;
    }
    if (paths.isEmpty()) return;
    if (kind == InputKind::Character) {
        LoadCharactor(paths.first());
    } else {
        LoadBack(paths.first());
    }
}

// A cancel forgets the proposed name but keeps DlgLastPath, so the next dialog still starts in the
// last confirmed folder.
void MainForm::OpenPicDialog(QString kind) {
    const std::optional<QString> chosen = prompts_->chooseFile(
        this, openRequest(kind, memory_, QCoreApplication::applicationDirPath()));
    if (!chosen) {
        memory_.DlgFileName.clear();
        return;
    }
    // The save dialog shares this field: an input opened here is the name it proposes next.
    memory_.DlgFileName = *chosen;
    if (kind == kCharacterKind) {
        LoadCharactor(memory_.DlgFileName);
    } else if (kind == kBackgroundKind) {
        LoadBack(memory_.DlgFileName);
    }
    // Set even when the load was refused, since the dialog itself was confirmed.
    memory_.DlgLastPath = memory_.DlgFileName;
}

void MainForm::SavePic_Click() {
    // Picture4 has a picture only after a completed run: a run clears it first.
    if (!images_.Picture4.hasPicture()) return;
    SavePicDialog();
}

void MainForm::SavePicDialog() {
    const std::optional<QString> chosen =
        prompts_->chooseFile(this, saveRequest(memory_, QCoreApplication::applicationDirPath()));
    if (!chosen) {
        memory_.DlgFileName.clear();
        return;
    }
    memory_.DlgFileName = *chosen;
    const QString question = appendedNameQuestion(memory_.DlgFileName);
    if (question.isEmpty() || prompts_->askYesNo(this, kSaveTitle, question)) {
        // Picture4 is looked up after the dialogs have returned, and tested again because this
        // method can be called without SavePic_Click. The shared pointer holds the raster during
        // the write.
        const std::shared_ptr<const Raster> result =
            images_.Picture4.hasPicture() ? images_.Picture4.image() : nullptr;
        if (result && !files::SavePicFile(*result, memory_.DlgFileName)) {
            prompts_->showError(this, kSaveFailedTitle, kSaveFailedMessage);
        }
    }
    // Answering no, or a failed write, still counts as a confirmed dialog and moves the starting
    // folder.
    memory_.DlgLastPath = memory_.DlgFileName;
}

void MainForm::DoPick_Click() {
    if (closing_) return;
    // A counter, not a flag: a second click during a yield raises it to 2, and when that inner run
    // returns, 1 still marks the outer one.
    ++runDepth_;
    Host host(*this);
    ExtractionRun(images_, host);
    --runDepth_;
}

void MainForm::showResult(std::shared_ptr<const Raster> image, const QString& title) {
    // An open window is reused for the next result. The closed handler compares pointers, so a
    // late signal from an old window cannot clear a newer one.
    if (!resultWindow_) {
        resultWindow_ = new ResultWindow;
        // The PNG path lives in the form, so it outlasts a closed result window and is handed to
        // the next.
        resultWindow_->setPrompts(prompts_, &lastPngPath_);
        if (photoCutter_) resultWindow_->setPhotoCutter(photoCutter_);
        // A closed window deletes itself later; from now on the next run makes a new one.
        connect(resultWindow_, &ResultWindow::closed, this, [this, w = resultWindow_.data()] {
            if (resultWindow_ == w) resultWindow_ = nullptr;
        });
    }
    resultWindow_->show();
    resultWindow_->raise();
    // For the result window's menu: the pictures this result was cut from, and the pixels the
    // run kept (the key the run left in Picture3, and the colour it matched, as the tick is now:
    // the run has just read it).
    CutSource source;
    // Without a key in Picture3, `kept` stays as CutSource made it. With one, white key pixels are
    // kept, or black ones when SamePick is ticked.
    source.character = images_.Picture1.picture();
    source.background = images_.Picture2.picture();
    if (images_.Picture3.hasPicture()) {
        const Pixel match = SamePick->isChecked() ? makePixel(0, 0, 0) : makePixel(255, 255, 255);
        source.kept = KeptMask(*images_.Picture3.image(), match);
    }
    resultWindow_->setCutSource(std::move(source));
    // The raster is not copied; the image made here shares its ownership.
    resultWindow_->showResult(imageOf(std::move(image)), title);
}

void MainForm::closeEvent(QCloseEvent* event) {
    // Never cancelled. Every other window of the program goes first; a run that is yielding
    // stops at its next yield. With no window left the application ends.
    closing_ = true;
    // Leaving out `this` avoids closing the form from within its own close event.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != this && w->isVisible()) w->close();
    }
    event->accept();
}

}  // namespace zorvane::ui
