// The client's side of a connection: the node key, the launch of the helper
// through pkexec, the control channel, failures, disconnect and close.
#include "window.h"
#include "direct_sites.h"

#include "component_notes.h"
#include "direct_rules.h"
#include "system_pkexec.h"
#include "node_address.h"
#include "tray.h"
#include "user_text.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QUuid>

namespace {

// The programs a connection needs, in the order in which they are checked
// and copied. The helper starts the other two from its own directory.
const QStringList Components = {
    QStringLiteral("yggdrasil"),
    QStringLiteral("sing-box"),
    QStringLiteral("quorvane-helper"),
};

constexpr int KeyWaitMs = 5000;
constexpr qsizetype KeyLength = 128;
constexpr qsizetype MaxPending = 131072;
constexpr int ConnectTimeoutMs = 150000;
constexpr int CloseWaitMs = 13000;
constexpr qsizetype DetailLimit = 3000;

} // namespace

QString libexecPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/");
}

QProcessEnvironment rootLaunchEnvironment()
{
    // These steer the dynamic loader and Qt's plugin loading for the client's
    // own start; nothing the user's session put there may follow a program
    // into a process that runs as root.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    environment.remove(QStringLiteral("LD_PRELOAD"));
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    return environment;
}

bool Window::ensureKey()
{
    // Another process (`quorvane --address`) may have made the key since
    // the window read the store; the stored one is this node's identity.
    if (const QString stored = storedKey(); !stored.isEmpty()) {
        privateKey = stored;
        return true;
    }
    if (!privateKey.isEmpty()) {
        save();
        return true;
    }

    QProcess generator;
    generator.setProcessChannelMode(QProcess::SeparateChannels);
    generator.start(libexecPath() + QStringLiteral("yggdrasil"),
                    {QStringLiteral("-genconf"), QStringLiteral("-json")}, QIODevice::ReadWrite);
    const bool finished = generator.waitForFinished(KeyWaitMs);
    if (!finished || generator.exitStatus() != QProcess::NormalExit || generator.exitCode() != 0) {
        if (generator.state() != QProcess::NotRunning) {
            generator.kill();
            (void)generator.waitForFinished(1000);
        }
        failed(QStringLiteral("Не удалось создать ключ встроенного Yggdrasil"));
        return false;
    }

    // The generated configuration holds the key, so none of it may reach the
    // log, not even in an error message.
    const QJsonObject config = QJsonDocument::fromJson(generator.readAllStandardOutput()).object();
    const QString key = config.value(QStringLiteral("PrivateKey")).toString();
    if (key.size() != KeyLength) {
        failed(QStringLiteral("Yggdrasil вернул неверный ключ"));
        return false;
    }
    // Should another process have stored a key meanwhile, the save keeps
    // that one and the window takes it.
    privateKey = key;
    save();
    return true;
}

