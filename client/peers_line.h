#pragma once

#include <QJsonObject>
#include <QLabel>

class Window;

// "Пиры: 2 из 3 на связи" under the profile line while connected, each peer
// in its tooltip: the helper's "peers" event, which it sends on its first
// look at yggdrasil's peers and whenever one goes up or down. Hidden while
// there is no connection, and until the connection's first event.
class PeersLine : public QLabel {
public:
    explicit PeersLine(Window& window);

    // The window's state has changed (Window::controls).
    void follow();
    // One "peers" event.
    void take(const QJsonObject& event);

    // The object name by which the window finds it.
    static const QString Name;

private:
    Window& window;
    bool known = false;
    bool seen = false;
};

// Puts the line under the profile line and its row into the window's
// table of events.
void installPeersLine(Window& window);
