// The result window: the last result, stretched over the whole window. A right-click opens its
// menu: the photo mode (the same two pictures cut by the photo library, computed off the
// window's thread), a PNG save with transparency and a copy to the clipboard of what it shows.
#pragma once

#include <atomic>
#include <memory>

#include <QFutureWatcher>
#include <QImage>
#include <QWidget>

#include "CutExport.h"
#include "Imager.h"
#include "PhotoCutter.h"

class QAction;
class QMenu;

namespace zorvane::ui {

class UiPrompts;

/// The menu's texts and the texts shown in the image's place.
inline const QString kPhotoModeText = QStringLiteral("写真モード");
inline const QString kSavePngText = QStringLiteral("透過PNGで保存…");
inline const QString kCopyImageText = QStringLiteral("画像をコピー");
inline const QString kSavePngTitle = QStringLiteral("透過PNGで保存");
inline const QString kPhotoRunningText = QStringLiteral("写真モードで切り抜いています…");
inline const QString kPhotoSizeMismatchText =
    QStringLiteral("写真モードでは、キャラクタ画像と背景画像が同じ大きさでなければなりません。");
inline const QString kPhotoInputsGoneText = QStringLiteral(
    "画像が読み込み直されました。写真モードで切り抜くには、もう一度抜き取ってください。");
inline const QString kPhotoOutOfMemoryText =
    QStringLiteral("メモリが不足しているため、写真モードで切り抜けません。");

/// What a shown result was made from, for the menu: the two pictures (not kept alive by the
/// window; a picture loaded anew since lets the old one go) and the pixels the run kept.
struct CutSource {
    std::weak_ptr<const Raster> character;
    std::weak_ptr<const Raster> background;
    KeptMask kept;
};

/// A plain top-level window, resizable, with minimise, maximise and close buttons. Its only
/// content, the Imager, covers the client area exactly at every size. Closing it deletes it and
/// with it its copy of the result, and stops a photo-mode computation in progress (the worker
/// ends at its next check and touches nothing of the window).
class ResultWindow : public QWidget {
    Q_OBJECT
  public:
    /// The client size a new window opens with.
    static constexpr QSize kInitialSize{315, 219};

    ResultWindow();
    ~ResultWindow() override;

    /// Shows `image` (the window's own copy) under `title`. In the photo mode the photo-mode cut
    /// of the result's pictures (see setCutSource) is computed anew and shown instead.
    void showResult(const QImage& image, const QString& title);
    /// What the next showResult's image was made from.
    void setCutSource(CutSource source);

    /// The prompts that answer the PNG save dialog and its messages (must outlive the window),
    /// and the path of the last PNG saved, shared by the result windows of one main window.
    void setPrompts(UiPrompts* prompts, QString* lastPngPath);
    /// The photo cutter (default: defaultPhotoCutter()).
    void setPhotoCutter(PhotoCutter cutter);

    Imager* imager() const { return imager_; }
    /// The right-click menu; its actions carry the object names PhotoMode, SavePng, CopyImage.
    QMenu* contextMenu() const { return menu_; }
    bool photoMode() const;
    /// True while a photo-mode computation runs for this window.
    bool photoComputing() const { return computing_; }
    /// The cut-out the menu saves and copies: the exact result with its kept pixels opaque, or
    /// the photo-mode cut with its soft alpha; null when there is none to give (yet).
    QImage shownCutout() const;

    /// Ticks or unticks the photo mode, as the menu's tick does.
    void setPhotoMode(bool on);
    /// The menu's PNG save: dialog, question before an appended name replaces a file, atomic
    /// write, message on failure.
    void savePngDialog();
    /// The menu's copy: the shown cut-out to the clipboard as image/png (and as an image).
    void copyImage();

  signals:
    /// The window has closed; it drops its copy of the result now and deletes itself later.
    void closed();
    /// A photo-mode computation has ended and its outcome is shown (or it was not wanted).
    void photoFinished();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void startPhoto();
    void stopPhoto();
    void photoDone();
    void showCurrent();
    void updateActions();

    Imager* imager_;
    QMenu* menu_;
    QAction* photoAction_;
    QAction* saveAction_;
    QAction* copyAction_;

    QImage result_;         // the exact result
    CutSource source_;      // what result_ was made from
    CutSource nextSource_;  // for the next showResult
    QImage photoCut_;       // the photo-mode cut of source_, once computed
    QString photoMessage_;  // why there is no photo-mode cut, or empty
    bool computing_ = false;

    PhotoCutter cutter_;
    std::shared_ptr<std::atomic<bool>> stop_;
    QFutureWatcher<std::shared_ptr<photo::PhotoResult>>* watcher_;
    UiPrompts* prompts_ = nullptr;
    QString* lastPngPath_ = nullptr;
    QString ownLastPngPath_;
};

}  // namespace zorvane::ui
