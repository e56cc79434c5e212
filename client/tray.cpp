#include "tray.h"

#include "check.h"
#include "direct_sites.h"
#include "report.h"
#include "user_text.h"

#include "settings_menu.h"

#include "power_button.h"
#include "window.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QToolTip>
#include <QCursor>

namespace {

const QString Failure = QStringLiteral("Не удалось подключиться");
const QString Dropped = QStringLiteral("Соединение прервано");

constexpr int IconSize = 64;
// A tooltip is a glance at the state; the whole failure text is in the
// window and its log.
constexpr qsizetype TooltipDetail = 300;
constexpr int MessageMs = 10000;

// The power button drawn small: its discs and power symbol in the same
// colours, with strokes thick enough to read at a panel's 16 to 24 pixels.
// Connecting dashes the ring; a failure draws ring and symbol in the colour
// of the window's error texts.
QPixmap paintIcon(Tray::State state)
{
    const PowerColours colours(state == Tray::State::Connected);
    const QColor accent = state == Tray::State::Failed ? QColor("#f4b8ac") : colours.accent;

    QPixmap pixmap(IconSize, IconSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The power button's own coordinates: a 202 pixel square.
    p.scale(IconSize / 202.0, IconSize / 202.0);

    p.setPen(QPen(colours.outline, 4));
    p.setBrush(colours.outerFill);
    p.drawEllipse(QRectF(3, 3, 196, 196));

    QPen ring(accent, 10);
    if (state == Tray::State::Connecting || state == Tray::State::Reconnecting)
        ring.setDashPattern({1.5, 1.2});
    p.setPen(ring);
    p.setBrush(colours.innerFill);
    p.drawEllipse(QRectF(22, 22, 158, 158));

    QPen symbol(accent, 16);
    symbol.setCapStyle(Qt::RoundCap);
    p.setPen(symbol);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(61, 64, 80, 80), 2080, 4480);
    p.drawLine(QPointF(101, 50), QPointF(101, 100));
    return pixmap;
}

// The desktop's notification service, for desktops that show
// notifications but offer no tray to carry them. The call is sent without
// waiting for an answer: a missing service costs nothing.
void notifyDesktop(const QString& title, const QString& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    call << QStringLiteral("Quorvane") << uint(0) << QString() << title << userText::notificationBody(text)
         << QStringList() << hints
         << int(MessageMs);
    (void)QDBusConnection::sessionBus().send(call);
}

} // namespace

QString Tray::reportOffer(bool tray)
{
    // Only a tray's own message tells of its click; the desktop's service
    // is sent the notification without waiting for what becomes of it.
    return tray ? QStringLiteral("\n\nОтчёт о проблеме: щёлкните здесь или выберите «Сохранить отчёт о проблеме…» в "
                                 "меню значка Quorvane.")
                : QStringLiteral("\n\nОтчёт о проблеме: «Сохранить отчёт о проблеме…» в меню окна Quorvane (правая "
                                 "кнопка мыши).");
}

Tray::Tray(Window& window)
    : QObject(&window)
    , window(window)
{
    available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    deliver = [this](const QString& title, const QString& text) {
        if (available() && QSystemTrayIcon::supportsMessages())
            trayIcon.showMessage(title, text, trayIcon.icon(), MessageMs);
        else
            notifyDesktop(title, text);
    };

    toggleAction = menu.addAction(QStringLiteral("Подключить"));
    showAction = menu.addAction(QStringLiteral("Показать окно"));
    QAction* directAction = menu.addAction(QStringLiteral("Сайты без VPN…"));
    QAction* programsAction = menu.addAction(QStringLiteral("Программы без VPN…"));
    checkAction = menu.addAction(QStringLiteral("Проверить подключение…"));
    reportAction = menu.addAction(QStringLiteral("Сохранить отчёт о проблеме…"));
    menu.addSeparator();
    settingsMenu = new SettingsMenu(window, &menu);
    menu.addMenu(settingsMenu);
    menu.addSeparator();
    quitAction = menu.addAction(QStringLiteral("Выход"));

    // The same handler as the power button, through the button itself, so
    // that a disabled button (while disconnecting) is a disabled action.
    connect(toggleAction, &QAction::triggered, this, [this] {
        // Without a profile the button opens the add-proxy dialog, which
        // belongs in front of the window.
        if (this->window.profileBox->currentIndex() < 0)
            showWindow();
        this->window.powerButton->click();
    });
    connect(showAction, &QAction::triggered, this, [this] { showWindow(); });
    connect(directAction, &QAction::triggered, this, [this] { openDirectSites(this->window); });
    connect(programsAction, &QAction::triggered, this, [this] { openPrograms(this->window); });
    connect(checkAction, &QAction::triggered, this, [this] {
        showWindow();
        openCheck(this->window);
    });
    connect(reportAction, &QAction::triggered, this, [this] {
        showWindow();
        saveProblemReport(this->window);
    });
    // A click on the notification of a failure is the offer it made.
    connect(&trayIcon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (!reportOffered)
            return;
        reportOffered = false;
        showWindow();
        saveProblemReport(this->window);
    });
    // Quitting from the tray is closing the window: the close handling
    // disconnects and waits for the helper first.
    connect(quitAction, &QAction::triggered, this, [this] {
        this->window.close();
        QCoreApplication::quit();
    });
    connect(&trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showWindow();
    });

    trayIcon.setContextMenu(&menu);
    lastStatus = window.statusLabel->text();
    lastDetail = window.detailLabel->text();
    shown = state();
    trayIcon.setIcon(icon(shown));
    trayIcon.setToolTip(lastStatus + QLatin1Char('\n') + lastDetail);
    window.installEventFilter(this);
    // Shown even when no tray is there yet: a panel that starts after the
    // client still picks the icon up.
    trayIcon.show();
}

