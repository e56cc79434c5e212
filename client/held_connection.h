#pragma once

#include <QJsonObject>
#include <QString>

class Window;

// A connection that holds all day, the window's side of it. It tells the
// helper what the user asked for (the profile line's "options"), follows
// the helper's rebuilding of a broken path inside a session, and looks after
// the block of traffic outside the tunnel when no session is left to hold
// it: after a helper that ended with its block in place, or one killed
// outright. From there a new connection comes up by itself when the user
// wants reconnecting, and one click (the power button, the tray's
// "Отключить", closing the window) opens the machine again.
//
// The window calls it from its handlers; it changes the window's texts only
// where the connection's own texts do not say what the user must know.
class HeldConnection {
public:
    explicit HeldConnection(Window& window);
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    // The status text with which the helper says it rebuilds a broken path.
    static const QString Reconnecting;
    // The plain line shown while the internet is blocked with no session.
    static const QString BlockedLine;

    // The "options" member of the profile line, from the user's settings.
    // What it says is remembered for this attempt's helper.
    QJsonObject profileOptions();

    // connectVpn has started a new attempt.
    void attemptStarts();
    // A "status" event: returns the detail line to show under its text.
    QString statusDetail(const QString& text);
    // The "connected" event.
    void connectedAgain();
    // A "stopped" or "error" event: the helper's last word on its session.
    void finalEvent(const QJsonObject& event);
    // stopHelper is about to close a channel the helper still holds; the
    // helper takes that for the user's disconnect and opens the machine.
    void channelClosedByClient();
    // The user asked to disconnect (power button, tray, closing the window).
    void userDisconnects();
    // The helper's pkexec has ended and the window is Idle with the
    // specified texts: what the helper left behind decides what follows.
    // killedBySignal: the process ended by a signal, not by exiting.
    void helperEnded(bool killedBySignal);
    // The window is closing: a block that no session holds is taken away.
    void closing();
    // The power button's click while blocked: the block goes, then Idle.
    // Where it is all that is left, the helper's own small action lifts it
    // (no administrator's password for the group quorvane); after a killed
    // helper the plain recovery puts everything back, and should that not
    // be authorised, the block still goes by the helper's action.
    void unblock();

    // The internet is blocked and no session holds the block: the power
    // button and the tray's toggle open it.
    bool blocked() const;
    // A broken path is being rebuilt, inside the session or by a new one
    // after the helper was killed: the connecting look, "Отключить" stops it.
    bool reconnecting() const;
    // This attempt's helper was asked to hold the block.
    bool blockSent() const { return sentBlock; }

private:
    void restart();
    void lift();
    void opened();
    void showBlocked(const QString& status);
    QString reconnectDetail() const;

    Window& w;

    // What this attempt's helper was told and what it has said.
    bool profileSent = false;
    bool sentBlock = false;
    bool sessionUp = false;
    bool finalSeen = false;
    bool finalBlocked = false;
    bool closedByClient = false;

    // The helper rebuilds the path inside its session.
    bool rebuilding = false;
    // A new session follows a killed helper: the recovery, then connectVpn.
    bool restarting = false;
    // The block is in place with no session to hold it.
    bool blockHeld = false;
    // Nothing else of an ended session is left beside that block.
    bool onlyBlockLeft = false;
    // The user asked to disconnect while such a block was held.
    bool wantOpen = false;
};
