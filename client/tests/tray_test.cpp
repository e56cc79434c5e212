// The tray icon: its icon, tooltip and menu per state, its actions going
// through the window's own handlers, minimising to the tray, and
// notifications only while the user is not looking at the window.

#include "dialog_support.h"
#include "power_button.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QAction>
#include <QFileDialog>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QDBusConnection>
#include <QDBusError>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QProcess>
#include <QSignalSpy>
#include <QToolTip>
#include <QVariantMap>

#include <memory>

namespace {

enum class Flags { Idle, Connecting, Connected, Disconnecting };

struct Note {
    QString title;
    QString text;
};

void setState(Window& w, Flags flags, const QString& status, const QString& detail)
{
    w.connecting = flags == Flags::Connecting;
    w.connected = flags == Flags::Connected;
    w.disconnecting = flags == Flags::Disconnecting;
    w.statusLabel->setText(status);
    w.detailLabel->setText(detail);
    w.controls();
}

// Lets the tray's deferred look run.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

QImage iconImage(const QIcon& icon)
{
    return icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
}

// A pixel of the icon counts where it is more than 200 opaque.
constexpr int Covered = 201;

// A stand-in for the desktop's notification service on a private bus.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList received;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(replaces);
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        received << QStringList{app, summary, body, QString::number(timeout)}.join(QLatin1Char('|'));
        return 1;
    }
};

} // namespace

Q_DECLARE_METATYPE(Flags)
Q_DECLARE_METATYPE(Tray::State)

class TrayTest : public QObject {
    Q_OBJECT

    QProcess bus;
    std::unique_ptr<FakeNotifications> service;

private slots:
    // Every notification of this program goes to a private session bus,
    // never to the desktop of whoever runs the tests.
    void initTestCase()
    {
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--nosyslog"), QStringLiteral("--print-address=1")});
        if (!bus.waitForStarted(5000)) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus");
            return;
        }
        QTRY_VERIFY(bus.canReadLine());
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        service = std::make_unique<FakeNotifications>();
        QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("notifications"));
        QVERIFY2(serviceBus.isConnected(), qPrintable(serviceBus.lastError().message()));
        QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), service.get(),
                                          QDBusConnection::ExportAllSlots));
        QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
        if (bus.state() != QProcess::NotRunning) {
            bus.terminate();
            (void)bus.waitForFinished(5000);
        }
    }

    void menu();
    void tooltipFollowsTheIdleLine();
    void perState_data();
    void perState();
    void toggleIsThePowerButton();
    void showAndQuit();
    void minimiseWhileConnected_data();
    void minimiseWhileConnected();
    void notifications();
    void notificationWithoutTray();
    void aNotificationPointsAtWhatIsInView_data();
    void aNotificationPointsAtWhatIsInView();
    void aTooltipOnScreenFollows();
};

void TrayTest::menu()
{
    Sandbox sandbox;
    Window w;
    QVERIFY(w.tray);
    QCOMPARE(w.tray->parent(), &w);
    QCOMPARE(w.tray->trayIcon.contextMenu(), &w.tray->menu);
    QStringList texts, hidden;
    for (QAction* a : w.tray->menu.actions())
        if (!a->isSeparator())
            (a->isVisible() ? texts : hidden) << a->text();
    QCOMPARE(texts, (QStringList{QStringLiteral("Подключить"), QStringLiteral("Показать окно"),
                          QStringLiteral("Сайты без VPN…"), QStringLiteral("Программы без VPN…"),
                          QStringLiteral("Проверить подключение…"), QStringLiteral("Сохранить отчёт о проблеме…"),
                          QStringLiteral("Настройки"), QStringLiteral("Выход")}));
    // Shown while a public network asks the user to sign in.
    QCOMPARE(hidden, QStringList{QStringLiteral("Войти в сеть Wi-Fi")});
    QCOMPARE(w.tray->trayIcon.toolTip(),
             QStringLiteral("Не подключено\nДобавьте прокси и нажмите кнопку подключения."));
    QVERIFY(w.tray->trayIcon.isVisible());
}

// The idle line changes with the profiles alone, not with a state; the
// tooltip, which repeats it, changes with it.
void TrayTest::tooltipFollowsTheIdleLine()
{
    Sandbox sandbox;
    Window w;
    const QString hint = QStringLiteral("Не подключено\nДобавьте прокси и нажмите кнопку подключения.");
    const QString ready = QStringLiteral("Не подключено\nНажмите кнопку, чтобы подключиться.");
    QCOMPARE(w.tray->trayIcon.toolTip(), hint);
    withDialog(w, [](QDialog* d) {
        d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->setText(QStringLiteral("VPS"));
        d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->setText(QStringLiteral("200::1"));
        d->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("tls://192.0.2.1:443"));
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        QVERIFY(!d->isVisible());
    });
    QTRY_COMPARE(w.tray->trayIcon.toolTip(), ready);
    w.deleteButton->click();
    QTRY_COMPARE(w.tray->trayIcon.toolTip(), hint);
}

