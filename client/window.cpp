#include "window.h"

#include "autostart.h"
#include "client_settings.h"
#include "direct_sites.h"
#include "power_button.h"
#include "settings_menu.h"
#include "sign_in.h"
#include "tray.h"

#include <QComboBox>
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
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

const QString DefaultPeer = QStringLiteral(QUORVANE_DEFAULT_PEER);

namespace {

// The whole look of the client. It is set on the window, so it also reaches
// the add-proxy dialog, which is created as a child of the window.
const char* const StyleSheet =
    "QWidget{background:#0e191d;color:#e7f3f0;font-family:'DejaVu Sans';font-size:13px;}"
    "QLabel#muted{color:#7e999e;}"
    "QLabel#brand{font-size:23px;font-weight:700;letter-spacing:1px;}"
    "QComboBox,QLineEdit,QSpinBox,QPlainTextEdit{background:#14272c;border:1px solid #294047;"
    "border-radius:9px;padding:10px;selection-background-color:#287d73;}"
    "QPushButton{border:1px solid #294047;border-radius:9px;padding:9px 14px;background:#14272c;}"
    "QPushButton:hover{background:#1c373c;}"
    "QPushButton:disabled{color:#567075;}"
    "QPushButton:focus{border-color:#46e5cf;}"
    "QDialogButtonBox QPushButton{min-width:76px;}"
    "QScrollBar{background:#14272c;width:8px;}"
    // The sub-controls below are drawn by the style sheet as well: left to
    // the platform style under the rules above, the spin box's arrows come
    // out as dark slivers, a scroll bar as empty boxes and the drop-down
    // list with white bands above and below its entries.
    "QSpinBox{padding-right:30px;}"
    "QSpinBox::up-button,QSpinBox::down-button{subcontrol-origin:border;width:26px;background:#1c373c;"
    "border-left:1px solid #294047;}"
    "QSpinBox::up-button{subcontrol-position:top right;border-top-right-radius:9px;}"
    "QSpinBox::down-button{subcontrol-position:bottom right;border-bottom-right-radius:9px;"
    "border-top:1px solid #294047;}"
    "QSpinBox::up-button:hover,QSpinBox::down-button:hover{background:#24474d;}"
    "QSpinBox::up-arrow{image:url(:/quorvane/arrow-up.png);width:10px;height:6px;}"
    "QSpinBox::down-arrow{image:url(:/quorvane/arrow-down.png);width:10px;height:6px;}"
    "QSpinBox::up-arrow:off,QSpinBox::up-arrow:disabled{image:url(:/quorvane/arrow-up-off.png);}"
    "QSpinBox::down-arrow:off,QSpinBox::down-arrow:disabled{image:url(:/quorvane/arrow-down-off.png);}"
    "QScrollBar:vertical{width:8px;margin:0;border:none;}"
    "QScrollBar:horizontal{height:8px;margin:0;border:none;}"
    "QScrollBar::handle{background:#3d6168;border-radius:4px;}"
    "QScrollBar::handle:vertical{min-height:24px;}"
    "QScrollBar::handle:horizontal{min-width:24px;}"
    "QScrollBar::handle:hover{background:#52decb;}"
    "QScrollBar::add-line,QScrollBar::sub-line{width:0px;height:0px;border:none;background:none;"
    "subcontrol-origin:margin;}"
    "QScrollBar::add-page,QScrollBar::sub-page{background:none;}"
    "QScrollBar::up-arrow,QScrollBar::down-arrow,QScrollBar::left-arrow,QScrollBar::right-arrow{width:0px;"
    "height:0px;border:none;background:none;}"
    "QComboBox QAbstractItemView{background:#14272c;border:1px solid #294047;outline:0;"
    "selection-background-color:#287d73;selection-color:#e7f3f0;}"
    "QComboBox QAbstractItemView::item{min-height:30px;padding:0 10px;}"
    "QComboBox{combobox-popup:0;}"
    // Where the keyboard focus is must be seen on every field, as it is on
    // the buttons.
    "QComboBox:focus,QLineEdit:focus,QSpinBox:focus,QPlainTextEdit:focus{border-color:#46e5cf;}";

constexpr int MinHeight = 660;
constexpr int LogMaxHeight = 130;
// The log is no use when it shows less than a few lines at once.
constexpr int LogLines = 6;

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

// The images of the style sheet are built into the client's static library,
// whose resource registration runs only when something refers to it.
static void initImages()
{
    Q_INIT_RESOURCE(images);
}

Window::Window()
{
    initImages();
    setWindowTitle(QStringLiteral("Quorvane"));
    resize(450, 700);
    setMinimumSize(410, MinHeight);
    setStyleSheet(QString::fromLatin1(StyleSheet));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 30, 32, 24);
    layout->setSpacing(12);

    layout->addWidget(label(QStringLiteral("Quorvane"), "brand"));
    layout->addWidget(label(QStringLiteral("Ваш маршрут через Yggdrasil"), "muted"));
    layout->addStretch(1);

