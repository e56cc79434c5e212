/*
 * Turns the program's arguments into a decision: print and leave, print the node's address, or
 * open the window with a link, a screenshot or only the tray icon. The raw scans work on argv as
 * it stands and only look, while readCommandLine parses the list that is left and fills a
 * CommandLine, printing help, version and errors on the way. printNodeAddress and startRequested
 * then act on that result through the Window. The screenshot option is handled apart in each of
 * the scans and in the parser, because its value may look like an option; a change to one has to
 * be made in the others.
 */
#include "command_line.h"

#include "node_address.h"
#include "window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

const QString Screenshot = QStringLiteral("--screenshot");

} // namespace

void print(FILE* stream, const QString& text)
{
    // The length is passed on explicitly, so the bytes need no terminator. The flush puts the text
    // out at once, even when the stream is a pipe or file and the process ends soon after.
    const QByteArray bytes = text.toLocal8Bit();
    (void)fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
}

namespace {

void printUsageError(const QString& message)
{
    print(stderr, QStringLiteral("quorvane: %1\nTry 'quorvane --help' for more information.\n").arg(message));
}

} // namespace

void reportUnknownOption(const char* arg)
{
    // The same words as the option parser's.
    QString name = QString::fromLocal8Bit(arg).section(QLatin1Char('='), 0, 0);
    // After the value is cut off at the first '=', one or two dashes go: both "-foo" and "--foo=1"
    // are reported as 'foo'.
    name.remove(0, name.startsWith(QLatin1String("--")) ? 2 : 1);
    printUsageError(QStringLiteral("Unknown option '%1'.").arg(name));
}

int unknownOption(int argc, char* argv[])
{
    // Qt's own options, which the application object takes from the
    // command line (with one dash or two); those in the first list take
    // the next argument as their value.
    static const char* const withValue[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
        "qwindowtitle", "session", "display", "geometry", "title", "name", "icon", "style", "stylesheet",
        "visual", "ncols", "cmap", "im", "inputstyle", "fn", "font", "bg", "background", "fg", "foreground",
        "btn", "button",
    };
    static const char* const alone[] = {
        "reverse", "widgetcount", "nograb", "dograb", "sync", "testability", "qdevel", "fullscreen",
    };
    // An option added to the parser in readCommandLine has to be added here too, or it is refused
    // as unknown before the parser sees it.
    static const char* const ours[] = {"h", "help", "help-all", "v", "version", "address", "minimized"};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Whatever follows a bare "--" is positional, so the search ends here.
        if (std::strcmp(arg, "--") == 0)
            return 0;
        // The next argument is the path and is skipped unread: in "--screenshot -x.png" the second
        // word is not taken for an option. If nothing follows, i passes argc and the loop ends.
        if (std::strcmp(arg, "--screenshot") == 0) {
            ++i;
            continue;
        }
        // A lone "-" counts as a positional argument, not as an option.
        if (arg[0] != '-' || arg[1] == '\0')
            continue;
        const char* name = arg + (arg[1] == '-' ? 2 : 1);
        const char* eq = std::strchr(name, '=');
        // The name is compared without dashes and without "=value", so "-style=fusion" and
        // "--style" both become "style".
        const std::string bare(name, eq ? size_t(eq - name) : std::strlen(name));
        const auto in = [&bare](const auto& list) {
            return std::any_of(std::begin(list), std::end(list), [&bare](const char* o) { return bare == o; });
        };
        if (in(ours) || bare == "screenshot" || bare == "qmljsdebugger" || in(alone))
            continue;
        if (in(withValue)) {
            // With "-style fusion" the value is the next argument and is stepped over; with
            // "-style=fusion" it is already inside this one, and skipping would hide the argument
            // after it.
            if (!eq)
                ++i;
            continue;
        }
        return i;
    }
    return 0;
}

bool printsOnly(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0) {
            ++i; // its path is never an option
            continue;
        }
        for (const char* option : {"-h", "--help", "--help-all", "-v", "--version", "--address"}) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

