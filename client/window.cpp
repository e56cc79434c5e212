#include "window.h"

#include "autostart.h"
#include "check.h"
#include "client_settings.h"
#include "direct_change.h"
#include "direct_sites.h"
#include "peers_line.h"
#include "power_button.h"
#include "report.h"
#include "settings_menu.h"
#include "sign_in.h"
#include "style_sheet.h"
#include "tray.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

const QString DefaultPeer = QStringLiteral(QUORVANE_DEFAULT_PEER);

namespace {

constexpr int MinWidth = 410;
constexpr int MinHeight = 660;
// The log opens beside the controls, with the window's whole height to
// itself: below them it would have room for a line or two on a laptop's
// screen. It takes what the window grows by.
constexpr int LogWidth = 460;
constexpr int LogMinWidth = 300;
// How long the copy line says that the log was copied.
constexpr int CopiedMs = 3000;

QLabel* label(const QString& text, const char* name = nullptr)
{
    auto* l = new QLabel(text);
    // The status and detail lines show texts that come from the helper, and
    // through it from the output of outside programs; none of them is markup.
    l->setTextFormat(Qt::PlainText);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    return l;
}

} // namespace

Window::Window()
{
    setWindowTitle(QStringLiteral("Quorvane"));
    resize(450, 700);
    setMinimumSize(MinWidth, MinHeight);
    setStyleSheet(look::styleSheet());

    // The controls in one column; the log, when open, in a column of its
    // own to their right.
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    controlsPanel = new QWidget;
    controlsPanel->setObjectName(QStringLiteral("controls"));
    auto* layout = new QVBoxLayout(controlsPanel);
    layout->setContentsMargins(32, 30, 32, 24);
    layout->setSpacing(12);
    columns->addWidget(controlsPanel);
    controlsColumn = layout;

    layout->addWidget(label(QStringLiteral("Quorvane"), "brand"));
    layout->addWidget(label(QStringLiteral("Ваш маршрут через Yggdrasil"), "muted"));
    layout->addStretch(1);

    statusLabel = label(QStringLiteral("Не подключено"));
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(QStringLiteral("font-size:19px;font-weight:600;"));
    layout->addWidget(statusLabel);

    detailLabel = label(QStringLiteral("Добавьте прокси и нажмите кнопку подключения."), "muted");
    detailLabel->setWordWrap(true);
    detailLabel->setAlignment(Qt::AlignCenter);
    detailLabel->setMinimumHeight(46);
    layout->addWidget(detailLabel);
    layout->addSpacing(12);

    powerButton = new PowerButton;
    layout->addWidget(powerButton, 0, Qt::AlignHCenter);

    addButton = new QPushButton(QStringLiteral("+"));
    addButton->setAccessibleName(QStringLiteral("Добавить прокси"));
    addButton->setToolTip(QStringLiteral("Добавить прокси"));
    addButton->setFixedSize(46, 46);
    addButton->setStyleSheet(QStringLiteral("font-size:26px;color:#52decb;border-radius:23px;"));
    layout->addWidget(addButton, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    auto* row = new QHBoxLayout;
    profileBox = new QComboBox;
    profileBox->setAccessibleName(QStringLiteral("Выбранный прокси"));
    profileBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(profileBox);
    deleteButton = new QPushButton(QStringLiteral("×"));
    deleteButton->setToolTip(QStringLiteral("Удалить выбранный прокси"));
    deleteButton->setAccessibleName(QStringLiteral("Удалить выбранный прокси"));
    row->addWidget(deleteButton);
    layout->addLayout(row);

    routeLabel = label(QString(), "muted");
    routeLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(routeLabel);
    layout->addStretch(1);

    auto* logToggle = new QPushButton(QStringLiteral("Журнал подключения"));
    logToggle->setFlat(true);
    layout->addWidget(logToggle);

    auto* footer = label(QStringLiteral("Yggdrasil внутри · VPN для Linux"), "muted");
    footer->setAlignment(Qt::AlignCenter);
    layout->addWidget(footer);

    logPanel = new QWidget;
    logPanel->setObjectName(QStringLiteral("logPanel"));
    auto* logColumn = new QVBoxLayout(logPanel);
    logColumn->setContentsMargins(0, 30, 24, 24);
    logColumn->setSpacing(8);
    logView = new QPlainTextEdit;
    logView->setReadOnly(true);
    // A chatty connection must not grow the window's memory without bound.
    logView->setMaximumBlockCount(200);
    // Tab leaves the log for the next control instead of staying inside it.
    logView->setTabChangesFocus(true);
    logView->setAccessibleName(QStringLiteral("Журнал подключения"));
    logColumn->addWidget(logView, 1);
    // The whole log in one go, for a message to whoever helps: a selection
    // of a log that scrolls is easily cut short.
    copyLogButton = new QPushButton(QStringLiteral("Скопировать весь журнал"));
    copyLogButton->setFlat(true);
    logColumn->addWidget(copyLogButton);
    columns->addWidget(logPanel, 1);
    logPanel->hide();

    installPeersLine(*this);

    // A screen lower than the window's usual minimum (a 600-pixel netbook)
    // gets a window that fits it, as far as the controls allow.
    if (const int room = screenRoom(); room < MinHeight)
        fitHeight(room);

    // The store is read before anything is connected, so setting the
    // remembered selection neither saves nor runs a handler.
    load();
    if (const QString damaged = settings.load(Settings::defaultPath()); !damaged.isEmpty())
        logView->appendPlainText(damaged);
    autostart::install(*this);

    // What does not belong on the window's face is one right click, the
    // menu key or Shift+F10 away.
    contextMenu = new QMenu(this);
    contextMenu->addMenu(new SettingsMenu(*this, contextMenu));
    installDirectSites(*this);
    installPrograms(*this);
    installCheck(*this);
    installReport(*this);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        contextMenu->popup(mapToGlobal(at));
    });
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, [this] {
        contextMenu->popup(mapToGlobal(QPoint(width() / 2, height() / 3)));
    });

    connect(profileBox, &QComboBox::currentIndexChanged, this, [this](int) {
        showSelection();
        save();
    });
    connect(addButton, &QPushButton::clicked, this, [this] { addProfile(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        const int i = profileBox->currentIndex();
        if (i < 0)
            return;
        profiles.removeAt(i);
        refresh(std::max(i - 1, 0));
        save();
    });
    connect(powerButton, &QPushButton::clicked, this, [this] {
        if (held.blocked())
            held.unblock();
        else if (!connecting && !connected)
            connectVpn();
        else
            disconnectVpn();
    });
    // The log's room comes from a wider window, never from the controls
    // beside it; closing the log gives the width back.
    connect(logToggle, &QPushButton::clicked, this, [this, grown = 0]() mutable {
        if (logPanel->isHidden()) {
            // The controls keep the width they have; the log comes beside.
            const int before = width();
            const int room = screenWidthRoom();
            const int target = std::max(before, std::min(before + LogWidth, room));
            controlsPanel->setFixedWidth(std::max(MinWidth, std::min(before, target - LogMinWidth)));
            logPanel->show();
            setMinimumWidth(controlsPanel->width() + LogMinWidth);
            grown = std::max(0, target - before);
            resize(std::max(target, minimumWidth()), height());
            keepOnScreen();
        } else {
            logPanel->hide();
            controlsPanel->setMinimumWidth(0);
            controlsPanel->setMaximumWidth(QWIDGETSIZE_MAX);
            setMinimumWidth(MinWidth);
            if (grown > 0)
                resize(std::max(MinWidth, width() - grown), height());
            grown = 0;
        }
    });
    connect(copyLogButton, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(logView->toPlainText());
        copyLogButton->setText(QStringLiteral("Журнал скопирован"));
        QTimer::singleShot(CopiedMs, copyLogButton, [b = copyLogButton] { b->setText(QStringLiteral("Скопировать весь журнал")); });
    });
    connect(&server, &QLocalServer::newConnection, this, [this] { onNewConnection(); });
    process.setProcessChannelMode(QProcess::MergedChannels);
    connect(&process, &QProcess::readyReadStandardOutput, this, [this] { onProcessOutput(); });
    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) { onProcessError(e); });
    connect(&process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus) {
        onProcessFinished(exitCode);
    });
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { onConnectTimeout(); });

    tray = new Tray(*this);
    installSignIn(*this);
}

