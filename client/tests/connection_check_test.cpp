// The connection check: its verdicts from what the helper and the user's
// own requests found (a table of cases), the window that runs it against a
// helper played by the test on the window's own control socket, and the
// peers' line under the profile line.
#include "check.h"
#include "held_connection.h"
#include "peers_line.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QAction>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPushButton>

namespace {

using Mark = check::Line::Mark;

// Malformed text gives a null document and so an empty object, not an error. A slip in one of the
// literals below therefore shows up as absent members and a wrong verdict rather than as a failed
// parse.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A reply of a helper whose connection is well.
QJsonObject goodReply()
{
    // The numbers here are picked up again by the tests: the exit address equals the user's own in
    // goodInput(), 12400 µs is shown as 12 ms, and one of the two peers is down on purpose, so
    // even the good case has a peer to complain about while its mark stays Good.
    return parse("{\"ok\":true,\"request\":\"check\",\"text\":\"\",\"type\":\"reply\","
        "\"exit\":{\"ip\":\"203.0.113.2\",\"is_tor\":false},"
        "\"dns\":{\"method\":\"file\",\"ok\":true,\"text\":\"/etc/resolv.conf: nameserver 172.30.255.2\"},"
        "\"block\":{\"on\":true,\"ipv4\":3,\"ipv6\":0},"
        "\"peers\":{\"known\":true,\"peers\":[{\"rtt_us\":12400,\"up\":true,\"uri\":\"tcp://192.0.2.1:7443\"},"
        "{\"error\":\"connection refused\",\"up\":false,\"uri\":\"tcp://192.0.2.2:7443\"}]},"
        "\"versions\":{\"helper\":\"0.2.0\",\"sing_box\":\"1.12.25\",\"yggdrasil\":\"0.5.12\"},"
        "\"state\":\"connected\"}");
}

// The starting point of the table: rows copy it, or a row made from it, and change only what they
// are about, so a differing mark can be put down to that change. Port, block setting and exit
// address have to keep agreeing with goodReply(), or rows fail together.
check::Input goodInput()
{
    check::Input in;
    in.port = 1080;
    in.blockSetting = true;
    in.helperAnswered = true;
    in.helper = goodReply();
    in.exit = check::UserExit {true, QStringLiteral("203.0.113.2"), false, {}};
    in.lookup = check::UserLookup {true, {QStringLiteral("198.51.100.130")}, {}};
    in.lookupName = QStringLiteral("check.example");
    return in;
}

// Takes the object by value, so the caller's reply stays as it was and calls can be nested, as the
// rebuilding row does. insert() replaces a member of the same name whole; nothing inside the old
// value is kept.
QJsonObject with(QJsonObject o, const QString& member, const QJsonValue& value)
{
    o.insert(member, value);
    return o;
}

// The marks come in the order of the lines, which the table relies on: 0 is the exit, 1 DNS, 2 the
// block, 3 the peers and 4 the versions. A path being rebuilt puts one more line in front of them.
QList<Mark> marks(const QList<check::Line>& lines)
{
    QList<Mark> out;
    for (const check::Line& l : lines)
        out << l.mark;
    return out;
}

const QString Key = QString(128, QLatin1Char('a'));

// The first arg() fills %1 with the key and the second fills %2 with the port; the key holds no
// percent sign, so the second call cannot land inside it. The default port is the one goodInput()
// uses.
QByteArray oneProfile(int port = 1080)
{
    return QStringLiteral("{\"private_key\":\"%1\",\"selected\":0,\"profiles\":[{\"name\":\"VPS\",\"host\":\"200::1\",\"port\":%2,\"peers\":[\"tcp://192.0.2.1:7443\"]}]}")
        .arg(Key)
        .arg(port)
        .toUtf8();
}

// The window connected to a helper that the test plays: the window's
// control socket is one end of a local connection, the test holds the
// other and reads the requests the window writes.
struct PlayedHelper {
    // The order matters: the server listens before the socket connects, and both ends are waited
    // for before nextPendingConnection() is asked, which would give null with nothing pending. No
    // pkexec and no handshake take part.
    explicit PlayedHelper(Window& w)
        : window(w)
    {
        QVERIFY(server.listen(dir.path() + QStringLiteral("/control")));
        auto* socket = new QLocalSocket(&w);
        socket->connectToServer(server.fullServerName());
        QVERIFY(socket->waitForConnected(2000));
        QVERIFY(server.waitForNewConnection(2000));
        peer = server.nextPendingConnection();
        w.socket = socket;
        // These flags stand for a handshake and a "connected" event that never took place.
        // controls() comes last because it makes the window act on them: a check window already
        // open and waiting sends its request after this call.
        w.helloVerified = true;
        w.connected = true;
        w.controls();
    }
    // The next request line the window wrote, within two seconds.
    QByteArray nextRequest()
    {
        // qWait() keeps the event loop turning, and the window's socket needs it to write its line
        // out. When the two seconds pass without a whole line, readLine() gives whatever is there,
        // normally nothing, and the caller's comparison fails.
        QElapsedTimer t;
        t.start();
        while (!peer->canReadLine() && t.elapsed() < 2000)
            QTest::qWait(10);
        return peer->readLine();
    }
    // The event goes straight to the row registered for "check", past the socket and its parsing,
    // so its handler has already run when reply() returns. What the channel itself does with
    // replies is tested in connection_test.cpp.
    void reply(const QJsonObject& event) { window.replyHandlers.at(QStringLiteral("check"))(event); }

