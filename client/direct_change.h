#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class DirectPrograms;
class DirectSites;
class QLabel;
class Window;

// What goes around the VPN, the choice of both windows ("Сайты без VPN",
// "Программы без VPN"), as the profile line and a change carry it: the
// members "direct" and "programs". `whole` gives both even when empty, as a
// change must: it replaces the set the helper has.
QJsonObject directMembers(const DirectSites& sites, const DirectPrograms& programs, bool whole = false);

// A change of either window while connected, sent to the helper as the
// request "direct_change" with the whole new set and answered by one reply:
// the helper checks it like the profile line and starts a new router on it
// in place of the old one. Before the helper has shown its token nothing is
// sent: the profile line, made from the settings then, carries the change.
// Changes made while one is on its way are sent together once it is
// answered. One lives beside the main window; both windows show its state.
class DirectChange : public QObject {
public:
    enum class State { Idle, Applying, Applied, Failed };

    explicit DirectChange(Window& window);

    // The settings changed: sends them now, or after the change on its way.
    void changed();
    // The connection's state changed: a change of an ended connection is
    // forgotten. Both windows are brought up to date.
    void follow();

    State state() const { return state_; }
    // What the windows show, or empty.
    QString text() const;

    // The one of the window, made on first use.
    static DirectChange& of(Window& window);

private:
    void send();

    Window& window;
    State state_ = State::Idle;
    QString why;
    bool waiting = false;
    bool again = false;
};

// Shows the change's state on a window's label: hidden while there is
// nothing to say, red when the change was refused.
void showChange(const DirectChange& change, QLabel* label);
