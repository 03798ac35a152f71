#include "ButtonKeys.h"

#include <QKeyEvent>
#include <QPushButton>

namespace zorvane::ui {

bool EnterPressesButton::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // Enter with Ctrl, Alt or Meta is a shortcut of something else; the keypad's own Enter comes
    // with KeypadModifier and Shift changes nothing here.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !button->isEnabled() || !button->hasFocus()) return false;
    // Clicked on the press, as a default button is; held down, the key repeats the click as it
    // would repeat for a default button.
    button->click();
    return true;
}

void pressOnEnter(QPushButton* button, EnterPressesButton* filter) {
    button->installEventFilter(filter);
}

}  // namespace zorvane::ui
