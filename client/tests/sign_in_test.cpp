// A public network's sign-in page in the window: the line, the button in
// the window and the tray menu, the notification, the countdown of the
// sign-in window in the block, and what may reach the browser.

#include "held_connection.h"
#include "settings.h"
#include "sign_in.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QAction>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

const QString Page = QStringLiteral("http://wifi.example/login?from=check");

QJsonObject pageEvent(const QString& page)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("signin")}, {QStringLiteral("page"), page},
                        {QStringLiteral("text"), QStringLiteral("Эта сеть Wi-Fi просит войти через браузер: ") + page}};
}

QJsonObject opening(int seconds)
{
    return QJsonObject {{QStringLiteral("type"), QStringLiteral("opening")}, {QStringLiteral("seconds"), seconds},
                        {QStringLiteral("text"), seconds ? QStringLiteral("окно для входа в сеть открыто")
                                                         : QStringLiteral("окно для входа в сеть закрыто: время вышло")}};
}

void deliver(Window& w, const QString& type, const QJsonObject& event)
{
    w.eventHandlers.at(type)(event);
}

// A window whose first connection is coming up, the block asked for or not.
struct Fixture {
    Sandbox sandbox;
    Window w;
    SignIn* s = nullptr;
    QStringList opened;
    QStringList notes;

    explicit Fixture(bool block)
    {
        w.settings.setValue(setting::Block, block);
        (void)w.held.profileOptions();
        w.connecting = true;
        w.timer.start(150000);
        w.controls();
        s = signInOf(w);
        s->openPage = [this](const QString& url) {
            opened << url;
            return true;
        };
        w.tray->available = [] { return true; };
        w.tray->deliver = [this](const QString& title, const QString& text) { notes << title + QLatin1Char('|') + text; };
    }
};

} // namespace

