#pragma once

#include <QByteArray>

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class SettingsMenu;
class QEvent;
class Window;

// The tray icon: the connection state without the window, the power
// button's action in its menu, and a desktop notification when a
// connection comes up, fails, drops or comes back while the user is not
// looking at the window. It only reads the window's state and calls the window's own
// handlers; the window tells it when to look (follow()).
class Tray : public QObject {
public:
    // Reconnecting: a broken path is being rebuilt; it has the connecting
    // icon.
    enum class State { Idle, Connecting, Connected, Failed, Reconnecting };

    explicit Tray(Window& window);

    // What the notification of a failure adds: where the problem report is
    // saved, with a tray or without.
    static QString reportOffer(bool tray);
    ~Tray() override;

    // Looks at the window once the current handler has finished, when the
    // state flags and both text lines are final.
    void follow();
    // Brings the icon, tooltip and menu up to date now, and notifies.
    void apply();

    State state() const;
    static QIcon icon(State state);

    QSystemTrayIcon trayIcon;
    QMenu menu;
    QAction* toggleAction = nullptr;
    QAction* showAction = nullptr;
    QAction* checkAction = nullptr;
    QAction* reportAction = nullptr;
    QAction* quitAction = nullptr;
    SettingsMenu* settingsMenu = nullptr;

    // Whether the desktop offers a tray at the moment, and how a
    // notification reaches the user; tests replace both.
    std::function<bool()> available;
    std::function<void(const QString& title, const QString& text)> deliver;

    // Brings the window back from the tray or the task bar, where it was,
    // raised and active: the "Показать окно" entry, and a second start of
    // the program.
    void showWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool userLooking() const;

    Window& window;
    bool pending = false;
    // The last notification offered the problem report.
    bool reportOffered = false;
    State shown = State::Idle;
    QString lastStatus;
    QString lastDetail;
    // The window's place when it went to the tray: a window shown again is
    // placed anew by some window managers.
    QByteArray place;
};
