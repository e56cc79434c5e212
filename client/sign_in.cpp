/*
 * Takes the user through a Wi-Fi network's sign-in page while a connection is being made. The
 * helper's events drive the state: one announces the page, one starts the countdown of an opened
 * window, one ends the sign-in. A press opens the browser at once or first asks the helper for a
 * way through the block, and then the reply opens it. Handlers change the shared state first and
 * then call show(), which redraws the button, the tray entry and the labels from it.
 */
#include "sign_in.h"

#include "client_settings.h"
#include "held_connection.h"
#include "tray.h"
#include "window.h"

#include <QAction>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The window's own time for a first connection; the wait for the user's
// sign-in is not counted in it.
constexpr int ConnectTimeoutMs = 150000;
constexpr qsizetype AddressMax = 2048;

const QString Heading = QStringLiteral("Нужен вход в сеть Wi-Fi");

// Minutes and two-digit seconds: 299 gives 4:59 and 65 gives 1:05.
QString clock(int seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

const QString SignIn::Button = QStringLiteral("Войти в сеть Wi-Fi");

SignIn::SignIn(Window& window)
    : QObject(&window)
    , w(window)
{
    // signInOf() finds the object by this name, so the two must match.
    setObjectName(QStringLiteral("signIn"));
    // The address is passed as a separate argument, with no shell to interpret it. The result
    // tells whether xdg-open started, not whether the page loaded.
    openPage = [](const QString& url) {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
    };

    button = new QPushButton(Button);
    button->setObjectName(QStringLiteral("signInButton"));
    button->setStyleSheet(QStringLiteral("QPushButton{border-color:#46e5cf;color:#52decb;font-weight:600;}"));
    button->hide();
    // Under the line that says why, in the column of the controls.
    if (auto* layout = qobject_cast<QVBoxLayout*>(w.detailLabel->parentWidget()->layout()))
        layout->insertWidget(layout->indexOf(w.detailLabel) + 1, button, 0, Qt::AlignHCenter);
    connect(button, &QPushButton::clicked, this, [this] { press(); });

    // The tray must exist by now for the entry to be made. The action and its separator are
    // created together, so show() tests just the action before using both.
    if (w.tray) {
        trayAction = new QAction(Button, &w.tray->menu);
        trayAction->setVisible(false);
        // Both go in before the toggle entry, in this order: sign-in, separator, toggle.
        w.tray->menu.insertAction(w.tray->toggleAction, trayAction);
        separator = w.tray->menu.insertSeparator(w.tray->toggleAction);
        separator->setVisible(false);
        connect(trayAction, &QAction::triggered, this, [this] { press(); });
    }

    tick.setInterval(1000);
    connect(&tick, &QTimer::timeout, this, [this] {
        if (windowOpen && secondsLeft() == 0) {
            // The helper closes it too and says so; until then it reads as
            // closed here.
            windowOpen = false;
            tick.stop();
        }
        show();
    });

    // The name "signin" is used twice: as an event it announces the page, as a reply it answers
    // the request sent by press().
    w.eventHandlers[QStringLiteral("signin")] = [this](const QJsonObject& e) { pageEvent(e); };
    w.eventHandlers[QStringLiteral("signin_over")] = [this](const QJsonObject& e) { overEvent(e); };
    w.eventHandlers[QStringLiteral("opening")] = [this](const QJsonObject& e) { openingEvent(e); };
    w.replyHandlers[QStringLiteral("signin")] = [this](const QJsonObject& e) { reply(e); };
}

int SignIn::secondsLeft() const
{
    if (!windowOpen)
        return 0;
    // Whole elapsed seconds are subtracted: with a window of 300 s, 1999 ms gives 299. A late tick
    // cannot go below 0.
    const qint64 left = windowSeconds - windowClock.elapsed() / 1000;
    return left > 0 ? int(left) : 0;
}

bool SignIn::openable(const QString& url)
{
    if (url.isEmpty() || url.size() > AddressMax)
        return false;
    // Spaces, control characters and everything outside ASCII are refused, so an international
    // host name passes only in its encoded form.
    for (const QChar c : url)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !parsed.host().isEmpty();
}

void SignIn::pageEvent(const QJsonObject& event)
{
    w.logView->appendPlainText(event.value(QStringLiteral("text")).toString().trimmed());
    const QString named = event.value(QStringLiteral("page")).toString();
    // A refused address is stored as empty, which makes open() use the check's address instead.
    address = openable(named) ? named : QString();
    // The tray notification is sent once per sign-in, however often the event repeats; reset()
    // makes the next one first again. It is skipped while the user has the window in front.
    const bool first = !pageSeen;
    pageSeen = true;
    // The user may need minutes to sign in by SMS: the first connection's
    // time starts anew once the page is out of the way.
    w.timer.stop();
    show();
    if (first && w.tray && !(w.isVisible() && !w.isMinimized() && w.isActiveWindow()))
        w.tray->deliver(Heading, QStringLiteral("Эта сеть Wi-Fi просит войти через браузер: нажмите «") + Button
                                     + QStringLiteral("»."));
}

void SignIn::overEvent(const QJsonObject& event)
{
    w.logView->appendPlainText(QStringLiteral("Quorvane: ") + event.value(QStringLiteral("text")).toString().trimmed());
    // Clears the state before the new text is set. With no page, show() hides the button and
    // leaves the labels alone, so the line below stays.
    reset();
    if (w.connecting)
        w.timer.start(ConnectTimeoutMs);
    w.detailLabel->setText(QStringLiteral("Вход в сеть выполнен, подключаемся."));
    w.controls();
}

void SignIn::openingEvent(const QJsonObject& event)
{
    const int seconds = event.value(QStringLiteral("seconds")).toInt();
    w.logView->appendPlainText(QStringLiteral("Quorvane: ") + event.value(QStringLiteral("text")).toString().trimmed());
    // A missing or zero "seconds" closes the window and stops the countdown. A repeated event
    // restarts the clock, so the new length replaces what was left.
    windowOpen = seconds > 0;
    windowSeconds = seconds;
    windowClock.start();
    if (windowOpen)
        tick.start();
    else
        tick.stop();
    show();
}

void SignIn::reply(const QJsonObject& event)
{
    if (!event.value(QStringLiteral("ok")).toBool()) {
        const QString why = event.value(QStringLiteral("text")).toString();
        w.logView->appendPlainText(QStringLiteral("Quorvane: ") + why);
        w.detailLabel->setText(QStringLiteral("Окно для входа не открыто: ") + why);
        return;
    }
    // The browser starts here and not in press(), because the way through the block exists only
    // once the helper has agreed.
    open();
}

void SignIn::press()
{
    if (!pageSeen)
        return;
    // Without the block the browser reaches the page as it is; with it the
    // helper opens the way first, and a window already open is used again.
    if (!w.held.blockSent() || windowOpen) {
        open();
        return;
    }
    if (!w.request(QStringLiteral("signin")))
        w.logView->appendPlainText(QStringLiteral("Quorvane: окно для входа не запрошено: нет связи с VPN-компонентом"));
}

void SignIn::open()
{
    // A page without an address of its own: the check's address, which the
    // network redirects to its page as it did for the helper.
    const QString url = address.isEmpty() ? QStringLiteral(QUORVANE_SIGNIN_CHECK_URL) : address;
    // Checked again because the check's address has not been through pageEvent(). A refused
    // address never reaches openPage().
    if (!openable(url) || !openPage(url))
        w.logView->appendPlainText(QStringLiteral("Не удалось открыть страницу входа в браузере: ") + url);
}

void SignIn::show()
{
    if (!pageSeen) {
        button->hide();
        if (trayAction) {
            trayAction->setVisible(false);
            separator->setVisible(false);
        }
        return;
    }
    // Read once, so the button, the tray entry and the detail line show the same time.
    const int left = secondsLeft();
    const QString text = windowOpen ? Button + QStringLiteral(" · ещё ") + clock(left) : Button;
    button->setText(text);
    button->show();
    if (trayAction) {
        trayAction->setText(text);
        trayAction->setVisible(true);
        separator->setVisible(true);
    }
    w.statusLabel->setText(Heading);
    QString detail = QStringLiteral("Эта сеть Wi-Fi просит войти через браузер.");
    if (windowOpen)
        detail += QStringLiteral(" Окно для входа открыто ещё ") + clock(left)
            + QStringLiteral(": другой интернет заблокирован до VPN.");
    else if (w.held.blockSent())
        detail += QStringLiteral(" Интернет заблокирован до VPN: кнопка откроет окно для входа на 5 минут.");
    else
        detail += QStringLiteral(" Нажмите кнопку, чтобы открыть страницу входа.");
    w.detailLabel->setText(detail);
    if (w.tray)
        w.tray->follow();
}

void SignIn::reset()
{
    // The clock needs no reset: secondsLeft() returns 0 while windowOpen is false.
    pageSeen = false;
    address.clear();
    windowOpen = false;
    windowSeconds = 0;
    tick.stop();
    show();
}

// Drops the page once the attempt has ended without a connection; while connecting or connected,
// the state is kept.
void SignIn::follow()
{
    if (pageSeen && !w.connecting && !w.connected)
        reset();
}

void installSignIn(Window& window)
{
    (void)new SignIn(window);
}

SignIn* signInOf(Window& window)
{
    // Null before installSignIn() has run. The cast relies on no other direct child bearing this
    // name.
    return static_cast<SignIn*>(window.findChild<QObject*>(QStringLiteral("signIn"), Qt::FindDirectChildrenOnly));
}
