/*
 * Finds what an interrupted session left behind, asks the user about it and undoes it by running a
 * root program through pkexec. lookAtStart and noteFailure set pending, offer turns that into one
 * delayed question, and a yes leads from ask to start; run and liftBlock reach start without
 * asking. One QProcess serves the three jobs, so these entries back out while it runs. job,
 * copyDir and done describe the current run until finished reports the outcome, drops the copy and
 * calls the callback.
 */
#include "recovery.h"

#include "system_pkexec.h"
#include "window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QLabel>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include <utility>

#include <unistd.h>

namespace {

const QString Program = QStringLiteral("quorvane-recover");
const QString Helper = QStringLiteral("quorvane-helper");
constexpr int CloseWaitMs = 13000;
// A window makes its socket's directory and listens at once; one younger
// than this may belong to a window that is still starting its connection.
constexpr qint64 StaleAfterSecs = 2;
constexpr int ProbeMs = 200;

// The helper's refusals over the traces of an interrupted session; the
// resolver's arrives wrapped in the session's DNS message.
const char* const LeftoverMessages[] = {
    "осталась таблица quorvane_client; проверьте предыдущий сеанс перед повторным подключением",
    "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README",
    "интерфейс quorvane0 уже существует",
};

} // namespace

Recovery::Recovery(Window& window)
    : w(window)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &w, [this] { output(); });
    QObject::connect(&process, &QProcess::finished, &w,
                     [this](int exitCode, QProcess::ExitStatus) { finished(exitCode, true); });
    // A program that could not be started gives no finished signal, so that case is reported from
    // here. A crash gives both signals and is left to the finished handler; taking it here too
    // would report the outcome twice.
    QObject::connect(&process, &QProcess::errorOccurred, &w, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finished(-1, false);
    });
}

Recovery::~Recovery()
{
    // The window is going; a recovery that runs as root cannot be killed by
    // the user's process and is left to finish, within the same bound as the
    // helper's teardown.
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    // With the handlers cut off, the end of the process during this wait neither touches the
    // window's widgets nor calls done. The wait lasts at most 13 seconds.
    if (running())
        (void)process.waitForFinished(CloseWaitMs);
}

bool Recovery::isLeftover(const QString& message)
{
    // A substring is enough, since the refusal may stand inside a longer message. The match is on
    // the exact Russian wording, so a text changed in the helper must be changed in the table as
    // well.
    for (const char* leftover : LeftoverMessages)
        if (message.contains(QString::fromUtf8(leftover)))
            return true;
    return false;
}

