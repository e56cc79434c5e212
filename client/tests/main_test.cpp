// The quorvane program itself in screenshot mode, started as a process on
// the offscreen platform with a private data directory.

#include "support.h"

#include "client_settings.h"
#include "node_address.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QComboBox>
#include <QPushButton>

#include "window.h"

namespace {

// What `quorvane --address` prints for a key: each value on a line that
// names it, and the set-up script's command for the VPS.
QStringList addressLines(const QString& key)
{
    return {QStringLiteral("Адрес этого узла в Yggdrasil: ") + nodeAddress::address(key),
            QStringLiteral("Открытый ключ: ") + nodeAddress::publicKey(key),
            QStringLiteral("На VPS: sudo sh quorvane-server-setup --allow-key ") + nodeAddress::publicKey(key)};
}

} // namespace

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

struct Output {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program that is expected to print and leave, without a display.
Output runPrinting(const QString& program, const QStringList& args, const QString& dir)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
    env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    Output o;
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(5000);
        return o;
    }
    if (p.exitStatus() == QProcess::NormalExit)
        o.exitCode = p.exitCode();
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

// An installation tree of its own: the client beside a libexec directory
// whose yggdrasil is the given program.
QString install(const QString& root, const QString& yggdrasil)
{
    QDir().mkpath(root + QStringLiteral("/bin"));
    QDir().mkpath(root + QStringLiteral("/libexec"));
    const QString client = root + QStringLiteral("/bin/quorvane");
    QFile::copy(QStringLiteral(QUORVANE_BINARY), client);
    QFile::copy(yggdrasil, root + QStringLiteral("/libexec/yggdrasil"));
    for (const QString& f : {client, root + QStringLiteral("/libexec/yggdrasil")})
        QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return client;
}

} // namespace

class MainTest : public QObject {
    Q_OBJECT

private slots:
    void screenshot_data();
    void screenshot();
    void optionIsCaseSensitive();
    void printsAndLeaves_data();
    void printsAndLeaves();
    void addressMakesTheKeyOnce();
    void addressWithoutGenerator();
    void addressWithWindowOpen_data();
    void addressWithWindowOpen();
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
    // A picture is of the window, which a minimised start then shows.
    QTest::newRow("minimized") << QStringList{"--minimized", "--screenshot", "m.png"} << "m.png" << QByteArray("png");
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
    // Not recognised: an unknown option, which ends the program with a
    // message and no window, and takes no picture.
    const Run run = runClient({QStringLiteral("--Screenshot"), QStringLiteral("s.png")}, sandbox.root.path(), 10000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.files, QStringList());
}

void MainTest::printsAndLeaves_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a line that standard output must hold
    QTest::addColumn<QString>("err"); // a line that standard error must hold

    const QString version = QStringLiteral("quorvane " QUORVANE_VERSION "\n");
    const QString tryHelp = QStringLiteral("Try 'quorvane --help' for more information.\n");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "";
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "  --address " << "";
    QTest::newRow("-h with a link") << QStringList{"-h", "quorvane://add?host=200::1"} << 0 << "  link " << "";
    QTest::newRow("help lists the screenshot") << QStringList{"--help"} << 0 << "--screenshot <path>" << "";
    QTest::newRow("help lists minimized") << QStringList{"--help"} << 0 << "  --minimized " << "";
    QTest::newRow("minimized is an option") << QStringList{"--minimized", "--version"} << 0 << version << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "" << "quorvane: Unknown option 'bogus'.\n" + tryHelp;
    QTest::newRow("unknown short option") << QStringList{"-x", "--version"} << 2 << "" << "Unknown option 'x'";
    QTest::newRow("two links") << QStringList{"--address", "a", "b"} << 2 << "" << "too many arguments";
    QTest::newRow("address and a link") << QStringList{"--address", "quorvane://add?"} << 2 << ""
                                        << "--address takes no other arguments";
}

void MainTest::printsAndLeaves()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // No display and no platform chosen: printing must not need either.
    Sandbox sandbox;
    const Output o = runPrinting(QStringLiteral(QUORVANE_BINARY), args, sandbox.root.path());
    QCOMPARE(o.exitCode, exitCode);
    QVERIFY2(o.out.contains(out), qPrintable(o.out));
    QVERIFY2(o.err.contains(err), qPrintable(o.err));
    if (out.isEmpty())
        QCOMPARE(o.out, QString());
    // Nothing is written for any of them.
    QVERIFY(!sandbox.exists());
}

