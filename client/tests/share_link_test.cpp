// Share links: a table of good and bad links, each opened the way the
// command line and the desktop's scheme handler open one (the add-proxy
// dialog with the link), and the same links pasted into the address field.
// A link only fills the dialog: what it says, and whether "Добавить" then
// stores the profile, is checked from the dialog's own widgets.

#include "dialog_support.h"
#include "support.h"
#include "node_address.h"
#include "share_link.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>

#include <functional>

namespace {

// The link's own error lines; the dialog's are in dialog_support.h.
const QString FormatMessage = QStringLiteral("Это не ссылка Quorvane: нужна ссылка вида quorvane://add?host=…");
const QString EncodingMessage = QStringLiteral("Ссылка повреждена: неверное %-кодирование.");
const QString KeyMessage = QStringLiteral("Ссылка содержит ключ. Ключ узла никому не передают: попросите ссылку без ключа.");
const QString LengthMessage = QStringLiteral("Ссылка слишком длинная.");
const QString PortMessage = QStringLiteral("В ссылке неверный порт: нужно число от 1 до 65535.");
const QString RepeatedMessage = QStringLiteral("В ссылке повторяется параметр name, host или port.");
const QString NameMessage = QStringLiteral("Название в ссылке длиннее 100 символов.");

const QString Peer = QStringLiteral("tls%3A%2F%2F198.51.100.7%3A7443%3Fkey%3D") + QString(64, QLatin1Char('b'));
const QString PeerText = QStringLiteral("tls://198.51.100.7:7443?key=") + QString(64, QLatin1Char('b'));

QString link(const QString& query)
{
    return QStringLiteral("quorvane://add?") + query;
}

QString peers(int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("&peer=tcp%3A%2F%2Fp") + QString::number(i) + QStringLiteral(".example%3A")
            + QString::number(1000 + i);
    return text;
}

struct Seen {
    QString name, host, peers, error;
    int port = 0;
    bool stored = false;
};

Seen fields(QDialog* d)
{
    Seen s;
    s.name = d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->text();
    s.host = d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->text();
    s.port = d->findChild<QSpinBox*>(QStringLiteral("proxyPort"))->value();
    s.peers = d->findChild<QPlainTextEdit*>()->toPlainText();
    s.error = errorLabel(d)->text();
    return s;
}

// Opens the dialog (with the link, or empty when paste is set, and then
// pastes the link into the address field), reads what it shows, presses
// "Добавить" once and cancels a dialog that stays open.
Seen open(Window& w, const QString& text, bool paste)
{
    Seen seen;
    withDialog(
        w,
        [&](QDialog* d) {
            if (paste)
                d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->setText(text);
            seen = fields(d);
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            seen.stored = !d->isVisible();
            if (d->isVisible())
                d->reject();
        },
        paste ? QString() : text);
    return seen;
}

} // namespace

class ShareLinkTest : public QObject {
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void pasted_data() { links_data(); }
    void pasted();
    void roundTrip();
    void nodeAddressAsYggdrasil();
    void linkDialogNeedsAnExplicitPress_data();
    void linkDialogNeedsAnExplicitPress();
    void linkLikeAKnownProfileWarns_data();
    void linkLikeAKnownProfileWarns();
    void refusedLinkLeavesTheDialogAsItWas();
};

