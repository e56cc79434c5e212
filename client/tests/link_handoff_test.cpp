// A link opened while a window runs goes to that window: the real quorvane
// program, started with the link, hands it over and ends, and this test's
// window opens the add-proxy dialog with it.

#include "support.h"
#include "link_handoff.h"
#include "tray.h"
#include "window.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QLocalServer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSpinBox>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const QString Link = QStringLiteral("quorvane://add?name=VPS&host=201%3A5%3A%3A1&port=2080&peer=tcp%3A%2F%2Fp.example%3A7443");

struct Handoff {
    QTemporaryDir runtime;
    QProcess client;

    Handoff()
    {
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }

    void start(const QStringList& args = {Link})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(QUORVANE_BINARY), args);
    }
};

} // namespace

class LinkHandoffTest : public QObject {
    Q_OBJECT

private slots:
    void runningWindowTakesTheLink();
    void busyWindowSaysSo();
    void anotherUserCannotHandALinkOver();
    void linkDuringTheDialogWaitsForIt();
    void secondStartShowsTheWindow_data();
    void secondStartShowsTheWindow();
};

void LinkHandoffTest::runningWindowTakesTheLink()
{
    Sandbox sandbox;
    Handoff handoff;
    Window w;
    QLocalServer server;
    linkHandoff::listen(w, server);
    QVERIFY(server.isListening());
    QCOMPARE(server.fullServerName(), handoff.runtime.path() + QStringLiteral("/quorvane-links"));

    // The window waits in the tray, as after a start with --minimized.
    QVERIFY(!w.isVisible());
    QStringList shown;
    bool windowShown = false;
    QTimer look;
    connect(&look, &QTimer::timeout, &w, [&] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        look.stop();
        windowShown = w.isVisible();
        shown << d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->text()
              << d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->text()
              << QString::number(d->findChild<QSpinBox*>(QStringLiteral("proxyPort"))->value())
              << d->findChild<QPlainTextEdit*>()->toPlainText();
        d->reject();
    });
    look.start(20);
    handoff.start();
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 15000);
    QCOMPARE(shown, (QStringList{"VPS", "201:5::1", "2080", "tcp://p.example:7443"}));
    QVERIFY(windowShown);
    // The second program opened no window of its own: it has ended.
    QTRY_COMPARE_WITH_TIMEOUT(handoff.client.state(), QProcess::NotRunning, 10000);
    QCOMPARE(handoff.client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(handoff.client.exitCode(), 0);
    // Nothing is added without "Добавить".
    QVERIFY(w.profiles.isEmpty());
    QVERIFY(!sandbox.exists());
}

void LinkHandoffTest::busyWindowSaysSo()
{
    Sandbox sandbox;
    Handoff handoff;
    Window w;
    QLocalServer server;
    linkHandoff::listen(w, server);
    w.connected = true;
    handoff.start();
    QTRY_VERIFY_WITH_TIMEOUT(w.logView->toPlainText().contains(QStringLiteral("Ссылка не открыта")), 15000);
    QVERIFY(!QApplication::activeModalWidget());
    QTRY_COMPARE_WITH_TIMEOUT(handoff.client.state(), QProcess::NotRunning, 10000);
    QCOMPARE(handoff.client.exitCode(), 0);
    w.connected = false;
}

// The socket is the user's alone: it carries no group or other permission
// bits, and another user's program cannot connect to it, even where the
// directory above it lets others through.
void LinkHandoffTest::anotherUserCannotHandALinkOver()
{
    if (geteuid() != 0)
        QSKIP("needs root to act as another user");
    Sandbox sandbox;
    Handoff handoff;
    QFile::setPermissions(handoff.runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                      | QFile::ExeOther);
    Window w;
    QLocalServer server;
    linkHandoff::listen(w, server);
    QVERIFY(server.isListening());
    const QByteArray path = QFile::encodeName(server.fullServerName());
    struct stat st {};
    QCOMPARE(::lstat(path.constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 077, 0u);

    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    // The child makes only plain system calls: the test's other threads may
    // hold any lock at the fork.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            _exit(4);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            _exit(0);
        _exit(errno == EACCES ? 1 : 2);
    }
    QVERIFY(pid > 0);
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1); // refused with EACCES
    QVERIFY(w.profiles.isEmpty());
}

// A link handed over while the add-proxy dialog is open is not dropped: the
// log says it waits, and once the dialog is closed it opens with the link.
void LinkHandoffTest::linkDuringTheDialogWaitsForIt()
{
    Sandbox sandbox;
    Handoff handoff;
    Window w;
    QLocalServer server;
    linkHandoff::listen(w, server);
    QStringList hosts;
    QTimer look;
    connect(&look, &QTimer::timeout, &w, [&] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        const QString host = d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->text();
        if (hosts.isEmpty()) {
            // The first dialog, opened by the user: the link arrives now.
            hosts << host;
            handoff.start();
            QTRY_VERIFY_WITH_TIMEOUT(w.logView->toPlainText().contains(QStringLiteral("Ссылка откроется")), 15000);
            QTRY_COMPARE_WITH_TIMEOUT(handoff.client.state(), QProcess::NotRunning, 10000);
            d->reject();
        } else if (hosts.size() == 1) {
            hosts << host;
            look.stop();
            d->reject();
        }
    });
    look.start(20);
    w.addProfile();
    QTRY_COMPARE_WITH_TIMEOUT(hosts.size(), 2, 15000);
    QCOMPARE(hosts, (QStringList{QString(), QStringLiteral("201:5::1")}));
    QCOMPARE(handoff.client.exitCode(), 0);
}

void LinkHandoffTest::secondStartShowsTheWindow_data()
{
    QTest::addColumn<QString>("where"); // where the running window is
    QTest::newRow("in the tray") << QStringLiteral("tray");
    QTest::newRow("minimised") << QStringLiteral("minimised");
    QTest::newRow("behind others") << QStringLiteral("shown");
}

// One client per user: starting the program again without a link (the menu,
// log-in, a terminal) brings the running window back where it was, and the
// new process ends with 0 without a window or tray icon of its own.
void LinkHandoffTest::secondStartShowsTheWindow()
{
    QFETCH(QString, where);
    Sandbox sandbox;
    Handoff handoff;
    Window w;
    QLocalServer server;
    linkHandoff::listen(w, server);
    w.show();
    w.move(137, 61);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect placed = w.geometry();
    if (where == QLatin1String("tray")) {
        // What minimising a connected window to the tray does.
        w.connected = true;
        w.tray->available = [] { return true; };
        w.showMinimized();
        QTRY_VERIFY(!w.isVisible() || w.isMinimized());
        w.hide();
        w.connected = false;
    } else if (where == QLatin1String("minimised")) {
        w.showMinimized();
    }
    handoff.start({});
    QTRY_COMPARE_WITH_TIMEOUT(handoff.client.state(), QProcess::NotRunning, 15000);
    QCOMPARE(handoff.client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(handoff.client.exitCode(), 0);
    QTRY_VERIFY(w.isVisible());
    QVERIFY(!w.isMinimized());
    QCOMPARE(w.geometry(), placed);
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(LinkHandoffTest)
#include "link_handoff_test.moc"
