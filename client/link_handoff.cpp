#include "link_handoff.h"

#include "share_link.h"
#include "tray.h"
#include "window.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace linkHandoff {

namespace {

constexpr int WaitMs = 2000;
constexpr int WaitPollMs = 200;
// A link longer than the parser takes is cut here and refused there.
constexpr qsizetype MaxMessage = shareLink::MaxLength + 2;

void take(Window& window, const QString& link)
{
    if (link.isEmpty()) {
        if (window.tray)
            window.tray->showWindow();
        return;
    }
    // The dialog can open only while the window is idle; otherwise the user
    // is told to open the link again later.
    const bool idle = !window.connecting && !window.connected && !window.disconnecting;
    if (!idle) {
        window.logView->appendPlainText(
            QStringLiteral("Ссылка не открыта: окно занято. Откройте её снова после отключения."));
        return;
    }
    // A dialog or question is open (the add-proxy dialog, most likely): the
    // link waits until it is closed and is offered then.
    if (QApplication::activeModalWidget()) {
        window.logView->appendPlainText(
            QStringLiteral("Ссылка откроется, когда будет закрыто открытое сейчас окно."));
        auto* wait = new QTimer(&window);
        wait->setInterval(WaitPollMs);
        QObject::connect(wait, &QTimer::timeout, &window, [&window, link, wait] {
            if (QApplication::activeModalWidget())
                return;
            wait->stop();
            wait->deleteLater();
            take(window, link);
        });
        wait->start();
        return;
    }
    // A window that waits in the tray (started minimised) comes out for the
    // link: it is something the user just did.
    if (!window.isVisible() || window.isMinimized())
        window.showNormal();
    window.raise();
    window.activateWindow();
    window.addProfile(link);
}

} // namespace

QString socketPath()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/quorvane-links");
}

bool sendToRunning(const QString& link)
{
    const QString path = socketPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(WaitMs))
        return false;
    socket.write(link.left(MaxMessage).toUtf8() + '\n');
    if (!socket.waitForBytesWritten(WaitMs))
        return false;
    // The answer says the window took it; without one, this process opens
    // its own window instead, so that the link is never lost.
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(WaitMs))
        answer += socket.readAll();
    return answer == "ok\n";
}

void listen(Window& window, QLocalServer& server)
{
    const QString path = socketPath();
    if (path.isEmpty())
        return;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a window that crashed answers nobody: the
    // caller has just failed to hand a link to it, or had none to hand.
    if (!server.listen(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(200))
            return; // another window of this user takes the links
        QLocalServer::removeServer(path);
        if (!server.listen(path))
            return;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &window, [&window, &server] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(WaitMs, socket, [socket] { socket->abort(); });
            auto pending = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, &window, [&window, socket, pending] {
                *pending += socket->read(MaxMessage + 1 - pending->size());
                const qsizetype end = pending->indexOf('\n');
                if (end < 0 && pending->size() <= MaxMessage)
                    return;
                QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
                const QString link = QString::fromUtf8(pending->left(end < 0 ? pending->size() : end));
                socket->write("ok\n");
                socket->disconnectFromServer();
                // Not inside this handler: the dialog runs a loop of its own.
                QTimer::singleShot(0, &window, [&window, link] { take(window, link); });
            });
        }
    });
}

} // namespace linkHandoff
