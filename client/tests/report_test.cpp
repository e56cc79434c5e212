// The problem report: its masking against golden files (a table of
// inputs), the rules the masking must keep whatever the input, the atomic
// write, and the save from the window's menu through the file dialog.
#include "check.h"
#include "client_settings.h"
#include "report.h"
#include "support.h"
#include "window.h"

#include <QAction>
#include <QFileDialog>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <sys/resource.h>
#include <csignal>

namespace {

const QString Data = QStringLiteral(QV_REPORT_TESTDATA);
const QByteArray Salt = QByteArrayLiteral("golden-salt");

// The peers of the profiles behind the golden files.
const QStringList Peers = {
    QStringLiteral("tls://[2001:db8:113::2]:7443?key=00ff"), QStringLiteral("tcp://192.0.2.1:8363"),
    QStringLiteral("quic://peers.example.org:443"), QStringLiteral("socks://proxy.lan:1080/198.51.100.20:7443"),
    QStringLiteral("tls://peer.example.net:443"), QStringLiteral("tcp://203.0.113.5:7443"),
};

QString readText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Everything the masking must never let through, found independently of
// its own rules: long hexadecimal runs, and any IPv6 or IPv4 address that
// is in 200::/7 or public.
QStringList leaks(const QString& text, const QStringList& peerHosts)
{
    QStringList found;
    static const QRegularExpression hex(QStringLiteral("[0-9A-Fa-f]{64,}"));
    for (auto it = hex.globalMatch(text); it.hasNext();)
        found << it.next().captured(0);
    // Four dotted numbers or a colon form, and the prefix after it: a
    // range of a whole network (the block's 200::/7) names nobody.
    static const QRegularExpression token(
        QStringLiteral("(\\d+\\.\\d+\\.\\d+\\.\\d+|[0-9A-Fa-f]*:[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)(/\\d+)?"));
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString t = m.captured(1);
        QHostAddress a;
        if (!a.setAddress(t))
            continue;
        if (!m.captured(2).isEmpty()) {
            const auto range = QHostAddress::parseSubnet(t + m.captured(2));
            const int widest = a.protocol() == QAbstractSocket::IPv6Protocol ? 32 : 16;
            if (range.second <= widest && range.first == a)
                continue;
        }
        if (a.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR b = a.toIPv6Address();
            if ((b[0] & 0xFE) == 0x02 || (b[0] & 0xE0) == 0x20)
                found << t;
        } else {
            bool kept = t == QLatin1String("1.1.1.1") || a.isBroadcast();
            for (const char* net : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4"})
                kept = kept || a.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(net)));
            if (!kept)
                found << t;
        }
    }
    for (const QString& host : peerHosts)
        if (text.contains(host, Qt::CaseInsensitive))
            found << host;
    return found;
}

} // namespace