    // A reference, so the window must outlive this object: the tests declare the window first.
    // Members are destroyed from the last up, which takes the server down before the directory
    // that holds its socket. The accepted peer is a child of the server and goes with it.
    Window& window;
    QTemporaryDir dir;
    QLocalServer server;
    QLocalSocket* peer = nullptr;
};

// Replaces the two measurements of the user's side, so no test reaches the network. The window is
// not deleted by the tests: it is found among the children of w and goes with it. It has to be
// made before the check is opened, so that opening finds this one.
CheckWindow* checkWindowWith(Window& w, std::function<check::UserExit()> exit, std::function<check::UserLookup()> lookup,
                             int delayMs = 50)
{
    auto* c = new CheckWindow(w);
    // The answer comes through a timer even for a short delay, as a real request's would, never
    // from inside the call. With c as the context, a timer still pending when the window is
    // destroyed is dropped instead of calling into it.
    c->askExit = [c, exit, delayMs](const QString&, std::function<void(check::UserExit)> done) {
        QTimer::singleShot(delayMs, c, [exit, done] { done(exit()); });
    };
    c->lookUp = [c, lookup, delayMs](std::function<void(check::UserLookup)> done) {
        QTimer::singleShot(delayMs, c, [lookup, done] { done(lookup()); });
    };
    return c;
}

// Compares the whole text, the closing "…" included, and looks at the menu's own entries only, not
// into submenus. Gives null when there is none, so callers check the result before they trigger
// it.
QAction* menuEntry(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

QStringList lineTexts(CheckWindow* c)
{
    QStringList out;
    for (const check::Line& l : c->shown)
        out << l.title + QStringLiteral(": ") + l.text;
    return out;
}

} // namespace

// Lets a check::Input travel through QVariant, which is how QtTest keeps the table's columns and
// hands them to QFETCH. It has to stand at namespace scope, before addColumn<check::Input>() is
// used.
Q_DECLARE_METATYPE(check::Input)

class CheckTest : public QObject {
    Q_OBJECT

private slots:
    void verdicts_data()
    {
        QTest::addColumn<check::Input>("input");
        QTest::addColumn<QList<Mark>>("expected");
        // The line whose text is looked at, and a part of it.
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("part");

        const QList<Mark> allGood {Mark::Good, Mark::Good, Mark::Good, Mark::Good, Mark::Good};
        QTest::newRow("all good") << goodInput() << allGood << 0 << QStringLiteral("адрес 203.0.113.2 — адрес VPS");
        QTest::newRow("the block's counts") << goodInput() << allGood << 2
                                            << QStringLiteral("IPv4 — 3, IPv6 — 0");
        QTest::newRow("the peers, one down") << goodInput() << allGood << 3 << QStringLiteral("1 из 2 на связи");

        check::Input direct = goodInput();
        direct.exit.ip = QStringLiteral("192.0.2.77");
        QTest::newRow("the machine's own address")
            << direct << QList<Mark> {Mark::Bad, Mark::Good, Mark::Good, Mark::Good, Mark::Good} << 0
            << QStringLiteral("адрес 192.0.2.77 — не адрес VPS (VPS выходит с 203.0.113.2): трафик идёт мимо VPN");

        // Port 2080 changes what the exit is judged by: the address differs from the VPS's, as it
        // does for a Tor exit, and is still good because the service said the request came through
        // Tor. The next row takes that one answer away and keeps the rest.
        check::Input tor = goodInput();
        tor.port = 2080;
        tor.exit = check::UserExit {true, QStringLiteral("185.220.101.1"), true, {}};
        QTest::newRow("Tor, another exit than the proxy's") << tor << allGood << 0
                                                          << QStringLiteral("адрес 185.220.101.1, через Tor");
        check::Input notTor = tor;
        notTor.exit.isTor = false;
        QTest::newRow("the Tor port without Tor")
            << notTor << QList<Mark> {Mark::Bad, Mark::Good, Mark::Good, Mark::Good, Mark::Good} << 0
            << QStringLiteral("не через Tor");

        check::Input userFailed = goodInput();
        userFailed.exit = check::UserExit {true, {}, false, QStringLiteral("Connection refused")};
        QTest::newRow("the user's request fails")
            << userFailed << QList<Mark> {Mark::Bad, Mark::Good, Mark::Good, Mark::Good, Mark::Good} << 0
            << QStringLiteral("запрос через VPN не прошёл: Connection refused");

        // The literal is wrapped in an outer object because parse() reads objects; value() then
        // takes the inner part out. The peers' rows do the same with a member called "p".
        check::Input notRedirected = goodInput();
        notRedirected.helper = with(goodReply(), QStringLiteral("dns"),
                                    parse("{\"dns\":{\"method\":\"file\",\"ok\":false,\"text\":\"/etc/resolv.conf изменён\"}}")
                                        .value(QStringLiteral("dns")));
        QTest::newRow("DNS not into the tunnel")
            << notRedirected << QList<Mark> {Mark::Good, Mark::Bad, Mark::Good, Mark::Good, Mark::Good} << 1
            << QStringLiteral("/etc/resolv.conf изменён");

        // The helper still reports its DNS as well here. The line needs both halves, the system's
        // resolver pointing into the tunnel and a name actually found from the user's side, so the
        // failed lookup alone makes it bad.
        check::Input noName = goodInput();
        noName.lookup = check::UserLookup {true, {}, QStringLiteral("Server failure")};
        QTest::newRow("a name does not resolve")
            << noName << QList<Mark> {Mark::Good, Mark::Bad, Mark::Good, Mark::Good, Mark::Good} << 1
            << QStringLiteral("имя check.example не нашлось: Server failure");

        check::Input blockOff = goodInput();
        blockOff.blockSetting = false;
        blockOff.helper = with(goodReply(), QStringLiteral("block"), QJsonObject {{QStringLiteral("on"), false}});
        QTest::newRow("the block off by choice")
            << blockOff << QList<Mark> {Mark::Good, Mark::Good, Mark::Neutral, Mark::Good, Mark::Good} << 2
            << QStringLiteral("выключена");
        // The helper's reply is the same as in the row before: the block is off. Only the user's
        // setting differs, and it decides between Neutral, off by choice, and Bad, asked for and
        // not there.
        check::Input blockLost = blockOff;
        blockLost.blockSetting = true;
        QTest::newRow("the block asked for and off")
            << blockLost << QList<Mark> {Mark::Good, Mark::Good, Mark::Bad, Mark::Good, Mark::Good} << 2
            << QStringLiteral("выключена");

        // One peer up is enough for a good mark, as in the base case with 1 of 2. Here it is 0 of
        // 1, and the line turns bad although the helper did get its list.
        check::Input noPeers = goodInput();
        noPeers.helper = with(goodReply(), QStringLiteral("peers"),
                              parse("{\"p\":{\"known\":true,\"peers\":[{\"up\":false,\"uri\":\"tcp://192.0.2.1:7443\"}]}}")
                                  .value(QStringLiteral("p")));
        QTest::newRow("no peer up")
            << noPeers << QList<Mark> {Mark::Good, Mark::Good, Mark::Good, Mark::Bad, Mark::Good} << 3
            << QStringLiteral("0 из 1 на связи");
        check::Input silent = goodInput();
        silent.helper = with(goodReply(), QStringLiteral("peers"),
                             parse("{\"p\":{\"error\":\"yggdrasil не ответил за 1000 мс\",\"known\":false,\"peers\":[]}}")
                                 .value(QStringLiteral("p")));
        QTest::newRow("yggdrasil silent")
            << silent << QList<Mark> {Mark::Good, Mark::Good, Mark::Good, Mark::Bad, Mark::Good} << 3
            << QStringLiteral("нет данных: yggdrasil не ответил за 1000 мс");

        check::Input noHelper = goodInput();
        noHelper.helperAnswered = false;
        noHelper.helper = {};
        noHelper.helperMissing = QStringLiteral("VPN-компонент не ответил за 3 с");
        QTest::newRow("the helper does not answer")
            << noHelper << QList<Mark> {Mark::Bad, Mark::Bad, Mark::Bad, Mark::Bad, Mark::Bad} << 0
            << QStringLiteral("адрес VPS не узнать: VPN-компонент не ответил за 3 с");

        // The lookup stays answered, and the DNS line is pending all the same, because the
        // helper's half of it has not come. The following row is this input with final set, which
        // turns the same gaps from Pending into Bad.
        check::Input waiting = goodInput();
        waiting.helperAnswered = false;
        waiting.helper = {};
        waiting.exit = {};
        QTest::newRow("still waiting")
            << waiting << QList<Mark> {Mark::Pending, Mark::Pending, Mark::Pending, Mark::Pending, Mark::Pending} << 0
            << QStringLiteral("проверяется…");
        check::Input late = waiting;
        late.final = true;
        QTest::newRow("the time is up")
            << late << QList<Mark> {Mark::Bad, Mark::Bad, Mark::Bad, Mark::Bad, Mark::Bad} << 0
            << QStringLiteral("служба проверки не ответила за 3 с");

        check::Input rebuilding = goodInput();
        rebuilding.helper = with(with(goodReply(), QStringLiteral("state"), QStringLiteral("rebuilding")),
                                 QStringLiteral("cause"), QStringLiteral("Yggdrasil остановлен: signal: killed"));
        QTest::newRow("a path being rebuilt says which part is down")
            << rebuilding << QList<Mark> {Mark::Bad, Mark::Good, Mark::Good, Mark::Good, Mark::Good, Mark::Good} << 0
            << QStringLiteral("восстанавливается: Yggdrasil остановлен: signal: killed");

        check::Input noVersion = goodInput();
        // The whole versions object is replaced, so the helper's own version is gone too, while
        // yggdrasil's stays. The text must mark the unknown program with a question mark instead
        // of leaving it out.
        noVersion.helper = with(goodReply(), QStringLiteral("versions"),
                                QJsonObject {{QStringLiteral("sing_box"), QString()}, {QStringLiteral("yggdrasil"), QStringLiteral("0.5.12")}});
        QTest::newRow("a version unknown")
            << noVersion << QList<Mark> {Mark::Good, Mark::Good, Mark::Good, Mark::Good, Mark::Bad} << 4
            << QStringLiteral("sing-box ?");
    }

