// The connection road of the window, driven end to end against scripted
// doubles: a pkexec stand-in at the path this test program is built with
// (QV_PKEXEC_DOUBLE, a private /run of the test sandbox), a yggdrasil key
// generator, and a helper that speaks the control channel (fake_helper.cpp).
// A second pkexec first on PATH only records that it ran: it never may.
//
// The client finds its components in ../libexec beside its own executable,
// so this test program is built into stage/bin and puts the doubles into
// stage/libexec before every test. Each test gets its own HOME,
// XDG_DATA_HOME, TMPDIR and record directory. Nothing here needs or changes
// anything outside those directories.
#include "command_line.h"
#include "client_settings.h"
#include "component_notes.h"
#include "power_button.h"
#include "system_pkexec.h"
#include "node_address.h"
#include "held_connection.h"
#include "settings.h"
#include "start_up.h"

#include <QScopeGuard>
#include "tray.h"
#include "sign_in.h"
#include "window.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

// This test program's build of the client runs the double, by its absolute
// path, in place of the system's pkexec.
const char pkexecBuildPath[] = QV_PKEXEC_DOUBLE;

namespace {

// The helper's channel lost while a connection ran.
const QString Lost = QStringLiteral("VPN-компонент Quorvane неожиданно завершился, и подключение оборвалось. "
                                    "Нажмите кнопку, чтобы подключиться снова.");
// pkexec ended without the rights, before any helper ran.
const QString NotStarted = QStringLiteral("Права администратора не получены: запрос пароля закрыт или отклонён. "
                                          "Подключение не начиналось; нажмите кнопку, чтобы попробовать снова.");
// What the user reads for a proxy that never answered.
const QString NoAnswer = QStringLiteral("Прокси на VPS не ответил вовремя. Проверьте, что VPS работает и его пиры "
                                        "доступны, и подключитесь снова. Подробности — в журнале подключения.");

} // namespace

namespace {

// The same path that pkexecBuildPath gives the client, so installPkexec() and the tests change
// exactly the file that the client is going to check and start.
const QString PkexecDouble = QStringLiteral(QV_PKEXEC_DOUBLE);
// Sixteen hexadecimal digits eight times make 128 characters, the length that keyGeneration()
// shows to be accepted. The text is distinctive enough to be searched for in the log, where it
// must never turn up.
const QString Key = QStringLiteral("0123456789abcdef").repeated(8);

// The old file is removed first, so a link at the path is replaced instead of being written
// through, and a file without write permission is no obstacle. The mode is set last, after the
// data is closed. A short write counts as failure.
bool writeFile(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    return file.setPermissions(permissions);
}

// Mode 0755. The tests on installations start from it and add one write bit for the group or for
// others, which is the only difference the client then has to notice.
constexpr QFile::Permissions Executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
    | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Copies a double (a name in the doubles directory, or a full path) to
// target, replacing what is there, executable for everyone and writable by
// its owner only.
bool install(const QString& source, const QString& target)
{
    // QFile::copy() does not overwrite, hence the removal first. A name without a leading slash is
    // taken from the doubles directory; the fake helper comes as a full path from the build.
    const QString from = source.startsWith(QLatin1Char('/')) ? source : QStringLiteral(QV_DOUBLES "/") + source;
    QFile::remove(target);
    return QFile::copy(from, target) && QFile::setPermissions(target, Executable);
}

// Puts the pkexec double (or the given content) at the build's pkexec path
// as the system's pkexec is installed: root's, setuid, in a directory only
// root may change.
bool installPkexec(const QByteArray& content = QByteArray())
{
    // chown() comes before chmod() because changing the owner can clear the setuid bit; the other
    // way round the double would lose it and be refused. Given content is written instead of the
    // usual double, for a pkexec that passes the check but cannot start. Needs root.
    const QString dir = QFileInfo(PkexecDouble).path();
    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0755) != 0)
        return false;
    QFile::remove(PkexecDouble);
    const bool written = content.isEmpty() ? QFile::copy(QStringLiteral(QV_DOUBLES "/pkexec"), PkexecDouble)
                                           : writeFile(PkexecDouble, content, QFile::ReadOwner);
    return written && ::chown(QFile::encodeName(PkexecDouble).constData(), 0, 0) == 0
        && ::chmod(QFile::encodeName(PkexecDouble).constData(), 04755) == 0;
}

// A file that does not exist reads as an empty string, the same as an empty one. The tests use
// this to ask whether a double ran at all: no record, no run.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The pid usually comes from a file written by a shell and ends in a newline, so it is trimmed. In
// /proc/<pid>/stat the state follows the name in brackets, as in "1234 (sleep) Z 1"; no such file
// means that the process is gone.
bool pidAlive(const QString& pid)
{
    const QString stat = readFile(QStringLiteral("/proc/") + pid.trimmed() + QStringLiteral("/stat"));
    // A zombie has ended; only its parent's wait is missing.
    return !stat.isEmpty() && !stat.contains(QStringLiteral(") Z "));
}

// Whether the directory chain of path, up to /, belongs to root and nobody
// else may write to it: the condition under which the client runs an
// installation in place.
bool rootControlledChain(const QString& path)
{
    // Links are resolved first, so the chain that is judged is the one the file really lies in. A
    // path that does not exist resolves to nothing, stat() fails on it, and the answer is false.
    QString p = QFileInfo(path).canonicalFilePath();
    for (;;) {
        // Each level needs owner 0 and neither write bit: 0755 passes, 0775 and 1777 do not, as
        // the sticky bit is not looked at. One bad level is enough, because whoever may write
        // there could exchange everything below it.
        struct stat st {};
        if (::stat(QFile::encodeName(p).constData(), &st) != 0 || st.st_uid != 0
            || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (p == QLatin1String("/"))
            return true;
        p = QFileInfo(p).path();
    }
}

} // namespace

// A typical test prepares the store, settings and the helper's script, builds a window, clicks,
// and waits for the files the doubles leave in the record directory or for the window's own state.
// It then ends the attempt and calls verifyReleased(). The environment is the only way to steer
// the doubles, so it must be set before the click that starts them.
class ConnectionTest : public QObject {
    Q_OBJECT

    QByteArray originalPath;
    // What TMPDIR was before the first test. init() goes back to it before it makes a new scratch
    // directory, because the previous test's value points into a directory that has been deleted.
    QByteArray originalTmp;
    // Everything one test writes apart from the components and the pkexec double lies below this
    // directory; replacing or resetting the pointer removes it from the disk.
    std::unique_ptr<QTemporaryDir> scratch;
    QString tmp;
    // Where the doubles leave their notes: arguments, environment, process ids and one line for a
    // run. It is new for each test and each data row, so an empty record means that nothing ran in
    // this one.
    QString record;
    QString doubles;
    // Lies beside the test program and not in the scratch directory, so it is shared by the tests.
    // What a test changes here would reach the next one if init() did not put it right.
    QString libexec;

    // The path Qt derives from XDG_DATA_HOME with the organisation and the application name, both
    // set in initTestCase(). If one of the three changes, this has to follow, or the tests write a
    // store the client never opens.
    QString storeFile() const
    {
        return scratch->path() + QStringLiteral("/data/Quorvane/Quorvane/profiles.json");
    }

    static QJsonObject profile()
    {
        // Written out of key order: the profile line must come out sorted.
        return QJsonObject{
            {QStringLiteral("port"), 1080},
            {QStringLiteral("peers"), QJsonArray{QStringLiteral("tcp://192.0.2.1:8363")}},
            {QStringLiteral("name"), QStringLiteral("Home")},
            {QStringLiteral("host"), QStringLiteral("200:1234::1")},
        };
    }

    // Replaces the store that init() wrote, so it must run before window() is called. An entry is
    // always marked as selected, even when the list is empty, which is how the tests make a client
    // with nothing to connect to.
    void writeStore(const QJsonArray& profiles, const QString& key)
    {
        QDir().mkpath(QFileInfo(storeFile()).path());
        const QJsonObject root{
            {QStringLiteral("profiles"), profiles},
            {QStringLiteral("selected"), 0},
            {QStringLiteral("private_key"), key},
        };
        QVERIFY(writeFile(storeFile(), QJsonDocument(root).toJson(), QFile::ReadOwner | QFile::WriteOwner));
    }

    QString recorded(const QString& name) const { return readFile(record + QLatin1Char('/') + name); }