Window::~Window()
{
    // The members go before the QWidget base, but the window stays a live
    // context object until the base is gone. A pkexec process killed by its
    // own destructor, or a socket closed by the server's, would otherwise run
    // the exit and disconnect handlers on members already released.
    QObject::disconnect(&process, nullptr, this, nullptr);
    QObject::disconnect(&timer, nullptr, this, nullptr);
    QObject::disconnect(&server, nullptr, this, nullptr);
    if (socket)
        QObject::disconnect(socket, nullptr, this, nullptr);
    QObject::disconnect(profileBox, nullptr, this, nullptr);
}

void Window::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (const QScreen* s = screen())
        fitScreen(s->availableGeometry());
    // A screen that shrinks under an open window (a lower resolution, a
    // laptop taken off its monitor) must not leave the window cut off.
    if (QWindow* handle = windowHandle(); handle && !screenWatch) {
        screenWatch = connect(handle, &QWindow::screenChanged, this, [this](QScreen* s) { followScreen(s); });
        followScreen(handle->screen());
    }
}

void Window::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (!isVisible())
        return;
    const QSize frame = frameGeometry().size() - size();
    if (frame == knownFrame)
        return;
    knownFrame = frame;
    if (const QScreen* s = screen())
        fitScreen(s->availableGeometry());
}

