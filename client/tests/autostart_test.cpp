// The "Запускать при входе в систему" setting and the autostart entry it
// writes into the sandbox's XDG_CONFIG_HOME.
#include "autostart.h"
#include "settings.h"
#include "support.h"
#include "window.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Root passes over permission bits. For the life of this object the calling
// thread does without that power (CAP_DAC_OVERRIDE in its effective set), so
// that a directory closed to its owner is closed to a test run by root too.
// Without root it changes nothing.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride()
    {
        if (::geteuid() != 0)
            return;
        header.version = _LINUX_CAPABILITY_VERSION_3;
        ok = ::syscall(SYS_capget, &header, saved) == 0;
        if (!ok)
            return;
        __user_cap_data_struct without[2] = {saved[0], saved[1]};
        without[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        ok = ::syscall(SYS_capset, &header, without) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (ok)
            (void)::syscall(SYS_capset, &header, saved);
    }
    bool works() const { return ::geteuid() != 0 || ok; }

private:
    __user_cap_header_struct header {};
    __user_cap_data_struct saved[2] {};
    bool ok = false;
};

// The path is spelled out here rather than asked of the client, so a client that writes its entry
// under another name or directory fails the existence checks below.
QString entryFile(const Sandbox& sandbox)
{
    return sandbox.root.path() + QStringLiteral("/config/autostart/org.quorvane.Quorvane.desktop");
}

// A failed QVERIFY in here leaves this helper only: the calling test is marked failed but runs on
// to its next line.
void writeFile(const QString& path, const QByteArray& content)
{
    // QFile creates the file but no missing directories, and a fresh sandbox need not have
    // config/autostart yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A missing file and an empty one both read as an empty array, so a comparison with non-empty
// content also proves that the file is still there.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// desktop-file-validate's verdict on a file: empty when it found nothing.
QString validate(const QString& path)
{
    QProcess p;
    // With the channels merged, a complaint counts whichever of the two streams it is printed to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("desktop-file-validate"), {path});
    // waitForFinished() also returns false when the program could not be started, so that case
    // ends with this text as well as a run of more than 15 s.
    if (!p.waitForFinished(15000))
        return QStringLiteral("desktop-file-validate did not finish");
    const QString out = QString::fromUtf8(p.readAll()).trimmed();
    // Output alone is enough for a verdict: a warning printed with exit code 0 fails the entry
    // too. A failure without output gets a fixed text, because an empty result means success to
    // the callers.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || !out.isEmpty())
        return out.isEmpty() ? QStringLiteral("desktop-file-validate failed") : out;
    return QString();
}

// The message boxes that the setting opened, closed again.
int takeMessages()
{
    // topLevelWidgets() returns a list of its own, so closing boxes inside the loop does not
    // disturb the walk over it.
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("autostartMessage") && w->isVisible()) {
            ++n;
            w->close();
        }
    // A widget that deletes itself on close does so through a DeferredDelete event. Delivering
    // those events now, after the loop, destroys such boxes before the test goes on, and not while
    // the list still points at them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return n;
}

} // namespace

class AutostartTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // When initTestCase() fails, QTest runs none of the test functions, so a missing validator
        // shows up as one clear failure instead of one for each entry.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty(),
                 "desktop-file-validate is missing (scripts/install-deps installs it)");
    }

    void command_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("onPath");
        QTest::addColumn<QString>("expected");
        const QString self = QCoreApplication::applicationFilePath();
        QTest::newRow("the search path's own") << self << self << "quorvane --minimized";
        QTest::newRow("another one on the search path") << self << "/bin/sh" << self + " --minimized";
        QTest::newRow("none on the search path") << "/opt/q/bin/quorvane" << "" << "/opt/q/bin/quorvane --minimized";
        QTest::newRow("a space") << "/home/a b/quorvane" << "" << "\"/home/a b/quorvane\" --minimized";
        // Inside quotes ", `, $ and \ get a backslash, and the value's own
        // escaping doubles every backslash once more.
        QTest::newRow("quote and dollar") << "/x/a\"$b/q" << "" << "\"/x/a\\\\\"\\\\$b/q\" --minimized";
        QTest::newRow("backslash") << "/x/a\\b/q" << "" << "\"/x/a\\\\\\\\b/q\" --minimized";
        QTest::newRow("field code") << "/x/100%/q" << "" << "/x/100%%/q --minimized";
        QTest::newRow("newline") << "/x/a\nb/q" << "" << "";
        QTest::newRow("tab") << "/x/a\tb/q" << "" << "";
        // Every other character that desktop entries reserve,
        // alone in the path, puts the path in quotes; of them ", ` and $
        // get a backslash there, which the value's escaping doubles.
        for (const QChar c : QStringLiteral(" \"'><~|&;$*?#()`")) {
            const QString inQuotes = QStringLiteral("\"`$").contains(c) ? QStringLiteral("\\\\") + c : QString(c);
            QTest::newRow(qPrintable(QStringLiteral("reserved «%1»").arg(c)))
                << QStringLiteral("/x/a%1b/q").arg(c) << QString()
                << QStringLiteral("\"/x/a%1b/q\" --minimized").arg(inQuotes);
        }
    }

    void command()
    {
        QFETCH(QString, program);
        QFETCH(QString, onPath);
        QFETCH(QString, expected);
        QCOMPARE(autostart::command(program, onPath), expected);
    }

    // Whatever the program's path, the entry is one that desktops accept.
    void entriesAreValid_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << "/usr/lib/quorvane/bin/quorvane";
        // One path with a space, both kinds of quote, a dollar, a backslash and a percent sign, so
        // the escaping rules are tried together and not one at a time as in command_data().
        QTest::newRow("awkward") << "/home/a b/it's \"$HOME\"\\100%/quorvane";
    }

    void entriesAreValid()
    {
        QFETCH(QString, program);
        Sandbox sandbox;
        const QString path = entryFile(sandbox);
        QCOMPARE(autostart::write(path, autostart::command(program, QString()), autostart::tryExec(program, QString())),
                 QString());
        const QString verdict = validate(path);
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
        QCOMPARE(autostart::state(path), autostart::State::Enabled);
    }

    // TryExec names the program the entry starts, so that a desktop skips
    // the entry once that program is gone (the package purged, a private
    // installation deleted): the search path's quorvane by name, any other
    // by its path, as a string value.
    void tryExec_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("onPath");
        QTest::addColumn<QString>("expected");
        const QString self = QCoreApplication::applicationFilePath();
        QTest::newRow("the search path's own") << self << self << "quorvane";
        QTest::newRow("another one on the search path") << self << "/bin/sh" << self;
        QTest::newRow("a space") << "/home/a b/quorvane" << "" << "/home/a b/quorvane";
        QTest::newRow("backslash") << "/x/a\\b/q" << "" << "/x/a\\\\b/q";
    }

    void tryExec()
    {
        QFETCH(QString, program);
        QFETCH(QString, onPath);
        QFETCH(QString, expected);
        QCOMPARE(autostart::tryExec(program, onPath), expected);
        const QByteArray entry = autostart::entry(autostart::command(program, onPath), autostart::tryExec(program, onPath));
        QVERIFY(entry.contains("\nTryExec=" + expected.toUtf8() + "\n"));
    }

    // An entry written by a version without TryExec is brought up to date
    // when the window starts; an entry of the user's own making is not.
    void anOldEntryGetsItsTryExec()
    {
        Sandbox sandbox;
        const QString path = entryFile(sandbox);
        const QString program = QCoreApplication::applicationFilePath();
        const QString exec = autostart::command(program, QString());
        const QByteArray old = QStringLiteral("[Desktop Entry]\nType=Application\nName=Quorvane\nGenericName=VPN Client\n"
                                              "GenericName[ru]=VPN-клиент\nComment=Start Quorvane in the tray at login\n"
                                              "Comment[ru]=Запуск Quorvane в области уведомлений при входе в систему\n"
                                              "Exec=%1\nIcon=org.quorvane.Quorvane\nTerminal=false\n")
                                   .arg(exec)
                                   .toUtf8();
        writeFile(path, old);
        {
            Window w;
            QVERIFY(w.settings.flag(setting::Autostart));
        }
        QCOMPARE(readFile(path), autostart::entry(exec, autostart::tryExec(program, QString())));
        const QByteArray own = old + "X-Mine=true\n";
        writeFile(path, own);
        {
            Window w;
        }
        QCOMPARE(readFile(path), own);
    }

    void settingWritesAndRemovesTheEntry()
    {
        Sandbox sandbox;
        const QString path = entryFile(sandbox);
        Window w;
        QVERIFY(!w.settings.flag(setting::Autostart));
        QVERIFY(w.changeSetting(setting::Autostart, true));
        QVERIFY(QFile::exists(path));
        const QString verdict = validate(path);
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
        const QByteArray content = readFile(path);
        // The expected line comes from command() itself with nothing on the search path; its exact
        // spelling is the business of the rows of command().
        const QString exec = QStringLiteral("Exec=") + autostart::command(QCoreApplication::applicationFilePath(), {});
        // The line end belongs to the match, so a command with something more behind it does not
        // pass.
        QVERIFY2(content.contains(exec.toUtf8() + '\n'), content.constData());
        QVERIFY(content.contains("\nType=Application\n"));
        // Only the write bits of group and others are looked at; the umask may decide the read
        // bits without failing the test.
        QCOMPARE(QFile(path).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        QFile saved(sandbox.settings());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(saved.readAll()).object().value(setting::Autostart), QJsonValue(true));
        QCOMPARE(takeMessages(), 0);

        // A new window finds the entry and shows the setting on.
        {
            // The second window is built while the first still exists, so it has to learn the
            // setting from disk and not from a shared object.
            Window again;
            QVERIFY(again.settings.flag(setting::Autostart));
        }
        QVERIFY(w.changeSetting(setting::Autostart, false));
        QVERIFY(!QFile::exists(path));
        // Turning the setting off removes the one file, not the directory, which may hold the
        // entries of other programs.
        QVERIFY(QDir(QFileInfo(path).path()).exists());
    }

    // The entry on disk decides what the switch shows: one the desktop's
    // own settings removed is off, even when settings.json says on.
    void theEntryDecidesTheSwitch()
    {
        Sandbox sandbox;
        // No entry is written, only the setting. Building the window must neither believe the
        // setting nor create the missing entry to match it.
        writeFile(sandbox.settings(), R"({"autostart":true})");
        Window w;
        QVERIFY(!w.settings.flag(setting::Autostart));
        QVERIFY(!QFile::exists(entryFile(sandbox)));
    }

    // An entry of the user's own that starts the client counts as on, is
    // not rewritten when the setting is turned on, and goes when it is
    // turned off.
    void aUsersEnabledEntry()
    {
        Sandbox sandbox;
        const QString path = entryFile(sandbox);
        // The name and the program differ from what the client would write, so a rewrite would
        // show in the byte comparison below.
        const QByteArray mine = "[Desktop Entry]\nType=Application\nName=Q\nExec=/my/quorvane --minimized\n";
        writeFile(path, mine);
        Window w;
        QVERIFY(w.settings.flag(setting::Autostart));
        // The switch already reads on, so apply() is called directly to ask for "on" a second
        // time.
        QCOMPARE(autostart::apply(path, true, QCoreApplication::applicationFilePath(), {}), QString());
        QCOMPARE(readFile(path), mine);
        QVERIFY(w.changeSetting(setting::Autostart, false));
        QVERIFY(!QFile::exists(path));
    }

    void aDisabledEntryIsLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("Hidden=true")
            << QByteArray("[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane --minimized\nHidden=true\n");
        QTest::newRow("GNOME's switch")
            << QByteArray("[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane --minimized\n"
                          "X-GNOME-Autostart-enabled=false\n");
        // Three traps for a simple search: a comment before the group, spaces round the equals
        // sign, and a Hidden=false in a later group that must not override the main group's value.
        QTest::newRow("Hidden=true with spaces")
            << QByteArray("# mine\n[Desktop Entry]\nHidden = true\nExec=quorvane\n[Desktop Action x]\nHidden=false\n");
    }

    void aDisabledEntryIsLeftAlone()
    {
        QFETCH(QByteArray, content);
        Sandbox sandbox;
        const QString path = entryFile(sandbox);
        writeFile(path, content);
        QCOMPARE(autostart::state(path), autostart::State::Disabled);
        Window w;
        // Shown off, and turning it on tells the user where it was switched
        // off instead of undoing the user's choice.
        QVERIFY(!w.settings.flag(setting::Autostart));
        QVERIFY(!w.changeSetting(setting::Autostart, true));
        QVERIFY(!w.settings.flag(setting::Autostart));
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("выключен в настройках рабочего стола")));
        // Exactly one box for the refusal; takeMessages() also closes it, so it cannot be counted
        // again.
        QCOMPARE(takeMessages(), 1);
        QCOMPARE(readFile(path), content);
        // The refused change must not reach the disk: no settings file existed before, and none
        // may exist now.
        QVERIFY(!QFile::exists(sandbox.settings()));
        // Turning it off leaves the entry as the user made it.
        QCOMPARE(autostart::apply(path, false, QCoreApplication::applicationFilePath(), {}), QString());
        QCOMPARE(readFile(path), content);
    }

    void anUnwritableDirectory_data()
    {
        QTest::addColumn<QString>("blocker"); // a file put where a directory must be
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("a file in the autostart directory's place") << "config/autostart" << false;
        QTest::newRow("a file in the configuration directory's place") << "config" << false;
        QTest::newRow("a read-only configuration directory") << "" << true;
    }

    void anUnwritableDirectory()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, readOnly);
        Sandbox sandbox;
        writeFile(sandbox.settings(), R"({"connect_at_start":true})");
        const QByteArray before = readFile(sandbox.settings());
        const QString config = sandbox.root.path() + QStringLiteral("/config");
        if (!blocker.isEmpty()) {
            if (blocker == QLatin1String("config")) {
                QVERIFY(QDir(config).removeRecursively());
                qputenv("XDG_CONFIG_HOME", QFile::encodeName(config + QStringLiteral("/sub")));
            }
            writeFile(sandbox.root.path() + QLatin1Char('/') + blocker, "not a directory\n");
        } else {
            QVERIFY(QFile::setPermissions(config, QFile::ReadOwner | QFile::ExeOwner));
        }
        Window w;
        {
            WithoutPermissionOverride closed;
            QVERIFY(closed.works());
            QVERIFY(!w.changeSetting(setting::Autostart, true));
        }
        if (readOnly)
            QVERIFY(QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(!w.settings.flag(setting::Autostart));
        QVERIFY2(w.logView->toPlainText().contains(QStringLiteral("Не удалось включить запуск при входе в систему")),
                 qPrintable(w.logView->toPlainText()));
        QCOMPARE(takeMessages(), 1);
        // Nothing else changed: no entry, the settings file as it was, the
        // other setting still on.
        QVERIFY(!QFileInfo(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                           + QStringLiteral("/autostart/org.quorvane.Quorvane.desktop"))
                     .isFile());
        if (blocker != QLatin1String("config"))
            QCOMPARE(readFile(sandbox.settings()), before);
        QVERIFY(w.settings.flag(setting::ConnectAtStart) || blocker == QLatin1String("config"));
    }
};

QTEST_MAIN(AutostartTest)
#include "autostart_test.moc"
