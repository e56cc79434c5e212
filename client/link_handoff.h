// One window per user. A second start without a link shows the running
// window and ends; one with a link hands the link over.
//
// One window per user takes the share links. The desktop starts a new
// quorvane for every quorvane:// link that is clicked; when a window already
// runs, the new process hands the link over to it and ends. Two windows
// would each hold and save their own copy of the profile list, and the later
// save would drop the profile that the other one added.
#pragma once

#include <QString>

class QLocalServer;
class Window;

namespace linkHandoff {

// The per-user socket in the runtime directory (owner-only by the XDG
// rules), so no other user can take a link or pose as the window.
QString socketPath();

// Hands the link to the running window; true when it took it. An empty
// link asks the running window to show itself (a second start of the
// program without a link).
bool sendToRunning(const QString& link);

// Makes the window take handed-over links: each opens its add-proxy dialog
// as a link on the command line does; an empty one brings the window back
// from the tray or the task bar, where it was.
void listen(Window& window, QLocalServer& server);

} // namespace linkHandoff