    statusLabel = label(QStringLiteral("Не подключено"));
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(QStringLiteral("font-size:19px;font-weight:600;"));
    layout->addWidget(statusLabel);

    detailLabel = label(QStringLiteral("Добавьте сервер и нажмите кнопку подключения."), "muted");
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

    logView = new QPlainTextEdit;
    logView->setReadOnly(true);
    // A chatty connection must not grow the window's memory without bound.
    logView->setMaximumBlockCount(200);
    // Tab leaves the log for the next control instead of staying inside it.
    logView->setTabChangesFocus(true);
    logView->setMaximumHeight(LogMaxHeight);
    logView->hide();
    layout->addWidget(logView);

    auto* footer = label(QStringLiteral("Yggdrasil внутри · VPN для Linux"), "muted");
    footer->setAlignment(Qt::AlignCenter);
    layout->addWidget(footer);

    // A screen lower than the window's usual minimum (a 600-pixel netbook)
    // gets a window that fits it, as far as the controls allow.
    if (const int room = screenRoom(); room < MinHeight) {
        // Tighter margins and spacing leave room for the log's lines.
        layout->setContentsMargins(20, 10, 20, 6);
        layout->setSpacing(3);
        logView->setStyleSheet(QStringLiteral("QPlainTextEdit{padding:3px;}"));
        setMinimumHeight(std::min(MinHeight, layout->totalMinimumSize().height()));
        resize(width(), std::min(height(), std::max(minimumHeight(), room)));
    }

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
    // The log's room comes from a taller window, never from the controls
    // above it: squeezed below its minimum, the layout would slide the "+"
    // button into the power button. The window grows while the log shows
    // and gives the height back when it is hidden again.
    connect(logToggle, &QPushButton::clicked, this, [this, grown = 0]() mutable {
        if (logView->isHidden()) {
            logView->ensurePolished();
            const QMargins frame = logView->contentsMargins();
            const int chrome = 2 * int(std::ceil(logView->document()->documentMargin())) + frame.top() + frame.bottom();
            const int line = logView->fontMetrics().lineSpacing();
            const int lines = LogLines * line + chrome;
            logView->setMinimumHeight(lines);
            logView->setMaximumHeight(std::max(LogMaxHeight, lines));
            const int without = this->layout()->totalMinimumSize().height();
            logView->show();
            int needed = this->layout()->totalMinimumSize().height();
            // On a small screen the log shows fewer lines (down to one)
            // rather than pushing the footer off the screen.
            const int room = screenRoom();
            if (needed > room) {
                const int fewer = std::max(line + chrome, lines - (needed - room));
                logView->setMinimumHeight(fewer);
                logView->setMaximumHeight(std::max(fewer, std::min(LogMaxHeight, lines - (needed - room))));
                needed = this->layout()->totalMinimumSize().height();
            }
            // The window grows by what the log needs, so that the free room
            // between the groups of controls stays as it was, as far as the
            // screen allows; never less than the layout's minimum.
            int target = std::min(height() + (needed - without), room);
            target = std::max(target, needed);
            // A new minimum above the current height resizes the window by
            // itself, so the growth is measured first.
            grown = std::max(0, target - height());
            setMinimumHeight(std::max(std::min(MinHeight, room), needed));
            if (grown > 0)
                resize(width(), target);
            // A window grown downwards may now reach below the screen.
            if (const QScreen* s = screen()) {
                const QRect area = s->availableGeometry();
                const QRect outer = frameGeometry();
                if (outer.bottom() > area.bottom())
                    move(x(), std::max(area.top(), y() - (outer.bottom() - area.bottom())));
            }
        } else {
            logView->hide();
            const int base = std::min(MinHeight, screenRoom());
            setMinimumHeight(std::min(MinHeight, std::max(base, this->layout()->totalMinimumSize().height())));
            if (grown > 0)
                resize(width(), std::max(minimumHeight(), height() - grown));
            grown = 0;
        }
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
    const int room = screenRoom();
    if (height() > room && room >= minimumHeight())
        resize(width(), room);
    if (const QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        const QRect outer = frameGeometry();
        if (outer.bottom() > area.bottom())
            move(x(), std::max(area.top(), y() - (outer.bottom() - area.bottom())));
    }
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
    if (auto* sites = findChild<QDialog*>(QStringLiteral("directSites"), Qt::FindDirectChildrenOnly))
        static_cast<DirectSitesWindow*>(sites)->follow();
}

void Window::showSelection()
{
    // The first-start hint is for a window without profiles; with one, the
    // idle line says what the button does.
    const QString hint = QStringLiteral("Добавьте сервер и нажмите кнопку подключения.");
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
        routeLabel->setText(QStringLiteral("Добавьте свой сервер"));
    else if (port == 2080)
        routeLabel->setText(QStringLiteral("Выход через Tor · порт 2080"));
    else
        routeLabel->setText(QStringLiteral("Прямой выход · порт ") + QString::number(port));
    deleteButton->setEnabled(!connecting && !connected && !disconnecting && !profile.isEmpty());
}
