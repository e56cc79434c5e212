#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class Window;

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

    QProcess process;

private:
    void ask();
    bool start(Keep keep);
    void output();
    void finished(int exitCode, bool started);
    void show(const QString& status, const QString& detail);

    Window& w;
    bool pending = false;
    std::unique_ptr<QTemporaryDir> copyDir;
    std::function<void(int exitCode)> done;
};
