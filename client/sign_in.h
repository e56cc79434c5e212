#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QAction;
class QJsonObject;
class QPushButton;
class Window;

// A public network that asks its users to sign in, the window's side: the
// helper reports the network's sign-in page ("signin") and when it is no
// longer in the way ("signin_over"); the window then says so in a plain
// line, offers "Войти в сеть Wi-Fi" in the window and the tray menu, and
// notifies. The button opens the page in the user's browser; with the
// block held it first asks the helper for the sign-in window in the block
// (the request "signin"), whose time left ("opening") the button and the
// line count down.
class SignIn : public QObject {
public:
    explicit SignIn(Window& window);

    static const QString Button;

    // The window's state changed: a connection that ended ends the page.
    void follow();
    // The button's and the tray entry's click.
    void press();

    bool seen() const { return pageSeen; }
    QString page() const { return address; }
    // Seconds left of the sign-in window; 0 while it is closed.
    int secondsLeft() const;

    // What may reach the browser: plain http or https with a host, at most
    // 2 KiB, nothing but visible ASCII.
    static bool openable(const QString& url);
    // Opens an address in the user's browser (xdg-open); tests replace it.
    std::function<bool(const QString& url)> openPage;

    QPushButton* button = nullptr;
    QAction* trayAction = nullptr;

private:
    void pageEvent(const QJsonObject& event);
    void overEvent(const QJsonObject& event);
    void openingEvent(const QJsonObject& event);
    void reply(const QJsonObject& event);
    void open();
    void show();
    void reset();

    Window& w;
    QAction* separator = nullptr;
    bool pageSeen = false;
    QString address;
    bool windowOpen = false;
    int windowSeconds = 0;
    QElapsedTimer windowClock;
    QTimer tick;
};

// Makes the window's SignIn (a child of the window named "signIn") once the
// tray is there.
void installSignIn(Window& window);
// The window's SignIn, or null.
SignIn* signInOf(Window& window);