    void verdicts()
    {
        QFETCH(check::Input, input);
        QFETCH(QList<Mark>, expected);
        QFETCH(int, line);
        QFETCH(QString, part);
        // The marks are compared before a line is picked by its index: a failed QCOMPARE leaves
        // the function, so at(line) is reached only when the number of lines is the expected one.
        const QList<check::Line> lines = check::lines(input);
        QCOMPARE(marks(lines), expected);
        QVERIFY2(lines.at(line).text.contains(part), qPrintable(lines.at(line).text));
        // Every bad line says what to do.
        for (const check::Line& l : lines)
            QVERIFY2(l.mark != Mark::Bad || !l.hint.isEmpty(), qPrintable(l.title));
    }

    void peersDetails()
    {
        // The details keep the order of the helper's list. The peer that is up shows its round
        // trip in whole milliseconds, 12400 µs as 12 мс, and the one that is down shows the error
        // instead. The line is good and still carries a hint, as a peer needs replacing.
        const QList<check::Line> lines = check::lines(goodInput());
        QCOMPARE(lines.at(3).details, (QStringList {QStringLiteral("✓ tcp://192.0.2.1:7443 — на связи, 12 мс"),
                                                    QStringLiteral("✗ tcp://192.0.2.2:7443 — нет связи: connection refused")}));
        QVERIFY(lines.at(3).hint.contains(QStringLiteral("заменить")));
        // The text form puts the mark in brackets before the title and indents the details by six
        // spaces, so they stay recognisable under their line when pasted somewhere as plain text.
        const QString text = check::text(lines);
        QVERIFY(text.startsWith(QStringLiteral("[+] Выход в интернет: адрес 203.0.113.2 — адрес VPS\n")));
        QVERIFY(text.contains(QStringLiteral("      ✗ tcp://192.0.2.2:7443 — нет связи: connection refused\n")));
    }

