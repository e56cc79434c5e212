#include "held_connection.h"

#include "recovery.h"
#include "settings.h"
#include "window.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

// How long a closing window waits for the recovery that opens the machine:
// long enough for the user to answer polkit's password dialog.
constexpr int UnblockWaitMs = 60000;

} // namespace

const QString HeldConnection::Reconnecting = QStringLiteral("Переподключение…");
const QString HeldConnection::BlockedLine
    = QStringLiteral("Интернет заблокирован до восстановления VPN. Нажмите кнопку, чтобы отключить блокировку.");

HeldConnection::HeldConnection(Window& window)
    : w(window)
{
}

QJsonObject HeldConnection::profileOptions()
{
    profileSent = true;
    sentBlock = w.settings.flag(setting::Block);
    return QJsonObject {
        {QStringLiteral("block"), sentBlock},
        {QStringLiteral("local_network"), w.settings.flag(setting::LocalNetwork)},
        {QStringLiteral("reconnect"), w.settings.flag(setting::Reconnect)},
    };
}

void HeldConnection::attemptStarts()
{
    profileSent = false;
    sentBlock = false;
    sessionUp = false;
    finalSeen = false;
    finalBlocked = false;
    closedByClient = false;
    rebuilding = false;
}

QString HeldConnection::statusDetail(const QString& text)
{
    // Only a session that was up can be rebuilt; the same text while the
    // first connection comes up is one more stage.
    if (text == Reconnecting && w.connected)
        rebuilding = true;
    if (reconnecting())
        return reconnectDetail();
    return QStringLiteral("Первое соединение может занять до двух минут.");
}

void HeldConnection::connectedAgain()
{
    sessionUp = true;
    rebuilding = false;
    restarting = false;
    // A block left by an earlier session now belongs to this one, which
    // removes it when the user disconnects.
    blockHeld = false;
}

void HeldConnection::finalEvent(const QJsonObject& event)
{
    finalSeen = true;
    finalBlocked = event.value(QStringLiteral("blocked")).toBool(false);
}

void HeldConnection::channelClosedByClient()
{
    closedByClient = true;
}

void HeldConnection::userDisconnects()
{
    wantOpen = true;
}

void HeldConnection::helperEnded(bool killedBySignal)
{
    // Once its session has begun, a helper sends its last event before it
    // exits; only a refusal before the session (which has changed nothing)
    // ends in a plain exit without one. pkexec becomes the helper, so a
    // helper killed outright is a pkexec ended by a signal, without that
    // event and without the client having closed the channel. Its block is
    // kernel state that outlived it.
    const bool killed = profileSent && !finalSeen && !closedByClient && killedBySignal;
    if (finalSeen) {
        // The helper undid its session before its last word.
        blockHeld = finalBlocked;
        onlyBlockLeft = true;
    } else if (profileSent && closedByClient) {
        blockHeld = false;
    } else if (killed) {
        blockHeld = blockHeld || sentBlock;
        onlyBlockLeft = false;
    }
    // A helper that never got its profile, or refused it, changed nothing:
    // what an earlier session left stays as it was.

    if (killed)
        w.logView->appendPlainText(
            blockHeld ? QStringLiteral("VPN-компонент завершился, не закончив сеанс; интернет остаётся заблокированным")
                      : QStringLiteral("VPN-компонент завершился, не закончив сеанс"));

    const bool open = wantOpen;
    const bool again = killed && sessionUp && !open && w.settings.flag(setting::Reconnect);
    rebuilding = false;
    restarting = again;
    wantOpen = false;

    if (again) {
        w.statusLabel->setText(Reconnecting);
        w.detailLabel->setText(reconnectDetail());
        // Not inside the handler of pkexec's end: the recovery starts a new
        // pkexec of its own.
        QTimer::singleShot(0, &w, [this] { restart(); });
        return;
    }
    if (!blockHeld)
        return;
    if (open) {
        // The user asked to disconnect before a session could take the
        // block over (polkit's dialog was still open): the one click still
        // opens the machine.
        QTimer::singleShot(0, &w, [this] {
            if (blocked())
                unblock();
        });
        return;
    }
    showBlocked(QStringLiteral("Соединение прервано"));
}

void HeldConnection::restart()
{
    if (!restarting || w.connecting || w.connected || w.disconnecting)
        return;
    // The dead session's changes are undone first: the next helper refuses
    // to start over the traces of another. The block stays meanwhile.
    const auto keep = blockHeld ? Recovery::Keep::Block : Recovery::Keep::Nothing;
    w.recovery.run(keep, [this](int exitCode) {
        if (exitCode == 0)
            onlyBlockLeft = true;
        if (exitCode == 0 && restarting) {
            w.connectVpn();
            if (w.connecting)
                return;
        }
        restarting = false;
        if (blockHeld)
            showBlocked(w.statusLabel->text());
    });
}

void HeldConnection::unblock()
{
    wantOpen = false;
    if (onlyBlockLeft) {
        lift();
        return;
    }
    w.recovery.run(Recovery::Keep::Nothing, [this](int exitCode) {
        if (exitCode == 0) {
            opened();
            return;
        }
        // The user who holds the block can always lift it, even where no
        // administrator authorises the recovery; the rest of the dead
        // session then waits for the recovery's question at the next start.
        // Not inside the handler of the recovery's end: the lifting starts a
        // new pkexec of its own.
        if (exitCode == 126 || exitCode == 127) {
            QTimer::singleShot(0, &w, [this] {
                if (blocked())
                    lift();
            });
            return;
        }
        showBlocked(w.statusLabel->text());
    });
}

void HeldConnection::lift()
{
    w.recovery.liftBlock([this](int exitCode) {
        if (exitCode == 0)
            opened();
        else
            showBlocked(w.statusLabel->text());
    });
}

void HeldConnection::opened()
{
    blockHeld = false;
    w.statusLabel->setText(QStringLiteral("Не подключено"));
    w.detailLabel->setText(QStringLiteral("Блокировка интернета снята. Нажмите кнопку, чтобы подключиться снова."));
}

void HeldConnection::closing()
{
    // Closing the window is a disconnect: no new session follows, and a
    // block that nothing holds any more is removed before the client goes.
    restarting = false;
    if (w.recovery.running())
        (void)w.recovery.process.waitForFinished(UnblockWaitMs);
    if (blocked())
        unblock();
    if (w.recovery.running())
        (void)w.recovery.process.waitForFinished(UnblockWaitMs);
}

bool HeldConnection::reconnecting() const
{
    // A stop (the user's, or after a failure) ends either at once: the
    // window is then disconnecting.
    return (rebuilding && w.connected) || (restarting && !w.disconnecting);
}

bool HeldConnection::blocked() const
{
    return blockHeld && !restarting && !w.connecting && !w.connected && !w.disconnecting;
}

void HeldConnection::showBlocked(const QString& status)
{
    w.statusLabel->setText(status);
    w.detailLabel->setText(BlockedLine);
}

QString HeldConnection::reconnectDetail() const
{
    if (blockHeld || sentBlock)
        return QStringLiteral("Связь с прокси прервалась, восстанавливаем её. Интернет заблокирован до "
                              "восстановления VPN.");
    return QStringLiteral("Связь с прокси прервалась, восстанавливаем её.");
}