void TrayTest::perState_data()
{
    QTest::addColumn<Flags>("flags");
    QTest::addColumn<QString>("status");
    QTest::addColumn<Tray::State>("state");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("accent"); // colour of the power symbol's stem

    QTest::newRow("idle") << Flags::Idle << "Не подключено" << Tray::State::Idle << "Подключить" << true << "#2dc6b3";
    QTest::newRow("connecting") << Flags::Connecting << "Ожидание разрешения…" << Tray::State::Connecting
                                << "Отключить" << true << "#2dc6b3";
    QTest::newRow("connected") << Flags::Connected << "Подключено" << Tray::State::Connected << "Отключить" << true
                               << "#46e5cf";
    QTest::newRow("disconnecting") << Flags::Disconnecting << "Отключение…" << Tray::State::Idle << "Подключить"
                                   << false << "#2dc6b3";
    QTest::newRow("failed") << Flags::Idle << "Не удалось подключиться" << Tray::State::Failed << "Подключить" << true
                            << "#f4b8ac";
    QTest::newRow("failed, still stopping") << Flags::Disconnecting << "Не удалось подключиться"
                                            << Tray::State::Failed << "Подключить" << false << "#f4b8ac";
    QTest::newRow("dropped") << Flags::Idle << "Соединение прервано" << Tray::State::Failed << "Подключить" << true
                             << "#f4b8ac";
}

