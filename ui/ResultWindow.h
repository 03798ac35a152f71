// The result window: the last result, stretched over the whole window.
#pragma once

#include <QWidget>

#include "Imager.h"

namespace zorvane::ui {

/// A plain top-level window, resizable, with minimise, maximise and close buttons. Its only
/// content, the Imager, covers the client area exactly at every size. Closing it deletes it and
/// with it its copy of the result.
class ResultWindow : public QWidget {
    Q_OBJECT
  public:
    /// The client size a new window opens with.
    static constexpr QSize kInitialSize{315, 219};

    ResultWindow();

    /// Shows `image` (the window's own copy) under `title`.
    void showResult(const QImage& image, const QString& title);

    Imager* imager() const { return imager_; }

  signals:
    /// The window has closed; it drops its copy of the result now and deletes itself later.
    void closed();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    Imager* imager_;
};

}  // namespace zorvane::ui