    // Hidden entries count as well. TMPDIR of the test holds nothing but what the client puts
    // there, unless the test itself adds something, so an empty list proves that its directories
    // are gone.
    QStringList tmpEntries() const
    {
        return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // One step a line. A line end inside a step is therefore written as a backslash and an n,
    // since a real one would begin the next step. The doubles inherit the variable when they
    // start; setting it later has no effect on a running helper.
    static void setScript(const QStringList& steps)
    {
        qputenv("QV_HELPER_SCRIPT", steps.join(QLatin1Char('\n')).toUtf8());
    }

    // All three flags have to be down. An attempt that has failed still counts as disconnecting
    // until pkexec has ended, so idle() is true only once the button may start something new.
    static bool idle(const Window& w)
    {
        return !w.connecting && !w.connected && !w.disconnecting;
    }

    // What every end of a pkexec process must leave behind: no temporary
    // directory, no listening server, the Idle state, and no key in the log.
    void verifyReleased(const Window& w)
    {
        // Call this only after the process has ended, as the tests do by waiting for NotRunning
        // first. The flags, the server and both directories are released in the handling of the
        // exit, so a check made earlier would fail in an orderly run.
        QVERIFY(w.process.state() == QProcess::NotRunning);
        QVERIFY(idle(w));
        QVERIFY(!w.server.isListening());
        QVERIFY(!w.binDir);
        QVERIFY(!w.ipcDir);
        QCOMPARE(tmpEntries(), QStringList());
        QVERIFY(w.powerButton->isEnabled());
        QVERIFY(!w.logView->toPlainText().contains(Key));
    }

    // Built on the heap and only when called, after the test has written its store and settings.
    // Being a pointer, it can also be destroyed in the middle of a test, as the one with the
    // helper that never exits does.
    static std::unique_ptr<Window> window()
    {
        return std::make_unique<Window>();
    }

    void writeSettings(const QByteArray& json) const
    {
        // The same organisation and application names as in storeFile(), under XDG_CONFIG_HOME. No
        // settings file exists unless a test writes one, so the others run with the defaults.
        const QString file = scratch->path() + QStringLiteral("/config/Quorvane/Quorvane/settings.json");
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(writeFile(file, json, QFile::ReadOwner | QFile::WriteOwner));
    }

    // Creates an empty file in the record directory. A script step "await drop" holds the helper
    // until the file of that name is there, so the test decides when the helper goes on instead of
    // guessing with a pause.
    void touch(const QString& name) const
    {
        QVERIFY(writeFile(record + QLatin1Char('/') + name, QByteArray(), QFile::ReadOwner | QFile::WriteOwner));
    }

    // One entry for each start of pkexec, in order: the name of the program it was given and the
    // number of its arguments, such as "quorvane-helper 3" for a connection and "quorvane-helper
    // 2" for lifting the block.
    QStringList pkexecRuns() const
    {
        return recorded(QStringLiteral("pkexec-runs")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static QString connectedStep()
    {
        return QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)");
    }

    // Catches the notifications of a window's tray as "title|text".
    static std::shared_ptr<QStringList> catchNotes(Window& w)
    {
        // The list is shared between the test and the lambda kept by the tray, so neither can be
        // left with a dead one, whichever goes first. Replacing deliver also keeps real
        // notifications off the desktop.
        auto notes = std::make_shared<QStringList>();
        w.tray->deliver = [notes](const QString& title, const QString& text) {
            *notes << title + QLatin1Char('|') + text;
        };
        return notes;
    }

    bool stageTrusted() const
    {
        // Tells which of two right answers to expect: a stage that only root can change is run
        // where it lies, any other is copied to a private directory first. It depends on where the
        // build directory is, not on the test.
        return ::geteuid() == 0 && rootControlledChain(libexec);
    }

private slots:
    void initTestCase()
    {
        // The double goes to the sandbox's private /run, as root: never to
        // the machine's own.
        QFile init(QStringLiteral("/proc/1/cmdline"));
        // QtTest runs none of the test functions when initTestCase() fails. That is what keeps
        // installPkexec(), which writes a setuid file as root, from running on a machine outside
        // the sandbox.
        QVERIFY2(::geteuid() == 0 && init.open(QIODevice::ReadOnly) && init.readAll().contains("sandbox\0--inside"),
                 "run as root through tests/sandbox/sandbox");
        // Both names become directories in the paths of the store and of the settings. They are
        // set before any window exists, and storeFile() and writeSettings() spell the same two
        // names out.
        QApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QApplication::setApplicationName(QStringLiteral("Quorvane"));
        originalPath = qgetenv("PATH");
        originalTmp = qgetenv("TMPDIR");
        // cleanPath() turns "bin/../libexec" into plain "libexec", which matters for the tests
        // that compare paths as text.
        libexec = QDir::cleanPath(QApplication::applicationDirPath() + QStringLiteral("/../libexec"));
    }

    void init()
    {
        // This has to come before the new QTemporaryDir, which is created under TMPDIR. The value
        // left by the test before names a directory inside its own scratch, and that no longer
        // exists.
        if (originalTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", originalTmp);
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        const QString root = scratch->path();
        tmp = root + QStringLiteral("/tmp");
        record = root + QStringLiteral("/record");
        doubles = root + QStringLiteral("/path");
        // The data and config directories are not made here: the helpers that write the store and
        // the settings create them when needed, so a test without settings really has none.
        for (const QString& dir : {tmp, record, doubles, root + QStringLiteral("/home")})
            QVERIFY(QDir().mkpath(dir));

        qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("TMPDIR", tmp.toUtf8());
        qputenv("QV_RECORD", record.toUtf8());
        qputenv("QV_PROFILE_OUT", (record + QStringLiteral("/profile-line")).toUtf8());
        qputenv("QV_YGG_KEY", Key.toUtf8());
        // The directory with the recording pkexec comes first, so a client that looked the name up
        // on PATH instead of using its fixed path would run that one and be found out in
        // cleanup().
        qputenv("PATH", doubles.toUtf8() + ':' + originalPath);
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        // A variable set by one test stays in the process for the following ones. These switches
        // change how the doubles behave, so they are taken away before the next test sets its own.
        for (const char* name : {"QV_PKEXEC_MODE", "QV_YGG_MODE", "QV_HELPER_SCRIPT", "QV_HELPER_SCRIPT_2", "QV_RECOVER_EXIT", "QV_PKEXEC_MODE_3"})
            qunsetenv(name);
        QVERIFY(installPkexec());
        // Not the pkexec that the client should use: it only writes down its own path and fails.
        // cleanup() looks for that note after every test.
        QVERIFY(writeFile(doubles + QStringLiteral("/pkexec"),
                          "#!/bin/sh\necho \"$0\" >> \"$QV_RECORD/path-pkexec\"\nexit 1\n", Executable));

        // The mode of the directory comes first, as an earlier test may have opened it to others.
        // Then the three programs are copied anew over whatever was removed, replaced or made into
        // a link. quorvane-recover is left to the tests that need it.
        QVERIFY(QDir().mkpath(libexec));
        QVERIFY(QFile::setPermissions(libexec, Executable));
        QVERIFY(install(QStringLiteral("yggdrasil"), libexec + QStringLiteral("/yggdrasil")));
        QVERIFY(install(QStringLiteral("sing-box"), libexec + QStringLiteral("/sing-box")));
        QVERIFY(install(QStringLiteral(QV_FAKE_HELPER), libexec + QStringLiteral("/quorvane-helper")));

        // The usual start: one profile and a key already there, so the key generator has no reason
        // to run. Tests that are about the key or about an empty list write the store again.
        writeStore(QJsonArray{profile()}, Key);
    }

    void cleanup()
    {
        // Leave the stage as a later test expects to find it, even after a
        // failure half-way through a test that changed it.
        (void)QFile::setPermissions(libexec, Executable);
        // Read before the scratch directory goes, since the record lies inside it. When the check
        // fails, the function returns here and the directory is removed by the next init()
        // instead.
        QVERIFY2(recorded(QStringLiteral("path-pkexec")).isEmpty(), "a pkexec on the search path was run");
        scratch.reset();
    }

    void noProfileOpensTheDialog()
    {
        writeStore(QJsonArray{}, QString());
        auto w = window();
        bool dialogShown = false;
        // The dialog runs its own event loop inside click(), which returns only when the dialog is
        // closed. The timer is therefore set before the click: it fires inside that loop, notes
        // the dialog and closes it, and without it the test would hang.
        QTimer::singleShot(0, this, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            dialogShown = dialog != nullptr;
            if (dialog)
                dialog->close();
        });
        w->powerButton->click();
        QVERIFY(dialogShown);
        QVERIFY(idle(*w));
        QVERIFY(w->process.state() == QProcess::NotRunning);
        // Neither pkexec nor the key generator has run: with no profile the click goes no further
        // than the dialog, although the store has no key either.
        QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
        QVERIFY(recorded(QStringLiteral("ygg-runs")).isEmpty());
        QCOMPARE(tmpEntries(), QStringList());
    }

    void refusedBeforeLaunch_data()
    {
        // Two ways to spoil a component: removing it, or, with removeIt false, leaving the file
        // without any execute bit. An empty component means that the row is about pkexec alone.
        QTest::addColumn<bool>("withPkexec");
        QTest::addColumn<QString>("component");
        QTest::addColumn<bool>("removeIt");
        QTest::addColumn<QString>("message");
        const QString polkit = QStringLiteral(
            "Установите polkit: для создания VPN нужен системный запрос прав администратора.");
        const QString missing = QStringLiteral("В сборке отсутствует компонент: ");
        QTest::newRow("no pkexec") << false << QString() << false << polkit;
        QTest::newRow("yggdrasil missing") << true << QStringLiteral("yggdrasil") << true
                                           << missing + QStringLiteral("yggdrasil");
        QTest::newRow("sing-box missing") << true << QStringLiteral("sing-box") << true
                                          << missing + QStringLiteral("sing-box");
        QTest::newRow("helper missing") << true << QStringLiteral("quorvane-helper") << true
                                        << missing + QStringLiteral("quorvane-helper");
        QTest::newRow("sing-box not executable") << true << QStringLiteral("sing-box") << false
                                                 << missing + QStringLiteral("sing-box");
    }

    void refusedBeforeLaunch()
    {
        QFETCH(bool, withPkexec);
        QFETCH(QString, component);
        QFETCH(bool, removeIt);
        QFETCH(QString, message);
        // With no stored key, a key generator run would show up in the record.
        writeStore(QJsonArray{profile()}, QString());
        if (!withPkexec)
            QVERIFY(QFile::remove(PkexecDouble));
        if (!component.isEmpty()) {
            // Mode 0604 has no execute bit at all. That is needed because the test runs as root,
            // for whom a single execute bit of anyone would be enough to start the file. The
            // message is the same as for a file that is not there.
            const QString path = libexec + QLatin1Char('/') + component;
            if (removeIt)
                QVERIFY(QFile::remove(path));
            else
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }

        auto w = window();
        w->powerButton->click();
        // No waiting here: these refusals are decided inside the click, before any process is
        // started, so the window already shows the result when click() returns.
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"));
        QCOMPARE(w->detailLabel->text(), message);
        QVERIFY(w->logView->toPlainText().contains(message));
        // A missing component adds where it comes from, right after the failure.
        if (!component.isEmpty()) {
            const QStringList log = w->logView->toPlainText().split(QLatin1Char('\n'));
            // Exactly two entries, the failure and the hint. A third would mean that the attempt
            // went further than the check or that the hint was given twice.
            QCOMPARE(log.size(), 2);
            QVERIFY2(log.at(1).startsWith(component) && log.at(1).contains(QStringLiteral("README")), qPrintable(log.at(1)));
        }
        QVERIFY(idle(*w));
        QVERIFY(w->process.state() == QProcess::NotRunning);
        QVERIFY(!w->server.isListening());
        QVERIFY(recorded(QStringLiteral("ygg-runs")).isEmpty());
        QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
        QCOMPARE(tmpEntries(), QStringList());
    }

    void pkexecTrust_data()
    {
        QTest::addColumn<QString>("change");
        // Whether the client may start the file. The two link rows show that the target is judged:
        // a link as such is fine as long as what it leads to would pass on its own.
        QTest::addColumn<bool>("trusted");
        QTest::newRow("root's, setuid, root-only directory") << QString() << true;
        QTest::newRow("without the setuid bit") << QStringLiteral("no-setuid") << false;
        QTest::newRow("owned by another user") << QStringLiteral("other-owner") << false;
        QTest::newRow("directory writable by its group") << QStringLiteral("dir-g+w") << false;
        QTest::newRow("directory writable by others") << QStringLiteral("dir-o+w") << false;
        QTest::newRow("a link to a trusted file") << QStringLiteral("link-safe") << true;
        QTest::newRow("a link into a world-writable directory") << QStringLiteral("link-unsafe") << false;
        QTest::newRow("a directory in its place") << QStringLiteral("directory") << false;
    }

    void pkexecTrust()
    {
        QFETCH(QString, change);
        QFETCH(bool, trusted);
        const QByteArray file = QFile::encodeName(PkexecDouble);
        const QByteArray dir = QFile::encodeName(QFileInfo(PkexecDouble).path());
        // Where the link row keeps the real file: beside the double, in the same directory that
        // only root may change, so the target meets the same conditions as before.
        const QString moved = PkexecDouble + QStringLiteral(".real");
        if (change == QLatin1String("no-setuid"))
            QCOMPARE(::chmod(file.constData(), 0755), 0);
        else if (change == QLatin1String("other-owner"))
            QVERIFY(::chown(file.constData(), 65534, 65534) == 0 && ::chmod(file.constData(), 04755) == 0);
        else if (change == QLatin1String("dir-g+w"))
            QCOMPARE(::chmod(dir.constData(), 0775), 0);
        else if (change == QLatin1String("dir-o+w"))
            QCOMPARE(::chmod(dir.constData(), 01777), 0);
        else if (change == QLatin1String("link-safe"))
            QVERIFY(QFile::rename(PkexecDouble, moved) && QFile::link(moved, PkexecDouble));
        else if (change == QLatin1String("link-unsafe")) {
            // The file itself keeps its owner and its setuid bit; only the directory it now lies
            // in is open to everyone. The row fails the check for that reason alone, and a look at
            // the link's own directory would not show it.
            const QString open = tmp + QStringLiteral("/open");
            QVERIFY(QDir().mkpath(open) && ::chmod(QFile::encodeName(open).constData(), 01777) == 0);
            QVERIFY(QFile::rename(PkexecDouble, open + QStringLiteral("/pkexec")));
            QVERIFY(QFile::link(open + QStringLiteral("/pkexec"), PkexecDouble));
        } else if (change == QLatin1String("directory"))
            QVERIFY(QFile::remove(PkexecDouble) && QDir().mkpath(PkexecDouble));
        // Asked twice: once for the plain judgement of the file, and once for the function that
        // supplies the path, which has to come back empty when the judgement is no.
        QCOMPARE(trustedPkexec(PkexecDouble), trusted);
        QCOMPARE(systemPkexec().isEmpty(), !trusted);

        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        if (trusted) {
            // The profile line is written by the helper after the hello, so its being there shows
            // that pkexec was started, ran the helper and that the helper was accepted.
            QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
            // The file that was checked is the one started, by its resolved
            // path: a link could be pointed elsewhere after the check.
            QCOMPARE(w->process.program(), change == QLatin1String("link-safe") ? moved : PkexecDouble);
            w->powerButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
            verifyReleased(*w);
        } else {
            QCOMPARE(w->detailLabel->text(), QStringLiteral(
                "Установите polkit: для создания VPN нужен системный запрос прав администратора."));
            QVERIFY(w->process.state() == QProcess::NotRunning);
            // For an untrusted file nothing may have been started at all. The entries are filtered
            // by name because the row with the open directory leaves its own "open" in TMPDIR,
            // which is not the client's.
            QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
            QCOMPARE(tmpEntries().filter(QStringLiteral("quorvane-")), QStringList());
        }

        // Back to the trusted double for the next row.
        QCOMPARE(::chmod(dir.constData(), 0755), 0);
        // The double may be a file, a link or a directory by now, and QFile::remove() does not
        // take a directory. init() removes only as a file, so without this step the row after the
        // directory one could not install its double.
        QDir(PkexecDouble).removeRecursively();
        QFile::remove(PkexecDouble);
        QFile::remove(moved);
        QVERIFY(installPkexec());
    }

    void componentHints()
    {
        // Where each missing program comes from, with the versions that work.
        QVERIFY(missingComponentHint(QStringLiteral("yggdrasil")).contains(QStringLiteral("0.5")));
        QVERIFY(missingComponentHint(QStringLiteral("yggdrasil")).contains(QStringLiteral("bookworm-backports")));
        // Debian has no sing-box: it comes with the package, or a source build
        // makes it.
        QVERIFY(missingComponentHint(QStringLiteral("sing-box")).contains(QStringLiteral("пакет quorvane")));
        QVERIFY(missingComponentHint(QStringLiteral("sing-box")).contains(QStringLiteral("scripts/install-deps")));
        // The hint is for people who build or install by hand, so it names the section of the
        // README as well as the place where this build installs it, which comes from the build's
        // own definition.
        for (const char* name : {"yggdrasil", "sing-box", "quorvane-helper"}) {
            QVERIFY(missingComponentHint(QLatin1String(name)).contains(QStringLiteral("«Installing Quorvane»")));
            // The hint names the README where the installation keeps it.
            QVERIFY(missingComponentHint(QLatin1String(name)).contains(QStringLiteral(QUORVANE_DOC_DIR "/README.md")));
        }
        QVERIFY(copiedInstallationWarning().contains(QStringLiteral("системная установка")));
    }

    void yggdrasilVersionCheck_data()
    {
        QTest::addColumn<QByteArray>("output");
        // The expected text ends in a space after "0.4", so the warning must give major and minor
        // only; "0.4.7" would not match. An empty value means that no warning is expected.
        QTest::addColumn<QString>("warned");
        QTest::newRow("Debian 12's 0.4.7") << QByteArray("Build name: yggdrasil\nBuild version: 0.4.7\n")
                                           << QStringLiteral("yggdrasil 0.4 ");
        QTest::newRow("a tagged 0.3") << QByteArray("Build name: yggdrasil\nBuild version: v0.3.16\n")
                                      << QStringLiteral("yggdrasil 0.3 ");
        QTest::newRow("0.5.12") << QByteArray("Build name: yggdrasil\nBuild version: 0.5.12\n") << QString();
        // Ten is more than five: the minor number has to be compared as a number, because as text
        // "10" sorts before "5" and a newer program would be warned about. The next row does the
        // same for the major number.
        QTest::newRow("0.10") << QByteArray("Build version: 0.10.1\n") << QString();
        QTest::newRow("1.0") << QByteArray("Build version: 1.0.0\n") << QString();
        // An output that names no version gives no warning. The check only advises, so what it
        // cannot read is not held against the program.
        QTest::newRow("no version") << QByteArray("unknown option -version\n") << QString();
    }

    void yggdrasilVersionCheck()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, warned);
        const QString program = libexec + QStringLiteral("/yggdrasil");
        // The output is put between single quotes in the script, so the rows must not contain one.
        // printf with %s passes it on unchanged, line ends included, and the first line counts how
        // often the program is run.
        QVERIFY(writeFile(program,
                          "#!/bin/sh\necho run >> \"$QV_RECORD/ygg-version-runs\"\nprintf '%s' '" + output + "'\n",
                          Executable));
        const QString warning = yggdrasilVersionWarning(program);
        if (warned.isEmpty())
            QCOMPARE(warning, QString());
        else
            QVERIFY2(warning.contains(warned) && warning.contains(QStringLiteral("bookworm-backports")), qPrintable(warning));
        // The same file is asked once.
        QCOMPARE(yggdrasilVersionWarning(program), warning);
        // Two calls and one line in the record: the second answer was remembered. The click below
        // asks about the same file once more, which must not cost the user another wait.
        QCOMPARE(recorded(QStringLiteral("ygg-version-runs")), QStringLiteral("run\n"));

        // The warning reaches the log before the attempt goes on; an old
        // yggdrasil does not stop it.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        QVERIFY(w->connecting);
        if (warning.isEmpty())
            QVERIFY(!w->logView->toPlainText().contains(QStringLiteral("старше 0.5")));
        else
            QCOMPARE(w->logView->toPlainText().split(QLatin1Char('\n')).count(warning), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
    }

    void yggdrasilVersionCheckIsBounded()
    {
        // exec makes the sleep the very process that was started, so ending that process leaves
        // nothing behind. The call blocks the window, so it must give up well before the 30 s are
        // over, and a program that says nothing is treated like one without a version.
        const QString program = libexec + QStringLiteral("/yggdrasil");
        QVERIFY(writeFile(program, "#!/bin/sh\nexec sleep 30\n", Executable));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(yggdrasilVersionWarning(program), QString());
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    }

    // A sing-box whose build cannot carry a connection is named before the
    // password prompt: no pkexec, no key made, where a good one comes from.
    void singBoxBuildCheck_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("refusal");
        // The shape of a real answer: the version in the first line and the build tags, separated
        // by commas, in a line of their own. Two things are read from it, the version and the tag
        // with_gvisor.
        const QByteArray pinned("sing-box version 1.12.25\n\nEnvironment: go1.23.5 linux/amd64\nTags: with_gvisor\n"
                                "CGO: disabled\n");
        QTest::newRow("the pinned build") << pinned << QString();
        QTest::newRow("more tags") << QByteArray("sing-box version 1.14.1\nTags: with_quic,with_gvisor,with_utls\n")
                                   << QString();
        const QString noGvisor = QStringLiteral("sing-box собран без стека gVisor, без которого VPN не запускается");
        QTest::newRow("without the gVisor stack")
            << QByteArray("sing-box version 1.12.25\nTags: with_quic,with_utls\n") << noGvisor;
        QTest::newRow("no tags at all") << QByteArray("sing-box version 1.12.25\nCGO: disabled\n") << noGvisor;
        // "with_gvisor_lite" contains the wanted tag as its beginning. The tags have to be
        // compared whole, between the commas, or this build would be let through and fail after
        // the password prompt.
        QTest::newRow("a look-alike tag") << QByteArray("sing-box version 1.12.25\nTags: with_gvisor_lite\n")
                                          << noGvisor;
        // Has the tag and is refused all the same, so the version is judged by itself. 1.14.1
        // above shows the other side: newer than the pinned 1.12 is accepted.
        QTest::newRow("1.11") << QByteArray("sing-box version 1.11.15\nTags: with_gvisor\n")
                              << QStringLiteral("sing-box 1.11 слишком старый: нужна версия 1.12 или новее");
        // What cannot be read is left to the helper's check of the document.
        QTest::newRow("no version") << QByteArray("unknown command \"version\"\n") << QString();
    }