void Window::connectVpn()
{
    if (profileBox->currentIndex() < 0) {
        addProfile();
        return;
    }
    // The sites that go around the VPN travel in the profile line, which the
    // helper takes only up to its limit: a list too long is refused here,
    // before anything is started. A key not made yet has its fixed length.
    {
        DirectSites direct;
        (void)direct.load(settings);
        DirectPrograms programs;
        (void)programs.load(settings);
        const QString key = privateKey.isEmpty() ? QString(128, QLatin1Char('0')) : privateKey;
        QJsonObject profile = profiles.at(profileBox->currentIndex()).toObject();
        profile.insert(QStringLiteral("options"), held.profileOptions());
        const QString problem = profileLineProblem(profileLine(profile, key, direct, programs));
        if (!problem.isEmpty()) {
            failed(problem);
            return;
        }
    }

    const QString pkexec = systemPkexec();
    if (pkexec.isEmpty()) {
        failed(PkexecMissingMessage);
        return;
    }

    const QString libexec = libexecPath();
    for (const QString& name : Components) {
        const QFileInfo file(libexec + name);
        if (!file.isFile() || !file.isExecutable()) {
            failed(QStringLiteral("В сборке отсутствует компонент: ") + name);
            logView->appendPlainText(missingComponentHint(name));
            return;
        }
    }

    {
        QString hint;
        const QString problem = singBoxProblem(libexec + QStringLiteral("sing-box"), hint);
        if (!problem.isEmpty()) {
            failed(problem);
            logView->appendPlainText(hint);
            return;
        }
    }

    if (!ensureKey())
        return;
    // What a VPS's allow list needs; the key itself never reaches the log.
    if (const QString node = nodeAddress::address(privateKey); !node.isEmpty())
        logView->appendPlainText(QStringLiteral("Адрес этого узла в Yggdrasil: ") + node);

    const QString oldYggdrasil = yggdrasilVersionWarning(libexec + QStringLiteral("yggdrasil"));
    if (!oldYggdrasil.isEmpty())
        logView->appendPlainText(oldYggdrasil);

    // The helper starts yggdrasil and sing-box from the directory of its own
    // executable, so the whole installation must be root's to run in place.
    const QString installed = installedInPlace(libexec, Components, QStringLiteral("quorvane-helper"));
    const QString temp = QDir::tempPath();
    if (installed.isEmpty())
        binDir = std::make_unique<QTemporaryDir>(temp + QStringLiteral("/quorvane-bin-XXXXXX"));
    else
        binDir.reset();
    ipcDir = std::make_unique<QTemporaryDir>(temp + QStringLiteral("/quorvane-ipc-XXXXXX"));
    if ((binDir && !binDir->isValid()) || !ipcDir->isValid()) {
        failed(QStringLiteral("Не удалось создать временный каталог"));
        return;
    }

    QString helper = installed;
    if (binDir) {
        logView->appendPlainText(copiedInstallationWarning());
        if (const QString name = copyPrograms(libexec, Components, binDir->path()); !name.isEmpty()) {
            failed(QStringLiteral("Не удалось подготовить ") + name);
            return;
        }
        helper = binDir->path() + QStringLiteral("/quorvane-helper");
    }

    server.close();
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(ipcDir->path() + QStringLiteral("/control"))) {
        failed(server.errorString());
        return;
    }

    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString second = QUuid::createUuid().toString(QUuid::WithoutBraces);
    token = second + first;

    buffer.clear();
    helloVerified = false;
    held.attemptStarts();
    connecting = true;
    connected = false;
    disconnecting = false;
    controls();
    statusLabel->setText(QStringLiteral("Ожидание разрешения…"));
    detailLabel->setText(QStringLiteral("Подтвердите создание VPN в системном окне."));

    process.setProcessEnvironment(rootLaunchEnvironment());
    process.start(pkexec, {helper, server.fullServerName(), token}, QIODevice::ReadWrite);
    timer.start(ConnectTimeoutMs);
}

void Window::onNewConnection()
{
    while (server.hasPendingConnections()) {
        QLocalSocket* incoming = server.nextPendingConnection();
        if (!incoming)
            return;
        if (socket) {
            // One helper per attempt: a later caller is not the process
            // that pkexec started for this attempt's token.
            incoming->close();
            incoming->deleteLater();
            continue;
        }
        socket = incoming;
        connect(incoming, &QLocalSocket::readyRead, this, [this] { consume(); });
        connect(incoming, &QLocalSocket::disconnected, this, [this] { onHelperDisconnected(); });
    }
}

void Window::onHelperDisconnected()
{
    if (connecting || connected)
        failed(QStringLiteral("VPN-компонент Quorvane неожиданно завершился, и подключение оборвалось. "
                              "Нажмите кнопку, чтобы подключиться снова."));
}

void Window::onProcessOutput()
{
    logView->appendPlainText(QString::fromUtf8(process.readAllStandardOutput()).trimmed());
}

