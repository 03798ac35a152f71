#include "ResultWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QResizeEvent>
#include <QtConcurrent/QtConcurrentRun>

#include "AppIcon.h"
#include "FileCommands.h"
#include "Startup.h"
#include "UiPrompts.h"

namespace zorvane::ui {

namespace {

QtPrompts& fallbackPrompts() {
    static QtPrompts prompts;
    return prompts;
}

}  // namespace

ResultWindow::ResultWindow()
    : QWidget(nullptr, Qt::Window),
      imager_(new Imager(this)),
      menu_(new QMenu(this)),
      cutter_(defaultPhotoCutter()),
      watcher_(new QFutureWatcher<std::shared_ptr<photo::PhotoResult>>(this)) {
    setObjectName(QStringLiteral("ResultWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("切り抜き画像"));
    setFont(uiFont());
    setWindowIcon(resources::applicationIcon());
    resize(kInitialSize);
    imager_->setGeometry(rect());

    menu_->setObjectName(QStringLiteral("ResultMenu"));
    menu_->setFont(uiFont());
    photoAction_ = menu_->addAction(kPhotoModeText);
    photoAction_->setObjectName(QStringLiteral("PhotoMode"));
    photoAction_->setCheckable(true);
    saveAction_ = menu_->addAction(kSavePngText);
    saveAction_->setObjectName(QStringLiteral("SavePng"));
    copyAction_ = menu_->addAction(kCopyImageText);
    copyAction_->setObjectName(QStringLiteral("CopyImage"));
    connect(photoAction_, &QAction::toggled, this, [this](bool on) { setPhotoMode(on); });
    // Queued: the menu has closed before a dialog opens.
    connect(
        saveAction_, &QAction::triggered, this, [this] { savePngDialog(); }, Qt::QueuedConnection);
    connect(copyAction_, &QAction::triggered, this, [this] { copyImage(); });
    connect(menu_, &QMenu::aboutToShow, this, [this] { updateActions(); });
    connect(watcher_, &QFutureWatcherBase::finished, this, [this] { photoDone(); });
}

ResultWindow::~ResultWindow() { stopPhoto(); }

void ResultWindow::setPrompts(UiPrompts* prompts, QString* lastPngPath) {
    prompts_ = prompts;
    lastPngPath_ = lastPngPath;
}

void ResultWindow::setPhotoCutter(PhotoCutter cutter) { cutter_ = std::move(cutter); }

void ResultWindow::setCutSource(CutSource source) { nextSource_ = std::move(source); }

bool ResultWindow::photoMode() const { return photoAction_->isChecked(); }

void ResultWindow::showResult(const QImage& image, const QString& title) {
    result_ = image;
    source_ = std::move(nextSource_);
    nextSource_ = {};
    photoCut_ = QImage();
    photoMessage_.clear();
    setWindowTitle(title);
    if (photoMode()) {
        startPhoto();
    } else {
        stopPhoto();
    }
    showCurrent();
}

void ResultWindow::setPhotoMode(bool on) {
    if (photoAction_->isChecked() != on) {
        photoAction_->setChecked(on);  // toggled() comes back here
        return;
    }
    if (on) {
        if (photoCut_.isNull() && photoMessage_.isEmpty()) startPhoto();
    } else {
        // The cut already made is kept for the next tick; one on its way is not wanted now.
        if (computing_) stopPhoto();
    }
    showCurrent();
}

void ResultWindow::startPhoto() {
    stopPhoto();
    photoCut_ = QImage();
    photoMessage_.clear();
    std::shared_ptr<const Raster> character = source_.character.lock();
    std::shared_ptr<const Raster> background = source_.background.lock();
    if (result_.isNull()) return;
    if (!character || !background) {
        photoMessage_ = kPhotoInputsGoneText;
        return;
    }
    if (character->width() != background->width() || character->height() != background->height()) {
        photoMessage_ = kPhotoSizeMismatchText;
        return;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    stop_ = stop;
    computing_ = true;
    // The worker holds the pictures, the flag and the cutter itself: nothing of the window.
    watcher_->setFuture(
        QtConcurrent::run([cutter = cutter_, character = std::move(character),
                           background = std::move(background), stop = std::move(stop)] {
            auto out = std::make_shared<photo::PhotoResult>();
            try {
                *out = cutter(*character, *background, stop.get());
            } catch (const std::exception& e) {
                out->status = photo::PhotoResult::Status::OutOfMemory;
                out->error = e.what();
            }
            return out;
        }));
}

void ResultWindow::stopPhoto() {
    // The worker ends at its next check; its outcome, should it still arrive, is not wanted:
    // photoDone ignores it, and the next computation's future replaces it in the watcher.
    if (stop_) stop_->store(true);
    stop_.reset();
    computing_ = false;
}

void ResultWindow::photoDone() {
    // Only the outcome of the computation this window waits for, and only once it is there:
    // result() of an unfinished future would block the window.
    const QFuture<std::shared_ptr<photo::PhotoResult>> future = watcher_->future();
    if (!computing_ || !future.isFinished() || future.isCanceled() || future.resultCount() < 1)
        return;
    computing_ = false;
    stop_.reset();
    std::shared_ptr<photo::PhotoResult> out = future.result();
    if (!out) return;
    switch (out->status) {
        case photo::PhotoResult::Status::Done:
            photoCut_ = cutoutImageOf(std::make_shared<const Raster>(std::move(out->cutout)));
            break;
        case photo::PhotoResult::Status::OutOfMemory:
            photoMessage_ = kPhotoOutOfMemoryText;
            break;
        case photo::PhotoResult::Status::Stopped:
            break;
    }
    showCurrent();
    emit photoFinished();
}

void ResultWindow::showCurrent() {
    if (!photoMode()) {
        imager_->setPlaceholderText(QString());
        imager_->setPicture(result_);
        return;
    }
    if (computing_) {
        imager_->setPlaceholderText(kPhotoRunningText);
    } else if (!photoMessage_.isEmpty()) {
        imager_->setPlaceholderText(photoMessage_);
    } else {
        imager_->setPlaceholderText(QString());
    }
    imager_->setPicture(photoCut_);
}

QImage ResultWindow::shownCutout() const {
    if (photoMode()) return computing_ ? QImage() : photoCut_;
    return specifiedCutout(result_, source_.kept);
}

void ResultWindow::updateActions() {
    const bool available = photoMode() ? !computing_ && !photoCut_.isNull() : !result_.isNull();
    saveAction_->setEnabled(available);
    copyAction_->setEnabled(available);
}

void ResultWindow::savePngDialog() {
    const QImage cut = shownCutout();
    if (cut.isNull()) return;
    UiPrompts& prompts = prompts_ ? *prompts_ : fallbackPrompts();
    QString& last = lastPngPath_ ? *lastPngPath_ : ownLastPngPath_;
    FileDialogRequest r;
    r.mode = FileDialogRequest::Mode::Save;
    r.title = kSavePngTitle;
    r.filters = {{QStringLiteral("PNG画像ファイル(*.png)"), {QStringLiteral("*.png")}}};
    r.selectedFilter = 0;
    r.directory = initialFolder(last, QCoreApplication::applicationDirPath());
    const std::optional<QString> chosen = prompts.chooseFile(this, r);
    if (!chosen) return;
    const QString target = pngFileName(*chosen);
    if (target != *chosen && QFileInfo::exists(target)) {
        // The dialog asked only about the name it was given; the question is worded as its own.
        const QString question =
            QCoreApplication::translate("QFileDialog",
                                        "%1 already exists.\nDo you want to replace it?")
                .arg(QFileInfo(target).fileName());
        if (!prompts.askYesNo(this, kSavePngTitle, question)) return;
    }
    last = target;
    if (!savePng(cut, target)) prompts.showError(this, kSaveFailedTitle, kSaveFailedMessage);
}

void ResultWindow::copyImage() {
    const QImage cut = shownCutout();
    if (cut.isNull()) return;
    auto* data = new QMimeData;
    // Image editors read image/png with its alpha; the plain image is there for the others.
    data->setData(QStringLiteral("image/png"), pngBytes(cut));
    data->setImageData(cut);
    QApplication::clipboard()->setMimeData(data);
}

void ResultWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Not exec(): the menu opens and the event loop goes on as before (a run may be yielding).
    menu_->popup(event->globalPos());
    event->accept();
}

void ResultWindow::resizeEvent(QResizeEvent* event) {
    // The client area, not the outer frame: no strip of the result lies hidden behind the edge.
    imager_->setGeometry(QRect(QPoint(0, 0), event->size()));
    QWidget::resizeEvent(event);
}

void ResultWindow::closeEvent(QCloseEvent* event) {
    stopPhoto();
    menu_->close();
    imager_->setPicture(QImage());
    result_ = QImage();
    photoCut_ = QImage();
    event->accept();
    emit closed();
}

}  // namespace zorvane::ui
