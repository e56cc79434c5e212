// Texts from the helper, and through it from outside programs, as the user
// reads them in the window, the tray and notifications. The connection log
// keeps them as they came.
#pragma once

#include <QString>

namespace userText {

// The text in words a user can act on: without Go's "<nil>" for an absent
// error ("sing-box остановлен: <nil>" reads "sing-box остановлен"), a cause
// said once rather than twice, the Go runtime's English for a time-out or a
// stop in Russian, and for a proxy that never answered, what to check.
QString readable(const QString& text);

// A notification body for a notification service that reads a subset of
// HTML: "<", ">" and "&" as themselves, not as markup.
QString notificationBody(const QString& text);

// A detail line as a notification says it while the window is not in view:
// "Нажмите кнопку" points at a button the user cannot see, so it points at
// the tray menu's entry that does the same (menuEntry), or, without a
// tray, at the window.
QString awayFromWindow(const QString& detail, const QString& menuEntry, bool tray);

// A line of an outside program's output as the connection log shows it:
// without the terminal's colour and cursor sequences (ESC [ … letter) that
// sing-box writes around its log levels, and without other control
// characters but the tab, which a plain-text view shows as boxes.
QString logLine(const QString& line);

} // namespace userText