class SignInTest : public QObject {
    Q_OBJECT

private slots:
    void onlyWebAddressesReachTheBrowser_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("http") << Page << true;
        QTest::newRow("https") << QStringLiteral("https://192.168.1.1:8443/") << true;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("an option for xdg-open") << QStringLiteral("--help") << false;
        QTest::newRow("no host") << QStringLiteral("http:///x") << false;
        QTest::newRow("a space") << QStringLiteral("http://wifi.example/a b") << false;
        QTest::newRow("over 2 KiB") << QStringLiteral("http://wifi.example/") + QString(2048, QLatin1Char('a'))
                                    << false;
        QTest::newRow("empty") << QString() << false;
    }
    void onlyWebAddressesReachTheBrowser()
    {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(SignIn::openable(url), openable);
    }

    // The page seen: the line, the button in the window and the tray, one
    // notification, the entry in the log; the first connection's time
    // waits for the user.
    void thePageIsShown()
    {
        Fixture f(false);
        QVERIFY(!f.s->button->isVisibleTo(&f.w));
        deliver(f.w, QStringLiteral("signin"), pageEvent(Page));
        QVERIFY(f.s->button->isVisibleTo(&f.w));
        QCOMPARE(f.s->button->text(), QStringLiteral("Войти в сеть Wi-Fi"));
        QVERIFY(f.s->trayAction->isVisible());
        QCOMPARE(f.w.statusLabel->text(), QStringLiteral("Нужен вход в сеть Wi-Fi"));
        QCOMPARE(f.w.detailLabel->text(), QStringLiteral("Эта сеть Wi-Fi просит войти через браузер. Нажмите кнопку, "
                                                         "чтобы открыть страницу входа."));
        QVERIFY(!f.w.timer.isActive());
        QVERIFY(f.w.logView->toPlainText().contains(Page));
        QCOMPARE(f.notes.size(), 1);
        deliver(f.w, QStringLiteral("signin"), pageEvent(Page));
        QCOMPARE(f.notes.size(), 1);

        // Without the block the button opens the page at once, from the
        // window or from the tray.
        f.s->button->click();
        f.s->trayAction->trigger();
        QCOMPARE(f.opened, (QStringList {Page, Page}));

        deliver(f.w, QStringLiteral("signin_over"),
                QJsonObject {{QStringLiteral("type"), QStringLiteral("signin_over")},
                             {QStringLiteral("text"), QStringLiteral("вход в сеть выполнен")}});
        QVERIFY(!f.s->button->isVisibleTo(&f.w));
        QVERIFY(!f.s->trayAction->isVisible());
        QVERIFY(f.w.timer.isActive());
    }

    // A page the network did not name, or named as nothing a browser should
    // open: the check's own address, which the network redirects.
    void anUnnamedPageOpensTheCheck_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("not named") << QString();
        QTest::newRow("not a web address") << QStringLiteral("javascript:alert(1)");
    }
    void anUnnamedPageOpensTheCheck()
    {
        QFETCH(QString, page);
        Fixture f(false);
        deliver(f.w, QStringLiteral("signin"), pageEvent(page));
        f.s->press();
        QCOMPARE(f.opened, QStringList {QStringLiteral("http://network-test.debian.org/nm")});
    }

    // With the block the button asks the helper first; a refusal opens
    // nothing, a window opens the page and counts down.
    void withTheBlockTheWindowComesFirst()
    {
        Fixture f(true);
        deliver(f.w, QStringLiteral("signin"), pageEvent(Page));
        QVERIFY(f.w.detailLabel->text().contains(QStringLiteral("окно для входа на 5 минут")));
        f.s->press();
        QVERIFY(f.opened.isEmpty());
        QVERIFY(f.w.logView->toPlainText().contains(QStringLiteral("окно для входа не запрошено")));

        f.w.replyHandlers.at(QStringLiteral("signin"))(
            QJsonObject {{QStringLiteral("ok"), false}, {QStringLiteral("request"), QStringLiteral("signin")},
                         {QStringLiteral("text"), QStringLiteral("страница входа в сеть не обнаружена")}});
        QVERIFY(f.opened.isEmpty());
        QCOMPARE(f.w.detailLabel->text(), QStringLiteral("Окно для входа не открыто: страница входа в сеть не обнаружена"));

        deliver(f.w, QStringLiteral("opening"), opening(300));
        f.w.replyHandlers.at(QStringLiteral("signin"))(
            QJsonObject {{QStringLiteral("ok"), true}, {QStringLiteral("request"), QStringLiteral("signin")},
                         {QStringLiteral("seconds"), 300}, {QStringLiteral("text"), QStringLiteral("открыто")}});
        QCOMPARE(f.opened, QStringList {Page});
        QCOMPARE(f.s->button->text(), QStringLiteral("Войти в сеть Wi-Fi · ещё 5:00"));
        QCOMPARE(f.s->trayAction->text(), QStringLiteral("Войти в сеть Wi-Fi · ещё 5:00"));
        QVERIFY(f.w.detailLabel->text().contains(QStringLiteral("Окно для входа открыто ещё 5:00")));
        QTRY_COMPARE_WITH_TIMEOUT(f.s->button->text(), QStringLiteral("Войти в сеть Wi-Fi · ещё 4:59"), 3000);
        QVERIFY(f.w.tray->trayIcon.toolTip().contains(QStringLiteral("4:59")));
        // A press while the window is open opens the page again, asking for
        // nothing more.
        f.s->press();
        QCOMPARE(f.opened.size(), 2);

        deliver(f.w, QStringLiteral("opening"), opening(0));
        QCOMPARE(f.s->button->text(), QStringLiteral("Войти в сеть Wi-Fi"));
        QCOMPARE(f.s->secondsLeft(), 0);
    }

    // A connection that ends takes the page along.
    void theEndOfTheConnectionEndsThePage()
    {
        Fixture f(true);
        deliver(f.w, QStringLiteral("signin"), pageEvent(Page));
        deliver(f.w, QStringLiteral("opening"), opening(300));
        f.w.stopHelper();
        QVERIFY(!f.s->seen());
        QVERIFY(!f.s->button->isVisibleTo(&f.w));
        QVERIFY(!f.s->trayAction->isVisible());
        QCOMPARE(f.s->secondsLeft(), 0);
    }
};

QTEST_MAIN(SignInTest)
#include "sign_in_test.moc"
