#pragma once

#include <QMenu>

class Window;

// The "Настройки" menu: one checkable entry for each of the user's on/off
// settings. The window's context menu and the tray menu each hold one; both
// read the window's settings whenever they open, so they never disagree.
class SettingsMenu : public QMenu {
public:
    explicit SettingsMenu(Window& window, QWidget* parent = nullptr);

    // Sets the check marks from the window's settings.
    void sync();

private:
    Window& window;
};
