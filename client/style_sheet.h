// The whole look of the client in one style sheet. The window sets it on
// itself, so it reaches every window that is made as the main window's
// child (the add-proxy dialog, "Сайты без VPN", the context menu and its
// submenus) and each of them draws a menu, a check box or a field alike.
// The tray's menu belongs to the desktop and keeps the desktop's look.
#pragma once

#include <QString>

namespace look {

QString styleSheet();

} // namespace look