QStringList Recovery::traces(const TracePaths& paths)
{
    QStringList found;
    if (QFileInfo::exists(paths.resolverBackup))
        found << paths.resolverBackup;
    for (const QString& link : {QStringLiteral("quorvane0"), QStringLiteral("quorvane-vpn")})
        if (QFileInfo::exists(paths.links + QLatin1Char('/') + link))
            found << QStringLiteral("интерфейс ") + link;

    const QStringList sessions = QDir(paths.sessionParent)
                                     .entryList({QStringLiteral("quorvane-session-*")},
                                                QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (sessions.isEmpty())
        return found;
    // A running helper owns its session directory; the comm name of a
    // process is its program's file name cut to 15 bytes.
    const QStringList pids = QDir(paths.proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool number = false;
        (void)pid.toUInt(&number);
        if (!number)
            continue;
        QFile comm(paths.proc + QLatin1Char('/') + pid + QStringLiteral("/comm"));
        // The name quorvane-helper is exactly 15 bytes long and so appears uncut, while
        // quorvane-recover has 16 and would read quorvane-recove. A process that has ended
        // meanwhile fails to open and is passed over. On a match the session directories stay out,
        // but a backup or link found above is still returned.
        if (comm.open(QIODevice::ReadOnly) && comm.readLine().trimmed() == "quorvane-helper")
            return found;
    }
    for (const QString& name : sessions)
        found << paths.sessionParent + QLatin1Char('/') + name;
    return found;
}

QStringList Recovery::removeStaleControlDirs(const QString& parent)
{
    QStringList removed;
    const QFileInfoList dirs = QDir(parent).entryInfoList({QStringLiteral("quorvane-ipc-*")},
                                                          QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& dir : dirs) {
        // A symbolic link could lead outside parent, and another user's directory is not ours to
        // remove. The age is in whole seconds: 1 is too young, 2 is old enough, and a time in the
        // future gives a negative age and is left alone too.
        if (dir.isSymLink() || dir.ownerId() != ::getuid() || dir.lastModified().secsTo(now) < StaleAfterSecs)
            continue;
        const QDir inside(dir.filePath());
        if (inside.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            != QStringList{QStringLiteral("control")})
            continue;
        const QString socket = inside.filePath(QStringLiteral("control"));
        QLocalSocket probe;
        probe.connectToServer(socket);
        // A refused connection means that the socket file is there but no process listens on it.
        // Success means a live window, and other errors, such as a missing permission or a
        // timeout, prove nothing, so the directory stays.
        if (probe.waitForConnected(ProbeMs) || probe.error() != QLocalSocket::ConnectionRefusedError)
            continue;
        // The socket goes first because rmdir takes only an empty directory; the path is reported
        // when both steps worked.
        if (QFile::remove(socket) && QDir(parent).rmdir(dir.fileName()))
            removed << dir.filePath();
    }
    return removed;
}

void Recovery::lookAtStart()
{
    // A window killed during a connection could not take its socket away.
    (void)removeStaleControlDirs(paths.clientTemp);
    if (w.connecting || w.connected || w.disconnecting || running())
        return;
    const QStringList found = traces(paths);
    if (found.isEmpty())
        return;
    w.logView->appendPlainText(QStringLiteral("Следы прерванного подключения: ") + found.join(QStringLiteral(", ")));
    pending = true;
    offer();
}

void Recovery::noteFailure(const QString& message)
{
    // The flag is only raised here: a later failure with another cause does not clear it.
    if (isLeftover(message))
        pending = true;
}

void Recovery::offer()
{
    if (!pending)
        return;
    // Cleared before the question is asked, so a No holds until something raises the flag again.
    pending = false;
    // The question is a nested event loop; it is not opened inside the
    // handler of pkexec's end that called this.
    QTimer::singleShot(0, &w, [this] { ask(); });
}

void Recovery::ask()
{
    // The state is checked again because the timer lets other events run first, and a new
    // connection may have begun since offer.
    if (running() || w.connecting || w.connected || w.disconnecting)
        return;
    const QFileInfo file(libexecPath() + Program);
    if (!file.isFile() || !file.isExecutable())
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Quorvane"),
                    QStringLiteral("Найдены следы прерванного подключения. Вернуть настройки системы?"),
                    QMessageBox::Yes | QMessageBox::No, &w);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return;
    (void)start(Job::Recover);
}

void Recovery::run(Keep keep, std::function<void(int exitCode)> then)
{
    // The call is dropped while a process runs, and its callback is not called: storing it would
    // displace the one that the running job still owes an answer.
    if (running())
        return;
    done = std::move(then);
    if (start(keep == Keep::Block ? Job::KeepBlock : Job::Recover))
        return;
    // start returned false, so no process exists whose end would call finished; the callback gets
    // its -1 here. It is taken out of done before the call, so that a callback which begins
    // another run can set done anew without losing it.
    if (auto finish = std::exchange(done, nullptr))
        finish(-1);
    w.controls();
}

void Recovery::liftBlock(std::function<void(int exitCode)> then)
{
    if (running())
        return;
    done = std::move(then);
    if (start(Job::Lift))
        return;
    if (auto finish = std::exchange(done, nullptr))
        finish(-1);
    w.controls();
}

