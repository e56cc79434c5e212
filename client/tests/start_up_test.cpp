// How the window comes up: --minimized with a tray, with a tray that comes
// late, without one; and the cases in which connecting at start does
// nothing. (The connection it starts is in connection_test.cpp.)
#include "command_line.h"
#include "settings.h"
#include "start_up.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <memory>

namespace {

// A short wait keeps the tests fast; the program waits TrayWaitMs.
constexpr int WaitMs = 1200;

void writeSettings(const Sandbox& sandbox, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(sandbox.settings()).absolutePath());
    QFile f(sandbox.settings());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

} // namespace

class StartUpTest : public QObject {
    Q_OBJECT

private slots:
    void theProgramWaitsHalfAMinute()
    {
        QCOMPARE(startUp::TrayWaitMs, 30000);
    }

    void presenting_data()
    {
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<int>("trayAfterMs"); // -1: never
        QTest::addColumn<bool>("shown");     // at the end, after the wait
        QTest::newRow("plain start") << false << 0 << true;
        QTest::newRow("minimized with a tray") << true << 0 << false;
        QTest::newRow("minimized, the tray comes late") << true << 500 << false;
        QTest::newRow("minimized without a tray") << true << -1 << true;
    }

    void presenting()
    {
        QFETCH(bool, minimized);
        QFETCH(int, trayAfterMs);
        QFETCH(bool, shown);
        Sandbox sandbox;
        Window w;
        QElapsedTimer clock;
        clock.start();
        auto tray = std::make_shared<bool>(trayAfterMs == 0);
        w.tray->available = [tray] { return *tray; };
        if (trayAfterMs > 0)
            QTimer::singleShot(trayAfterMs, &w, [tray] { *tray = true; });
        startUp::present(w, minimized, WaitMs);
        // A plain start shows the window at once; a minimised one shows
        // nothing but the tray icon while it waits.
        QCOMPARE(w.isVisible(), !minimized);
        QVERIFY(w.tray->trayIcon.isVisible());
        if (minimized) {
            QTest::qWait(WaitMs / 2);
            QVERIFY(!w.isVisible());
        }
        QTest::qWait(WaitMs + 400 - int(clock.elapsed()));
        QCOMPARE(w.isVisible(), shown);
        if (minimized && shown) {
            QVERIFY(clock.elapsed() >= WaitMs);
            QVERIFY(w.logView->toPlainText().contains(QStringLiteral("Область уведомлений не появилась")));
        }
        // A tray that goes later does not bring a window that stayed in it
        // out by itself, and no polling is left behind.
        *tray = false;
        QTest::qWait(2 * 250);
        QCOMPARE(w.isVisible(), shown);
        QCOMPARE(w.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).size(), 0);
    }

    // A share link or a picture is something the user just asked for: the
    // window shows even with --minimized, and nothing connects by itself.
    void aLinkOrPictureShowsTheWindow_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("link") << QStringLiteral("quorvane://add?host=200::1") << QString();
        QTest::newRow("screenshot") << QString() << QStringLiteral("x.png");
    }

    void aLinkOrPictureShowsTheWindow()
    {
        QFETCH(QString, link);
        QFETCH(QString, screenshot);
        Sandbox sandbox;
        sandbox.write(threeProfiles());
        writeSettings(sandbox, R"({"connect_at_start":true})");
        Window w;
        w.tray->available = [] { return true; };
        CommandLine commandLine;
        commandLine.minimized = true;
        commandLine.link = link;
        commandLine.screenshot = screenshot;
        startUp::begin(w, commandLine);
        QVERIFY(w.isVisible());
        QTest::qWait(50);
        QVERIFY(!w.connecting && !w.connected);
        QVERIFY(!w.logView->toPlainText().contains(QStringLiteral("при запуске")));
    }

    void readMinimized()
    {
        const CommandLine plain = readCommandLine({QStringLiteral("quorvane")});
        QVERIFY(!plain.minimized);
        const CommandLine minimized = readCommandLine({QStringLiteral("quorvane"), QStringLiteral("--minimized")});
        QVERIFY(minimized.minimized);
        QCOMPARE(minimized.action, CommandLine::Action::OpenWindow);
        const CommandLine withLink = readCommandLine(
            {QStringLiteral("quorvane"), QStringLiteral("--minimized"), QStringLiteral("quorvane://add?x")});
        QVERIFY(withLink.minimized);
        QCOMPARE(withLink.link, QStringLiteral("quorvane://add?x"));
    }

    // Where connecting at start cannot or must not connect, nothing starts
    // (not even the add-proxy dialog that a click without a profile opens)
    // and the log says why.
    void connectingAtStartDoesNothing_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("store");
        QTest::addColumn<QString>("log"); // empty: nothing is logged
        const QByteArray noProfiles = QByteArrayLiteral(R"({"private_key":")") + QByteArray(128, 'a')
            + QByteArrayLiteral(R"(","profiles":[]})");
        const QByteArray noKey = threeProfiles().replace(QByteArray(128, 'a'), QByteArray());
        QTest::newRow("setting off") << QByteArray(R"({"connect_at_start":false})") << threeProfiles() << QString();
        QTest::newRow("no settings file") << QByteArray() << threeProfiles() << QString();
        QTest::newRow("no profile") << QByteArray(R"({"connect_at_start":true})") << noProfiles
                                    << QStringLiteral("Подключение при запуске пропущено: не выбран прокси.");
        QTest::newRow("no key yet") << QByteArray(R"({"connect_at_start":true})") << noKey
                                    << QStringLiteral("Подключение при запуске пропущено: у этого узла ещё нет ключа");
    }

    void connectingAtStartDoesNothing()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, store);
        QFETCH(QString, log);
        Sandbox sandbox;
        sandbox.write(store);
        if (!settings.isEmpty())
            writeSettings(sandbox, settings);
        Window w;
        bool dialog = false;
        QTimer::singleShot(0, &w, [&dialog] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                dialog = true;
                modal->close();
            }
        });
        QVERIFY(!startUp::connectIfAsked(w));
        QTest::qWait(20);
        QVERIFY(!dialog);
        QVERIFY(!w.connecting && !w.connected);
        QVERIFY(w.process.state() == QProcess::NotRunning);
        QCOMPARE(w.privateKey.isEmpty(), !store.contains(QByteArray(128, 'a')));
        const QString text = w.logView->toPlainText();
        if (log.isEmpty())
            QCOMPARE(text, QString());
        else
            QVERIFY2(text.startsWith(log), qPrintable(text));
        // Nothing was written: no key made, the store as it was.
        QCOMPARE(sandbox.read(), store);
    }
};

QTEST_MAIN(StartUpTest)
#include "start_up_test.moc"