class ReportTest : public QObject {
    Q_OBJECT

private slots:
    void golden_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("log") << QStringLiteral("log");
        QTest::newRow("settings") << QStringLiteral("settings");
        QTest::newRow("tables") << QStringLiteral("tables");
        QTest::newRow("check") << QStringLiteral("check");
    }

    // QV_UPDATE_GOLDEN=1 writes the outputs anew, to be read before they are
    // committed.
    void golden()
    {
        QFETCH(QString, name);
        const QString input = readText(Data + QLatin1Char('/') + name + QStringLiteral(".in"));
        QVERIFY(!input.isEmpty());
        const QString masked = report::mask(input, Salt, report::peerHosts(Peers));
        const QString goldenPath = Data + QLatin1Char('/') + name + QStringLiteral(".out");
        if (qEnvironmentVariableIsSet("QV_UPDATE_GOLDEN")) {
            QFile f(goldenPath);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(masked.toUtf8());
        }
        QCOMPARE(masked, readText(goldenPath));
        const QStringList left = leaks(masked, report::peerHosts(Peers));
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        // Masking what is masked already changes nothing.
        QCOMPARE(report::mask(masked, Salt, report::peerHosts(Peers)), masked);
    }

    // One value, one token within a report, whatever its spelling; another
    // value, another token; another report, other tokens.
    void tokensTellValuesApart()
    {
        const QString text = QStringLiteral("200:1111::5 200:1111:0:0::5 200:1111::6 203.0.113.2 203.0.113.2 "
                                            "PEERS.example.org peers.example.org");
        const QString once = report::mask(text, Salt, report::peerHosts(Peers));
        const QStringList t = once.split(QLatin1Char(' '));
        QCOMPARE(t.size(), 7);
        QCOMPARE(t.at(0), t.at(1));
        QVERIFY(t.at(0) != t.at(2));
        QVERIFY(t.at(0).startsWith(QLatin1String("<ygg:")));
        QCOMPARE(t.at(3), t.at(4));
        QVERIFY(t.at(3).startsWith(QStringLiteral("<адрес:")));
        QCOMPARE(t.at(5), t.at(6));
        QVERIFY(t.at(5).startsWith(QStringLiteral("<пир:")));
        const QString other = report::mask(text, QByteArrayLiteral("another report"), report::peerHosts(Peers));
        QVERIFY(other.split(QLatin1Char(' ')).at(0) != t.at(0));
    }

    void keysAreRemovedInEveryForm()
    {
        const QString key = QString(QStringLiteral("0123456789abcdef")).repeated(8);
        const QStringList inputs = {
            key,
            key.toUpper(),
            QStringLiteral("\"private_key\":\"%1\"").arg(key),
            QStringLiteral("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
                           "-----END PRIVATE KEY-----"),
        };
        for (const QString& in : inputs) {
            const QString out = report::mask(in, Salt, {});
            QVERIFY2(out.contains(QStringLiteral("[закрытый ключ удалён]")), qPrintable(out));
            QVERIFY2(!out.contains(key, Qt::CaseInsensitive) && !out.contains(QLatin1String("MC4CAQAw")), qPrintable(out));
        }
    }

    // The file appears whole or not at all: an unwritable place leaves
    // nothing; a write cut short (the disk full, here a file size limit)
    // leaves the old file as it was and no temporary file beside it.
    void writesWholeOrNotAtAll()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/report.txt");
        QVERIFY(report::write(path, QStringLiteral("old\n")).isEmpty());
        QCOMPARE(readText(path), QStringLiteral("old\n"));

        QVERIFY(!report::write(dir.path() + QStringLiteral("/missing/report.txt"), QStringLiteral("x")).isEmpty());

        struct rlimit before {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString why = report::write(path, QString(20000, QLatin1Char('y')));
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!why.isEmpty());
        QCOMPARE(readText(path), QStringLiteral("old\n"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("report.txt")});
    }

    // From the window's menu: the file dialog proposes a name, the file
    // holds every section, masked; a place that cannot be written is told
    // in a plain message.
    void savedFromTheMenu()
    {
        Sandbox sandbox;
        const QString key = QString(QStringLiteral("fedcba9876543210")).repeated(8);
        sandbox.write(QStringLiteral("{\"private_key\":\"%1\",\"selected\":0,\"profiles\":[{\"name\":\"VPS\","
                                     "\"host\":\"200:1111:2222:3333::5\",\"port\":1080,"
                                     "\"peers\":[\"tls://peer.example.net:443\"]}]}")
                          .arg(key)
                          .toUtf8());
        Window w;
        w.logView->appendPlainText(QStringLiteral("Адрес этого узла в Yggdrasil: 201:5ca6:58e1:be1a:3959:7e1d:eef:6d38"));
        w.logView->appendPlainText(QStringLiteral("dial tcp: lookup peer.example.net: no such host"));
        w.eventHandlers[QStringLiteral("state")](QJsonObject {
            {QStringLiteral("block_table"), QStringLiteral("table inet quorvane_block {\n}\n")},
            {QStringLiteral("dns_manager"), QStringLiteral("/etc/resolv.conf")},
            {QStringLiteral("guard_table"), QStringLiteral("table inet quorvane_client {\n}\n")},
            {QStringLiteral("helper"), QStringLiteral("0.2.0")},
            {QStringLiteral("text"), QString()},
            {QStringLiteral("type"), QStringLiteral("state")}});

        QAction* save = nullptr;
        for (QAction* a : w.contextMenu->actions())
            if (a->text() == QStringLiteral("Сохранить отчёт о проблеме…"))
                save = a;
        QVERIFY(save);
        save->trigger();
        QFileDialog* files = nullptr;
        QTRY_VERIFY((files = w.findChild<QFileDialog*>(QStringLiteral("reportFile"))));
        QVERIFY(files->selectedFiles().value(0).contains(QLatin1String("quorvane-report-")));
        const QString path = sandbox.root.path() + QStringLiteral("/отчёт.txt");
        files->selectFile(path);
        static_cast<QDialog*>(files)->accept();
        QTRY_VERIFY(QFile::exists(path));
        const QString saved = readText(path);
        for (const char* title : {"== Версии ==", "== Настройки ==", "== Журнал последнего подключения ==", "== DNS ==",
                                  "== Таблицы nftables ==", "== Правила маршрутизации ==", "== Связи ==",
                                  "== Последняя проверка подключения =="})
            QVERIFY2(saved.contains(QString::fromUtf8(title)), title);
        QVERIFY(saved.contains(QStringLiteral("Quorvane (клиент): ") + QStringLiteral(QUORVANE_VERSION)));
        QVERIFY(saved.contains(QLatin1String("quorvane-helper: 0.2.0")));
        QVERIFY(saved.contains(QLatin1String("table inet quorvane_block")));
        QVERIFY(saved.contains(QStringLiteral("Способ: /etc/resolv.conf")));
        QVERIFY(saved.contains(QLatin1String("\"name\": \"VPS\"")));
        QVERIFY(!saved.contains(key));
        const QStringList left = leaks(saved, {QStringLiteral("peer.example.net")});
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("Отчёт о проблеме сохранён: ") + path));

        save->trigger();
        QTRY_VERIFY((files = w.findChild<QFileDialog*>(QStringLiteral("reportFile"))));
        files->selectFile(sandbox.root.path() + QStringLiteral("/нет такого каталога/отчёт.txt"));
        static_cast<QDialog*>(files)->accept();
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = w.findChild<QMessageBox*>()));
        QVERIFY(box->text().startsWith(QStringLiteral("Не удалось сохранить отчёт в ")));
        QVERIFY(!QFile::exists(sandbox.root.path() + QStringLiteral("/нет такого каталога")));
    }
};

QTEST_MAIN(ReportTest)
#include "report_test.moc"