void TrayTest::perState()
{
    QFETCH(Flags, flags);
    QFETCH(QString, status);
    QFETCH(Tray::State, state);
    QFETCH(QString, action);
    QFETCH(bool, enabled);
    QFETCH(QString, accent);

    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    Tray& tray = *w.tray;
    const QString detail = QStringLiteral("Подробности: ") + QString(400, QLatin1Char('d'));
    setState(w, flags, status, detail);
    settle();

    QCOMPARE(tray.state(), state);
    QCOMPARE(tray.trayIcon.toolTip(), status + QLatin1Char('\n') + detail.left(300));
    QCOMPARE(tray.toggleAction->text(), action);
    QCOMPARE(tray.toggleAction->isEnabled(), enabled);
    QVERIFY(tray.showAction->isEnabled());
    QVERIFY(tray.quitAction->isEnabled());

    // The icon is the power button drawn small, in the colours of the state.
    const QImage img = iconImage(tray.trayIcon.icon());
    QCOMPARE(img.size(), QSize(64, 64));
    QVERIFY2(nearColour(img.pixelColor(32, 24), QColor(accent), 16, Covered), qPrintable(img.pixelColor(32, 24).name()));
    const QColor outer(state == Tray::State::Connected ? "#143c3a" : "#102729");
    QVERIFY2(nearColour(img.pixelColor(32, 4), outer, 12, Covered), qPrintable(img.pixelColor(32, 4).name()));
    QCOMPARE(img.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(img, iconImage(Tray::icon(state)));
}

// Every state has an icon of its own, so the state can be told apart in a
// panel without a tooltip.
void TrayTest::toggleIsThePowerButton()
{
    const QList<Tray::State> states{Tray::State::Idle, Tray::State::Connecting, Tray::State::Connected,
                                    Tray::State::Failed};
    for (int i = 0; i < states.size(); ++i)
        for (int j = i + 1; j < states.size(); ++j)
            QVERIFY(iconImage(Tray::icon(states.at(i))) != iconImage(Tray::icon(states.at(j))));

    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    QSignalSpy clicks(w.powerButton, &QPushButton::clicked);
    // Connected without a helper process: the button's disconnect branch
    // runs its whole way and ends in Idle at once.
    setState(w, Flags::Connected, QStringLiteral("Подключено"), QString());
    settle();
    w.tray->toggleAction->trigger();
    QCOMPARE(clicks.count(), 1);
    QVERIFY(!w.connected && !w.connecting && !w.disconnecting);
    QCOMPARE(w.statusLabel->text(), QStringLiteral("Отключение…"));
    QCOMPARE(w.detailLabel->text(), QStringLiteral("Восстанавливаем маршруты."));
    settle();
    QCOMPARE(w.tray->toggleAction->text(), QStringLiteral("Подключить"));

    // While disconnecting the action is off, as the button is.
    setState(w, Flags::Disconnecting, QStringLiteral("Отключение…"), QString());
    settle();
    QVERIFY(!w.tray->toggleAction->isEnabled());
    w.tray->toggleAction->trigger();
    QCOMPARE(clicks.count(), 1);
}

void TrayTest::showAndQuit()
{
    Sandbox sandbox;
    Window w;
    QVERIFY(!w.isVisible());
    w.tray->showAction->trigger();
    QVERIFY(w.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // "Выход" is the window's close: the stop step runs (here with no
    // helper, so the flags just clear) and the window goes.
    w.hide();
    setState(w, Flags::Connecting, QStringLiteral("Ожидание разрешения…"), QString());
    QSignalSpy closed(qApp, &QGuiApplication::lastWindowClosed);
    w.tray->quitAction->trigger();
    QVERIFY(!w.connecting && !w.connected && !w.disconnecting);
    QVERIFY(!w.isVisible());
    QVERIFY(!w.server.isListening());
}

void TrayTest::minimiseWhileConnected_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("trayThere");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("connected, tray") << true << true << true;
    QTest::newRow("connected, no tray") << true << false << false;
    QTest::newRow("idle, tray") << false << true << false;
}

void TrayTest::minimiseWhileConnected()
{
    QFETCH(bool, connected);
    QFETCH(bool, trayThere);
    QFETCH(bool, hidden);

    Sandbox sandbox;
    Window w;
    w.tray->available = [trayThere] { return trayThere; };
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    setState(w, connected ? Flags::Connected : Flags::Idle, QStringLiteral("x"), QString());
    w.showMinimized();
    QTRY_VERIFY(w.isMinimized());
    settle();
    QTest::qWait(50);
    QCOMPARE(w.isHidden(), hidden);
    // "Показать окно" brings it back.
    w.tray->showAction->trigger();
    QVERIFY(w.isVisible());
    QTRY_VERIFY(!w.isMinimized());
}

void TrayTest::notifications()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    auto notes = std::make_shared<QList<Note>>();
    w.tray->deliver = [notes](const QString& title, const QString& text) { notes->append({title, text}); };
    // What the notification of a failure adds.
    const QString ReportOffer = Tray::reportOffer(w.tray->available());
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));

    // The user looks at the window: no notification for anything.
    setState(w, Flags::Connecting, QStringLiteral("Ожидание разрешения…"), QStringLiteral("a"));
    setState(w, Flags::Connected, QStringLiteral("Подключено"), QStringLiteral("b"));
    settle();
    w.failed(QStringLiteral("видно в окне"));
    settle();
    QCOMPARE(notes->size(), 0);

    // Hidden: connecting and status lines are quiet; coming up, failing and
    // dropping are told, with the status and detail lines.
    w.hide();
    setState(w, Flags::Connecting, QStringLiteral("Ожидание разрешения…"), QStringLiteral("Подтвердите"));
    settle();
    setState(w, Flags::Connecting, QStringLiteral("Запуск Yggdrasil"), QStringLiteral("Первое соединение"));
    settle();
    QCOMPARE(notes->size(), 0);
    setState(w, Flags::Connected, QStringLiteral("Подключено"),
             QStringLiteral("Трафик приложений проходит через выбранный прокси."));
    settle();
    QCOMPARE(notes->size(), 1);
    QCOMPARE(notes->at(0).title, QStringLiteral("Подключено"));
    QCOMPARE(notes->at(0).text, QStringLiteral("Трафик приложений проходит через выбранный прокси."));
    // The same state again tells nothing new.
    w.controls();
    settle();
    QCOMPARE(notes->size(), 1);

    w.onProcessFinished(1);
    settle();
    QCOMPARE(notes->size(), 2);
    QCOMPARE(notes->at(1).title, QStringLiteral("Соединение прервано"));
    QCOMPARE(notes->at(1).text, QStringLiteral("Подробности — в журнале подключения.") + ReportOffer);

    w.failed(QStringLiteral("В сборке отсутствует компонент: sing-box"));
    settle();
    QCOMPARE(notes->size(), 3);
    QCOMPARE(notes->at(2).title, QStringLiteral("Не удалось подключиться"));
    QCOMPARE(notes->at(2).text, QStringLiteral("В сборке отсутствует компонент: sing-box") + ReportOffer);

    // Minimised counts as not looking.
    w.show();
    w.showMinimized();
    QTRY_VERIFY(w.isMinimized());
    w.failed(QStringLiteral("другая ошибка"));
    settle();
    QCOMPARE(notes->size(), 4);
    QCOMPARE(notes->at(3).text, QStringLiteral("другая ошибка") + ReportOffer);

    // Shown and not minimised, but behind another window that is active:
    // not looked at either.
    w.showNormal();
    QTRY_VERIFY(!w.isMinimized());
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(w.isVisible() && !w.isMinimized() && !w.isActiveWindow());
    w.failed(QStringLiteral("ошибка за другим окном"));
    settle();
    QCOMPARE(notes->size(), 5);
    QCOMPARE(notes->at(4).text, QStringLiteral("ошибка за другим окном") + ReportOffer);

    // The click on that notification is the offer it made: the report's
    // file dialog opens over the window, once.
    QVERIFY(!w.findChild<QFileDialog*>(QStringLiteral("reportFile")));
    emit w.tray->trayIcon.messageClicked();
    QTRY_VERIFY(w.findChild<QFileDialog*>(QStringLiteral("reportFile")));
    auto* files = w.findChild<QFileDialog*>(QStringLiteral("reportFile"));
    files->reject();
    QTRY_VERIFY(!w.findChild<QFileDialog*>(QStringLiteral("reportFile")));
    emit w.tray->trayIcon.messageClicked();
    QTest::qWait(50);
    QVERIFY(!w.findChild<QFileDialog*>(QStringLiteral("reportFile")));
}