Tray::~Tray()
{
    window.removeEventFilter(this);
}

void Tray::follow()
{
    if (pending)
        return;
    pending = true;
    QTimer::singleShot(0, this, [this] { apply(); });
}

Tray::State Tray::state() const
{
    if (window.held.reconnecting())
        return State::Reconnecting;
    if (window.held.blocked())
        return State::Failed;
    if (window.connected)
        return State::Connected;
    if (window.connecting)
        return State::Connecting;
    const QString status = window.statusLabel->text();
    if (status == Failure || status == Dropped)
        return State::Failed;
    return State::Idle;
}

QIcon Tray::icon(State state)
{
    return QIcon(paintIcon(state));
}

void Tray::apply()
{
    pending = false;
    const State now = state();
    const QString status = window.statusLabel->text();
    const QString detail = window.detailLabel->text();

    if (now != shown)
        trayIcon.setIcon(icon(now));
    const QString before = trayIcon.toolTip();
    const QString tip = status + QLatin1Char('\n') + detail.left(TooltipDetail);
    trayIcon.setToolTip(tip);
    // A tray host without a tooltip of its own (an XEmbed tray) shows the
    // icon's tooltip as Qt's, which keeps its text until the pointer moves:
    // one that is up while the state changes says the new state.
    if (tip != before && QToolTip::isVisible() && QToolTip::text() == before)
        QToolTip::showText(QCursor::pos(), tip);
    // While the internet is blocked with no session, the toggle opens it,
    // as the power button does.
    const bool active = window.connecting || window.connected || window.held.reconnecting() || window.held.blocked();
    toggleAction->setText(active ? QStringLiteral("Отключить") : QStringLiteral("Подключить"));
    toggleAction->setEnabled(!window.disconnecting);

    const bool cameUp = now == State::Connected && shown != State::Connected;
    const bool wentWrong = now == State::Failed && (status != lastStatus || detail != lastDetail);
    const bool dropped = now == State::Reconnecting && shown == State::Connected;
    if (!userLooking()) {
        // The window is not in view: what it says to press is said as the
        // tray menu's entry.
        const QString away = userText::awayFromWindow(detail, toggleAction->text(), available());
        reportOffered = wentWrong;
        if (cameUp && shown == State::Reconnecting)
            deliver(QStringLiteral("Соединение восстановлено"), away);
        else if (wentWrong)
            deliver(status, away + reportOffer(available()));
        else if (cameUp || dropped)
            deliver(status, away);
    }

    shown = now;
    lastStatus = status;
    lastDetail = detail;
}

bool Tray::userLooking() const
{
    return window.isVisible() && !window.isMinimized() && window.isActiveWindow();
}

void Tray::showWindow()
{
    if (!window.isVisible() && !place.isEmpty())
        (void)window.restoreGeometry(place);
    window.showNormal();
    window.raise();
    window.activateWindow();
}

bool Tray::eventFilter(QObject* watched, QEvent* event)
{
    // A connected client minimised goes to the tray, where its state stays
    // in view, rather than into the task bar. The hide waits for the state
    // change to finish.
    if (watched == &window && event->type() == QEvent::WindowStateChange && window.isMinimized()
        && window.connected && trayIcon.isVisible() && available())
        QTimer::singleShot(0, this, [this] {
            if (window.isMinimized()) {
                place = window.saveGeometry();
                window.hide();
            }
        });
    return QObject::eventFilter(watched, event);
}