void Window::followScreen(QScreen* s)
{
    QObject::disconnect(areaWatch);
    if (!s)
        return;
    areaWatch = connect(s, &QScreen::availableGeometryChanged, this, [this](const QRect& area) { fitScreen(area); });
    if (isVisible())
        fitScreen(s->availableGeometry());
}

void Window::fitScreen(const QRect& area)
{
    // The frame is known only once the window is shown.
    const QRect outer = isVisible() ? frameGeometry() : geometry();
    const int frameWidth = outer.width() - width();
    const int frameHeight = outer.height() - height();
    const int roomHeight = area.height() - frameHeight;
    if (roomHeight < MinHeight)
        fitHeight(roomHeight);
    const int w = std::max(minimumWidth(), std::min(width(), area.width() - frameWidth));
    const int h = std::max(minimumHeight(), std::min(height(), roomHeight));
    if (w != width() || h != height())
        resize(w, h);
    keepOnScreen(area);
}

void Window::fitHeight(int room)
{
    // Tighter margins and spacing leave the controls their room.
    controlsColumn->setContentsMargins(20, 10, 20, 6);
    controlsColumn->setSpacing(3);
    logPanel->layout()->setContentsMargins(0, 10, 20, 6);
    setMinimumHeight(std::min(MinHeight, std::max(controlsColumn->totalMinimumSize().height(), 0)));
    if (height() > room)
        resize(width(), std::max(minimumHeight(), room));
}

void Window::keepOnScreen()
{
    if (const QScreen* s = screen())
        keepOnScreen(s->availableGeometry());
}

void Window::keepOnScreen(const QRect& area)
{
    const QRect outer = isVisible() ? frameGeometry() : geometry();
    int x = pos().x();
    int y = pos().y();
    if (outer.right() > area.right())
        x -= outer.right() - area.right();
    if (outer.bottom() > area.bottom())
        y -= outer.bottom() - area.bottom();
    x = std::max(x, area.left());
    y = std::max(y, area.top());
    if (x != pos().x() || y != pos().y())
        move(x, y);
}

int Window::screenRoom() const
{
    const QScreen* s = screen();
    if (!s)
        return std::numeric_limits<int>::max();
    // The frame is known only once the window is shown; before that the
    // window's own height is all there is to fit.
    const int frame = isVisible() ? frameGeometry().height() - height() : 0;
    return s->availableGeometry().height() - frame;
}

int Window::screenWidthRoom() const
{
    const QScreen* s = screen();
    if (!s)
        return std::numeric_limits<int>::max();
    const int frame = isVisible() ? frameGeometry().width() - width() : 0;
    return s->availableGeometry().width() - frame;
}

void Window::controls()
{
    // A path being rebuilt looks like a connection coming up.
    powerButton->connected = connected && !held.reconnecting();
    powerButton->connecting = connecting || held.reconnecting();
    powerButton->blocked = held.blocked();
    powerButton->update();
    powerButton->setEnabled(!disconnecting && !recovery.running());
    const bool idle = !connecting && !connected && !disconnecting;
    profileBox->setEnabled(idle);
    addButton->setEnabled(idle);
    showSelection();
    if (SignIn* signIn = signInOf(*this))
        signIn->follow();
    if (tray)
        tray->follow();
    // The windows of what goes around the VPN say how a change went while
    // connected, and nothing otherwise.
    DirectChange::of(*this).follow();
    if (auto* peers = findChild<QLabel*>(PeersLine::Name))
        static_cast<PeersLine*>(peers)->follow();
    if (auto* check = findChild<QDialog*>(CheckWindow::Name, Qt::FindDirectChildrenOnly))
        static_cast<CheckWindow*>(check)->follow();
}

void Window::showSelection()
{
    // The first-start hint is for a window without profiles; with one, the
    // idle line says what the button does.
    const QString hint = QStringLiteral("Добавьте прокси и нажмите кнопку подключения.");
    const QString ready = QStringLiteral("Нажмите кнопку, чтобы подключиться.");
    const QString detail = detailLabel->text();
    if (profiles.isEmpty() && detail == ready)
        detailLabel->setText(hint);
    else if (!profiles.isEmpty() && detail == hint)
        detailLabel->setText(ready);
    // The tray's tooltip repeats the line.
    if (tray && detailLabel->text() != detail)
        tray->follow();

    const int i = profileBox->currentIndex();
    const QJsonObject profile = (i >= 0 && i < profiles.size()) ? profiles.at(i).toObject() : QJsonObject();
    const int port = profile.value(QStringLiteral("port")).toInt();
    if (profile.isEmpty())
        routeLabel->setText(QStringLiteral("Добавьте свой прокси"));
    else if (port == 2080)
        routeLabel->setText(QStringLiteral("Выход через Tor · порт 2080"));
    else
        routeLabel->setText(QStringLiteral("Прямой выход · порт ") + QString::number(port));
    deleteButton->setEnabled(!connecting && !connected && !disconnecting && !profile.isEmpty());
}