// Without a tray the notification goes to the freedesktop service on the
// session bus, here the private bus of this test with a stand-in service.
void TrayTest::notificationWithoutTray()
{
    if (!service)
        QSKIP("dbus-daemon is not installed");
    service->received.clear();
    Sandbox sandbox;
    Window w;
    w.tray->available = [] { return false; };
    w.tray->deliver(QStringLiteral("Не удалось подключиться"), QStringLiteral("нет ответа через прокси"));
    QTRY_COMPARE(service->received,
                 QStringList{QStringLiteral("Quorvane|Не удалось подключиться|нет ответа через прокси|10000")});
}

// A line that says to press the window's button, told while the window is
// not in view, points at the tray menu's entry that does the same, or at
// the window when there is no tray.
void TrayTest::aNotificationPointsAtWhatIsInView_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("told");
    QTest::newRow("tray, again") << true << QStringLiteral("Нажмите кнопку, чтобы подключиться снова.")
                                 << QStringLiteral("Выберите «Подключить» в меню значка Quorvane, чтобы подключиться снова.");
    QTest::newRow("no tray, again") << false << QStringLiteral("Нажмите кнопку, чтобы подключиться снова.")
                                    << QStringLiteral("Откройте окно Quorvane и нажмите кнопку, чтобы подключиться снова.");
    QTest::newRow("nothing to press") << true << QStringLiteral("Подробности — в журнале подключения.")
                                      << QStringLiteral("Подробности — в журнале подключения.");
}

void TrayTest::aNotificationPointsAtWhatIsInView()
{
    QFETCH(bool, tray);
    QFETCH(QString, detail);
    QFETCH(QString, told);
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    auto notes = std::make_shared<QList<Note>>();
    w.tray->available = [tray] { return tray; };
    w.tray->deliver = [notes](const QString& title, const QString& text) { notes->append({title, text}); };
    setState(w, Flags::Connected, QStringLiteral("Подключено"), QStringLiteral("x"));
    settle();
    notes->clear();
    setState(w, Flags::Idle, QStringLiteral("Не удалось подключиться"), detail);
    settle();
    QCOMPARE(notes->size(), 1);
    // A failure's notification also offers the problem report, where the
    // desktop lets it be had.
    QCOMPARE(notes->at(0).text, told + Tray::reportOffer(tray));
    // The window itself keeps its own words.
    QCOMPARE(w.detailLabel->text(), detail);
}

// A tooltip of the icon that is on screen when the state changes shows the
// new state, without the pointer having to leave the icon first.
void TrayTest::aTooltipOnScreenFollows()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    settle();
    QToolTip::showText(QPoint(20, 20), w.tray->trayIcon.toolTip());
    QTRY_VERIFY(QToolTip::isVisible());
    setState(w, Flags::Connecting, QStringLiteral("Ожидание разрешения…"), QStringLiteral("Подтвердите"));
    settle();
    QCOMPARE(QToolTip::text(), QStringLiteral("Ожидание разрешения…\nПодтвердите"));
    QCOMPARE(w.tray->trayIcon.toolTip(), QToolTip::text());
    // Another tooltip on screen is not the icon's to change.
    QToolTip::showText(QPoint(20, 20), QStringLiteral("Добавить прокси"));
    setState(w, Flags::Idle, QStringLiteral("Не подключено"), QStringLiteral("y"));
    settle();
    QCOMPARE(QToolTip::text(), QStringLiteral("Добавить прокси"));
    QToolTip::hideText();
}

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
