// The quorvane program itself in screenshot mode, started as a process on
// the offscreen platform with a private data directory.

#include "support.h"

#include <QImage>
#include <QImageReader>
#include <QProcess>

namespace {

struct Run {
    int exitCode = -1;
    bool finished = false;
    QStringList files;
};

Run runClient(const QStringList& args, const QString& dir, int waitMs)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir + QStringLiteral("/cwd"));
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(QUORVANE_BINARY), args);
    Run run;
    if (!p.waitForStarted(5000))
        return run;
    run.finished = p.waitForFinished(waitMs);
    if (!run.finished) {
        p.kill();
        p.waitForFinished(5000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        run.exitCode = p.exitCode();
    }
    run.files = QDir(dir + QStringLiteral("/cwd")).entryList(QDir::Files | QDir::Hidden);
    return run;
}

} // namespace

class MainTest : public QObject {
    Q_OBJECT

private slots:
    void screenshot_data();
    void screenshot();
    void optionIsCaseSensitive();
};

void MainTest::screenshot_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file");   // expected file in the working directory, empty: none
    QTest::addColumn<QByteArray>("format");

    QTest::newRow("png") << QStringList{"--screenshot", "window.png"} << "window.png" << QByteArray("png");
    QTest::newRow("jpg") << QStringList{"--screenshot", "window.jpg"} << "window.jpg" << QByteArray("jpeg");
    QTest::newRow("unknown suffix") << QStringList{"--screenshot", "window.nope"} << "" << QByteArray();
    QTest::newRow("last argument") << QStringList{"--screenshot"} << "quorvane.png" << QByteArray("png");
    QTest::newRow("path with a dash") << QStringList{"--screenshot", "-w.png"} << "-w.png" << QByteArray("png");
    // The second occurrence is the path; it has no image suffix.
    QTest::newRow("twice") << QStringList{"--screenshot", "--screenshot"} << "" << QByteArray();
    QTest::newRow("twice, then a path") << QStringList{"--screenshot", "--screenshot", "x.png"} << "" << QByteArray();
    QTest::newRow("after another argument") << QStringList{"extra", "--screenshot", "a.png"} << "a.png" << QByteArray("png");
}

void MainTest::screenshot()
{
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    QFETCH(QByteArray, format);

    Sandbox sandbox;
    sandbox.write(threeProfiles(1));
    QVERIFY(QDir().mkpath(sandbox.root.path() + QStringLiteral("/cwd")));
    const Run run = runClient(args, sandbox.root.path(), 15000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.files, file.isEmpty() ? QStringList() : QStringList{file});
    if (!file.isEmpty()) {
        QImageReader reader(sandbox.root.path() + QStringLiteral("/cwd/") + file);
        QCOMPARE(reader.format(), format);
        const QImage img = reader.read();
        // The whole window at its initial size, in the window's background.
        QCOMPARE(img.size(), QSize(450, 700));
        const QColor corner = img.pixelColor(2, 2);
        QVERIFY2(std::abs(corner.red() - 0x0e) < 6 && std::abs(corner.green() - 0x19) < 6 && std::abs(corner.blue() - 0x1d) < 6,
                 qPrintable(corner.name()));
    }
    // Taking the picture does not touch the store.
    QCOMPARE(sandbox.read(), threeProfiles(1));
}

void MainTest::optionIsCaseSensitive()
{
    Sandbox sandbox;
    QVERIFY(QDir().mkpath(sandbox.root.path() + QStringLiteral("/cwd")));
    // Not recognised: the client runs normally until it is killed.
    const Run run = runClient({QStringLiteral("--Screenshot"), QStringLiteral("s.png")}, sandbox.root.path(), 1500);
    QVERIFY(!run.finished);
    QCOMPARE(run.files, QStringList());
}

QTEST_GUILESS_MAIN(MainTest)
#include "main_test.moc"