CommandLine readCommandLine(const QStringList& arguments)
{
    CommandLine result;
    QStringList args = arguments;

    // The screenshot path is whatever follows the first --screenshot, even
    // when it starts with a dash, and may be left out; a general option
    // parser reads neither, so the pair is taken out first.
    const qsizetype at = args.indexOf(Screenshot);
    // Only the separate form is found here; "--screenshot=x.png" is a different string and stays
    // for the parser. With "--screenshot -x.png --minimized" the path becomes "-x.png" and
    // --minimized is left in the list; as the last argument it takes the default name and only one
    // entry is removed.
    if (at >= 0) {
        result.screenshot = at + 1 < args.size() ? args.at(at + 1) : QStringLiteral("quorvane.png");
        args.remove(at, at + 1 < args.size() ? 2 : 1);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Quorvane: a VPN through your own HTTP proxy inside the Yggdrasil overlay.\n"
        "Quorvane: VPN через ваш собственный HTTP-прокси внутри сети Yggdrasil."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("Print this node's Yggdrasil address and public key, each on "
                                                    "a labelled line, and the set-up script's command for the VPS "
                                                    "(the key is made first if there is none), and exit."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <path> (default "
                                                       "quorvane.png) and exit."),
                                        QStringLiteral("path"));
    const QCommandLineOption minimized(QStringLiteral("minimized"),
                                       QStringLiteral("Start with only the tray icon, as at login; the window "
                                                      "shows when the desktop offers no tray within 30 "
                                                      "seconds."));
    parser.addOption(address);
    parser.addOption(minimized);
    parser.addOption(screenshot);
    parser.addPositionalArgument(QStringLiteral("link"),
                                 QStringLiteral("A quorvane://add?… share link: opens the add-proxy dialog "
                                                "with its fields filled in."),
                                 QStringLiteral("[link]"));

    // Returns a copy of result marked Leave with status 2, so that each error below can print and
    // return in one statement.
    const auto fail = [&](const QString& message) {
        printUsageError(message);
        result.action = CommandLine::Action::Leave;
        result.exitCode = 2;
        return result;
    };
    // parse() reports a failure instead of ending the process as process() would, which leaves the
    // exit to the caller. Help and version are therefore tested by hand, before the other checks:
    // "--help a b" prints the help with status 0.
    if (!parser.parse(args))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        print(stdout, parser.helpText());
        result.action = CommandLine::Action::Leave;
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        print(stdout, QStringLiteral("quorvane %1\n").arg(QApplication::applicationVersion()));
        result.action = CommandLine::Action::Leave;
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return fail(QStringLiteral("too many arguments: only one share link can be opened at a time."));
    if (parser.isSet(address)) {
        if (!positional.isEmpty() || !result.screenshot.isNull())
            return fail(QStringLiteral("--address takes no other arguments."));
        result.action = CommandLine::Action::PrintAddress;
        return result;
    }
    // This is the "--screenshot=path" form; a path taken out as a pair above wins over it.
    if (parser.isSet(screenshot) && result.screenshot.isNull())
        result.screenshot = parser.value(screenshot);
    if (!positional.isEmpty())
        result.link = positional.first();
    result.minimized = parser.isSet(minimized);
    return result;
}

int printNodeAddress(Window& window)
{
    // Both values printed below are derived from window.privateKey, so the key has to be there
    // first. On failure the message is the text of the window's detail label.
    if (!window.ensureKey()) {
        print(stderr, QStringLiteral("quorvane: %1\n").arg(window.detailLabel->text()));
        return 1;
    }
    // The public key is derived, never the private one printed. Each line
    // says what it holds, the last one what to do with it; a script takes
    // the value after the first ": ".
    const QString key = nodeAddress::publicKey(window.privateKey);
    // The key fills both places marked %2, the second and the third line.
    print(stdout, QStringLiteral("Адрес этого узла в Yggdrasil: %1\n"
                                 "Открытый ключ: %2\n"
                                 "На VPS: sudo sh quorvane-server-setup --allow-key %2\n")
                      .arg(nodeAddress::address(window.privateKey), key));
    return 0;
}

void startRequested(Window& window, const CommandLine& commandLine)
{
    if (!commandLine.link.isNull()) {
        // After the window is up, so that the dialog opens over it.
        const QString link = commandLine.link;
        // The link is copied into the lambda, since commandLine is only a reference and the lambda
        // runs later, from the event loop. With the window as context, the call is dropped if the
        // window is destroyed first.
        QTimer::singleShot(0, &window, [&window, link] { window.addProfile(link); });
    }
    if (!commandLine.screenshot.isNull()) {
        const QString path = commandLine.screenshot;
        // The delay gives the event loop time to lay out and paint the window. The context is the
        // application, not the window, so the window has to live until this has run.
        QTimer::singleShot(300, qApp, [&window, path] {
            (void)window.grab().save(path);
            // The program quits whether or not the picture could be saved.
            QApplication::quit();
        });
    }
}
