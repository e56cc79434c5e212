#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class Window;

// Where an interrupted session leaves traces that the user's own process can
// see without root; tests point them elsewhere.
struct TracePaths {
    // The resolver configuration the helper saved before it pointed DNS into
    // the tunnel.
    QString resolverBackup = QStringLiteral("/etc/.quorvane-resolv.conf.original");
    // The network links, by name: the overlay's and sing-box's.
    QString links = QStringLiteral("/sys/class/net");
    // Where the helper (run by pkexec, with /tmp as its temporary directory)
    // makes its session directories.
    QString sessionParent = QStringLiteral("/tmp");
    QString proc = QStringLiteral("/proc");
    // Where this user's windows make their control sockets' directories.
    QString clientTemp = QDir::tempPath();
};

// Recovery from the window: when a connection fails because an interrupted
// session left a trace (its nftables table, the resolver backup, quorvane0),
// the user is asked once whether to put the system back, and on yes
// quorvane-recover runs as root through pkexec. Its lines go to the
// connection log and its outcome to the state lines; afterwards the window
// is ready to connect again.
class Recovery {
public:
    explicit Recovery(Window& window);
    ~Recovery();
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;

    // Whether a failure text is one of the helper's refusals over a trace of
    // an interrupted session.
    static bool isLeftover(const QString& message);

    // The traces of an interrupted session that can be seen without root,
    // one line each; empty when there are none. A session directory counts
    // only while no helper runs.
    static QStringList traces(const TracePaths& paths);
    // Removes the control sockets' directories that this user's windows
    // killed during a connection left in parent: each holds nothing but its
    // socket, on which nobody answers. Returns the directories removed.
    static QStringList removeStaleControlDirs(const QString& parent);
    // At the window's start: asks the recovery question at once when there
    // are traces, rather than after a connection that cannot work.
    void lookAtStart();
    TracePaths paths;

    // Window::failed passes every failure text here.
    void noteFailure(const QString& message);
    // Called once the helper's pkexec has ended and the window is Idle: asks,
    // once per such failure, and runs the recovery if the user agrees.
    void offer();
    bool running() const { return process.state() != QProcess::NotRunning; }

    // What a recovery leaves in place: nothing, or the helper's block of
    // traffic outside the tunnel, for a connection that follows at once.
    enum class Keep { Nothing, Block };
    // Runs the recovery now, without asking. done gets its exit status (-1
    // when it could not be started) once the state lines show the outcome.
    void run(Keep keep, std::function<void(int exitCode)> done);
    // Lifts the block that an ended session left, and nothing else, through
    // the helper's own small action (quorvane-helper --unblock), which the
    // group quorvane may run without an administrator's password. done as
    // for run().
    void liftBlock(std::function<void(int exitCode)> done);

    QProcess process;

private:
    // What the process that runs now does.
    enum class Job { Recover, KeepBlock, Lift };
    void ask();
    bool start(Job job);
    void output();
    void finished(int exitCode, bool started);
    void show(const QString& status, const QString& detail);

    Window& w;
    Job job = Job::Recover;
    bool pending = false;
    std::unique_ptr<QTemporaryDir> copyDir;
    std::function<void(int exitCode)> done;
};
