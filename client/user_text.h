// Texts from the helper, and through it from outside programs, as the user
// reads them in the window, the tray and notifications. The connection log
// keeps them as they came.
#pragma once

#include <QString>

namespace userText {

// The text without Go's "<nil>" for an absent error, which means nothing to
// a user: "sing-box остановлен: <nil>" reads "sing-box остановлен".
QString readable(const QString& text);

// A notification body for a notification service that reads a subset of
// HTML: "<", ">" and "&" as themselves, not as markup.
QString notificationBody(const QString& text);

} // namespace userText
