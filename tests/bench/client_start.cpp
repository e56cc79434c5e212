// Client start-up benchmark: time from starting the process to the first
// painted frame of the window, and the peak resident memory of an idle
// window holding 16 profiles, on the offscreen platform. Prints
// "BENCH name value unit goal" lines and never fails on slow figures.
//
// Without arguments it prepares a private data directory and starts itself
// several times in child mode ("--child START_NS"); each child sets up the
// application as the client's main() does, shows the window, and reports
// when the first frame has been painted.

#include "window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const int Runs = 7;
const int IdleMs = 500;

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

class FirstFrame : public QObject {
public:
    explicit FirstFrame(qint64 start) : start(start) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // The window and its children are painted in one pass; a zero timer
        // runs after that pass and its flush, so it marks the finished frame.
        if (e->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, this, [this] {
                const double ms = (monotonicNs() - start) / 1e6;
                QTimer::singleShot(IdleMs, this, [ms] {
                    std::printf("%.2f %ld\n", ms, peakRssKb());
                    std::fflush(stdout);
                    QApplication::quit();
                });
            });
        }
        return false;
    }

private:
    qint64 start;
    bool seen = false;
};

int child(int argc, char** argv, qint64 start)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral("0.2.0"));
    (void)QFontDatabase::addApplicationFont(QStringLiteral(QUORVANE_FONT_FILE));
    Window window;
    FirstFrame probe(start);
    window.installEventFilter(&probe);
    window.show();
    return app.exec();
}

void writeStore(const QString& dataHome)
{
    const QString dir = dataHome + QStringLiteral("/Quorvane/Quorvane");
    QDir().mkpath(dir);
    QJsonArray profiles;
    for (int i = 0; i < 16; ++i) {
        QJsonArray peers;
        for (int j = 0; j < 16; ++j)
            peers.append(QStringLiteral("tls://peer%1.example.net:%2").arg(j).arg(443 + i));
        profiles.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Сервер %1").arg(i + 1)},
                                    {QStringLiteral("host"), QStringLiteral("200:%1::1").arg(i + 1, 0, 16)},
                                    {QStringLiteral("port"), i % 2 ? 2080 : 1080},
                                    {QStringLiteral("peers"), peers}});
    }
    QFile f(dir + QStringLiteral("/profiles.json"));
    if (f.open(QIODevice::WriteOnly))
        f.write(QJsonDocument(QJsonObject{{QStringLiteral("profiles"), profiles},
                                          {QStringLiteral("selected"), 5},
                                          {QStringLiteral("private_key"), QString(128, QLatin1Char('0'))}})
                    .toJson());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int parent(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    writeStore(dir.path() + QStringLiteral("/data"));
    QDir().mkpath(dir.path() + QStringLiteral("/runtime"));
    QFile::setPermissions(dir.path() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/runtime"));

    std::vector<double> frames;
    std::vector<double> rss;
    for (int i = 0; i < Runs; ++i) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 start = monotonicNs();
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), QString::number(start)});
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            std::fprintf(stderr, "client_start: run %d did not finish\n", i + 1);
            continue;
        }
        const QList<QByteArray> fields = p.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() != 2)
            continue;
        frames.push_back(fields[0].toDouble());
        rss.push_back(fields[1].toDouble() / 1024.0);
        std::printf("# run %d: first frame %.1f ms, peak RSS %.1f MB\n", i + 1, frames.back(), rss.back());
    }
    if (frames.empty()) {
        std::printf("# client_start: no run produced figures\n");
        return 0;
    }
    std::printf("BENCH client_first_frame_first_run %.1f ms <250\n", frames.front());
    std::printf("BENCH client_first_frame_median %.1f ms <250\n", median(frames));
    std::printf("BENCH client_first_frame_max %.1f ms <250\n", *std::max_element(frames.begin(), frames.end()));
    std::printf("BENCH client_idle_rss_16_profiles_max %.1f MB <60\n", *std::max_element(rss.begin(), rss.end()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0)
        return child(argc, argv, QByteArray(argv[2]).toLongLong());
    return parent(argc, argv);
}
