#pragma once

#include "window.h"

#include <QDialog>
#include <QKeySequence>
#include <QString>

#include <functional>

// The windows that live beside the main window ("Сайты без VPN",
// "Программы без VPN", "Проверка подключения"): direct children of it,
// found by their object names, each made when it is first opened.

// The window of that name, or null before it is first opened.
template <class W>
W* sideWindow(Window& window, const QString& name)
{
    return static_cast<W*>(window.findChild<QDialog*>(name, Qt::FindDirectChildrenOnly));
}

// The window of that name, made on first use.
template <class W>
W* madeSideWindow(Window& window, const QString& name)
{
    W* w = sideWindow<W>(window, name);
    return w ? w : new W(window);
}

// Shows the window in front of the main window.
void bringUp(QDialog* w);

// Puts the entry that opens a window into the main window's context menu,
// and its keyboard shortcut onto the main window.
void addSideWindowEntry(Window& window, const QString& text, const QKeySequence& key, const std::function<void()>& open);
