#include "application.h"
#include "command_line.h"
#include "window.h"

#include <QApplication>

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

    const CommandLine commandLine = readCommandLine(QApplication::arguments());
    if (commandLine.action == CommandLine::Action::Leave)
        return commandLine.exitCode;

    Window window;
    if (commandLine.action == CommandLine::Action::PrintAddress)
        return printNodeAddress(window);

    window.show();
    startRequested(window, commandLine);
    return app.exec();
}