void MainTest::addressMakesTheKeyOnce()
{
    Sandbox sandbox;
    sandbox.write(R"({"private_key":"","selected":0,"profiles":[{"name":"A","host":"200::1","port":1080,"peers":["tcp://a:1"]}]})");
    const QString client = install(sandbox.root.path() + QStringLiteral("/prefix"), QStringLiteral(QUORVANE_YGGDRASIL));

    const Output first = runPrinting(client, {QStringLiteral("--address")}, sandbox.root.path());
    QCOMPARE(first.exitCode, 0);
    const QJsonObject store = QJsonDocument::fromJson(sandbox.read()).object();
    const QString key = store.value(QStringLiteral("private_key")).toString();
    QCOMPARE(key.size(), 128);
    // The rest of the store is kept as a connection keeps it.
    QCOMPARE(store.value(QStringLiteral("profiles")).toArray().size(), 1);
    QCOMPARE(QFileInfo(sandbox.store()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther), QFileDevice::Permissions());

    const QStringList lines = first.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, addressLines(key));
    QVERIFY(!first.out.contains(key.left(64)));

    // The second time the stored key is used, not replaced.
    const Output second = runPrinting(client, {QStringLiteral("--address")}, sandbox.root.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.out, first.out);
    QCOMPARE(QJsonDocument::fromJson(sandbox.read()).object().value(QStringLiteral("private_key")).toString(), key);
}

void MainTest::addressWithoutGenerator()
{
    Sandbox sandbox;
    // A generator that fails: the message a connection would show, on
    // standard error, and no key.
    const QString client = install(sandbox.root.path() + QStringLiteral("/prefix"), QStringLiteral("/bin/false"));
    const Output o = runPrinting(client, {QStringLiteral("--address")}, sandbox.root.path());
    QCOMPARE(o.exitCode, 1);
    QCOMPARE(o.out, QString());
    QCOMPARE(o.err, QStringLiteral("quorvane: Не удалось создать ключ встроенного Yggdrasil\n"));
    QVERIFY(!sandbox.exists());
}

void MainTest::addressWithWindowOpen_data()
{
    QTest::addColumn<QString>("change"); // what the open window does
    QTest::addColumn<bool>("during");    // while the key is being made, or after
    QTest::addColumn<QStringList>("names");
    QTest::newRow("add while the key is made") << QStringLiteral("add") << true << QStringList{"A", "P"};
    QTest::newRow("add after") << QStringLiteral("add") << false << QStringList{"A", "P"};
    QTest::newRow("delete while the key is made") << QStringLiteral("delete") << true << QStringList{};
    QTest::newRow("select after") << QStringLiteral("select") << false << QStringList{"A"};
}

// The first evening's path: the window is open (it was started after the
// installation), the user runs `quorvane --address` for the VPS and then adds
// the profile in the window. The key printed is the key the window connects
// with, whatever the window saves meanwhile.
void MainTest::addressWithWindowOpen()
{
    QFETCH(QString, change);
    QFETCH(bool, during);
    QFETCH(QStringList, names);

    Sandbox sandbox;
    sandbox.write(R"({"private_key":"","selected":0,"profiles":[{"name":"A","host":"200::1","port":1080,"peers":["tcp://a:1"]}]})");
    // A generator slow enough for the window to save while it runs.
    const QString slow = sandbox.root.path() + QStringLiteral("/slow-yggdrasil");
    {
        QFile f(slow);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nsleep 1\nexec '" QUORVANE_YGGDRASIL "' \"$@\"\n");
    }
    QVERIFY(QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString client = install(sandbox.root.path() + QStringLiteral("/prefix"), slow);

    Window window;
    const auto act = [&] {
        if (change == QLatin1String("add")) {
            window.profiles.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("P")},
                                               {QStringLiteral("host"), QStringLiteral("200::2")},
                                               {QStringLiteral("port"), 1080},
                                               {QStringLiteral("peers"), QJsonArray()}});
            window.refresh(int(window.profiles.size()) - 1);
            window.save();
        } else if (change == QLatin1String("delete")) {
            window.deleteButton->click();
        } else {
            window.save();
        }
    };

    QProcess address;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), sandbox.root.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("HOME"), sandbox.root.path() + QStringLiteral("/home"));
    address.setProcessEnvironment(env);
    address.start(client, {QStringLiteral("--address")});
    QVERIFY(address.waitForStarted(5000));
    if (during) {
        QTest::qWait(500);
        QCOMPARE(address.state(), QProcess::Running);
        act();
    }
    QVERIFY(address.waitForFinished(15000));
    QCOMPARE(address.exitCode(), 0);
    if (!during)
        act();

    const QJsonObject store = QJsonDocument::fromJson(sandbox.read()).object();
    const QString key = store.value(QStringLiteral("private_key")).toString();
    QCOMPARE(key.size(), 128);
    QStringList stored;
    for (const QJsonValue& v : store.value(QStringLiteral("profiles")).toArray())
        stored << v.toObject().value(QStringLiteral("name")).toString();
    QCOMPARE(stored, names);
    const QStringList lines = QString::fromUtf8(address.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, addressLines(key));
    // The connection takes the stored key and makes none of its own.
    QVERIFY(window.ensureKey());
    QCOMPARE(window.privateKey, key);
}

QTEST_MAIN(MainTest)
#include "main_test.moc"
