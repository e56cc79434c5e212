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

#include "held_connection.h"
#include "recovery.h"
#include "settings.h"

#include <functional>
#include <map>

class QCloseEvent;
class QComboBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScreen;
class QVBoxLayout;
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
    // The height and the width the window may have on its screen, its
    // frame taken off.
    int screenRoom() const;
    int screenWidthRoom() const;
    // Makes the window fit the screen's available area (given, so that a
    // test can shrink the screen): smaller where it can be, with the tight
    // layout of a low screen where it must, and moved inside the area.
    void fitScreen(const QRect& area);

    // Profile store. load() is the constructor's reading of the store file;
    // save() merges the window's changes into the file as it is now (other
    // processes write it too) and shows the result; storedKey() is the key
    // in the file now.
    void load();
    void refresh(int index);
    void save();
    QString storedKey() const;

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

    // Sends one request to the helper of the running connection (a line
    // after the profile line, answered by a "reply" event): false when no
    // helper that has shown its token is there to take it.
    bool request(const QString& name, QJsonObject members = QJsonObject());

    // Turns an on/off setting on or off from a settings menu
    // (settings_menu.cpp): runs the setting's hook, stores and saves it.
    // False when the hook refused or the file could not be written; the log
    // then says why and the setting stays as it was.
    bool changeSetting(const QString& key, bool on);

protected:
    void closeEvent(QCloseEvent* event) override;
    // The first show learns the frame's size: a window that then reaches
    // beyond the screen's available area is made to fit it.
    void showEvent(QShowEvent* event) override;
    // The window manager puts its frame around the window after the first
    // show: once the frame's size is known (or changes) the window is made
    // to fit the screen with it.
    void moveEvent(QMoveEvent* event) override;

private:
    void followScreen(QScreen* screen);
    void fitHeight(int room);
    void keepOnScreen();
    void keepOnScreen(const QRect& area);
    QMetaObject::Connection screenWatch;
    QMetaObject::Connection areaWatch;
    QSize knownFrame;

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
    // The log's column beside the controls, and its copy line.
    QWidget* logPanel = nullptr;
    QPushButton* copyLogButton = nullptr;
    // The controls' column, and its layout, the window's main one.
    QWidget* controlsPanel = nullptr;
    QVBoxLayout* controlsColumn = nullptr;

    QJsonArray profiles;
    // The profiles as the window last read them from the file or wrote them:
    // what save() compares with to tell the window's own changes.
    QJsonArray storedProfiles;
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

    // What the window does with the helper's events beyond those of every
    // connection (hello, status, log, connected, error, stopped), by type,
    // and with the replies to its requests, by the request's name: one row
    // each, added by the class that sends or shows it.
    std::map<QString, std::function<void(const QJsonObject&)>> eventHandlers;
    std::map<QString, std::function<void(const QJsonObject&)>> replyHandlers;

    // The tray icon; a child of the window, told of every state change.
    Tray* tray = nullptr;

    // The user's settings (settings.json), read once by the constructor.
    Settings settings;
    // What a change of a setting does beyond storing it, by the setting's
    // member name: an empty string when done, else the log line saying why
    // it could not be done (the setting then stays as it was).
    std::map<QString, std::function<QString(bool on)>> settingHooks;
    // The window's context menu (right click, the menu key, Shift+F10): the
    // settings and the windows that do not belong on the main face.
    QMenu* contextMenu = nullptr;

    // Declared last: they refer to the members above while they live.
    Recovery recovery {*this};
    // The connection through drops, and the block when no session holds it.
    HeldConnection held {*this};
};