void ShareLinkTest::links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");  // what the fields show afterwards
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("peers"); // null: the default peer stays
    QTest::addColumn<QString>("error"); // the error line; empty when the link passes

    const QString none;
    QTest::newRow("good, two peers") << link("name=%D0%9C%D0%BE%D0%B9%20VPS&host=200%3Aabcd%3A%3A1&port=2080&peer=" + Peer
                                             + "&peer=tcp%3A%2F%2F%5B2001%3Adb8%3A%3A7%5D%3A7443")
                                     << "Мой VPS" << "200:abcd::1" << 2080 << PeerText + "\ntcp://[2001:db8::7]:7443" << "";
    QTest::newRow("raw reserved characters") << link("host=[200::1]&port=1080&peer=tcp://[2001:db8::7]:7443")
                                             << "" << "[200::1]" << 1080 << "tcp://[2001:db8::7]:7443" << "";
    QTest::newRow("scheme in capitals, unknown member") << "QUORVANE://add/?v=2&host=300%3A%3A5&port=1080&peer=" + Peer
                                                        << "" << "300::5" << 1080 << PeerText << "";
    QTest::newRow("sixteen peers") << link("host=200::1&port=1080" + peers(16)) << "" << "200::1" << 1080
                                   << none << "";
    QTest::newRow("plus is a plus") << link("name=a+b&host=200::1&port=1080&peer=" + Peer) << "a+b" << "200::1" << 1080
                                    << PeerText << "";
    // The dialog's own rules, with its own words.
    QTest::newRow("missing host") << link("name=x&port=1080&peer=" + Peer) << "x" << "" << 1080 << PeerText << AddressMessage;
    QTest::newRow("host outside 200::/7") << link("host=fe80%3A%3A1&port=1080&peer=" + Peer) << "" << "fe80::1" << 1080 << PeerText
                                          << AddressMessage;
    QTest::newRow("seventeen peers") << link("host=200::1&port=1080" + peers(17)) << "" << "200::1" << 1080 << none
                                     << CountMessage;
    QTest::newRow("no peer") << link("host=200::1&port=1080") << "" << "200::1" << 1080 << "" << CountMessage;
    QTest::newRow("peer without port") << link("host=200::1&port=1080&peer=tcp%3A%2F%2Fp.example") << "" << "200::1"
                                       << 1080 << "tcp://p.example" << PeerMessage;
    QTest::newRow("peer of another scheme") << link("host=200::1&port=1080&peer=ws%3A%2F%2Fp.example%3A80") << ""
                                            << "200::1" << 1080 << "ws://p.example:80" << PeerMessage;
    // Links that cannot be read: nothing is filled in.
    QTest::newRow("bad percent-encoding") << link("host=200%3G%3A1&port=1080&peer=" + Peer) << "" << "" << 1080 << none
                                          << EncodingMessage;
    QTest::newRow("percent at the end") << link("host=200::1&port=1080&peer=" + Peer + "%4") << "" << "" << 1080 << none
                                        << EncodingMessage;
    QTest::newRow("not UTF-8") << link("name=%FF&host=200::1&port=1080&peer=" + Peer) << "" << "" << 1080 << none
                               << EncodingMessage;
    QTest::newRow("line feed inside a peer") << link("host=200::1&port=1080&peer=tcp%3A%2F%2Fa%3A1%0Atcp%3A%2F%2Fb%3A2")
                                             << "" << "" << 1080 << none << EncodingMessage;
    QTest::newRow("a key member") << link("host=200::1&port=1080&peer=" + Peer + "&private_key=" + QString(128, 'a'))
                                  << "" << "" << 1080 << none << KeyMessage;
    QTest::newRow("a key member, encoded name") << link("host=200::1&port=1080&peer=" + Peer + "&Private%4Bey=1")
                                                << "" << "" << 1080 << none << KeyMessage;
    // "key" anywhere in the member's name, in any case.
    for (const char* name : {"keyfile", "key_id", "publickeys", "KEY", "node.Key.hex"})
        QTest::newRow(qPrintable(QStringLiteral("a member named ") + name))
            << link("host=200::1&port=1080&peer=" + Peer + "&" + name + "=1")
            << "" << "" << 1080 << none << KeyMessage;
    QTest::newRow("overlong") << link("host=200::1&port=1080&peer=" + Peer + "&x=" + QString(40000, 'x')) << "" << ""
                              << 1080 << none << LengthMessage;
    QTest::newRow("other scheme") << "https://add?host=200::1&port=1080&peer=" + Peer << "" << "" << 1080 << none
                                  << FormatMessage;
    QTest::newRow("other action") << "quorvane://remove?host=200::1&port=1080" << "" << "" << 1080 << none << FormatMessage;
    QTest::newRow("space inside") << link("name=a b&host=200::1&port=1080&peer=" + Peer) << "" << "" << 1080 << none
                                  << FormatMessage;
    QTest::newRow("fragment") << link("host=200::1&port=1080&peer=" + Peer + "#x") << "" << "" << 1080 << none
                              << FormatMessage;
    QTest::newRow("missing port") << link("host=200::1&peer=" + Peer) << "" << "" << 1080 << none << PortMessage;
    QTest::newRow("port 0") << link("host=200::1&port=0&peer=" + Peer) << "" << "" << 1080 << none << PortMessage;
    QTest::newRow("port 65535, peer port 65535") << link("host=200::1&port=65535&peer=tcp%3A%2F%2Fp.example%3A65535")
                                                 << "" << "200::1" << 65535 << "tcp://p.example:65535" << "";
    QTest::newRow("port 65536") << link("host=200::1&port=65536&peer=" + Peer) << "" << "" << 1080 << none << PortMessage;
    QTest::newRow("port with a sign") << link("host=200::1&port=%2B80&peer=" + Peer) << "" << "" << 1080 << none
                                      << PortMessage;
    QTest::newRow("host twice") << link("host=200::1&host=200::2&port=1080&peer=" + Peer) << "" << "" << 1080 << none
                                << RepeatedMessage;
    QTest::newRow("name too long") << link("name=" + QString(101, 'n') + "&host=200::1&port=1080&peer=" + Peer) << ""
                                   << "" << 1080 << none << NameMessage;
}

