#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "recovery.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class PowerButton;
class Tray;

// The public Yggdrasil peer that the add-proxy dialog offers as its first
// peer line. It comes from the build setting QUORVANE_DEFAULT_PEER.
extern const QString DefaultPeer;

// The installation's libexec directory, beside the client's bin directory
// (with a trailing slash).
QString libexecPath();
// The client's environment without what steers the loading of code, for a
// program that pkexec runs as root.
QProcessEnvironment rootLaunchEnvironment();

// The client's one top-level window. It owns all of the client's run-time
// state; every reaction is a lambda connected with the window as context.
class Window : public QWidget {
public:
    Window();
    ~Window() override;

    // State display: applies the three flags to the widgets, and writes the
    // route line for the selected profile.
    void controls();
    void showSelection();

    // Profile store. load() is the constructor's reading of the store file.
    void load();
    void refresh(int index);
    void save();

    // Add-proxy dialog; a share link, when given, fills its fields.
    void addProfile(const QString& link = QString());

    // Connection side (connection.cpp).
    bool ensureKey();
    void connectVpn();
    void consume();
    void failed(const QString& message);
    void stopHelper();

    // Handlers wired by the constructor and defined in connection.cpp.
    void onNewConnection();
    void onHelperDisconnected();
    void onProcessOutput();
    void onProcessError(QProcess::ProcessError error);
    void onProcessFinished(int exitCode);
    void onConnectTimeout();
    // The power button's disconnect branch: texts, then stopHelper().
    void disconnectVpn();

protected:
    void closeEvent(QCloseEvent* event) override;

public:
    // Widgets belong to the Qt parent tree; these pointers do not own them.
    PowerButton* powerButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* detailLabel = nullptr;
    QLabel* routeLabel = nullptr;
    QComboBox* profileBox = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPlainTextEdit* logView = nullptr;

    QJsonArray profiles;
    QString privateKey;
    QString storePath;

    std::unique_ptr<QTemporaryDir> binDir;
    std::unique_ptr<QTemporaryDir> ipcDir;
    QLocalServer server;
    QPointer<QLocalSocket> socket;
    QProcess process;
    QTimer timer;
    QString token;
    QByteArray buffer;
    // Whether the accepted connection has shown this attempt's token; until
    // then nothing it sends is taken as coming from the helper.
    bool helloVerified = false;

    bool connecting = false;
    bool connected = false;
    bool disconnecting = false;

    // The tray icon; a child of the window, told of every state change.
    Tray* tray = nullptr;

    // Declared last: it refers to the members above while it lives.
    Recovery recovery {*this};
};
