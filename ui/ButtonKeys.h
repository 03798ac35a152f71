// Enter and Return on a push button that has the focus press it, as Space does: the keys people
// expect from the desktop and from other toolkits. No button becomes a default button by this,
// so Enter elsewhere (in a text field) presses nothing, and Escape stays unhandled.
#pragma once

#include <QObject>

class QPushButton;

namespace zorvane::ui {

/// Installed on push buttons (see pressOnEnter); clicks the button that receives Enter or
/// Return while it has the focus. Every other key goes on to the button as before.
class EnterPressesButton : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/// Makes Enter and Return press `button` while it has the focus; `filter` is shared by the
/// buttons of one window.
void pressOnEnter(QPushButton* button, EnterPressesButton* filter);

}  // namespace zorvane::ui
