#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class Window;

// "Сохранить отчёт о проблеме": one text file, where the user chooses, that
// a user can send instead of a screenshot. It holds the versions (client,
// helper, yggdrasil, sing-box, kernel, distribution), the settings and the
// profiles, the last connection's log, the DNS method in use, the block and
// guard tables, the routing rules and links of Quorvane, and the last
// check's result. Before it is written, every private key is removed and
// every overlay address, peer host, public address and public key is masked
// by a short hash that differs from one report to the next but stays the
// same within one, so that two mentions of one address can still be told
// apart from mentions of another.
namespace report {

// The masking, with the report's `salt` and the hosts of the profiles'
// peers (masked wherever they appear, also outside a peer URI).
QString mask(const QString& text, const QByteArray& salt, const QStringList& peerHosts);

// The hosts of these peer URIs, as mask() takes them.
QStringList peerHosts(const QStringList& uris);

// The report's text before masking, from the window as it is now.
QString gather(Window& window);

// Writes the file whole or not at all (a temporary file renamed over the
// name). Returns an empty string, or why it could not be written.
QString write(const QString& path, const QString& text);

// Where the file dialog proposes to save it.
QString suggestedPath(const QDateTime& when);

} // namespace report

// What the report knows beyond the window: the system's state as the
// helper last told it (the reply to "state", or the "state" event of a
// session that failed on its own), and when.
class ReportState : public QObject {
public:
    explicit ReportState(Window& window);
    static const QString Name;

    QJsonObject state;
    QDateTime stateTime;
    // A save waits for the helper's fresh state, at most this long.
    static constexpr int StateWaitMs = 2000;
    bool waitingForState = false;
    // What the save does once the state came or the wait ran out.
    std::function<void()> whenState;

    void take(const QJsonObject& event);
    // The wait is over: the save goes on, once.
    void proceed();
};

// The entry of the window's menu, and the rows of the state in the
// window's tables.
void installReport(Window& window);
// Asks where to save the report and saves it: from the menus, the check
// window and the failure notification.
void saveProblemReport(Window& window);
