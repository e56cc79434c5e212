#include "application.h"
#include "command_line.h"
#include "link_handoff.h"
#include "start_up.h"
#include "window.h"

#include <QApplication>
#include <QLocalServer>
#include <QLoggingCategory>

int main(int argc, char* argv[])
{
    if (const int bad = unknownOption(argc, argv)) {
        reportUnknownOption(argv[bad]);
        return 2;
    }
    // Printing the help, the version or the node's address opens no window,
    // so it must work without a display too (over ssh, in a script).
    if (printsOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    prepareApplication();
    // What these print is read by people and scripts; Qt's own diagnostics
    // about the offscreen platform (it has no tray, for one) are no part of it.
    if (printsOnly(argc, argv))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.*=false"));

    const CommandLine commandLine = readCommandLine(QApplication::arguments());
    if (commandLine.action == CommandLine::Action::Leave)
        return commandLine.exitCode;

    // A picture is of a window of its own; otherwise a start goes to the
    // window that already runs, if there is one: with a link it opens the
    // link there, without one it shows that window (from the menu, at log-in
    // or again from a terminal while the client sits in the tray).
    const bool screenshot = !commandLine.screenshot.isNull();
    if (commandLine.action == CommandLine::Action::OpenWindow && !screenshot
        && linkHandoff::sendToRunning(commandLine.link.isNull() ? QString() : commandLine.link))
        return 0;

    Window window;
    if (commandLine.action == CommandLine::Action::PrintAddress)
        return printNodeAddress(window);

    QLocalServer links;
    startUp::open(window, commandLine, links);
    return app.exec();
}
