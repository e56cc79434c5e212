// How the window comes up when the program starts: shown, or with
// --minimized only as the tray icon; and the connection that the
// "Подключаться при запуске" setting asks for.
#pragma once

#include <QString>

#include <functional>

class QLocalServer;
class Window;
struct CommandLine;

namespace startUp {

// How long a start with --minimized waits for the desktop's tray before it
// shows the window instead. At login the panel that holds the tray often
// comes up after the programs that the session starts.
constexpr int TrayWaitMs = 30000;

// Shows the window, or, when minimized, leaves only the tray icon where the
// desktop offers a tray. Without a tray it looks again for up to trayWaitMs
// and then shows the window: the program is never left without anything
// the user can see.
void present(Window& window, bool minimized, int trayWaitMs = TrayWaitMs);

// With the setting on, connects the selected profile as a click on the
// power button does. With no profile selected or no node key yet it does
// nothing and the log says why. Returns whether it started a connection.
// A user whom polkit will ask for the administrator's password (not in the
// package's group quorvane) is told so first, with the command that ends
// it, in a notification and the log: at login the prompt comes with no
// window in view.
bool connectIfAsked(Window& window);

// Whether the package's group quorvane exists and this user belongs to it,
// as polkit's rule sees it (the group database); tests replace it.
struct Membership {
    bool groupExists = false;
    bool member = false;
    QString user;
};
extern std::function<Membership()> membership;

// The note for a user outside the group: the notification's title and
// body, empty when the user is a member.
struct Note {
    QString title;
    QString body;
};
Note passwordNote(const Membership& m);

// Everything the command line and the settings ask of a fresh window:
// present(), then, once the event loop runs, connectIfAsked(). A start that
// opens a share link or takes a picture shows the window and connects
// nothing by itself: the link's dialog comes first.
void begin(Window& window, const CommandLine& commandLine);

// The whole start of the program's window: begin(); then, unless it only
// takes a picture, it takes the links and second starts handed over through
// links; the link's dialog or the picture; and the recovery question when an
// interrupted session left traces. links must outlive the window's loop.
void open(Window& window, const CommandLine& commandLine, QLocalServer& links);

} // namespace startUp