    void answerOfTheService()
    {
        // Member names are matched whatever their case, and members not known are passed over. An
        // answer without an address keeps its Tor flag but counts as an error; one that is not
        // JSON gives its own message, so the two can be told apart.
        const struct {
            const char* body;
            const char* ip;
            bool tor;
            const char* error;
        } cases[] = {
            {"{\"IP\":\"203.0.113.2\",\"IsTor\":false}", "203.0.113.2", false, ""},
            {"{\"ip\":\"2001:db8::7\",\"istor\":true,\"Other\":1}", "2001:db8::7", true, ""},
            {"{\"IsTor\":true}", "", true, "служба проверки не назвала адрес"},
            {"<html>", "", false, "ответ службы проверки не читается"},
        };
        for (const auto& c : cases) {
            const check::UserExit e = check::readAnswer(QByteArray(c.body));
            QCOMPARE(e.ip, QString::fromUtf8(c.ip));
            QCOMPARE(e.isTor, c.tor);
            QCOMPARE(e.error, QString::fromUtf8(c.error));
        }
    }

    // From the window's menu to the last line: the request goes to the
    // helper, the user's own measurements run beside it, and the window
    // shows every line with its mark well within three seconds.
    void runsFromTheMenu()
    {
        // The sandbox and its profile come before the window, which then starts with that profile
        // in place. The later tests keep the same order.
        Sandbox sandbox;
        sandbox.write(oneProfile());
        Window w;
        PlayedHelper helper(w);
        auto* c = checkWindowWith(
            w, [] { return check::UserExit {true, QStringLiteral("203.0.113.2"), false, {}}; },
            [] { return check::UserLookup {true, {QStringLiteral("198.51.100.130")}, {}}; });
        QAction* entry = menuEntry(*w.contextMenu, QStringLiteral("Проверить подключение…"));
        QVERIFY(entry);
        entry->trigger();
        QVERIFY(c->isVisible());
        // The request is written at once, before anything else has answered. The check is not
        // finished at this point: it still waits for the helper's reply and for the two
        // measurements, which the doubles give after 50 ms.
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        QVERIFY(!c->finished);
        helper.reply(goodReply());
        QTRY_VERIFY(c->finished);
        QVERIFY(c->tookMs >= 0 && c->tookMs < 3000);
        QCOMPARE(marks(c->shown), (QList<Mark> {Mark::Good, Mark::Good, Mark::Good, Mark::Good, Mark::Good}));
        QVERIFY(c->lastResult.contains(QStringLiteral("[+] Выход в интернет: адрес 203.0.113.2 — адрес VPS")));
        // The marks are there to be seen, each line plain text.
        QStringList seen;
        // Found by object name, so the marks are read from the labels on screen and not from the
        // list the verdicts are kept in; five of them must be there, one for each line.
        for (QLabel* l : c->findChildren<QLabel*>(QStringLiteral("mark")))
            seen << l->text();
        QCOMPARE(seen, (QStringList(5, QStringLiteral("✓"))));
        // Texts from the helper, the peers and the service end up in these labels. Plain text
        // keeps a character such as "<" as it is instead of letting Qt read it as markup.
        for (QLabel* l : c->findChildren<QLabel*>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        QVERIFY(c->againButton->isEnabled());
        QVERIFY(!c->connectButton->isVisible());

        // The tray's entry opens the same window and checks again.
        QAction* tray = menuEntry(w.tray->menu, QStringLiteral("Проверить подключение…"));
        QVERIFY(tray);
        tray->trigger();
        // Still one CheckWindow: the tray reuses the one the menu opened. A finished check has to
        // be reset by the new request, or the old lines would pass for the new result.
        QCOMPARE(w.findChildren<CheckWindow*>().size(), 1);
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        QVERIFY(!c->finished);
    }

    // A helper that does not answer in time: the lines say so when the time
    // is up, and its late reply is not taken for the next check's.
    void aLateReplyBelongsToItsOwnCheck()
    {
        Sandbox sandbox;
        sandbox.write(oneProfile());
        Window w;
        PlayedHelper helper(w);
        auto* c = checkWindowWith(
            w, [] { return check::UserExit {true, QStringLiteral("203.0.113.2"), false, {}}; },
            [] { return check::UserLookup {true, {QStringLiteral("198.51.100.130")}, {}}; });
        openCheck(w);
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        // No reply is sent, so the check ends by its own budget and not by an answer. The time
        // taken must lie between BudgetMs and three seconds: earlier would mean it gave up too
        // soon, later that the promise of the text is broken.
        QTRY_VERIFY_WITH_TIMEOUT(c->finished, 4000);
        QVERIFY(c->tookMs >= CheckWindow::BudgetMs && c->tookMs < 3000);
        QVERIFY(lineTexts(c).contains(QStringLiteral("Блокировка без VPN: не проверена: VPN-компонент не ответил за 3 с")));

        c->againButton->click();
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        // The first check's reply, then the second's with another exit.
        helper.reply(goodReply());
        // 100 ms is longer than the doubles' 50 ms, so the user's measurements are in by now. If
        // the check is still unfinished, it can only be because the first check's reply was
        // counted off against the first request and not taken for this one.
        QTest::qWait(100);
        QVERIFY(!c->finished);
        QJsonObject second = goodReply();
        second.insert(QStringLiteral("exit"), QJsonObject {{QStringLiteral("ip"), QStringLiteral("198.51.100.99")}});
        helper.reply(second);
        QTRY_VERIFY(c->finished);
        QCOMPARE(c->shown.at(0).mark, Mark::Bad);
        QVERIFY(c->shown.at(0).text.contains(QStringLiteral("VPS выходит с 198.51.100.99")));
    }

    // While the path is being rebuilt the helper is busy between its
    // attempts: the lines say so, and the check runs again by itself once
    // the connection is back.
    void rebuildingWaitsForTheConnection()
    {
        Sandbox sandbox;
        sandbox.write(oneProfile());
        Window w;
        PlayedHelper helper(w);
        (void)w.held.statusDetail(HeldConnection::Reconnecting);
        // The call above is made for what it does, not for the text it returns: it puts the held
        // connection into its reconnecting state, which the next check confirms. controls() then
        // lets the window follow it.
        w.controls();
        QVERIFY(w.held.reconnecting());
        auto* c = checkWindowWith(
            w, [] { return check::UserExit {true, {}, false, QStringLiteral("Network unreachable")}; },
            [] { return check::UserLookup {true, {}, QStringLiteral("Server failure")}; });
        openCheck(w);
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        QCOMPARE(c->stateLabel->text(), QStringLiteral("Связь восстанавливается"));
        QTRY_VERIFY_WITH_TIMEOUT(c->finished, 4000);
        // The reason differs from a plain timeout: while the path is being rebuilt, silence means
        // that the helper is busy, and the line must say that rather than that it did not answer.
        QVERIFY(lineTexts(c).contains(QStringLiteral("Пиры: нет данных: VPN-компонент занят восстановлением связи")));
        // Its late reply belongs to that check; the connection comes back,
        // and the check asks again.
        helper.reply(goodReply());
        // The old reply was handed in first, so it is used up before the new request goes out.
        // connectedAgain() ends the reconnecting state, and controls() is what makes the check
        // start by itself; no button is pressed here.
        w.held.connectedAgain();
        w.controls();
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        QVERIFY(!c->finished);
        QCOMPARE(c->stateLabel->text(), QStringLiteral("Подключено"));
    }

    // Not connected: the window says so and offers to connect; the check
    // starts by itself once the connection is up.
    void notConnectedOffersToConnect()
    {
        Sandbox sandbox;
        sandbox.write(oneProfile());
        Window w;
        auto* c = checkWindowWith(
            w, [] { return check::UserExit {true, QStringLiteral("203.0.113.2"), false, {}}; },
            [] { return check::UserLookup {true, {QStringLiteral("198.51.100.130")}, {}}; });
        openCheck(w);
        QCOMPARE(c->stateLabel->text(), QStringLiteral("VPN не подключён"));
        // A single line instead of the five: with no connection there is nothing to measure, so no
        // request is made and the button for checking again stays off until there is.
        QCOMPARE(marks(c->shown), QList<Mark> {Mark::Bad});
        QVERIFY(c->connectButton->isVisible());
        QVERIFY(!c->againButton->isEnabled());

        w.connecting = true;
        w.controls();
        QTRY_COMPARE(c->stateLabel->text(), QStringLiteral("Подключение ещё устанавливается"));
        QVERIFY(!c->connectButton->isVisible());
        // connecting is cleared before the helper is played, because its constructor sets
        // connected and the two must not be true together. The request that follows comes from
        // that constructor's controls() call, not from a click.
        w.connecting = false;
        PlayedHelper helper(w);
        QCOMPARE(helper.nextRequest(), QByteArray("{\"request\":\"check\"}\n"));
        helper.reply(goodReply());
        QTRY_VERIFY(c->finished);
        QCOMPARE(c->stateLabel->text(), QStringLiteral("Подключено"));
    }

    void peersLine()
    {
        Sandbox sandbox;
        sandbox.write(oneProfile());
        Window w;
        // Looked up as a QLabel by its object name and then cast without a check, so the name must
        // belong to a PeersLine and to nothing else. The null test below guards only against a
        // line that was not found.
        auto* line = static_cast<PeersLine*>(w.findChild<QLabel*>(PeersLine::Name));
        QVERIFY(line);
        // Calls the window's row for "peers" directly with the parsed event, as the channel would
        // after reading a line; w is held by reference and outlives the lambda.
        const auto peers = [&w](const char* json) { w.eventHandlers.at(QStringLiteral("peers"))(parse(json)); };
        // Not connected: nothing shows, whatever arrives.
        peers("{\"known\":true,\"peers\":[{\"up\":true,\"uri\":\"tcp://192.0.2.1:7443\"}],\"text\":\"\",\"type\":\"peers\"}");
        QVERIFY(line->isHidden());
        // The event that came while there was no connection must not have been kept: if it had,
        // the line would appear here with a peer of an earlier moment.
        w.connected = true;
        w.controls();
        // Connected, before the first event: nothing to show yet.
        QVERIFY(line->isHidden());
        // The count on the line is the event's own text with a prefix, and the tooltip is built
        // from the list, one URI a line in the order sent. The query part of the second URI stays
        // as it is.
        peers("{\"known\":true,\"peers\":[{\"up\":true,\"uri\":\"tcp://192.0.2.1:7443\"},{\"up\":false,\"uri\":\"tls://peer.example:443?key=00\"},{\"up\":true,\"uri\":\"quic://192.0.2.3:443\"}],\"text\":\"2 из 3 на связи\",\"type\":\"peers\"}");
        QVERIFY(!line->isHidden());
        QCOMPARE(line->text(), QStringLiteral("Пиры: 2 из 3 на связи"));
        QCOMPARE(line->toolTip(), QStringLiteral("tcp://192.0.2.1:7443 — на связи\ntls://peer.example:443?key=00 — нет связи\n"
                                                 "quic://192.0.2.3:443 — на связи"));
        QCOMPARE(line->textFormat(), Qt::PlainText);
        // An event without data replaces the earlier count and leaves the line visible: a known
        // lack of data is something to show, unlike the time before the first event.
        peers("{\"known\":false,\"peers\":[],\"text\":\"нет данных\",\"type\":\"peers\"}");
        QCOMPARE(line->text(), QStringLiteral("Пиры: нет данных"));
        // The connection ends: the line goes, and the next connection shows
        // nothing until its own first event.
        w.connected = false;
        w.controls();
        QVERIFY(line->isHidden());
        w.connected = true;
        w.controls();
        QVERIFY(line->isHidden());
    }
};

QTEST_MAIN(CheckTest)
#include "connection_check_test.moc"