void Window::consume()
{
    if (!socket)
        return;
    buffer += socket->readAll();
    if (buffer.size() > MaxPending) {
        failed(QStringLiteral("Некорректный ответ VPN-компонента"));
        return;
    }

    for (;;) {
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0)
            break;
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);

        const QJsonObject event = QJsonDocument::fromJson(line).object();
        const QString type = event.value(QStringLiteral("type")).toString();
        const QString text = event.value(QStringLiteral("text")).toString();

        if (type == QLatin1String("hello")) {
            if (text != token) {
                failed(QStringLiteral("Не прошла проверка VPN-компонента"));
                return;
            }
            helloVerified = true;
            const int index = profileBox->currentIndex();
            QJsonObject profile = index >= 0 && index < profiles.size() ? profiles.at(index).toObject() : QJsonObject();
            profile.insert(QStringLiteral("options"), held.profileOptions());
            DirectSites direct;
            (void)direct.load(settings);
            DirectPrograms programs;
            (void)programs.load(settings);
            // A program whose file is not there now would make the helper
            // refuse the whole line; it stays on the list for when it is back.
            QStringList missing;
            (void)programs.member(&missing);
            for (const QString& path : missing)
                logView->appendPlainText(QStringLiteral("Программа без VPN не найдена и пропущена: ") + path);
            // The line carries the node's private key: it goes to the helper
            // and nowhere else, in particular never to the log.
            if (socket) {
                socket->write(profileLine(profile, privateKey, direct, programs));
                socket->flush();
            }
            continue;
        }
        // Until the peer has shown the token it is not known to be the
        // helper this attempt started, so what it says is not shown.
        if (!helloVerified)
            continue;
        if (type == QLatin1String("log")) {
            logView->appendPlainText(userText::logLine(text).trimmed());
        } else if (type == QLatin1String("status")) {
            const bool wasReconnecting = held.reconnecting();
            statusLabel->setText(userText::readable(text));
            detailLabel->setText(held.statusDetail(text));
            // A path being rebuilt takes the connecting look; any other
            // status changes the text lines only.
            if (held.reconnecting() != wasReconnecting)
                controls();
            else if (tray)
                tray->follow();
        } else if (type == QLatin1String("error")) {
            held.finalEvent(event);
            failed(text);
            return;
        } else if (type == QLatin1String("stopped")) {
            held.finalEvent(event);
        } else if (type == QLatin1String("connected")) {
            timer.stop();
            held.connectedAgain();
            connecting = false;
            connected = true;
            statusLabel->setText(QStringLiteral("Подключено"));
            detailLabel->setText(QStringLiteral("Трафик приложений проходит через выбранный прокси."));
            controls();
        } else if (type == QLatin1String("reply")) {
            const auto row = replyHandlers.find(event.value(QStringLiteral("request")).toString());
            if (row != replyHandlers.end())
                row->second(event);
        } else if (const auto row = eventHandlers.find(type); row != eventHandlers.end()) {
            row->second(event);
        }
    }
}

bool Window::request(const QString& name, QJsonObject members)
{
    if (!socket || !helloVerified || socket->state() != QLocalSocket::ConnectedState)
        return false;
    members.insert(QStringLiteral("request"), name);
    const QByteArray line = QJsonDocument(members).toJson(QJsonDocument::Compact) + '\n';
    // The helper takes a request line only up to its limit.
    if (size_t(line.size()) > qv::rules::kMaxProfileLine + 1)
        return false;
    socket->write(line);
    socket->flush();
    return true;
}

void Window::failed(const QString& message)
{
    // A connection that was up and then broke did not fail to connect: it
    // dropped, and the heading says so.
    const bool wasUp = connected;
    recovery.noteFailure(message);
    logView->appendPlainText(message.trimmed());
    statusLabel->setText(wasUp ? QStringLiteral("Соединение прервано") : QStringLiteral("Не удалось подключиться"));
    detailLabel->setText(userText::readable(message).left(DetailLimit));
    stopHelper();
}

