// The client's command line: the options that print and leave (--help,
// --version, --address), the screenshot mode, --minimized, and a share link
// given as the one positional argument (how the desktop hands over a
// quorvane:// link).
#pragma once

#include <QString>
#include <QStringList>

class Window;

struct CommandLine {
    enum class Action { OpenWindow, PrintAddress, Leave };
    Action action = Action::OpenWindow;
    // The exit status when the action is Leave.
    int exitCode = 0;
    // Null when the window is not to be photographed.
    QString screenshot;
    // Null when no link was given.
    QString link;
    // Start with only the tray icon (--minimized), as at login.
    bool minimized = false;
};

#include <cstdio>

// The index of the first argument that is an option neither of the client
// nor of Qt, or 0. It is looked for before the application object exists,
// so that a mistyped option gets its message even without a display and
// never opens a window.
int unknownOption(int argc, char* argv[]);

void reportUnknownOption(const char* arg);

void print(FILE* stream, const QString& text);

// Whether the raw arguments ask only for printed output, which needs no
// display; main() then runs Qt on its offscreen platform.
bool printsOnly(int argc, char* argv[]);

// Reads the arguments that the application object left after taking its
// own options. Help, version and errors are printed here.
CommandLine readCommandLine(const QStringList& arguments);

// Makes sure the node key exists, exactly as a connection does, and prints
// the node's overlay address and public key. Returns the exit status.
int printNodeAddress(Window& window);

// The window's start-up work that the command line asked for: the link's
// add-proxy dialog and the screenshot.
void startRequested(Window& window, const CommandLine& commandLine);