    void singBoxBuildCheck()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, refusal);
        const QString program = libexec + QStringLiteral("/sing-box");
        QVERIFY(writeFile(program,
                          "#!/bin/sh\necho run >> \"$QV_RECORD/sing-box-version-runs\"\nprintf '%s' '" + output + "'\n",
                          Executable));
        // Filled in by the call along with a refusal and left empty for a good build, which the
        // comparison of the two isEmpty() values below holds for each row.
        QString hint;
        QCOMPARE(singBoxProblem(program, hint), refusal);
        QCOMPARE(hint.isEmpty(), refusal.isEmpty());
        // The same file is asked once.
        QCOMPARE(singBoxProblem(program, hint), refusal);
        // One run for two calls, as with yggdrasil. The second call still has to give the same
        // refusal, so the answer that is kept includes the verdict and not only the fact of having
        // asked.
        QCOMPARE(recorded(QStringLiteral("sing-box-version-runs")), QStringLiteral("run\n"));
        if (refusal.isEmpty())
            return;

        // The store is written without a key, so an attempt that got past the check would have to
        // run the generator and leave a trace in ygg-runs. Its absence shows that the refusal came
        // first.
        writeStore(QJsonArray{profile()}, QString());
        auto w = window();
        w->powerButton->click();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"));
        QCOMPARE(w->detailLabel->text(), refusal);
        const QStringList log = w->logView->toPlainText().split(QLatin1Char('\n'));
        QVERIFY2(log.contains(hint) && hint.contains(QStringLiteral("scripts/install-deps")), qPrintable(hint));
        QVERIFY(idle(*w));
        QVERIFY(recorded(QStringLiteral("ygg-runs")).isEmpty());
        QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
        QCOMPARE(tmpEntries(), QStringList());
    }

    void keyGeneration_data()
    {
        // How the yggdrasil double behaves; the key column is what it prints when it prints one.
        // The failing rows fall into two messages: the program did not do its work, or it did and
        // the result is not a key.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        const QString cannot = QStringLiteral("Не удалось создать ключ встроенного Yggdrasil");
        const QString wrong = QStringLiteral("Yggdrasil вернул неверный ключ");
        QTest::newRow("128 characters") << QStringLiteral("key") << Key << QString();
        QTest::newRow("exits with 1") << QStringLiteral("fail") << Key << cannot;
        QTest::newRow("sleeps past 5 s") << QStringLiteral("sleep") << Key << cannot;
        // One character fewer and one more than the 128 that are right. Together with the good row
        // they pin the length from both sides.
        QTest::newRow("127 characters") << QStringLiteral("key") << Key.left(127) << wrong;
        QTest::newRow("129 characters") << QStringLiteral("key") << Key + QLatin1Char('0') << wrong;
        QTest::newRow("not JSON") << QStringLiteral("text") << Key << wrong;
        QTest::newRow("no PrivateKey") << QStringLiteral("nokey") << Key << wrong;
    }

    void keyGeneration()
    {
        QFETCH(QString, mode);
        QFETCH(QString, key);
        QFETCH(QString, message);
        writeStore(QJsonArray{profile()}, QString());
        qputenv("QV_YGG_MODE", mode.toUtf8());
        qputenv("QV_YGG_KEY", key.toUtf8());
        // Only the row with a good key gets as far as pkexec, and there the dialog counts as
        // dismissed, so the attempt ends by itself with the key already made.
        qputenv("QV_PKEXEC_MODE", "126");

        auto w = window();
        // The generator runs inside the click, which returns only when the key is there or given
        // up. The time of the click is therefore the time spent on the generator, and the sleeping
        // row is measured by it.
        QElapsedTimer clock;
        clock.start();
        w->powerButton->click();
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(recorded(QStringLiteral("ygg-runs")), QStringLiteral("-genconf -json\n"));

        if (message.isEmpty()) {
            // The window holds the key as soon as the click returns. The store's contents at
            // launch are compared as well, because a key sent to the helper and then lost would
            // give the node another address next time.
            QCOMPARE(w->privateKey, Key);
            QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
            // The key was on disk before pkexec was started.
            const QJsonObject atLaunch
                = QJsonDocument::fromJson(recorded(QStringLiteral("profiles-at-launch.json")).toUtf8()).object();
            QCOMPARE(atLaunch.value(QStringLiteral("private_key")).toString(), Key);
            verifyReleased(*w);
            return;
        }

        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"));
        QCOMPARE(w->detailLabel->text(), message);
        QVERIFY(w->privateKey.isEmpty());
        QVERIFY(idle(*w));
        QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
        QCOMPARE(tmpEntries(), QStringList());
        // Read from the file and not from the window: a bad answer must neither be used nor be
        // stored, or the following start would find it and take it for a key.
        const QJsonObject stored = QJsonDocument::fromJson(readFile(storeFile()).toUtf8()).object();
        QCOMPARE(stored.value(QStringLiteral("private_key")).toString(), QString());
        if (mode == QLatin1String("sleep")) {
            // The limit is about 5 s; the lower bound shows that the client did wait, the upper
            // one that it did not wait for the double to finish. The generator must also have been
            // ended, not just left alone.
            QVERIFY2(elapsed >= 4500 && elapsed < 9000, qPrintable(QString::number(elapsed)));
            QVERIFY(!pidAlive(recorded(QStringLiteral("ygg-pid"))));
            return;
        }
        // A failed attempt leaves no key behind, so the next one asks again.
        w->powerButton->click();
        // Each run adds one line, so two line ends mean two runs. The sleeping row has returned
        // above, which saves it a second wait of five seconds.
        QCOMPARE(recorded(QStringLiteral("ygg-runs")).count(QLatin1Char('\n')), 2);
    }

    void launchCommandLine()
    {
        // Three variables that would let the user's session decide which libraries or plugins a
        // program loads. They are set after this program has started, so they do not touch it;
        // libc.so.6 is a library that a child has loaded anyway and does no harm if it gets
        // through.
        qputenv("LD_LIBRARY_PATH", "/nonexistent-quorvane-lib");
        qputenv("QT_PLUGIN_PATH", "/nonexistent-quorvane-plugins");
        qputenv("LD_PRELOAD", "libc.so.6");
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        // The child's environment was fixed when the click started it, so the variables can be
        // taken back at once and do not reach the tests that follow.
        qunsetenv("LD_LIBRARY_PATH");
        qunsetenv("QT_PLUGIN_PATH");
        qunsetenv("LD_PRELOAD");

        QVERIFY(w->connecting);
        QVERIFY(!w->profileBox->isEnabled());
        QVERIFY(!w->addButton->isEnabled());
        QVERIFY(!w->deleteButton->isEnabled());
        QVERIFY(w->powerButton->isEnabled());
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Ожидание разрешения…"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Подтвердите создание VPN в системном окне."));
        QVERIFY(w->timer.isActive());
        QVERIFY(w->timer.isSingleShot());
        // 150 s, half a minute more than the two minutes that the window says a first connection
        // may take. Single-shot, because one attempt can run out of time only once.
        QCOMPARE(w->timer.interval(), 150000);
        QVERIFY(recorded(QStringLiteral("ygg-runs")).isEmpty());
        // The node's overlay address, which a VPS's allow list needs, is in
        // the log; the key is not.
        QVERIFY2(w->logView->toPlainText().split(QLatin1Char('\n')).contains(
                     QStringLiteral("Адрес этого узла в Yggdrasil: ") + nodeAddress::address(Key)),
                 qPrintable(w->logView->toPlainText()));
        // Without this, an address() that returned nothing would make the check above look for a
        // line with the bare label and prove little.
        QVERIFY(!nodeAddress::address(Key).isEmpty());

        // Two random UUIDs of 36 characters each, without braces or a separator, 72 in all. The 4
        // and the [89ab] are the version and variant digits of a random UUID. The line below
        // compares the halves, which must not be the same one twice.
        static const QRegularExpression tokenShape(QStringLiteral(
            "^([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}){2}$"));
        QVERIFY2(tokenShape.match(w->token).hasMatch(), qPrintable(w->token));
        QVERIFY(w->token.left(36) != w->token.mid(36));

        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        QCOMPARE(w->process.program(), PkexecDouble);
        QCOMPARE(recorded(QStringLiteral("pkexec-argc")), QStringLiteral("3\n"));
        const QStringList args = recorded(QStringLiteral("pkexec-args")).split(QLatin1Char('\n'));
        // Three arguments, one a line, and the empty rest after the last line end make four. They
        // are the helper's path, the control socket and the token, in the order the helper expects
        // them.
        QCOMPARE(args.size(), 4);
        QVERIFY(args.at(0).endsWith(QStringLiteral("/quorvane-helper")));
        QCOMPARE(args.at(1), w->ipcDir->path() + QStringLiteral("/control"));
        QVERIFY(args.at(1).startsWith(tmp + QStringLiteral("/quorvane-ipc-")));
        QCOMPARE(args.at(2), w->token);
        // Only the user (and root, who runs the helper) may reach the socket.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther;
        // Masks out the owner's bits and asks that nothing else remains. Root, as whom the helper
        // runs, is not bound by these modes, so closing the socket to others does not shut the
        // helper out.
        QCOMPARE(QFileInfo(args.at(1)).permissions() & others, QFile::Permissions());
        // The socket's directory is the owner's alone.
        QCOMPARE(QFileInfo(w->ipcDir->path()).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const QString environment = recorded(QStringLiteral("pkexec-env"));
        // The line end before the name makes sure that a variable really starts there. This
        // positive check gives the three negative ones their meaning: the environment was recorded
        // and is otherwise passed on.
        QVERIFY(environment.contains(QStringLiteral("\nXDG_DATA_HOME=")));
        QVERIFY(!environment.contains(QStringLiteral("LD_LIBRARY_PATH=")));
        QVERIFY(!environment.contains(QStringLiteral("QT_PLUGIN_PATH=")));
        QVERIFY(!environment.contains(QStringLiteral("LD_PRELOAD=")));

        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    // The sites that go around the VPN travel as the line's "direct"
    // member, in the order of its names like every member.
    void profileLineCarriesTheSitesWithoutTheVpn()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        // Set on the window's settings after it was built, so the line must be made from their
        // value at the time of the click. A range goes into "ip_cidr" and an exact name into
        // "domain", whatever the order of the entries.
        w->settings.setValue(QStringLiteral("direct_entries"),
                             QJsonArray {QJsonObject {{QStringLiteral("kind"), QStringLiteral("range")},
                                                      {QStringLiteral("value"), QStringLiteral("192.0.2.0/24")}},
                                         QJsonObject {{QStringLiteral("kind"), QStringLiteral("exact")},
                                                      {QStringLiteral("value"), QStringLiteral("www.example.org")}}});
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        // Compared as text and not as JSON, because the order of the members is part of what is
        // being checked. With no such entries the member is absent, as profileLine() shows.
        QCOMPARE(recorded(QStringLiteral("profile-line")),
                 QStringLiteral("{\"direct\":{\"domain\":[\"www.example.org\"],\"ip_cidr\":[\"192.0.2.0/24\"]},"
                                "\"host\":\"200:1234::1\",\"name\":\"Home\","
                                "\"options\":{\"block\":true,\"local_network\":true,\"reconnect\":true},"
                                "\"peers\":[\"tcp://192.0.2.1:8363\"],\"peers_state\":true,\"port\":1080,\"private_key\":\"")
                     + Key + QStringLiteral("\",\"requests\":true}"));
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    // A request goes to the helper as one compact line after the profile
    // line; its reply reaches the row of its request's name, a new event
    // the row of its type, and the others are passed over.
    void requestsAndTheirReplies()
    {
        // After "connected" the step "request" makes the helper read and record one line, and only
        // then do the four events go out together. Two of them have no handler in the window: a
        // reply to another request and a type it does not know.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("request"),
                   QStringLiteral(R"(send {"ok":false,"request":"other","text":"x","type":"reply"}\n)"
                                  R"({"text":"нечто","type":"novelty"}\n)"
                                  R"({"ok":true,"request":"check","text":"готово","type":"reply","up":2}\n)"
                                  R"({"text":"2 из 3","type":"peers"}\n)"),
                   QStringLiteral("wait-close")});
        auto w = window();
        // Before there is a connection a request is refused with false instead of being kept for
        // later; the same call after the end, further down, has to give false as well.
        QVERIFY(!w->request(QStringLiteral("check")));
        QList<QJsonObject> replies, peers;
        w->replyHandlers[QStringLiteral("check")] = [&](const QJsonObject& e) { replies.append(e); };
        w->eventHandlers[QStringLiteral("peers")] = [&](const QJsonObject& e) { peers.append(e); };
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        // The members are given as z and a and arrive sorted, with the request's own name in
        // between. The caller's order has no influence on the line.
        QVERIFY(w->request(QStringLiteral("check"), QJsonObject {{QStringLiteral("z"), 1}, {QStringLiteral("a"), true}}));
        QTRY_COMPARE_WITH_TIMEOUT(recorded(QStringLiteral("requests")),
                                  QStringLiteral("{\"a\":true,\"request\":\"check\",\"z\":1}\n"), 10000);
        // The peers event is the last of the burst. Once it has arrived, the events before it have
        // been dealt with, so the number of replies can be compared at once without another wait.
        QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 1, 10000);
        QCOMPARE(replies.size(), 1);
        // The handler gets the whole event and not only its text: a member that means something to
        // this request alone comes through with its value.
        QCOMPARE(replies.at(0).value(QStringLiteral("up")).toInt(), 2);
        QCOMPARE(peers.at(0).value(QStringLiteral("text")).toString(), QStringLiteral("2 из 3"));
        QVERIFY(w->connected);
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        QVERIFY(!w->request(QStringLiteral("check")));
        verifyReleased(*w);
    }

    // A public network's sign-in page through the channel: with the block,
    // the button asks for the window as one request line, and the window's
    // event with the reply opens the page and counts down; the first
    // connection's time waits meanwhile.
    void signInWindowIsRequested()
    {
        // The helper announces the page before it has reported any connection, so all of this
        // happens while the window is still connecting. The answer to the request comes as two
        // events: the opening of the window and the reply itself.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral("send {\"page\":\"http://wifi.example/login\",\"text\":\"Эта сеть Wi-Fi просит "
                                  "войти через браузер\",\"type\":\"signin\"}\\n"),
                   QStringLiteral("request"),
                   QStringLiteral(R"(send {"seconds":300,"text":"окно для входа в сеть открыто на 300 с",)"
                                  R"("type":"opening"}\n{"ok":true,"request":"signin","seconds":300,)"
                                  R"("text":"окно для входа в сеть открыто на 300 с","type":"reply"}\n)"),
                   QStringLiteral("wait-close")});
        auto w = window();
        SignIn* signIn = signInOf(*w);
        QStringList opened;
        // Takes the browser's place. It returns true, as for a page that could be opened, and
        // keeps the address, so the test can see that it opens once and with the address the
        // helper gave.
        signIn->openPage = [&opened](const QString& url) {
            opened << url;
            return true;
        };
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(signIn->seen(), 10000);
        QVERIFY(w->connecting);
        // The attempt's 150 s must not run out while the user types a password into a web page, so
        // the timer is stopped for as long as the network waits for the sign-in.
        QVERIFY(!w->timer.isActive());
        signIn->button->click();
        QTRY_COMPARE_WITH_TIMEOUT(recorded(QStringLiteral("requests")), QStringLiteral("{\"request\":\"signin\"}\n"),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(opened, QStringList {QStringLiteral("http://wifi.example/login")}, 10000);
        // The event gave 300 s. A few may have passed since, hence more than 290 instead of an
        // exact number. Afterwards the button's text counts down the same time.
        QVERIFY(signIn->secondsLeft() > 290);
        QVERIFY(signIn->button->text().startsWith(QStringLiteral("Войти в сеть Wi-Fi · ещё ")));
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        QVERIFY(!signIn->seen());
        verifyReleased(*w);
    }

    void profileLine()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        // The plain line, with default settings and no sites of their own way. The members are
        // sorted although profile() writes them otherwise, and the key is added for the helper
        // only; the next check makes sure that the stored profile was not changed by it.
        QCOMPARE(recorded(QStringLiteral("profile-line")),
                 QStringLiteral("{\"host\":\"200:1234::1\",\"name\":\"Home\",\"options\":{\"block\":true,"
                                "\"local_network\":true,\"reconnect\":true},\"peers\":[\"tcp://192.0.2.1:8363\"],"
                                "\"peers_state\":true,\"port\":1080,\"private_key\":\"")
                     + Key + QStringLiteral("\",\"requests\":true}"));
        // The stored profile itself does not gain the key.
        QVERIFY(!w->profiles.at(0).toObject().contains(QStringLiteral("private_key")));
        QVERIFY(!w->logView->toPlainText().contains(Key));
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    void eventStream_data()
    {
        // What the row expects while the helper still holds the channel: the status and detail
        // shown, a piece of the log, and whether the helper was given the profile line, which
        // carries the key and may go only to a helper that proved itself.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("inLog");
        QTest::addColumn<bool>("profileSent");

        const QString hint = QStringLiteral("Первое соединение может занять до двух минут.");
        const QString waiting = QStringLiteral("Подтвердите создание VPN в системном окне.");
        const QString failedStatus = QStringLiteral("Не удалось подключиться");
        const QString hello = QStringLiteral("hello");
        const QString profile = QStringLiteral("profile");
        // Builds an event without its line end, so the rows can put it at the end of a read, in
        // the middle of a burst or behind another event as they need.
        auto status = [](const char* text) {
            return QStringLiteral(R"({"text":"%1","type":"status"})").arg(QString::fromUtf8(text));
        };

        // The window must keep the half line until the rest arrives. Taking each read for a whole
        // event would make the token wrong and turn a good helper away.
        QTest::newRow("hello split over two reads")
            << QStringList{QStringLiteral("hello-split"), profile, QStringLiteral("send ") + status("Этап 1") + "\\n"}
            << QStringLiteral("Этап 1") << hint << QString() << true;
        QTest::newRow("hello and status in one read")
            << QStringList{QStringLiteral("hello-with ") + status("Этап 1") + "\\n", profile}
            << QStringLiteral("Этап 1") << hint << QString() << true;
        // The log text has spaces on both sides and is expected without them. The line ends around
        // the expected piece ask for a whole entry, so that an untrimmed one would not match.
        QTest::newRow("two events in one read")
            << QStringList{hello, profile,
                           QStringLiteral("send ") + status("Этап 2")
                               + QStringLiteral(R"(\n{"text":"  ygg: started  ","type":"log"}\n)")}
            << QStringLiteral("Этап 2") << hint << QStringLiteral("\nygg: started\n") << true;
        // Neither plain words nor a JSON array is an event, since an event is an object. Such
        // lines are skipped and the next one is read as usual; the "<" in the log shows that text
        // is not taken for markup.
        QTest::newRow("non-JSON line between two events")
            << QStringList{hello, profile,
                           QStringLiteral("send ") + status("Этап 1") + QStringLiteral(R"(\nnot json at all\n)")
                               + QStringLiteral(R"(["an","array"]\n{"text":"a < b","type":"log"}\n)")}
            << QStringLiteral("Этап 1") << hint << QStringLiteral("\na < b\n") << true;
        QTest::newRow("non-JSON line between two status events")
            << QStringList{hello, profile,
                           QStringLiteral("send ") + status("Этап 1") + QStringLiteral(R"(\n{"text":\n)") + status("Этап 3")
                               + QStringLiteral("\\n")}
            << QStringLiteral("Этап 3") << hint << QString() << true;
        // Four events that must leave the stage as it was: a stopped without a block, a type in
        // the wrong case, an unknown one and one with no type at all. The names are compared
        // exactly.
        QTest::newRow("unknown, stopped and upper-case types change nothing")
            << QStringList{hello, profile,
                           QStringLiteral("send ") + status("Этап 1")
                               + QStringLiteral(R"(\n{"text":"x","type":"stopped"}\n{"text":"x","type":"Status"}\n)")
                               + QStringLiteral(R"({"text":"x","type":"reboot"}\n{"text":"x"}\n)")}
            << QStringLiteral("Этап 1") << hint << QString() << true;
        // The failed hello ends the attempt at once, so the status event behind it in the same
        // read must not be shown, and the helper never gets the profile.
        QTest::newRow("wrong token, status behind it in the same read")
            << QStringList{QStringLiteral("send {\"text\":\"not-the-token\",\"type\":\"hello\"}\\n") + status("Этап 1")
                               + QStringLiteral("\\n"),
                           QStringLiteral("wait-close"), QStringLiteral("exit 1")}
            << failedStatus << QStringLiteral("Не прошла проверка VPN-компонента") << QString() << false;
        // The text must be the token exactly: one that merely starts with it
        // is not this attempt's helper.
        QTest::newRow("token followed by one more character")
            << QStringList{QStringLiteral("hello-extra 0"), QStringLiteral("wait-close"), QStringLiteral("exit 1")}
            << failedStatus << QStringLiteral("Не прошла проверка VPN-компонента") << QString() << false;
        // The events are dropped and not kept for after the hello: the helper is accepted later
        // and receives the profile, yet the window still shows the text from before, neither the
        // early stage nor "connected".
        QTest::newRow("events before the hello are not taken")
            << QStringList{QStringLiteral("send ") + status("Поддельный этап")
                               + QStringLiteral(R"(\n{"text":"Подключено","type":"connected"}\n)"),
                           hello, profile}
            << QStringLiteral("Ожидание разрешения…") << waiting << QString() << true;
        // Events still in the buffer belong to an attempt that is over. If they were read on,
        // "Этап 1" would cover the failure. The helper's terse message is also turned into the
        // longer advice that the user sees.
        QTest::newRow("error event, later events in the same read ignored")
            << QStringList{hello, profile,
                           QStringLiteral("send ") + QStringLiteral(R"({"text":"нет ответа через прокси","type":"error"}\n)")
                               + status("Этап 1") + QStringLiteral("\\n"),
                           QStringLiteral("wait-close"), QStringLiteral("exit 1")}
            << failedStatus << NoAnswer << QString() << true;
        // Only a session that was up is rebuilt: before "connected" the
        // text is one more stage of the first connection.
        QTest::newRow("reconnecting before the first connected is a stage")
            << QStringList{hello, profile, QStringLiteral("send ") + status("Переподключение…") + QStringLiteral("\\n")}
            << QStringLiteral("Переподключение…") << hint << QString() << true;
        // 131072 is 128 × 1024 and still allowed; the following row is one byte over and fails.
        // The pair pins the limit to the byte, so a change from "more than" to "at least" is
        // noticed.
        QTest::newRow("131072 bytes pending are processed")
            << QStringList{hello, profile, QStringLiteral("fill 131072 status Большой")}
            << QStringLiteral("Большой") << hint << QString() << true;
        QTest::newRow("131073 bytes pending fail")
            << QStringList{hello, profile, QStringLiteral("fill 131073 status Большой"), QStringLiteral("exit 1")}
            << failedStatus << QStringLiteral("Некорректный ответ VPN-компонента") << QString() << true;
        // The minus sign tells the double to leave the line end out. Without the limit a helper
        // that never ends its line would make the window collect bytes for as long as it sends.
        QTest::newRow("131073 bytes without a line end fail")
            << QStringList{hello, profile, QStringLiteral("fill -131073 status Большой"), QStringLiteral("exit 1")}
            << failedStatus << QStringLiteral("Некорректный ответ VPN-компонента") << QString() << true;
    }

    void eventStream()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(QString, inLog);
        QFETCH(bool, profileSent);
        // Every helper script ends by waiting for the client to close the
        // channel, so the state the events left is still there to look at.
        if (!script.last().startsWith(QLatin1String("exit")))
            script << QStringLiteral("wait-close");

        // By now the script ends either in an exit of its own or in wait-close. The latter keeps
        // the helper there until the test clicks, because its exit would change the texts that are
        // compared.
        setScript(script);
        auto w = window();
        w->powerButton->click();
        if (profileSent)
            QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), status, 10000);
        // Lines that came in the same read as the awaited one must not have
        // changed it afterwards.
        QTest::qWait(300);
        // Compared a second time after the pause. The first comparison succeeds as soon as the
        // text appears once; this one shows that nothing read later has replaced it.
        QCOMPARE(w->statusLabel->text(), status);
        QCOMPARE(w->detailLabel->text(), detail);
        // The log is put between two line ends, so that its first and last entries can also be
        // found by a pattern that begins and ends with one.
        if (!inLog.isEmpty())
            QVERIFY2(('\n' + w->logView->toPlainText() + '\n').contains(inLog), qPrintable(w->logView->toPlainText()));
        QCOMPARE(!recorded(QStringLiteral("profile-line")).isEmpty(), profileSent);

        // The failing rows have already closed the channel themselves. Clicking is only for those
        // still running; after a failure it could begin a new attempt.
        if (w->connecting || w->connected)
            w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        if (status == QStringLiteral("Не удалось подключиться")) {
            // The helper's exit keeps the failure on screen.
            QCOMPARE(w->statusLabel->text(), status);
            QCOMPARE(w->detailLabel->text(), detail);
        } else {
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
            QCOMPARE(w->detailLabel->text(), QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
        }
    }

    void connectedThenUserDisconnect()
    {
        // The pause after wait-close plays the time a helper needs to put routes back. It holds
        // the Disconnecting state long enough for the checks after the second click.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close"),
                   QStringLiteral("sleep 700")});
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QVERIFY(!w->connecting);
        // The limit is for reaching the connection. Left running, the timer would break a good
        // session off after 150 s.
        QVERIFY(!w->timer.isActive());
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Трафик приложений проходит через выбранный прокси."));
        QVERIFY(w->powerButton->connected);
        QVERIFY(w->powerButton->isEnabled());
        QVERIFY(!w->profileBox->isEnabled());

        w->powerButton->click();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Отключение…"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Восстанавливаем маршруты."));
        // The helper takes its time to restore the system after the channel
        // closed; until it has ended the button cannot start anything.
        QVERIFY(w->disconnecting);
        QVERIFY(!w->powerButton->isEnabled());
        QVERIFY(!w->profileBox->isEnabled());
        // The click has only closed the channel; the helper runs with other rights and ends on its
        // own. The button stays off until then, so a second helper cannot start while the first is
        // still restoring the system.
        QVERIFY(w->process.state() != QProcess::NotRunning);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
        QVERIFY(w->profileBox->isEnabled());
        QVERIFY(w->addButton->isEnabled());
        QVERIFY(w->deleteButton->isEnabled());
        // A pkexec that ends by itself is never sent a signal.
        QVERIFY(recorded(QStringLiteral("pkexec-term")).isEmpty());
    }

    void errorWhileConnected()
    {
        // The first pause lets the test see the connected state before the error comes. The second
        // keeps the helper alive after its channel is closed, so the window can be looked at
        // between the error and the exit.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("sleep 200"),
                   QStringLiteral(R"(send {"text":"sing-box завершился: exit status 1","type":"error"}\n)"),
                   QStringLiteral("wait-close"), QStringLiteral("sleep 700"), QStringLiteral("exit 1")});
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Соединение прервано"), 10000);
        // Shown as the helper wrote it: only some of the helper's messages are put into other
        // words. The same two texts are compared again after the exit, which must not overwrite
        // the cause with a general message.
        QCOMPARE(w->detailLabel->text(), QStringLiteral("sing-box завершился: exit status 1"));
        QVERIFY(w->disconnecting);
        QVERIFY(!w->powerButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Соединение прервано"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("sing-box завершился: exit status 1"));
    }

    void lastEventBeforeExitIsRead()
    {
        // The helper's final event, the close of its channel and its exit
        // come in one burst; whichever the event loop hears of first, the
        // helper's own text is what the user reads.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("sleep 200"),
                   QStringLiteral(R"(send {"text":"yggdrasil завершился","type":"error"}\n)"), QStringLiteral("exit 1")});
        // Three rounds, because the order in which the event, the close and the exit are noticed
        // can differ from run to run. In every round the helper's text must win over the text for
        // a lost channel.
        for (int round = 0; round < 3; ++round) {
            QFile::remove(record + QStringLiteral("/profile-line"));
            auto w = window();
            w->powerButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && idle(*w), 10000);
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Соединение прервано"));
            QCOMPARE(w->detailLabel->text(), QStringLiteral("yggdrasil завершился"));
            verifyReleased(*w);
        }
    }

    void channelClosedWhileConnected()
    {
        // A stopped event without "blocked" does not end anything by itself, so the window is
        // still connected when the channel closes. That close, not the event, then produces the
        // message about the lost helper.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n{"text":"Отключено","type":"stopped"}\n)"),
                   QStringLiteral("sleep 200"), QStringLiteral("close"), QStringLiteral("sleep 500")});
        auto w = window();
        w->powerButton->click();
        // Either state will do: the connection may already have come and gone between two looks,
        // and waiting for connected alone could then miss it.
        QTRY_VERIFY_WITH_TIMEOUT(w->connected || w->disconnecting, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w->detailLabel->text(), Lost, 10000);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Соединение прервано"));
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->detailLabel->text(), Lost);
    }

    void pkexecEndsWhileConnecting_data()
    {
        // What the pkexec double does: end at once with the given code, as the real one does when
        // refused, or run the helper. The script is empty in the first case, and the test tells
        // the two apart by that.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("logEntry");
        const QString refused = NotStarted;
        QTest::newRow("dialog dismissed, 126")
            << QByteArray("126") << QStringList() << refused
            << QStringLiteral("Error executing command as another user: Request dismissed");
        QTest::newRow("not authorised, 127")
            << QByteArray("127") << QStringList() << refused
            << QStringLiteral("Error executing command as another user: Not authorized");
        QTest::newRow("helper refuses the profile, 1")
            << QByteArray("run")
            << QStringList{QStringLiteral("hello"), QStringLiteral("profile"),
                           QStringLiteral("say неверный адрес сервера: 10.0.0.1"), QStringLiteral("exit 1")}
            << QStringLiteral("Подробности — в журнале подключения.")
            << QStringLiteral("неверный адрес сервера: 10.0.0.1");
    }

    void pkexecEndsWhileConnecting()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QStringList, script);
        QFETCH(QString, detail);
        QFETCH(QString, logEntry);
        qputenv("QV_PKEXEC_MODE", mode);
        setScript(script);
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        // What pkexec and the helper printed is one entry of the log.
        QVERIFY2(w->logView->toPlainText().split(QLatin1Char('\n')).contains(logEntry),
                 qPrintable(w->logView->toPlainText()));
        // With the refusals the window goes back to "Не подключено" and does not speak of a broken
        // connection. The mode is also the exit code, so it is what the log's line has to name.
        if (script.isEmpty()) {
            // No helper ran: no connection was made that could break, and
            // the log says in Russian what pkexec said in English.
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
            QCOMPARE(w->detailLabel->text(), detail);
            QVERIFY2(w->logView->toPlainText().contains(QStringLiteral("Права администратора не получены (pkexec "
                                                                       "завершился с кодом %1)").arg(QString::fromLatin1(mode))),
                     qPrintable(w->logView->toPlainText()));
        } else {
            // The helper closing its channel may be noticed before its exit.
            QVERIFY(w->statusLabel->text() == QStringLiteral("Соединение прервано")
                    || w->detailLabel->text() == Lost);
            if (w->statusLabel->text() == QStringLiteral("Соединение прервано"))
                QCOMPARE(w->detailLabel->text(), detail);
        }
    }

    void pkexecCannotStart()
    {
        // A script whose interpreter does not exist: the owner, the setuid bit and the directory
        // are all in order, so the file passes the check, and only the attempt to execute it
        // fails.
        QVERIFY(installPkexec("#!/nonexistent/interpreter\n"));
        auto w = window();
        w->powerButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"), 10000);
        // The fixed beginning is 42 characters long, so a longer text means that the system's
        // reason follows it. The reason itself is not compared, as it depends on the system.
        QVERIFY2(w->detailLabel->text().startsWith(QStringLiteral("Не удалось открыть системный запрос прав: "))
                     && w->detailLabel->text().size() > 42,
                 qPrintable(w->detailLabel->text()));
        QVERIFY(idle(*w));
        QVERIFY(w->powerButton->isEnabled());
        QVERIFY(!w->server.isListening());
        QVERIFY(!w->timer.isActive());

        // Without a finished signal the attempt's directories stay until the
        // next attempt replaces them.
        QVERIFY(w->ipcDir);
        // Kept as text, because the next click replaces the object. The old directory has to be
        // gone and a different one in use; the second attempt then ends normally and releases that
        // one too.
        const QString firstIpc = w->ipcDir->path();
        QVERIFY(QFileInfo::exists(firstIpc));
        QVERIFY(installPkexec());
        qputenv("QV_PKEXEC_MODE", "127");
        w->powerButton->click();
        QVERIFY(!QFileInfo::exists(firstIpc));
        QVERIFY(w->ipcDir->path() != firstIpc);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), NotStarted);
    }

    void connectTimeout()
    {
        qputenv("QV_PKEXEC_MODE", "hang");
        auto w = window();
        w->powerButton->click();
        // The pid file shows that pkexec is really waiting. Firing the timer earlier would test
        // the end of a process that had not yet begun.
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("pkexec-pid")).isEmpty(), 10000);
        // Fires the timer's signal by name instead of letting 150 s pass. What is tested is the
        // reaction to it; that the timer is set to the right time is checked in
        // launchCommandLine().
        QVERIFY(QMetaObject::invokeMethod(&w->timer, "timeout"));
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Время подключения истекло. Проверьте пиры и доступность VPS."));
        QVERIFY(w->disconnecting);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        // Here no helper has connected, so there is no channel whose closing could end the
        // process: pkexec has to be sent a signal, and exactly one. The failure text must outlast
        // the exit that follows.
        QCOMPARE(recorded(QStringLiteral("pkexec-term")), QStringLiteral("term\n"));
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не удалось подключиться"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Время подключения истекло. Проверьте пиры и доступность VPS."));
    }

    void disconnectWhileAuthorising()
    {
        // The double waits as if the password dialog were open. The same signal as after a timeout
        // ends it, but because the user asked for it, the window ends with the ordinary text and
        // not with a failure.
        qputenv("QV_PKEXEC_MODE", "hang");
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("pkexec-pid")).isEmpty(), 10000);
        w->powerButton->click();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Отключение…"));
        QVERIFY(!w->timer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        QCOMPARE(recorded(QStringLiteral("pkexec-term")), QStringLiteral("term\n"));
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
    }

    // The tray's menu drives the same road as the power button: connect,
    // follow the helper to Connected, disconnect, and back to Idle; with the
    // window out of sight the user is told when the connection came up.
    void trayMenuConnectsAndDisconnects()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close")});
        auto w = window();
        QVERIFY(w->tray);
        auto notes = std::make_shared<QStringList>();
        // The window is never shown in this test, so a notification is due when the connection
        // comes up. Exactly one is expected, and after the disconnect the list must not have
        // grown.
        w->tray->deliver = [notes](const QString& title, const QString& text) { *notes << title + QLatin1Char('|') + text; };
        w->tray->toggleAction->trigger();
        QVERIFY(w->connecting);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Ожидание разрешения…"));
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        // Waited for, since the tray may follow the window a turn of the event loop later. The
        // texts and the state after it are compared at once.
        QTRY_COMPARE(w->tray->toggleAction->text(), QStringLiteral("Отключить"));
        QCOMPARE(w->tray->state(), Tray::State::Connected);
        QCOMPARE(w->tray->trayIcon.toolTip(),
                 QStringLiteral("Подключено\nТрафик приложений проходит через выбранный прокси."));
        QCOMPARE(*notes, QStringList{QStringLiteral("Подключено|Трафик приложений проходит через выбранный прокси.")});
        QCOMPARE(recorded(QStringLiteral("pkexec-argc")), QStringLiteral("3\n"));

        w->tray->toggleAction->trigger();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Отключение…"));
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QTRY_COMPARE(w->tray->toggleAction->text(), QStringLiteral("Подключить"));
        QCOMPARE(w->tray->state(), Tray::State::Idle);
        // An orderly disconnect is no news.
        QCOMPARE(notes->size(), 1);
    }

    // Connecting at start, minimised to the tray: the selected profile
    // connects as the power button's click connects it, with the window
    // out of sight; without a selected profile nothing starts.
    void connectingAtStart_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("group"); // 0: a member of quorvane, 1: not a member, 2: no such group
        QTest::newRow("a profile selected") << true << 0;
        QTest::newRow("no profile selected") << false << 0;
        QTest::newRow("outside the group") << true << 1;
        QTest::newRow("without the group") << true << 2;
    }

    void connectingAtStart()
    {
        QFETCH(bool, selected);
        QFETCH(int, group);
        const auto was = startUp::membership;
        // Puts the real lookup back on every way out, a failed check included, because a failing
        // QVERIFY returns from the function. Otherwise the later tests would go on with a made-up
        // membership.
        const auto restore = qScopeGuard([was] { startUp::membership = was; });
        // The three values are whether the group exists, whether the user is in it and the user's
        // name. Group 1 gives an existing group without the user, group 2 no group at all.
        startUp::membership = [group] { return startUp::Membership {group != 2, group == 0, QStringLiteral("anna")}; };
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close")});
        if (!selected)
            writeStore(QJsonArray{}, Key);
        const QString settingsFile = scratch->path() + QStringLiteral("/config/Quorvane/Quorvane/settings.json");
        QVERIFY(QDir().mkpath(QFileInfo(settingsFile).path()));
        QVERIFY(writeFile(settingsFile, R"({"connect_at_start":true})", QFile::ReadOwner | QFile::WriteOwner));

        auto w = window();
        auto notes = std::make_shared<QStringList>();
        auto bodies = std::make_shared<QStringList>();
        // Notes for each notification whether pkexec had not yet been started. The order is the
        // point: an explanation of the password dialog is of use only before the dialog appears.
        auto beforePkexec = std::make_shared<QList<bool>>();
        // Claims that the desktop has a tray. Only then can a window be left hidden; the test
        // checks that it is not visible before, during and after the connection.
        w->tray->available = [] { return true; };
        Window* raw = w.get();
        w->tray->deliver = [notes, bodies, beforePkexec, raw](const QString& title, const QString& body) {
            *notes << title;
            *bodies << body;
            *beforePkexec << (raw->process.state() == QProcess::NotRunning);
        };
        CommandLine commandLine;
        commandLine.minimized = true;
        startUp::begin(*w, commandLine);
        QVERIFY(!w->isVisible());
        // Still idle right after begin(): the connection is started from the event loop
        // afterwards, so it has to be waited for below.
        QVERIFY(idle(*w));
        if (!selected) {
            // Long enough for a start that should not happen. Unlike a click on the button, the
            // start at login must not open the dialog for a new profile; it leaves a line in the
            // log and nothing else.
            QTest::qWait(300);
            QVERIFY(idle(*w));
            QVERIFY(QApplication::activeModalWidget() == nullptr);
            QVERIFY(recorded(QStringLiteral("pkexec-args")).isEmpty());
            QVERIFY(w->logView->toPlainText().contains(QStringLiteral("не выбран прокси")));
            QVERIFY(!w->isVisible());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->connecting || w->connected, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QVERIFY(!w->isVisible());
        QCOMPARE(recorded(QStringLiteral("pkexec-argc")), QStringLiteral("3\n"));
        QCOMPARE(recorded(QStringLiteral("profile-line")),
                 QStringLiteral("{\"host\":\"200:1234::1\",\"name\":\"Home\","
                                "\"options\":{\"block\":true,\"local_network\":true,\"reconnect\":true},"
                                "\"peers\":[\"tcp://192.0.2.1:8363\"],\"peers_state\":true,\"port\":1080,\"private_key\":\"")
                     + Key + QStringLiteral("\",\"requests\":true}"));
        QTRY_COMPARE(w->tray->toggleAction->text(), QStringLiteral("Отключить"));
        if (group != 0) {
            // A user whom polkit asks for the password is told why, and
            // what ends it, before pkexec starts.
            QCOMPARE(notes->value(0), QStringLiteral("Подключение при входе в систему"));
            QVERIFY(beforePkexec->value(0));
            QVERIFY(bodies->value(0).startsWith(QStringLiteral("Сейчас система спросит пароль администратора")));
            // Joining the group is advised only where the group exists and the user is not in it.
            // Without the group the command could not work, so that row gets the explanation
            // without it.
            QCOMPARE(bodies->value(0).contains(QStringLiteral("sudo adduser anna quorvane")), group == 1);
            QVERIFY(w->logView->toPlainText().contains(bodies->value(0)));
            // Removes the extra notification of these rows, so that the comparison after the
            // branch is the same for all of them: one message, that the connection is up.
            notes->removeFirst();
        }
        // The user, who sees only the tray, is told that it came up.
        QCOMPARE(*notes, QStringList{QStringLiteral("Подключено")});
        QVERIFY(w->logView->toPlainText().contains(QStringLiteral("Подключение при запуске.")));

        w->tray->toggleAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    void secondCallerIsTurnedAway()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Этап 1","type":"status"}\n)"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Этап 1"), 10000);

        // Comes with the right token, so only its being second can be the reason to refuse it. It
        // must be disconnected without a byte of the profile, and the first helper's session must
        // go on as it was.
        QLocalSocket intruder;
        intruder.connectToServer(w->server.fullServerName());
        QVERIFY(intruder.waitForConnected(5000));
        intruder.write(QStringLiteral(R"({"text":"%1","type":"hello"})").arg(w->token).toUtf8() + '\n');
        intruder.flush();
        QTRY_VERIFY_WITH_TIMEOUT(intruder.state() == QLocalSocket::UnconnectedState, 5000);
        QVERIFY(!intruder.readAll().contains("private_key"));
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Этап 1"));
        QVERIFY(w->connecting);

        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    void longFailureIsCutOnScreenOnly()
    {
        auto w = window();
        // Two spaces and 5000 letters, 5002 characters. The label gets the first 3000 of them,
        // spaces included, while the log gets the whole text trimmed to 5000: what is cut on
        // screen can still be read there.
        const QString message = QStringLiteral("  ") + QString(5000, QLatin1Char('x'));
        w->failed(message);
        QCOMPARE(w->detailLabel->text(), message.left(3000));
        QCOMPARE(w->logView->toPlainText(), message.trimmed());
        QVERIFY(idle(*w));
    }

    void closeWhileIdleDoesNotWait()
    {
        auto w = window();
        w->show();
        // With no process running there is nothing to wait for. The bound lies far below the wait
        // that a helper which never ends is given.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(w->close());
        QVERIFY(clock.elapsed() < 3000);
    }

    void closeWhileConnectedWaitsForTheHelper()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close"),
                   QStringLiteral("sleep 500")});
        auto w = window();
        w->show();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        // close() comes back only after the helper has ended, so verifyReleased() follows without
        // any waiting. If the closing did not wait, the process check there would fail, as the
        // helper sleeps for 500 ms more.
        QVERIFY(w->close());
        // The helper's exit was handled inside the close.
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
    }

    void closeWhileDisconnectingWaitsForTheHelper()
    {
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close"),
                   QStringLiteral("sleep 800")});
        auto w = window();
        w->show();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        w->powerButton->click();
        QVERIFY(w->disconnecting);
        QVERIFY(w->process.state() != QProcess::NotRunning);
        // The disconnect is already under way from the click and the helper has 800 ms to go.
        // Closing has to join that wait instead of starting another disconnect or leaving the
        // helper behind.
        QVERIFY(w->close());
        // The helper's exit was handled inside the close, as when connected.
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
    }

    void leftoverOffersRecovery_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("accept");
        // The exit code that the recovery is to end with. 0, 1 and 3 are its own, for done,
        // something left and a session running; 126 and 127 come from pkexec, in which case the
        // recovery never ran.
        QTest::addColumn<QByteArray>("recoverExit");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        // Three messages that point to remains of an earlier session: a firewall table, a copy of
        // the resolver's file and an interface. The last row's message is a plain failure, for
        // which no question may be asked.
        const QString table = QStringLiteral(
            "осталась таблица quorvane_client; проверьте предыдущий сеанс перед повторным подключением");
        const QString backup = QStringLiteral(
            "не удалось направить системный DNS в VPN: обнаружена резервная копия resolv.conf от прерванного "
            "сеанса; восстановите DNS по README");
        const QString link = QStringLiteral("интерфейс quorvane0 уже существует");
        const QString again = QStringLiteral("Нажмите кнопку, чтобы подключиться снова.");
        QTest::newRow("table, accepted, all put back")
            << table << true << QByteArray("0") << QStringLiteral("Система восстановлена") << again;
        QTest::newRow("resolver backup, accepted, something left")
            << backup << true << QByteArray("1") << QStringLiteral("Восстановление не завершено")
            << QStringLiteral("Не всё удалось вернуть. Подробности — в журнале подключения.");
        QTest::newRow("quorvane0, accepted, a session runs")
            << link << true << QByteArray("3") << QStringLiteral("Подключение Quorvane уже работает")
            << QStringLiteral("Настройки системы не изменены.");
        const QString refused = QStringLiteral("Права администратора не получены: запрос пароля закрыт или "
                                               "отклонён. Настройки системы не изменены.");
        QTest::newRow("table, authorisation refused")
            << table << true << QByteArray("126") << QStringLiteral("Восстановление не выполнено") << refused;
        QTest::newRow("table, authorisation not available")
            << table << true << QByteArray("127") << QStringLiteral("Восстановление не выполнено")
            << refused;
        QTest::newRow("resolver backup, declined")
            << backup << false << QByteArray() << QStringLiteral("Не удалось подключиться") << backup;
        QTest::newRow("another failure, not offered")
            << QStringLiteral("нет ответа через прокси: <nil>") << false << QByteArray()
            << QStringLiteral("Не удалось подключиться") << NoAnswer;
    }

    void leftoverOffersRecovery()
    {
        QFETCH(QString, message);
        QFETCH(bool, accept);
        QFETCH(QByteArray, recoverExit);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        // pkexec's own refusals: the dialog dismissed (126) or no
        // authorisation possible (127). Neither ran the recovery.
        const bool refused = recoverExit == "126" || recoverExit == "127";
        QVERIFY(install(QStringLiteral("quorvane-recover"), libexec + QStringLiteral("/quorvane-recover")));
        if (refused)
            qputenv("QV_PKEXEC_MODE", recoverExit);
        qputenv("QV_RECOVER_EXIT", recoverExit);
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"%1","type":"error"}\n)").arg(message), QStringLiteral("wait-close"),
                   QStringLiteral("exit 1")});

        auto w = window();
        w->show();
        QStringList questions;
        // The question is a modal box and blocks the code that opened it, so it is answered from a
        // timer that looks every 20 ms. It keeps the text of each box it meets, and the number of
        // texts is the number of questions.
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            questions << box->text();
            box->button(accept ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        answer.start();
        // The helper is started without the authorisation refusal, which is
        // for the recovery only.
        if (refused)
            qunsetenv("QV_PKEXEC_MODE");
        // The variable is taken away for the click and set again right after it. The helper's
        // pkexec has its environment by then and runs normally; the recovery's is started later
        // and gets the refusal.
        w->powerButton->click();
        if (refused)
            qputenv("QV_PKEXEC_MODE", recoverExit);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && idle(*w), 10000);
        const bool offered = Recovery::isLeftover(message);
        if (offered)
            QTRY_COMPARE_WITH_TIMEOUT(questions.size(), 1, 5000);
        if (accept)
            QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("pkexec-argc")).startsWith(QLatin1Char('3')), 5000);
        // The pkexec record is overwritten by each run: "3" from the helper, then "1" from the
        // recovery, which gets its program and no further argument. The change above shows that
        // the second run began, and this line waits for its end.
        QTRY_VERIFY_WITH_TIMEOUT(!w->recovery.running(), 10000);
        QTest::qWait(200);
        answer.stop();

        if (offered)
            QCOMPARE(questions,
                     QStringList{QStringLiteral("Найдены следы прерванного подключения. Вернуть настройки системы?")});
        else
            QCOMPARE(questions, QStringList());
        QCOMPARE(w->statusLabel->text(), status);
        QCOMPARE(w->detailLabel->text(), detail);
        if (!accept) {
            // Declining (or no question) runs nothing: pkexec ran once, for
            // the helper.
            QCOMPARE(recorded(QStringLiteral("pkexec-argc")), QStringLiteral("3\n"));
            QVERIFY(recorded(QStringLiteral("recover-runs")).isEmpty());
        } else {
            // pkexec got exactly the program, a private copy of this user-owned stage.
            QCOMPARE(recorded(QStringLiteral("pkexec-argc")), QStringLiteral("1\n"));
            const QString program = recorded(QStringLiteral("pkexec-args")).trimmed();
            QVERIFY2(program.endsWith(QStringLiteral("/quorvane-recover")), qPrintable(program));
            // The same rule as for the helper: a program that someone other than root could
            // exchange is not started where it lies but from a private copy. launchLayout() tests
            // the rule itself.
            if (!stageTrusted())
                QVERIFY2(program.startsWith(tmp + QStringLiteral("/quorvane-bin-")), qPrintable(program));
            else // a root-controlled installation runs in place, as the helper does
                QCOMPARE(program, QFileInfo(libexec + QStringLiteral("/quorvane-recover")).canonicalFilePath());
            const QString environment = recorded(QStringLiteral("pkexec-env"));
            QVERIFY(!environment.contains(QStringLiteral("LD_PRELOAD=")));
            if (!refused) {
                QCOMPARE(recorded(QStringLiteral("recover-runs")), QStringLiteral("run 0\n"));
                const QString log = w->logView->toPlainText();
                QVERIFY2(log.contains(QStringLiteral("брандмауэр: таблица inet quorvane_client удалена\n"
                                                     "удалён каталог прерванного сеанса /tmp/quorvane-session-abcdef")),
                         qPrintable(log));
            }
        }
        // Ready to connect again: Idle, the button enabled, nothing left in TMPDIR.
        QVERIFY(idle(*w));
        QVERIFY(w->powerButton->isEnabled());
        QCOMPARE(tmpEntries(), QStringList());
        // No second question for the same failure.
        QTest::qWait(100);
        QVERIFY(!QApplication::activeModalWidget());

        // Once answered, the offer is not made again: a later connection
        // that fails for another reason asks nothing.
        qunsetenv("QV_PKEXEC_MODE");
        // The same window goes on with a second attempt that fails in an ordinary way. It shows
        // that the offer was tied to that one failure and was not left waiting in the window.
        const QString other = QStringLiteral("нет ответа через прокси: <nil>");
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"%1","type":"error"}\n)").arg(other), QStringLiteral("wait-close"),
                   QStringLiteral("exit 1")});
        // The timer goes on answering, so a question that should not be asked would not block the
        // test; it would be counted instead, and the comparison below would show it.
        const qsizetype asked = questions.size();
        answer.start();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && idle(*w), 10000);
        // The window reads the helper's message without its "<nil>".
        QCOMPARE(w->detailLabel->text(), NoAnswer);
        QTest::qWait(300);
        answer.stop();
        QCOMPARE(questions.size(), asked);
        QVERIFY(!w->recovery.running());
    }


    // What the helper is told about the connection that holds: the three
    // settings, each as stored or its default (on), and nothing else.
    void profileOptions_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: no settings file
        QTest::addColumn<QString>("menuOff");     // a setting turned off in the window's menu
        QTest::addColumn<QString>("options");
        const QString allOn = QStringLiteral(R"({"block":true,"local_network":true,"reconnect":true})");
        QTest::newRow("no settings file") << QByteArray() << QString() << allOn;
        QTest::newRow("block off") << QByteArray(R"({"block":false})") << QString()
                                   << QStringLiteral(R"({"block":false,"local_network":true,"reconnect":true})");
        QTest::newRow("local network off") << QByteArray(R"({"local_network":false})") << QString()
                                           << QStringLiteral(R"({"block":true,"local_network":false,"reconnect":true})");
        QTest::newRow("reconnect off") << QByteArray(R"({"reconnect":false})") << QString()
                                       << QStringLiteral(R"({"block":true,"local_network":true,"reconnect":false})");
        QTest::newRow("all off") << QByteArray(R"({"block":false,"local_network":false,"reconnect":false})") << QString()
                                 << QStringLiteral(R"({"block":false,"local_network":false,"reconnect":false})");
        // A string, a number and null are not read as false. The setting then counts as on, so a
        // damaged file cannot switch the block off unnoticed.
        QTest::newRow("values that are not true or false keep the default")
            << QByteArray(R"({"block":"no","local_network":0,"reconnect":null})") << QString() << allOn;
        // The file holds more than the helper has to know. Only the three members go into
        // "options"; the start settings concern the client, not the connection.
        QTest::newRow("other settings stay out")
            << QByteArray(R"({"autostart":true,"connect_at_start":true,"direct":{"domain":["a.example"]}})") << QString()
            << allOn;
        QTest::newRow("local network turned off in the menu") << QByteArray() << QStringLiteral("local_network")
                                                              << QStringLiteral(R"({"block":true,"local_network":false,"reconnect":true})");
    }

    void profileOptions()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, menuOff);
        QFETCH(QString, options);
        if (!settings.isEmpty())
            writeSettings(settings);
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        if (!menuOff.isEmpty()) {
            // The way a user turns it off: the "Настройки" entry of the
            // window's context menu.
            QAction* entry = nullptr;
            // Goes one level down, into the submenus of the context menu, and finds the entry by
            // the setting's name kept in its data and not by the text shown. No early exit is
            // needed, as one entry has that name.
            for (QAction* top : w->contextMenu->actions())
                if (top->menu())
                    for (QAction* a : top->menu()->actions())
                        if (a->data().toString() == menuOff)
                            entry = a;
            QVERIFY(entry);
            QVERIFY(entry->isChecked());
            // trigger() does what a click does, so the checked state and the stored setting change
            // together. The connection made afterwards has to use the new value without the window
            // being built again.
            entry->trigger();
            QVERIFY(!w->settings.flag(menuOff));
        }
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        const QJsonObject line = QJsonDocument::fromJson(recorded(QStringLiteral("profile-line")).toUtf8()).object();
        // Written out again in compact form, which sorts the members, so the text can be compared
        // with the row whatever the order of the settings in the file.
        QCOMPARE(QString::fromUtf8(QJsonDocument(line.value(QStringLiteral("options")).toObject()).toJson(QJsonDocument::Compact)),
                 options);
        // The store keeps profiles only.
        QVERIFY(!w->profiles.at(0).toObject().contains(QStringLiteral("options")));
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
    }

    // A drop inside a session: the helper says "Переподключение…" and
    // rebuilds the path; the window and the tray look as while connecting,
    // the log gets the helper's lines on the cause and each attempt, the
    // user is told of the drop and of the return, and "connected" brings
    // the Connected state back. A disconnect while rebuilding is the
    // specified disconnect.
    void rebuildingState()
    {
        const QString rebuilding = QStringLiteral(R"({"text":"Переподключение…","type":"status"}\n)");
        // The helper waits at "await" three times, so each state lasts until the test has looked
        // at it. The first drop is repaired; the second is still being repaired when the user
        // disconnects.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), connectedStep(), QStringLiteral("await drop"),
                   QStringLiteral(R"(send {"text":"связь потеряна: нет ответа через прокси 20 с","type":"log"}\n)")
                       + rebuilding + QStringLiteral(R"({"text":"попытка 1: yggdrasil запущен заново","type":"log"}\n)"),
                   QStringLiteral("await back"),
                   QStringLiteral(R"(send {"text":"попытка 1: выход отвечает","type":"log"}\n)"), connectedStep(),
                   QStringLiteral("await drop2"), QStringLiteral("send ") + rebuilding, QStringLiteral("wait-close"),
                   QStringLiteral("sleep 300")});
        auto w = window();
        auto notes = catchNotes(*w);
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QTRY_COMPARE(w->tray->state(), Tray::State::Connected);
        const QString up = QStringLiteral("Трафик приложений проходит через выбранный прокси.");
        const QString detail
            = QStringLiteral("Связь с прокси прервалась, восстанавливаем её. Интернет заблокирован до восстановления VPN.");

        touch(QStringLiteral("drop"));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Переподключение…"), 10000);
        QCOMPARE(w->detailLabel->text(), detail);
        // The session stays: no new pkexec, the button stops it.
        QVERIFY(w->connected);
        // connected stays true during a drop, since the session and its helper go on. What tells
        // this state from a good connection is the held connection's own flag, and the button and
        // the tray have to look at it.
        QVERIFY(w->held.reconnecting());
        QVERIFY(w->powerButton->connecting);
        QVERIFY(!w->powerButton->connected);
        QVERIFY(w->powerButton->isEnabled());
        QVERIFY(!w->profileBox->isEnabled());
        QTRY_COMPARE(w->tray->state(), Tray::State::Reconnecting);
        QCOMPARE(w->tray->trayIcon.toolTip(), QStringLiteral("Переподключение…\n") + detail);
        QCOMPARE(w->tray->toggleAction->text(), QStringLiteral("Отключить"));
        // Compared as pictures, because the tray shows a different state with the same icon as
        // while connecting. Two QIcon objects cannot be compared directly.
        QCOMPARE(w->tray->trayIcon.icon().pixmap(64, 64).toImage(),
                 Tray::icon(Tray::State::Connecting).pixmap(64, 64).toImage());
        QTRY_VERIFY(w->logView->toPlainText().contains(QStringLiteral("попытка 1: yggdrasil запущен заново")));
        QVERIFY(w->logView->toPlainText().contains(QStringLiteral("связь потеряна: нет ответа через прокси 20 с")));
        QCOMPARE(*notes, (QStringList{QStringLiteral("Подключено|") + up, QStringLiteral("Переподключение…|") + detail}));

        touch(QStringLiteral("back"));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Подключено"), 10000);
        QCOMPARE(w->detailLabel->text(), up);
        QVERIFY(w->connected && !w->connecting);
        QVERIFY(!w->held.reconnecting());
        QVERIFY(w->powerButton->connected);
        QVERIFY(!w->powerButton->connecting);
        QTRY_COMPARE(w->tray->state(), Tray::State::Connected);
        QVERIFY(w->logView->toPlainText().contains(QStringLiteral("попытка 1: выход отвечает")));
        // Three notifications so far: up, dropped, back. The last has a title of its own, so the
        // user can tell a return from a first connection.
        QCOMPARE(notes->size(), 3);
        QCOMPARE(notes->last(), QStringLiteral("Соединение восстановлено|") + up);

        touch(QStringLiteral("drop2"));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("Переподключение…"), 10000);
        w->powerButton->click();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Отключение…"));
        QVERIFY(w->disconnecting);
        // The click ends the rebuilding as well as the session. If the flag stayed, the exit that
        // follows could be taken for one more loss and start a new connection against the user's
        // wish.
        QVERIFY(!w->held.reconnecting());
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        verifyReleased(*w);
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
        QVERIFY(!w->held.blocked());
        QVERIFY(!w->powerButton->blocked);
        // One run of pkexec for the whole test: neither drop asked for the password again, since
        // the helper that already had the rights did the rebuilding.
        QCOMPARE(pkexecRuns(), QStringList{QStringLiteral("quorvane-helper 3")});
        QVERIFY(recorded(QStringLiteral("recover-runs")).isEmpty());
    }

    // The helper's last event says whether it left its block in place.
    // With it, the window says the internet is blocked and how to open it;
    // one click (the power button, the tray's "Отключить", closing the
    // window) lifts the block, all that the session left, through the
    // helper's own action (quorvane-helper --unblock, which the group
    // quorvane may run without an administrator's password), and ends Idle.
    void blockedAfterLastEvent_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("blocked");
        // How the user opens the machine afterwards. "refused" also ends in a click on the button,
        // after a first try that polkit turned down; rows without a block need no way.
        QTest::addColumn<QString>("way");
        QTest::newRow("stopped, blocked, power button")
            << QStringLiteral(R"({"blocked":true,"text":"Отключено","type":"stopped"})") << true << QStringLiteral("button");
        QTest::newRow("error, blocked, tray")
            << QStringLiteral(R"({"blocked":true,"text":"sing-box завершился: exit status 1","type":"error"})") << true
            << QStringLiteral("tray");
        QTest::newRow("error, blocked, window closed")
            << QStringLiteral(R"({"blocked":true,"text":"sing-box завершился: exit status 1","type":"error"})") << true
            << QStringLiteral("close");
        QTest::newRow("stopped, blocked, recovery refused once")
            << QStringLiteral(R"({"blocked":true,"text":"Отключено","type":"stopped"})") << true << QStringLiteral("refused");
        QTest::newRow("error without blocked")
            << QStringLiteral(R"({"text":"sing-box завершился: exit status 1","type":"error"})") << false << QString();
        QTest::newRow("blocked false")
            << QStringLiteral(R"({"blocked":false,"text":"Отключено","type":"stopped"})") << false << QString();
        QTest::newRow("blocked as a string is not blocked")
            << QStringLiteral(R"({"blocked":"true","text":"Отключено","type":"stopped"})") << false << QString();
    }

    void blockedAfterLastEvent()
    {
        QFETCH(QString, last);
        QFETCH(bool, blocked);
        QFETCH(QString, way);
        QVERIFY(install(QStringLiteral("quorvane-recover"), libexec + QStringLiteral("/quorvane-recover")));
        // The helper's exit code follows from the kind of its last event, 1 after an error and 0
        // after a stop. The window must judge by the event's "blocked" member and not by this
        // code.
        const bool error = last.contains(QStringLiteral("\"error\""));
        // A helper closes its channel right after its last event.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), connectedStep(), QStringLiteral("sleep 200"),
                   QStringLiteral("send ") + last + QStringLiteral("\\n"), QStringLiteral("close"), QStringLiteral("sleep 200"),
                   QStringLiteral("exit ") + (error ? QStringLiteral("1") : QStringLiteral("0"))});
        auto w = window();
        auto notes = catchNotes(*w);
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && idle(*w), 10000);
        verifyReleased(*w);
        if (error)
            QVERIFY(w->logView->toPlainText().contains(QStringLiteral("sing-box завершился: exit status 1")));
        // Both have to agree: the state behind the window, and the button, which shows by its flag
        // that the next click will lift the block and not connect.
        QCOMPARE(w->held.blocked(), blocked);
        QCOMPARE(w->powerButton->blocked, blocked);
        if (!blocked) {
            // The ends of a connection that was up, with nothing to open.
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Соединение прервано"));
            QCOMPARE(w->detailLabel->text(), error ? QStringLiteral("sing-box завершился: exit status 1")
                                                   : Lost);
            QTRY_COMPARE(w->tray->toggleAction->text(), QStringLiteral("Подключить"));
            QTest::qWait(100);
            QCOMPARE(pkexecRuns(), QStringList{QStringLiteral("quorvane-helper 3")});
            return;
        }

        QCOMPARE(w->statusLabel->text(), QStringLiteral("Соединение прервано"));
        QCOMPARE(w->detailLabel->text(), HeldConnection::BlockedLine);
        QTRY_COMPARE(w->tray->state(), Tray::State::Failed);
        // The tray's entry says "Отключить" although nothing is connected and the state is Failed:
        // there is still something to take down, and the same entry does it.
        QCOMPARE(w->tray->toggleAction->text(), QStringLiteral("Отключить"));
        QVERIFY(w->tray->toggleAction->isEnabled());
        // Told while the window is away (on a desktop without a tray), the
        // button is the window's, which must be opened first.
        QCOMPARE(notes->last(), QStringLiteral("Соединение прервано|Интернет заблокирован до восстановления VPN. "
                                               "Откройте окно Quorvane и нажмите кнопку, чтобы отключить "
                                               "блокировку.")
                                    + Tray::reportOffer(false));
        // Nothing runs until the user asks for it.
        QTest::qWait(200);
        QCOMPARE(pkexecRuns(), QStringList{QStringLiteral("quorvane-helper 3")});

        if (way == QLatin1String("refused")) {
            // The double now answers as for a dismissed dialog. The block must stay, and the
            // window must go on offering to lift it: the failed try is the second run of pkexec,
            // and the real one after it the third.
            qputenv("QV_PKEXEC_MODE", "126");
            w->powerButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(!w->recovery.running(), 10000);
            QTRY_COMPARE(pkexecRuns().size(), 2);
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Блокировка не снята"));
            QCOMPARE(w->detailLabel->text(), HeldConnection::BlockedLine);
            QVERIFY(w->held.blocked());
            QVERIFY(w->powerButton->blocked);
            qunsetenv("QV_PKEXEC_MODE");
        }
        if (way == QLatin1String("tray")) {
            w->tray->toggleAction->trigger();
        } else if (way == QLatin1String("close")) {
            w->show();
            // Closing the window lifts the block too, or the user would be left without internet
            // and without a button. The recovery has to be over when close() returns, because the
            // program may end right after it.
            QVERIFY(w->close());
            // The recovery ran inside the close.
            QCOMPARE(w->recovery.process.state(), QProcess::NotRunning);
        } else {
            w->powerButton->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->recovery.running(), 10000);
        QTRY_COMPARE(recorded(QStringLiteral("unblock-runs")), QStringLiteral("unblock\n"));
        // Two arguments, the helper and --unblock, against three for a connection. The full
        // recovery was not used, as the helper took down the rest of its session itself and only
        // left the block.
        QCOMPARE(pkexecRuns().last(), QStringLiteral("quorvane-helper 2"));
        QCOMPARE(recorded(QStringLiteral("pkexec-args")).split(QLatin1Char('\n')).value(1), QStringLiteral("--unblock"));
        QVERIFY(recorded(QStringLiteral("recover-runs")).isEmpty());
        QVERIFY(w->logView->toPlainText().contains(QStringLiteral("блокировка интернета без VPN снята")));
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Блокировка интернета снята. Нажмите кнопку, чтобы подключиться снова."));
        QVERIFY(!w->held.blocked());
        QVERIFY(!w->powerButton->blocked);
        QVERIFY(idle(*w));
        QVERIFY(w->powerButton->isEnabled());
        QTRY_COMPARE(w->tray->toggleAction->text(), QStringLiteral("Подключить"));
        QCOMPARE(tmpEntries(), QStringList());
    }

    // A helper killed outright sends no last event. With the block on, the
    // block outlives it; with reconnecting on (and the session once up) the
    // dead session is undone, keeping the block, and a new connection
    // follows; otherwise the window says the internet is blocked.
    void killedHelper_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("wasUp");
        QTest::addColumn<QByteArray>("recoverExit");
        // The recovery's own record: "run", the number of its arguments and the arguments
        // themselves. With the block on it must be told to keep the block, so that no traffic gets
        // out between the dead session and the next.
        QTest::addColumn<QString>("recovery"); // what quorvane-recover was run with, "" when not
        QTest::addColumn<QString>("outcome");  // "connected", "blocked" or "failed"
        QTest::addColumn<QString>("status");
        QTest::newRow("reconnect on, block on") << QByteArray("{}") << true << QByteArray("0")
                                               << QStringLiteral("run 1 --keep-block") << QStringLiteral("connected")
                                               << QStringLiteral("Подключено");
        QTest::newRow("reconnect on, block off") << QByteArray(R"({"block":false})") << true << QByteArray("0")
                                                << QStringLiteral("run 0") << QStringLiteral("connected")
                                                << QStringLiteral("Подключено");
        QTest::newRow("reconnect off, block on") << QByteArray(R"({"reconnect":false})") << true << QByteArray("0")
                                                << QString() << QStringLiteral("blocked")
                                                << QStringLiteral("Соединение прервано");
        QTest::newRow("reconnect off, block off") << QByteArray(R"({"reconnect":false,"block":false})") << true
                                                 << QByteArray("0") << QString() << QStringLiteral("failed")
                                                 << QStringLiteral("Соединение прервано");
        // Not up yet, so there is no session to bring back and no new attempt is made by itself.
        // The block is assumed to be in place all the same, because nothing told the window
        // otherwise.
        QTest::newRow("killed before it was up, block on") << QByteArray("{}") << false << QByteArray("0") << QString()
                                                          << QStringLiteral("blocked")
                                                          << QStringLiteral("Соединение прервано");
        QTest::newRow("reconnect on, the recovery fails") << QByteArray("{}") << true << QByteArray("1")
                                                         << QStringLiteral("run 1 --keep-block") << QStringLiteral("blocked")
                                                         << QStringLiteral("Восстановление не завершено");
    }

    void killedHelper()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, wasUp);
        QFETCH(QByteArray, recoverExit);
        QFETCH(QString, recovery);
        QFETCH(QString, outcome);
        QFETCH(QString, status);
        QVERIFY(install(QStringLiteral("quorvane-recover"), libexec + QStringLiteral("/quorvane-recover")));
        qputenv("QV_RECOVER_EXIT", recoverExit);
        writeSettings(settings);
        // For the row that was never up, an ordinary stage takes the place of "connected". The
        // pause lets the window read it, and "die" then ends the helper without a last event, as a
        // kill would.
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   wasUp ? connectedStep() : QStringLiteral(R"(send {"text":"Запуск Yggdrasil","type":"status"}\n)"),
                   QStringLiteral("sleep 200"), QStringLiteral("die")});
        // For the second helper, the one of the new connection. Without a script of its own it
        // would repeat the first one, die again and never stay connected.
        qputenv("QV_HELPER_SCRIPT_2", QStringList{QStringLiteral("hello"), QStringLiteral("profile"), connectedStep(),
                                                  QStringLiteral("wait-close"), QStringLiteral("sleep 200")}
                                          .join(QLatin1Char('\n'))
                                          .toUtf8());
        auto w = window();
        auto notes = catchNotes(*w);
        w->powerButton->click();
        if (wasUp)
            QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);

        if (outcome == QLatin1String("connected")) {
            QTRY_VERIFY_WITH_TIMEOUT(pkexecRuns().size() == 3 && w->connected, 15000);
            QCOMPARE(recorded(QStringLiteral("recover-runs")), recovery + QLatin1Char('\n'));
            // The count of spaces gives the number of pkexec's arguments: "run 1 --keep-block" has
            // two, for the program and its option, and "run 0" has one, for the program alone. The
            // whole sequence is helper, recovery, helper.
            QCOMPARE(pkexecRuns(), (QStringList{QStringLiteral("quorvane-helper 3"),
                                                QStringLiteral("quorvane-recover ") + QString::number(recovery.count(QLatin1Char(' '))),
                                                QStringLiteral("quorvane-helper 3")}));
            QCOMPARE(w->statusLabel->text(), status);
            QVERIFY(!w->held.reconnecting());
            QTRY_COMPARE(w->tray->state(), Tray::State::Connected);
            QCOMPARE(notes->last(), QStringLiteral("Соединение восстановлено|Трафик приложений проходит через выбранный прокси."));
            QVERIFY(w->logView->toPlainText().contains(QStringLiteral("VPN-компонент завершился, не закончив сеанс")));
            w->powerButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
            verifyReleased(*w);
            QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
            QVERIFY(!w->held.blocked());
            return;
        }

        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && idle(*w) && !w->recovery.running(), 10000);
        // A pause to catch a recovery or a new attempt that would start late. In these rows none
        // may follow, apart from the one recovery that ran and failed.
        QTest::qWait(300);
        QVERIFY(!w->recovery.running());
        verifyReleased(*w);
        QCOMPARE(recorded(QStringLiteral("recover-runs")), recovery.isEmpty() ? QString() : recovery + QLatin1Char('\n'));
        QCOMPARE(pkexecRuns().size(), recovery.isEmpty() ? 1 : 2);
        QCOMPARE(w->statusLabel->text(), status);
        // Blocked and failed show the same status in most of these rows, so the flag has to tell
        // them apart: with the block off in the settings there is nothing left to open, and the
        // click would connect.
        QCOMPARE(w->held.blocked(), outcome == QLatin1String("blocked"));
        if (outcome == QLatin1String("blocked")) {
            QCOMPARE(w->detailLabel->text(), HeldConnection::BlockedLine);
            QVERIFY(w->powerButton->blocked);
            QVERIFY(w->logView->toPlainText().contains(
                QStringLiteral("VPN-компонент завершился, не закончив сеанс; интернет остаётся заблокированным")));
        } else {
            QCOMPARE(w->detailLabel->text(), Lost);
            QVERIFY(!w->powerButton->blocked);
        }
    }

    // The user's one click while a new connection after a killed helper
    // still waits for polkit: that attempt ends, and the block the dead
    // session left is removed as well.
    void disconnectWhileReconnectingOpensTheMachine()
    {
        QVERIFY(install(QStringLiteral("quorvane-recover"), libexec + QStringLiteral("/quorvane-recover")));
        // Applies to the third start of pkexec only: the first brings the helper up, the second
        // runs the recovery, and the third is left waiting as if its dialog were open.
        qputenv("QV_PKEXEC_MODE_3", "hang");
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), connectedStep(), QStringLiteral("sleep 200"),
                   QStringLiteral("die")});
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pkexecRuns().size() == 3 && w->connecting, 15000);
        // The third pkexec waits for the "user" in polkit's dialog.
        QTRY_VERIFY_WITH_TIMEOUT(recorded(QStringLiteral("pkexec-pid")).trimmed().toLongLong() == w->process.processId(),
                                 10000);
        // Recovery done and block kept: at this moment the machine has no connection and still no
        // way out. The window counts as reconnecting and not as blocked, so its button stops the
        // attempt.
        QCOMPARE(recorded(QStringLiteral("recover-runs")), QStringLiteral("run 1 --keep-block\n"));
        QVERIFY(w->held.reconnecting());
        QVERIFY(!w->held.blocked());
        QVERIFY(w->powerButton->connecting);
        QVERIFY(w->powerButton->isEnabled());
        QTRY_COMPARE(w->tray->state(), Tray::State::Reconnecting);
        QCOMPARE(w->tray->toggleAction->text(), QStringLiteral("Отключить"));

        // One action with two effects: the waiting pkexec is ended, and afterwards the block left
        // by the dead session is lifted. The checks below follow both, up to the text that the
        // block is gone.
        w->tray->toggleAction->trigger();
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Отключение…"));
        QVERIFY(!w->powerButton->connecting);
        // The recovery that kept the block left nothing else: the helper's
        // own action lifts it.
        QTRY_COMPARE_WITH_TIMEOUT(recorded(QStringLiteral("unblock-runs")), QStringLiteral("unblock\n"), 10000);
        QCOMPARE(recorded(QStringLiteral("recover-runs")), QStringLiteral("run 1 --keep-block\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->recovery.running(), 10000);
        QCOMPARE(recorded(QStringLiteral("pkexec-term")), QStringLiteral("term\n"));
        QCOMPARE(w->statusLabel->text(), QStringLiteral("Не подключено"));
        QCOMPARE(w->detailLabel->text(), QStringLiteral("Блокировка интернета снята. Нажмите кнопку, чтобы подключиться снова."));
        QVERIFY(!w->held.blocked());
        QVERIFY(!w->held.reconnecting());
        verifyReleased(*w);
        // The helper, the recovery, the waiting helper and the helper with --unblock. A fifth
        // would mean that something was started again after the user had asked to stop.
        QCOMPARE(pkexecRuns().size(), 4);
    }

    // A helper killed with reconnecting off leaves more than its block: one
    // click runs the plain recovery. Where polkit does not authorise it (no
    // administrator's password at hand), the block still goes by the
    // helper's own action; the recovery's other refusals leave it.
    void killedHelperBlockLiftedWithoutTheRecovery_data()
    {
        QTest::addColumn<QByteArray>("recoveryMode"); // how pkexec answers the recovery
        QTest::addColumn<QByteArray>("recoverExit");
        // Whether the helper's own action had to lift the block, not whether the block is gone in
        // the end: after a recovery that did its work the block is gone too, and the value is
        // false.
        QTest::addColumn<bool>("lifted");
        QTest::newRow("recovery done") << QByteArray("run") << QByteArray("0") << false;
        QTest::newRow("recovery dismissed") << QByteArray("126") << QByteArray("0") << true;
        QTest::newRow("recovery not authorised") << QByteArray("127") << QByteArray("0") << true;
        QTest::newRow("recovery failed") << QByteArray("run") << QByteArray("1") << false;
    }

    void killedHelperBlockLiftedWithoutTheRecovery()
    {
        QFETCH(QByteArray, recoveryMode);
        QFETCH(QByteArray, recoverExit);
        QFETCH(bool, lifted);
        QVERIFY(install(QStringLiteral("quorvane-recover"), libexec + QStringLiteral("/quorvane-recover")));
        qputenv("QV_RECOVER_EXIT", recoverExit);
        // For the second start of pkexec, the recovery. The first, which brings the helper up, is
        // not touched, and a third runs normally.
        qputenv("QV_PKEXEC_MODE_2", recoveryMode);
        writeSettings(R"({"reconnect":false})");
        setScript({QStringLiteral("hello"), QStringLiteral("profile"), connectedStep(), QStringLiteral("sleep 200"),
                   QStringLiteral("die")});
        auto w = window();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning && w->held.blocked(), 10000);
        w->powerButton->click();
        // Three runs are the helper, the refused recovery and --unblock; two are the helper and a
        // recovery that really ran. A recovery that ran and failed is not followed by --unblock,
        // and the block stays.
        const int runs = lifted ? 3 : 2;
        QTRY_VERIFY_WITH_TIMEOUT(pkexecRuns().size() == runs && !w->recovery.running(), 10000);
        QTest::qWait(200);
        QCOMPARE(pkexecRuns().size(), runs);
        QCOMPARE(pkexecRuns().at(1), QStringLiteral("quorvane-recover 1"));
        QCOMPARE(recorded(QStringLiteral("unblock-runs")), lifted ? QStringLiteral("unblock\n") : QString());
        // The machine is open in two ways: lifted by the helper's action, or put back by a
        // recovery that ended with 0. Only the recovery that failed leaves the block and its text.
        const bool open = lifted || recoverExit == "0";
        QCOMPARE(w->held.blocked(), !open);
        if (open)
            QCOMPARE(w->detailLabel->text(), QStringLiteral("Блокировка интернета снята. Нажмите кнопку, чтобы подключиться снова."));
        else
            QCOMPARE(w->detailLabel->text(), HeldConnection::BlockedLine);
    }

    void closeWhileConnectedHelperNeverExits()
    {
        if (qEnvironmentVariableIsEmpty("QV_SLOW"))
            QSKIP("takes 13 s; run by the slow suite (QV_SLOW=1)");
        setScript({QStringLiteral("hello"), QStringLiteral("profile"),
                   QStringLiteral(R"(send {"text":"Подключено","type":"connected"}\n)"), QStringLiteral("wait-close"),
                   QStringLiteral("hang")});
        auto w = window();
        w->show();
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->connected, 10000);
        // Read while the process is alive, as the record is all that is left to ask about once the
        // window has gone.
        const QString helperPid = recorded(QStringLiteral("pkexec-pid"));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(w->close());
        const qint64 waited = clock.elapsed();
        // The window gives the helper its time, about 13 s, and then closes without it. The upper
        // bound shows that a helper that never ends cannot hold the window for good.
        QVERIFY2(waited >= 12500 && waited < 20000, qPrintable(QString::number(waited)));
        // The wait ran out, so nothing was released: the state is still Disconnecting and the
        // process lives. Destroying the window is what ends it and removes the directories.
        QVERIFY(w->disconnecting);
        QVERIFY(pidAlive(helperPid));
        // Destroying the window ends the process; its finished signal must
        // not reach the half-destroyed window.
        w.reset();
        QVERIFY(!pidAlive(helperPid));
        QCOMPARE(tmpEntries(), QStringList());
    }

    void launchLayout_data()
    {
        QTest::addColumn<QString>("change");
        // In place means that pkexec is given the installed helper itself. One program open to
        // others, or their directory, is enough for all of them to be copied, because the helper
        // starts the other two with its rights.
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("root-owned, writable by root only") << QString() << true;
        QTest::newRow("sing-box writable by others") << QStringLiteral("o+w sing-box") << false;
        QTest::newRow("yggdrasil writable by its group") << QStringLiteral("g+w yggdrasil") << false;
        QTest::newRow("helper writable by its group") << QStringLiteral("g+w quorvane-helper") << false;
        QTest::newRow("libexec writable by its group") << QStringLiteral("g+w .") << false;
        QTest::newRow("helper a link into a world-writable directory") << QStringLiteral("link quorvane-helper")
                                                                     << false;
        QTest::newRow("sing-box a link to a root-owned file") << QStringLiteral("link-safe sing-box") << true;
    }

    void launchLayout()
    {
        QFETCH(QString, change);
        QFETCH(bool, inPlace);
        // Only the rows that expect no copy depend on the stage. On a stage that others may change
        // the client copies in any case, so the remaining rows are right there too.
        if (inPlace && !stageTrusted())
            QSKIP("the stage is not root-owned and closed to others; an installation is run in place only then");

        // The change is a verb and a name, so "g+w yggdrasil" opens that file to its group and
        // "g+w ." the directory itself. An empty change matches no branch and leaves the stage as
        // init() made it.
        const QString verb = change.section(QLatin1Char(' '), 0, 0);
        const QString target = libexec + QLatin1Char('/') + change.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("o+w"))
            QVERIFY(QFile::setPermissions(target, Executable | QFile::WriteOther));
        else if (verb == QLatin1String("g+w"))
            QVERIFY(QFile::setPermissions(target, Executable | QFile::WriteGroup));
        else if (verb == QLatin1String("link")) {
            // The link itself cannot be swapped, but what it points to can.
            QVERIFY(QFile::rename(target, tmp + QStringLiteral("/moved")));
            // The directory that holds the real helper is opened to everyone. The file keeps its
            // own mode, so the copy can only come from the client having followed the link and
            // judged the place it leads to.
            QVERIFY(QFile::setPermissions(tmp, Executable | QFile::WriteOther | QFile::WriteGroup));
            QVERIFY(QFile::link(tmp + QStringLiteral("/moved"), target));
        } else if (verb == QLatin1String("link-safe")) {
            // The link leads to a file beside it, in the same closed directory, so nobody but root
            // could exchange either. Such an installation is still run in place.
            QVERIFY(QFile::rename(target, target + QStringLiteral(".real")));
            QVERIFY(QFile::link(target + QStringLiteral(".real"), target));
        }

        setScript({QStringLiteral("hello"), QStringLiteral("profile"), QStringLiteral("wait-close")});
        auto w = window();
        w->powerButton->click();
        QVERIFY(w->connecting);
        // The first argument given to pkexec, which is the program it is to run as root.
        const QString helper = w->process.arguments().value(0);
        // The warning about a copied installation appears once for an attempt that copies and not
        // at all otherwise, however many of the programs were at fault.
        const int copyWarnings = w->logView->toPlainText().split(QLatin1Char('\n')).count(copiedInstallationWarning());
        QCOMPARE(copyWarnings, inPlace ? 0 : 1);
        if (inPlace) {
            QVERIFY(!w->binDir);
            QCOMPARE(helper, QFileInfo(libexec + QStringLiteral("/quorvane-helper")).canonicalFilePath());
            const QStringList entries = tmpEntries().filter(QStringLiteral("quorvane-"));
            // The directory of the control socket is the only one made; for a run in place no
            // second directory for programs may appear.
            QCOMPARE(entries.size(), 1);
            QVERIFY(entries.first().startsWith(QStringLiteral("quorvane-ipc-")));
        } else {
            QVERIFY(w->binDir);
            QVERIFY(w->binDir->path().startsWith(tmp + QStringLiteral("/quorvane-bin-")));
            QCOMPARE(helper, w->binDir->path() + QStringLiteral("/quorvane-helper"));
            for (const char* name : {"yggdrasil", "sing-box", "quorvane-helper"}) {
                const QString copy = w->binDir->path() + QLatin1Char('/') + QLatin1String(name);
                // Mode 0700 for each copy. The bits for the current user are masked out first,
                // since Qt reports them in addition to the owner's.
                QCOMPARE(QFileInfo(copy).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                QCOMPARE(readFile(copy).size(), readFile(libexec + QLatin1Char('/') + QLatin1String(name)).size());
            }
        }
        // Either way the helper that pkexec runs answers the hello.
        QTRY_VERIFY_WITH_TIMEOUT(!recorded(QStringLiteral("profile-line")).isEmpty(), 10000);
        w->powerButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->process.state() == QProcess::NotRunning, 10000);
        (void)QFile::setPermissions(tmp, Executable);
        // The row with the link put the real helper into TMPDIR. It is not the client's, and
        // verifyReleased() asks for an empty directory, so it is taken away first, after the mode
        // of TMPDIR has been put back.
        QFile::remove(tmp + QStringLiteral("/moved"));
        verifyReleased(*w);

        // Put the stage back for the next row.
        if (verb == QLatin1String("link-safe")) {
            // The link is removed before the file takes its name back, as rename() does not
            // replace what is there. The other rows leave no second file beside the program, and
            // init() installs theirs again.
            QVERIFY(QFile::remove(target));
            QVERIFY(QFile::rename(target + QStringLiteral(".real"), target));
        }
    }
};

QTEST_MAIN(ConnectionTest)
#include "connection_test.moc"