void Window::stopHelper()
{
    timer.stop();
    // Disconnecting the socket below can run its disconnected handler at
    // once; with both flags clear it takes the close for the stop it is.
    connecting = false;
    connected = false;
    if (socket && socket->state() == QLocalSocket::ConnectedState)
        held.channelClosedByClient();
    if (socket) {
        socket->disconnectFromServer();
        if (socket)
            socket->close();
    }
    server.close();
    const bool running = process.state() != QProcess::NotRunning;
    disconnecting = running;
    controls();
    // A helper that is connected stops when its channel closes and restores
    // the system first; a SIGTERM is only for a pkexec that never got as far
    // as starting it, such as one whose authorisation dialog is still open.
    if (running && !socket)
        process.terminate();
}

void Window::onProcessError(QProcess::ProcessError error)
{
    if (error == QProcess::FailedToStart)
        failed(QStringLiteral("Не удалось открыть системный запрос прав: ") + process.errorString());
}

void Window::onProcessFinished(int exitCode)
{
    // The helper writes its last event and closes the channel right before
    // it exits, and the kernel may report pkexec's end to the event loop
    // before the socket's last bytes. Reading them first keeps the helper's
    // own error text from being lost behind a generic one.
    for (int i = 0; i < 16 && socket && socket->state() == QLocalSocket::ConnectedState; ++i) {
        if (!socket->waitForReadyRead(0))
            break;
    }

    timer.stop();
    const bool wasActive = connecting || connected;
    // pkexec ends with 126 or 127 when it did not get the administrator's
    // rights; its own words for that are English. Before the helper has
    // said hello no connection existed that could have broken.
    const bool refused = exitCode == 126 || exitCode == 127;
    const bool neverStarted = wasActive && refused && !helloVerified;
    if (refused && wasActive)
        logView->appendPlainText(
            QStringLiteral("Права администратора не получены (pkexec завершился с кодом %1): запрос пароля закрыт "
                           "или в правах отказано.")
                .arg(exitCode));
    disconnecting = false;
    connecting = false;
    connected = false;
    if (socket) {
        socket->deleteLater();
        socket = nullptr;
    }
    server.close();
    binDir.reset();
    ipcDir.reset();

    if (neverStarted) {
        statusLabel->setText(QStringLiteral("Не подключено"));
        detailLabel->setText(QStringLiteral("Права администратора не получены: запрос пароля закрыт или отклонён. "
                                            "Подключение не начиналось; нажмите кнопку, чтобы попробовать снова."));
    } else if (wasActive) {
        statusLabel->setText(QStringLiteral("Соединение прервано"));
        detailLabel->setText(exitCode == 126 || exitCode == 127
                                 ? QStringLiteral("Запрос прав отменён или недоступен. Подробности — в журнале.")
                                 : QStringLiteral("Подробности — в журнале подключения."));
    } else if (statusLabel->text() != QStringLiteral("Не удалось подключиться")
               && statusLabel->text() != QStringLiteral("Соединение прервано")) {
        statusLabel->setText(QStringLiteral("Не подключено"));
        detailLabel->setText(QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
    }
    held.helperEnded(process.exitStatus() == QProcess::CrashExit);
    controls();
    recovery.offer();
}

void Window::onConnectTimeout()
{
    failed(QStringLiteral("Время подключения истекло. Проверьте пиры и доступность VPS."));
}

void Window::disconnectVpn()
{
    statusLabel->setText(QStringLiteral("Отключение…"));
    detailLabel->setText(QStringLiteral("Восстанавливаем маршруты."));
    held.userDisconnects();
    stopHelper();
}

void Window::closeEvent(QCloseEvent* event)
{
    held.userDisconnects();
    stopHelper();
    if (process.state() != QProcess::NotRunning)
        (void)process.waitForFinished(CloseWaitMs);
    held.closing();
    event->accept();
}
