#pragma once

#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLabel;
class QNetworkAccessManager;
class QObject;
class QPushButton;
class QVBoxLayout;
class Window;

// "Проверить подключение": a small window of plain lines, each with a good
// or bad mark and, when bad, a word on what to do. It only reads. Two sides
// answer it at once: the helper, asked with the request "check" (the exit
// through the proxy, the DNS redirection read back, the block's counters,
// the peers, the versions in use), and the client itself, as the user,
// whose traffic goes through the tunnel: the exit that the user's own
// request shows, and a name looked up through the system's resolver. The
// exit is the VPS's when the user's request shows the address that the
// proxy itself shows (or Tor, on the Tor port).
namespace check {

// What the user's own request to the exit-check service showed.
struct UserExit {
    bool done = false;
    QString ip;
    bool isTor = false;
    QString error;
};

// A name looked up through the system's resolver, as the user.
struct UserLookup {
    bool done = false;
    QStringList addresses;
    QString error;
};

struct Line {
    enum class Mark { Good, Bad, Neutral, Pending };
    Mark mark = Mark::Pending;
    QString title;
    QString text;
    // What to do, shown when the mark is bad (or neutral).
    QString hint;
    // Lines of their own under it (the peers).
    QStringList details;
    bool operator==(const Line&) const = default;
};

// Everything the verdicts are made from.
struct Input {
    int port = 0;
    // The user's setting of the block.
    bool blockSetting = false;
    // The helper's reply members, once it answered.
    bool helperAnswered = false;
    QJsonObject helper;
    // Why the helper cannot answer (no helper, the request refused, no
    // answer in time); empty while it still may.
    QString helperMissing;
    UserExit exit;
    UserLookup lookup;
    QString lookupName;
    // The time is up: what has not answered counts as not answering.
    bool final = false;
};

// The lines of the check, in their order: exit, names, block, peers,
// versions; the state of a path being rebuilt comes first.
QList<Line> lines(const Input& in);

// The lines as plain text with their marks ("[+]", "[-]", "[ ]"), for the
// problem report.
QString text(const QList<Line>& lines);

// The exit-check service's answer as the probe reads it: "IP" and "IsTor"
// in any letter case.
UserExit readAnswer(const QByteArray& body);

// The user's own measurements, as the window makes them: a look-up of
// `host` through the system's resolver (the name servers of
// /etc/resolv.conf, not /etc/hosts), and the exit-check service's answer to
// a request made as the user, so through the tunnel, at `address` (empty:
// by the name) on a new connection. Each calls `done` once, within 2.5 s.
void lookUpAsUser(QObject& context, const QString& host, std::function<void(UserLookup)> done);
void askExitAsUser(QNetworkAccessManager& network, const QString& host, const QString& address,
                   std::function<void(UserExit)> done);

} // namespace check

class CheckWindow : public QDialog {
public:
    explicit CheckWindow(Window& window);

    static const QString Name;

    // A new check, from the click (or a connection that came up while the
    // window waited for it).
    void start();
    // The window's state has changed.
    void follow();
    // The helper's reply to "check".
    void takeReply(const QJsonObject& event);

    // The user's own measurements; tests replace them. Each calls its
    // argument once, on the window's thread. The look-up comes first: the
    // exit is asked at the address it found (empty: by the name), so that
    // a name the process looked up before is not taken from its cache.
    std::function<void(std::function<void(check::UserLookup)>)> lookUp;
    std::function<void(const QString& address, std::function<void(check::UserExit)>)> askExit;

    // The lines shown now; finished once the last has its mark.
    QList<check::Line> shown;
    bool finished = false;
    qint64 tookMs = -1;
    QDateTime startedAt;
    // The last finished check as plain text, with its time.
    QString lastResult;

    // How long the whole check may take: under three seconds from the click.
    static constexpr int BudgetMs = 2800;

    QLabel* stateLabel = nullptr;
    QLabel* timeLabel = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* againButton = nullptr;
    QPushButton* reportButton = nullptr;

private:
    void update();
    void finish();
    void showLines(const QList<check::Line>& lines);
    void defaultMeasurements();

    Window& window;
    QVBoxLayout* rows = nullptr;
    QNetworkAccessManager* network = nullptr;
    QTimer budget;
    QElapsedTimer clock;
    check::Input input;
    int run = 0;
    bool running = false;
    // Replies still owed to runs that gave up waiting for them: the helper
    // answers every request in order, so the next ones are theirs.
    int stale = 0;
    bool awaiting = false;
    // The check waits for a connection coming up, or for one being
    // rebuilt, and starts when it is there.
    bool waiting = false;
};

// The entries "Проверить подключение…" of the window's menu and the tray's
// menu, and the row of the reply in the window's table.
void installCheck(Window& window);
CheckWindow* openCheck(Window& window);