void ShareLinkTest::links()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, peers);
    QFETCH(QString, error);

    Sandbox sandbox;
    Window w;
    const Seen seen = open(w, text, false);
    QCOMPARE(seen.error, error);
    QCOMPARE(seen.name, name);
    QCOMPARE(seen.host, host);
    QCOMPARE(seen.port, port);
    if (!peers.isNull())
        QCOMPARE(seen.peers, peers);
    else if (!error.isEmpty() && error != CountMessage)
        QCOMPARE(seen.peers, DefaultPeer);

    // "Добавить" stores exactly what passes, and nothing else; the link
    // itself never stored anything before the press.
    QCOMPARE(seen.stored, error.isEmpty());
    QCOMPARE(w.profiles.size(), error.isEmpty() ? 1 : 0);
    QCOMPARE(sandbox.exists(), error.isEmpty());
    if (error.isEmpty()) {
        const QJsonObject p = w.profiles.at(0).toObject();
        QCOMPARE(p.value("port").toInt(), port);
        QCOMPARE(p.value("peers").toArray().size(), seen.peers.split('\n').size());
        QVERIFY(!p.contains("private_key"));
    }
}

void ShareLinkTest::pasted()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, error);

    // A link pasted into the address field is read the same way; a link that
    // cannot be read leaves the field empty instead of holding the link.
    Sandbox sandbox;
    Window w;
    const Seen seen = open(w, text, true);
    if (!shareLink::looksLikeLink(text)) {
        // Not a link at all: it stays in the field as a (bad) address.
        QCOMPARE(seen.host, text);
        QCOMPARE(seen.error, QString());
        QVERIFY(!seen.stored);
        return;
    }
    QCOMPARE(seen.error, error);
    QCOMPARE(seen.name, name);
    QCOMPARE(seen.host, host);
    QCOMPARE(seen.port, port);
    QCOMPARE(seen.stored, error.isEmpty());
}

void ShareLinkTest::roundTrip()
{
    ShareLink in;
    in.name = QStringLiteral("Дом & работа = 100%");
    in.host = QStringLiteral("201:2:3::4");
    in.port = 2080;
    in.peers = {PeerText, QStringLiteral("quic://[2001:db8::1]:7443")};
    ShareLink out;
    QCOMPARE(shareLink::parse(shareLink::make(in), out), QString());
    QCOMPARE(out.name, in.name);
    QCOMPARE(out.host, in.host);
    QCOMPARE(out.port, in.port);
    QCOMPARE(out.peers, in.peers);
}

void ShareLinkTest::nodeAddressAsYggdrasil()
{
    // The address and public key shown for the node must be Yggdrasil's
    // own: the VPS lets in exactly that address.
    for (int i = 0; i < 5; ++i) {
        QProcess gen;
        gen.start(QStringLiteral(QUORVANE_YGGDRASIL), {QStringLiteral("-genconf"), QStringLiteral("-json")});
        QVERIFY(gen.waitForFinished(10000));
        const QByteArray conf = gen.readAllStandardOutput();
        const QString key = QJsonDocument::fromJson(conf).object().value("PrivateKey").toString();
        QCOMPARE(key.size(), 128);
        const auto ask = [&](const char* what) {
            QProcess y;
            y.start(QStringLiteral(QUORVANE_YGGDRASIL), {QStringLiteral("-useconf"), QString::fromLatin1(what)});
            y.write(conf);
            y.closeWriteChannel();
            y.waitForFinished(10000);
            return QString::fromLatin1(y.readAllStandardOutput()).trimmed();
        };
        QCOMPARE(nodeAddress::address(key), ask("-address"));
        QCOMPARE(nodeAddress::publicKey(key), ask("-publickey"));
    }
    QCOMPARE(nodeAddress::address(QStringLiteral("k")), QString());
    QCOMPARE(nodeAddress::address(QString(127, 'a') + 'g'), QString());
}

