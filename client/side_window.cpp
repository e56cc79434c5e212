/*
 * Brings a side window to the front and gives it two ways in, a menu entry and a key.
 */
#include "side_window.h"

#include <QAction>
#include <QMenu>
#include <QShortcut>

void bringUp(QDialog* w)
{
    w->show();
    w->raise();
    w->activateWindow();
}

void addSideWindowEntry(Window& window, const QString& text, const QKeySequence& key, const std::function<void()>& open)
{
    QAction* action = window.contextMenu->addAction(text);
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, &window, open);
    // Bound to the main window, so the key works with the menu closed.
    auto* shortcut = new QShortcut(key, &window);
    QObject::connect(shortcut, &QShortcut::activated, &window, open);
}