// The caller makes sure that no process runs. False means that nothing was launched and the state
// lines already say why; true means that the launch was requested, and even a pkexec that fails to
// start is then reported through finished.
bool Recovery::start(Job what)
{
    job = what;
    const bool lift = what == Job::Lift;
    const QString failedStatus = lift ? QStringLiteral("Блокировка не снята") : QStringLiteral("Восстановление не выполнено");
    const QString pkexec = systemPkexec();
    if (pkexec.isEmpty()) {
        show(failedStatus, PkexecMissingMessage);
        return false;
    }
    const QString libexec = libexecPath();
    // Either program stands alone here: lifting the block needs none of the
    // helper's companions.
    const QString name = lift ? Helper : Program;
    QString program = installedInPlace(libexec, {name}, name);
    copyDir.reset();
    if (program.isEmpty()) {
        // Held in a member because the copy has to outlive this function: the directory is deleted
        // with the object, while the process still needs the file. finished resets it.
        copyDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorvane-bin-XXXXXX"));
        program = copyDir->path() + QLatin1Char('/') + name;
        if (!copyDir->isValid() || !copyPrograms(libexec, {name}, copyDir->path()).isEmpty()) {
            copyDir.reset();
            show(failedStatus, QStringLiteral("Не удалось подготовить ") + name);
            return false;
        }
    }

    QStringList arguments {program};
    if (lift) {
        arguments << QStringLiteral("--unblock");
        w.logView->appendPlainText(QStringLiteral("Снятие блокировки интернета без VPN"));
        show(QStringLiteral("Снятие блокировки…"),
             QStringLiteral("Если появится системное окно, подтвердите в нём снятие блокировки."));
    } else if (what == Job::KeepBlock) {
        // The machine stays closed to traffic outside the tunnel while the
        // dead session is undone and the next one comes up.
        arguments << QStringLiteral("--keep-block");
        w.logView->appendPlainText(
            QStringLiteral("Восстановление системы после прерванного подключения; блокировка интернета сохраняется"));
        // polkit asks only when no earlier authorisation holds: the line
        // must read right with a prompt and without one.
        show(QStringLiteral("Переподключение…"),
             QStringLiteral("Возвращаем настройки системы после прерванного подключения; если появится запрос "
                            "пароля администратора, подтвердите его. Интернет заблокирован до восстановления VPN."));
    } else {
        w.logView->appendPlainText(QStringLiteral("Восстановление системы после прерванного подключения"));
        show(QStringLiteral("Восстановление системы…"),
             QStringLiteral("Возвращаем настройки системы; если появится запрос пароля администратора, "
                            "подтвердите его."));
    }
    process.setProcessEnvironment(rootLaunchEnvironment());
    process.start(pkexec, arguments, QIODevice::ReadOnly);
    w.controls();
    return true;
}

void Recovery::output()
{
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (!text.isEmpty())
        w.logView->appendPlainText(text);
}

void Recovery::finished(int exitCode, bool started)
{
    // Reads what is still in the buffer, so that the program's last lines stand in the log before
    // the outcome is shown.
    if (started)
        output();
    copyDir.reset();
    // A lift that worked shows nothing here. Codes 126 and 127 are pkexec's own, for a dismissed
    // dialog and an authorisation that was not obtained, so they are told apart from a failure of
    // the program.
    if (job == Job::Lift) {
        // The helper's line in the log says what stays; the caller's texts
        // say the rest.
        if (!started)
            show(QStringLiteral("Блокировка не снята"),
                 QStringLiteral("Не удалось открыть системный запрос прав: ") + process.errorString());
        else if (process.exitStatus() == QProcess::NormalExit && (exitCode == 126 || exitCode == 127))
            show(QStringLiteral("Блокировка не снята"),
                 QStringLiteral("Запрос прав отменён или недоступен. Подробности — в журнале."));
        else if (process.exitStatus() != QProcess::NormalExit || exitCode != 0)
            show(QStringLiteral("Блокировка не снята"), QStringLiteral("Подробности — в журнале подключения."));
    } else if (!started)
        show(QStringLiteral("Восстановление не выполнено"),
             QStringLiteral("Не удалось открыть системный запрос прав: ") + process.errorString());
    else if (process.exitStatus() != QProcess::NormalExit)
        show(QStringLiteral("Восстановление не завершено"), QStringLiteral("Подробности — в журнале подключения."));
    else if (exitCode == 0)
        show(QStringLiteral("Система восстановлена"), QStringLiteral("Нажмите кнопку, чтобы подключиться снова."));
    else if (exitCode == 3)
        show(QStringLiteral("Подключение Quorvane уже работает"), QStringLiteral("Настройки системы не изменены."));
    else if (exitCode == 126 || exitCode == 127) {
        w.logView->appendPlainText(
            QStringLiteral("Права администратора для восстановления не получены (pkexec завершился с кодом %1): "
                           "запрос пароля закрыт или в правах отказано.")
                .arg(exitCode));
        show(QStringLiteral("Восстановление не выполнено"),
             QStringLiteral("Права администратора не получены: запрос пароля закрыт или отклонён. Настройки "
                            "системы не изменены."));
    }
    else
        show(QStringLiteral("Восстановление не завершено"),
             QStringLiteral("Не всё удалось вернуть. Подробности — в журнале подключения."));
    // Runs after show, so the callback may replace the state lines with its own. A program that
    // crashed or did not start gives -1 in place of its exit code, which means nothing then.
    if (auto finish = std::exchange(done, nullptr))
        finish(started && process.exitStatus() == QProcess::NormalExit ? exitCode : -1);
    // Comes last, so that the buttons reflect a connection or another run that the callback began.
    w.controls();
}

void Recovery::show(const QString& status, const QString& detail)
{
    w.statusLabel->setText(status);
    w.detailLabel->setText(detail);
}