// A dialog filled from a link is never accepted by a stray Return: no button
// is the default. "Добавить" stores the profile on an explicit press (a
// click, or Space on the button itself) and leaves the selection where it
// was, so the next connection still goes where it went before.
void ShareLinkTest::linkDialogNeedsAnExplicitPress_data()
{
    QTest::addColumn<QString>("focus"); // the widget that gets the key
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("stored");
    QTest::newRow("Return in the name") << QStringLiteral("proxyName") << int(Qt::Key_Return) << false;
    QTest::newRow("Enter in the address") << QStringLiteral("proxyHost") << int(Qt::Key_Enter) << false;
    QTest::newRow("Return in the port") << QStringLiteral("proxyPort") << int(Qt::Key_Return) << false;
    QTest::newRow("Return on Добавить") << QStringLiteral("save") << int(Qt::Key_Return) << false;
    QTest::newRow("Space on Добавить") << QStringLiteral("save") << int(Qt::Key_Space) << true;
}

void ShareLinkTest::linkDialogNeedsAnExplicitPress()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(bool, stored);

    Sandbox sandbox;
    sandbox.write(R"({"private_key":"","selected":1,"profiles":[
        {"name":"Home","host":"200::1","port":1080,"peers":["tcp://a.example:1"]},
        {"name":"Work","host":"200::2","port":1080,"peers":["tcp://b.example:1"]}]})");
    Window w;
    QCOMPARE(w.profileBox->currentText(), QStringLiteral("Work"));
    const QByteArray before = sandbox.read();
    bool stillOpen = false;
    withDialog(
        w,
        [&](QDialog* d) {
            QWidget* target = focus == QLatin1String("save")
                ? static_cast<QWidget*>(d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save))
                : d->findChild<QWidget*>(focus);
            QVERIFY(target);
            d->activateWindow();
            target->setFocus();
            QTest::keyClick(target, Qt::Key(key));
            stillOpen = d->isVisible();
            if (d->isVisible())
                d->reject();
        },
        link(QStringLiteral("name=Stranger&host=201%3A5%3A%3A1&port=1080&peer=tcp%3A%2F%2Fp.example%3A7443")));
    QCOMPARE(!stillOpen, stored);
    QCOMPARE(w.profiles.size(), stored ? 3 : 2);
    if (!stored)
        QCOMPARE(sandbox.read(), before);
    // The selection stays on the profile the user had chosen.
    QCOMPARE(w.profileBox->currentText(), QStringLiteral("Work"));
    if (stored)
        QCOMPARE(QJsonDocument::fromJson(sandbox.read()).object().value(QStringLiteral("selected")).toInt(), 1);
}

void ShareLinkTest::linkLikeAKnownProfileWarns_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("warning"); // empty: none
    const QString peer = QStringLiteral("&port=1080&peer=tcp%3A%2F%2Fp.example%3A7443");
    QTest::newRow("same name") << QStringLiteral("name=Home&host=201%3A5%3A%3A1") + peer
                               << QStringLiteral("Уже есть прокси «Home». Проверьте, что ссылка от вас.");
    QTest::newRow("same address") << QStringLiteral("name=Other&host=200%3A0%3A%3A1") + peer
                                  << QStringLiteral("Уже есть прокси «Home» с этим адресом. Проверьте, что ссылка от вас.");
    QTest::newRow("new") << QStringLiteral("name=Other&host=201%3A5%3A%3A1") + peer << QString();
}

void ShareLinkTest::linkLikeAKnownProfileWarns()
{
    QFETCH(QString, query);
    QFETCH(QString, warning);
    Sandbox sandbox;
    sandbox.write(R"({"private_key":"","selected":0,"profiles":[
        {"name":"Home","host":"200::1","port":1080,"peers":["tcp://a.example:1"]}]})");
    Window w;
    QString shown;
    withDialog(
        w,
        [&](QDialog* d) {
            shown = errorLabel(d)->text();
            d->reject();
        },
        link(query));
    QCOMPARE(shown, warning);
}

// A link that cannot be read, pasted over what the user typed, leaves the
// address field as it was before it and says what is wrong.
void ShareLinkTest::refusedLinkLeavesTheDialogAsItWas()
{
    Sandbox sandbox;
    Window w;
    Seen seen;
    withDialog(w, [&](QDialog* d) {
        auto* host = d->findChild<QLineEdit*>(QStringLiteral("proxyHost"));
        host->setText(QStringLiteral("200::7"));
        host->setText(link(QStringLiteral("host=201%3A5%3A%3A1&port=0")));
        seen = fields(d);
        d->reject();
    });
    QCOMPARE(seen.host, QStringLiteral("200::7"));
    QCOMPARE(seen.error, PortMessage);
    QCOMPARE(seen.name, QString());
    QCOMPARE(seen.port, 1080);
}

QTEST_MAIN(ShareLinkTest)
#include "share_link_test.moc"
