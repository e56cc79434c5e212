#pragma once

// The window connected to a helper that the test plays: the window's
// control socket is one end of a local connection, the test holds the
// other and reads the requests the window writes.

#include "window.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

struct PlayedHelper {
    explicit PlayedHelper(Window& w)
        : window(w)
    {
        QVERIFY(server.listen(dir.path() + QStringLiteral("/control")));
        auto* socket = new QLocalSocket(&w);
        socket->connectToServer(server.fullServerName());
        QVERIFY(socket->waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        peer = server.nextPendingConnection();
        w.socket = socket;
        w.helloVerified = true;
        w.connected = true;
        w.controls();
    }

    // The next request line the window wrote, within two seconds, or empty.
    QByteArray nextLine()
    {
        QElapsedTimer t;
        t.start();
        while (!peer->canReadLine() && t.elapsed() < 2000)
            QTest::qWait(10);
        return peer->readLine();
    }
    // The same as JSON.
    QJsonObject nextObject() { return QJsonDocument::fromJson(nextLine()).object(); }
    // The window writes nothing for a while.
    bool quiet() { return !peer->waitForReadyRead(300) && !peer->canReadLine(); }

    // The helper's reply, to the handler of the request it names.
    void reply(const QJsonObject& event)
    {
        window.replyHandlers.at(event.value(QStringLiteral("request")).toString())(event);
    }

    Window& window;
    QTemporaryDir dir;
    QLocalServer server;
    QLocalSocket* peer = nullptr;
};
