#include "start_up.h"

#include "command_line.h"
#include "link_handoff.h"
#include "power_button.h"
#include "settings.h"
#include "tray.h"
#include "window.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace startUp {

namespace {

constexpr int TrayPollMs = 250;

Membership lookUp()
{
    Membership m;
    const group* g = getgrnam("quorvane");
    const passwd* pw = getpwuid(getuid());
    if (!pw)
        return m;
    m.user = QString::fromLocal8Bit(pw->pw_name);
    if (!g)
        return m;
    m.groupExists = true;
    const gid_t wanted = g->gr_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0)
            return m;
    }
    groups.resize(size_t(count));
    m.member = std::find(groups.begin(), groups.end(), wanted) != groups.end();
    return m;
}

} // namespace

std::function<Membership()> membership = lookUp;

Note passwordNote(const Membership& m)
{
    if (m.member)
        return {};
    Note note;
    note.title = QStringLiteral("Подключение при входе в систему");
    if (m.groupExists)
        note.body = QStringLiteral("Сейчас система спросит пароль администратора: пользователь %1 не входит в группу "
                                   "quorvane, которой подключение разрешено без пароля. Чтобы пароль больше не "
                                   "спрашивался, выполните sudo adduser %1 quorvane и войдите в систему заново.")
                        .arg(m.user);
    else
        note.body = QStringLiteral("Сейчас система спросит пароль администратора: без него Quorvane не может "
                                   "создать VPN.");
    return note;
}

void present(Window& window, bool minimized, int trayWaitMs)
{
    if (!minimized || !window.tray) {
        window.show();
        return;
    }
    if (window.tray->available())
        return;
    // The tray icon is already set up; a panel that starts later picks it
    // up. Until then, or until the wait runs out, the window stays hidden.
    auto* poll = new QTimer(&window);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, started, trayWaitMs] {
        if (window.tray->available()) {
            poll->deleteLater();
            return;
        }
        if (started->elapsed() >= trayWaitMs) {
            poll->deleteLater();
            window.logView->appendPlainText(QStringLiteral(
                "Область уведомлений не появилась: окно показано вместо значка."));
            window.show();
        }
    });
    poll->start(std::min(TrayPollMs, std::max(trayWaitMs, 1)));
}

bool connectIfAsked(Window& window)
{
    if (!window.settings.flag(setting::ConnectAtStart))
        return false;
    const QString skipped = QStringLiteral("Подключение при запуске пропущено: ");
    if (window.profileBox->currentIndex() < 0) {
        window.logView->appendPlainText(skipped + QStringLiteral("не выбран прокси."));
        return false;
    }
    // A key made now would not be on the server's allow list yet, so the
    // connection could only fail; the first connection is the user's.
    if (window.privateKey.isEmpty()) {
        window.logView->appendPlainText(
            skipped + QStringLiteral("у этого узла ещё нет ключа. Подключитесь кнопкой один раз."));
        return false;
    }
    if (window.connecting || window.connected || window.disconnecting)
        return false;
    if (!window.powerButton->isEnabled()) {
        window.logView->appendPlainText(skipped + QStringLiteral("кнопка подключения сейчас недоступна."));
        return false;
    }
    window.logView->appendPlainText(QStringLiteral("Подключение при запуске."));
    // Before the prompt, which at login comes with nothing else in view.
    if (const Note note = passwordNote(membership()); !note.body.isEmpty()) {
        window.logView->appendPlainText(note.body);
        if (window.tray)
            window.tray->deliver(note.title, note.body);
    }
    // Through the button itself, so that the connection starts exactly as
    // the user's click starts it.
    window.powerButton->click();
    return true;
}

void begin(Window& window, const CommandLine& commandLine)
{
    const bool ownWork = !commandLine.link.isNull() || !commandLine.screenshot.isNull();
    present(window, commandLine.minimized && !ownWork);
    if (!ownWork)
        QTimer::singleShot(0, &window, [&window] { (void)connectIfAsked(window); });
}

void open(Window& window, const CommandLine& commandLine, QLocalServer& links)
{
    const bool screenshot = !commandLine.screenshot.isNull();
    begin(window, commandLine);
    if (!screenshot)
        linkHandoff::listen(window, links);
    startRequested(window, commandLine);
    // An interrupted session (a power loss, a killed helper) may have left
    // DNS pointing into a tunnel that is gone: the question comes at once.
    if (!screenshot)
        window.recovery.lookAtStart();
}

} // namespace startUp
