// The add-proxy dialog, driven as a user would: a single-shot timer finds
// the modal dialog, fills its fields by object name and presses its buttons.

#include "dialog_support.h"
#include "support.h"
#include "window.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QScrollBar>
#include <QImage>

#include <functional>

namespace {

// Compared word for word in port(), so a rewording of the dialog's message has to be repeated
// here.
const QString PortMessage = QStringLiteral("Укажите порт от 1 до 65535.");

// One filling of the dialog. The defaults form a valid entry, so a test sets only the field it is
// about and a refusal can come from that field alone. The tests fill it by position, as in
// Input{typed, host, port}: the order of the fields must stay. The name may stay empty, since the
// dialog then makes one from address and port.
struct Input {
    QString name;
    QString host = QStringLiteral("200::1");
    int port = 1080;
    QString peers = QStringLiteral("tcp://peer.example:8363");
};

// Fills the fields and presses "Добавить" once per input. Returns the error
// line after each failed attempt; an accepted attempt ends the list. A
// dialog still open at the end is cancelled.
QStringList attempt(Window& w, const QList<Input>& inputs, bool* accepted = nullptr)
{
    // Both results are filled through references by the function passed to withDialog() and read
    // right after it, so this relies on withDialog() returning only once the dialog is done.
    QStringList errors;
    bool ok = false;
    withDialog(w, [&](QDialog* d) {
        auto* buttons = d->findChild<QDialogButtonBox*>();
        for (const Input& in : inputs) {
            // All four fields are written anew in each round, so nothing of a refused input is
            // left to spoil the next.
            d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->setText(in.name);
            d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->setText(in.host);
            d->findChild<QSpinBox*>(QStringLiteral("proxyPort"))->setValue(in.port);
            // Found by type, not by name: this holds as long as the dialog has a single plain text
            // editor.
            d->findChild<QPlainTextEdit*>()->setPlainText(in.peers);
            buttons->button(QDialogButtonBox::Save)->click();
            // Acceptance shows in the dialog closing itself. The return then skips Cancel, and
            // inputs later in the list are not tried.
            if (!d->isVisible()) {
                ok = true;
                return;
            }
            // One entry per refusal, in the order of the inputs: three bad inputs before a good
            // one give exactly three texts.
            errors << errorLabel(d)->text();
        }
        // Reached only when no input was accepted; the dialog is still up and has to be closed.
        buttons->button(QDialogButtonBox::Cancel)->click();
    });
    if (accepted)
        *accepted = ok;
    return errors;
}

// The newest profile as the window holds it in memory, not as saved. With no profiles it is an
// empty object, so a comparison that follows fails with a readable difference instead of last()
// being called on an empty array.
QJsonObject lastProfile(const Window& w)
{
    return w.profiles.isEmpty() ? QJsonObject() : w.profiles.last().toObject();
}

// A valid peer URI of exactly n characters: the head takes 24 and the path is padded with p, so
// 2048 gives 2024 of them. n must be at least 24, as the head is never shortened.
QString peerOfLength(int n)
{
    const QString head = QStringLiteral("tcp://peer.example:8363/");
    return head + QString(n - head.size(), QLatin1Char('p'));
}

QString peerLines(int n)
{
    QStringList lines;
    for (int i = 0; i < n; ++i)
        lines << QStringLiteral("tcp://p%1.example:%2").arg(i).arg(1000 + i);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs the private slots as tests. Each makes its own Sandbox before its Window, so that
// the window starts from the sandbox's state and is destroyed before it.
class AddProxyDialogTest : public QObject {
    Q_OBJECT

private slots:
    void widgets();
    // Qt Test pairs a slot with its table by the _data suffix and runs address() once for each
    // row; a rename has to cover both.
    void address_data();
    void address();
    void peers_data();
    void peers();
    void port_data();
    void port();
    void subControlsInWindowColours();
    void keyboard();
    void name_data();
    void name();
    void successSelectsAndSaves();
    void cancelAfterFailedAttempt();
    void errorLineKeepsLastFailure();
    void everyOpeningStartsAfresh();
};

// Pins the dialog's structure by position: the three form rows, then the six entries of the outer
// layout from top to bottom. Adding or moving a widget shifts the indexes below. The other tests
// lean on what is checked here, above all on the object names and the standard buttons.
void AddProxyDialogTest::widgets()
{
    Sandbox sandbox;
    Window w;
    withDialog(w, [&](QDialog* d) {
        QCOMPARE(d->parent(), &w);
        // everyOpeningStartsAfresh() finds the dialog as the active modal widget, which works only
        // while it is modal.
        QVERIFY(d->isModal());
        QCOMPARE(d->windowTitle(), QStringLiteral("Добавить прокси"));
        QCOMPARE(d->minimumWidth(), 410);
        // The window's style sheet reaches the dialog through the parent.
        QVERIFY(d->styleSheet().isEmpty());

        auto* form = d->findChild<QFormLayout*>();
        QVERIFY(form);
        // The peers are not a fourth row: their label and editor stand below the form in the outer
        // layout.
        QCOMPARE(form->rowCount(), 3);
        const QStringList labels{QStringLiteral("Название"), QStringLiteral("Yggdrasil IP"), QStringLiteral("Порт")};
        const QStringList fields{QStringLiteral("proxyName"), QStringLiteral("proxyHost"), QStringLiteral("proxyPort")};
        for (int r = 0; r < 3; ++r) {
            auto* label = qobject_cast<QLabel*>(form->itemAt(r, QFormLayout::LabelRole)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), labels.at(r));
            QCOMPARE(form->itemAt(r, QFormLayout::FieldRole)->widget()->objectName(), fields.at(r));
        }
        auto* name = d->findChild<QLineEdit*>(QStringLiteral("proxyName"));
        QCOMPARE(name->text(), QString());
        QCOMPARE(name->placeholderText(), QStringLiteral("Мой прокси"));
        QCOMPARE(name->maxLength(), 100);
        auto* host = d->findChild<QLineEdit*>(QStringLiteral("proxyHost"));
        QCOMPARE(host->placeholderText(), QStringLiteral("200:… — адрес прокси в Yggdrasil"));
        // This is QLineEdit's own default, so the address field sets no limit and a long text
        // reaches the address check uncut.
        QCOMPARE(host->maxLength(), 32767);
        auto* port = d->findChild<QSpinBox*>(QStringLiteral("proxyPort"));
        QCOMPARE(port->value(), 1080);
        // The arrow keys stop at the ends of the port range.
        port->setValue(65534);
        // From 65534 the first press reaches 65535 and the second must change nothing, neither
        // going past the end nor wrapping round to 1. The lower end is tried likewise from 2.
        QTest::keyClick(port, Qt::Key_Up);
        QTest::keyClick(port, Qt::Key_Up);
        QCOMPARE(port->value(), 65535);
        port->setValue(2);
        QTest::keyClick(port, Qt::Key_Down);
        QTest::keyClick(port, Qt::Key_Down);
        QCOMPARE(port->value(), 1);
        port->setValue(1080);

        auto* layout = qobject_cast<QVBoxLayout*>(d->layout());
        QVERIFY(layout);
        QCOMPARE(layout->count(), 6);
        QCOMPARE(layout->itemAt(0)->layout(), form);
        auto* hint = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
        QCOMPARE(hint->text(), QStringLiteral("1080 — прямой выход · 2080 — Tor"));
        QCOMPARE(hint->objectName(), QStringLiteral("muted"));
        QCOMPARE(qobject_cast<QLabel*>(layout->itemAt(2)->widget())->text(),
                 QStringLiteral("Пиры Yggdrasil — по одному URI на строку"));
        auto* peers = qobject_cast<QPlainTextEdit*>(layout->itemAt(3)->widget());
        QCOMPARE(peers->toPlainText(), DefaultPeer);
        QCOMPARE(peers->maximumHeight(), 95);
        auto* error = qobject_cast<QLabel*>(layout->itemAt(4)->widget());
        // The other tests read the message through errorLabel(), so it has to find this very label
        // and not, say, the hint.
        QCOMPARE(error, errorLabel(d));
        QCOMPARE(error->text(), QString());
        QVERIFY(error->wordWrap());
        auto* buttons = qobject_cast<QDialogButtonBox*>(layout->itemAt(5)->widget());
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        // Only the captions are changed; the buttons stay the standard Save and Cancel, which is
        // how the tests reach them whatever the caption.
        QCOMPARE(buttons->button(QDialogButtonBox::Save)->text(), QStringLiteral("Добавить"));
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
        d->reject();
    });
    QVERIFY(w.profiles.isEmpty());
    // A closed dialog must be destroyed, not just hidden: otherwise each opening would leave one
    // more child on the window.
    QVERIFY(w.findChildren<QDialog*>().isEmpty());
}

// An accepted address is stored in its shortest lower-case form without brackets, so different
// spellings of one address end up the same. The accepted range runs from 200:: to 3ff:ffff:…,
// which is 200::/7.
void AddProxyDialogTest::address_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored"); // empty: refused with the address message

    QTest::newRow("full form") << "200:1:2:3:4:5:6:7" << "200:1:2:3:4:5:6:7";
    QTest::newRow("300::1") << "300::1" << "300::1";
    QTest::newRow("brackets") << "[200::1]" << "200::1";
    // The outer blanks have to go before the brackets, or the bracket would not be the first
    // character.
    QTest::newRow("spaces around brackets") << "  [200::1]\t" << "200::1";
    QTest::newRow("redundant zeros") << "200:0:0::1" << "200::1";
    QTest::newRow("upper case, leading zeros") << "0200:ABCD:0000::0001" << "200:abcd::1";
    // The runs are two and three zero groups long; only the longer one becomes ::, and the shorter
    // is written out as 0:0.
    QTest::newRow("longest zero run") << "200:0:0:1:0:0:0:1" << "200:0:0:1::1";
    QTest::newRow("single zero group stays") << "200:1:2:3:0:5:6:7" << "200:1:2:3:0:5:6:7";
    // Both runs are two groups long, so the first one is shortened.
    QTest::newRow("first of equal zero runs") << "200:0:0:1:0:0:1:1" << "200::1:0:0:1:1";
    QTest::newRow("top of the range") << "3ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" << "3ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // With 1ff::1 two rows below, this tries both sides of the range: 3ff:… is the last block
    // inside, 400: the first above it and 1ff: the last beneath.
    QTest::newRow("400::1") << "400::1" << "";
    QTest::newRow("fe80::1") << "fe80::1" << "";
    QTest::newRow("1ff::1") << "1ff::1" << "";
    // The first byte is 2, the same as in 200::, so a check that looked at the leading byte
    // without the address family would let it through.
    QTest::newRow("IPv4") << "2.0.0.1" << "";
    QTest::newRow("IPv4-mapped") << "::ffff:2.0.0.1" << "";
    // The part before the % is in range by itself; it is the zone that has to cause the refusal,
    // with brackets or without.
    QTest::newRow("zone") << "200::1%eth0" << "";
    QTest::newRow("zone in brackets") << "[200::1%eth0]" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("spaces") << "   " << "";
    QTest::newRow("not an address") << "server.example" << "";
    QTest::newRow("one bracket") << "[200::1" << "";
    // One pair of brackets is taken off, not more, and it must enclose the whole text: the next
    // row has something after the closing bracket and is refused as well.
    QTest::newRow("double brackets") << "[[200::1]]" << "";
    QTest::newRow("with port") << "[200::1]:1080" << "";
}

void AddProxyDialogTest::address()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    Sandbox sandbox;
    Window w;
    bool accepted = false;
    const QStringList errors = attempt(w, {Input{QStringLiteral("n"), typed}}, &accepted);
    // The table's empty string stands for a refusal, so the two must agree before either branch
    // looks further.
    QCOMPARE(accepted, !stored.isEmpty());
    if (stored.isEmpty()) {
        // A refusal has to leave no trace: no profile in memory and nothing written to the
        // sandbox.
        QCOMPARE(errors, QStringList{AddressMessage});
        QVERIFY(w.profiles.isEmpty());
        QVERIFY(!sandbox.exists());
    } else {
        QCOMPARE(lastProfile(w).value(QStringLiteral("host")).toString(), stored);
    }
}

// A peer line is trimmed, checked and stored as typed, without the rewriting that addresses get.
// Two messages are told apart: PeerMessage for a bad line, CountMessage for none or more than 16.
// The third column is not read for refused rows.
void AddProxyDialogTest::peers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::addColumn<QStringList>("stored");

    const QString ok;
    QTest::newRow("host name, port 1") << "tcp://peer.example:1" << ok << QStringList{"tcp://peer.example:1"};
    QTest::newRow("quic, bracketed IPv6") << "quic://[200::2]:7000" << ok << QStringList{"quic://[200::2]:7000"};
    QTest::newRow("tls with query") << "tls://p.example:443?key=abc" << ok << QStringList{"tls://p.example:443?key=abc"};
    // The scheme is matched without regard to case, yet neither it nor the host is lowered in what
    // is stored.
    QTest::newRow("upper-case scheme kept as typed") << "TCP://P.example:9" << ok << QStringList{"TCP://P.example:9"};
    QTest::newRow("fragment") << "tcp://p.example:9#x" << ok << QStringList{"tcp://p.example:9#x"};
    // Blanks around a URI and the carriage return must not reach the stored text. The repeated
    // a.example stays, so the result has three entries in the order typed.
    QTest::newRow("trimmed, empty lines skipped, duplicates kept")
        << "\n  tcp://a.example:1 \n\n\ntls://b.example:2\r\ntcp://a.example:1\n"
        << ok << QStringList{"tcp://a.example:1", "tls://b.example:2", "tcp://a.example:1"};
    QTest::newRow("no port") << "tcp://peer.example" << PeerMessage << QStringList();
    QTest::newRow("port 0") << "tcp://peer.example:0" << PeerMessage << QStringList();
    QTest::newRow("port 65535") << "tcp://peer.example:65535" << ok << QStringList{"tcp://peer.example:65535"};
    QTest::newRow("port 65536") << "tcp://peer.example:65536" << PeerMessage << QStringList();
    QTest::newRow("other scheme") << "ws://peer.example:80" << PeerMessage << QStringList();
    QTest::newRow("no scheme") << "peer.example:80" << PeerMessage << QStringList();
    QTest::newRow("user information") << "tcp://user@peer.example:80" << PeerMessage << QStringList();
    // The user name is empty here, so a check of the user name alone would miss the password.
    QTest::newRow("password without a user name") << "tcp://:secret@host:1" << PeerMessage << QStringList();
    QTest::newRow("empty host") << "tls://:443" << PeerMessage << QStringList();
    // Only a line without any character is skipped. One of blanks counts as a peer, is trimmed to
    // nothing and refused, although the lines around it are good.
    QTest::newRow("line of spaces") << "tcp://a.example:1\n   \ntcp://b.example:2" << PeerMessage << QStringList();
    QTest::newRow("bad line among good ones") << "tcp://a.example:1\nnonsense\ntcp://b.example:2" << PeerMessage << QStringList();
    // No line is left to be checked, so the complaint is about the number and not about a bad
    // peer.
    QTest::newRow("empty") << "" << CountMessage << QStringList();
    QTest::newRow("only line ends") << "\n\n\n" << CountMessage << QStringList();
    QTest::newRow("2048 characters") << peerOfLength(2048) << ok << QStringList{peerOfLength(2048)};
    // The text is 2052 characters long as typed but 2048 once trimmed: the limit applies to the
    // trimmed line.
    QTest::newRow("2048 after trimming") << "  " + peerOfLength(2048) + "  " << ok << QStringList{peerOfLength(2048)};
    QTest::newRow("2049 characters") << peerOfLength(2049) << PeerMessage << QStringList();
    QTest::newRow("16 peers") << peerLines(16) << ok << peerLines(16).split(QLatin1Char('\n'));
    QTest::newRow("17 peers") << peerLines(17) << CountMessage << QStringList();
    // Both rules are broken, by 17 lines and by the last one's scheme. The bad line has to win, so
    // the lines are checked before they are counted.
    QTest::newRow("17 lines, one bad") << peerLines(16) + "\nws://x:1" << PeerMessage << QStringList();
}

void AddProxyDialogTest::peers()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QStringList, stored);

    Sandbox sandbox;
    Window w;
    Input in;
    // Address and port keep their valid defaults, so a refusal can only come from the peers.
    in.peers = text;
    bool accepted = false;
    const QStringList errors = attempt(w, {in}, &accepted);
    QCOMPARE(accepted, error.isEmpty());
    if (!error.isEmpty()) {
        // A list of one, since there was a single attempt; the comparison also fails if the
        // attempt was accepted after all.
        QCOMPARE(errors, QStringList{error});
        QVERIFY(w.profiles.isEmpty());
        return;
    }
    QStringList peers;
    for (const QJsonValue& v : lastProfile(w).value(QStringLiteral("peers")).toArray())
        peers << v.toString();
    QCOMPARE(peers, stored);
}

// 0 can mark a refusal because it is no valid port itself. The rows try both ends of the range and
// the values just outside, and 99999 as the largest number of five digits.
void AddProxyDialogTest::port_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("stored"); // 0: refused with the port message

    QTest::newRow("0") << "0" << 0;
    QTest::newRow("65536") << "65536" << 0;
    QTest::newRow("99999") << "99999" << 0;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("65535") << "65535" << 65535;
    QTest::newRow("2080") << "2080" << 2080;
}

// The port is typed and the field left with Tab, as a user does; what was
// typed must be what is checked and stored, never a value put back.
void AddProxyDialogTest::port()
{
    QFETCH(QString, typed);
    QFETCH(int, stored);

    Sandbox sandbox;
    Window w;
    w.show();
    // Key presses and focus need an active window, so the main window and then the dialog are
    // waited for before anything is typed.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QString error;
    bool accepted = false;
    withDialog(w, [&](QDialog* d) {
        d->activateWindow();
        QTRY_VERIFY(d->isActiveWindow());
        // The address starts out empty and would be refused with its own message, hiding the one
        // for the port.
        d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->setText(QStringLiteral("200::1"));
        auto* port = d->findChild<QSpinBox*>(QStringLiteral("proxyPort"));
        port->setFocus();
        QVERIFY(port->hasFocus());
        // Selects the preset 1080, so that the typed digits replace it instead of being added to
        // it.
        QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(port, typed);
        // Leaving the field is when a spin box normally corrects text outside its range. With
        // 65536 typed, the text must still read 65536 afterwards and not a neighbouring valid
        // port.
        QTest::keyClick(port, Qt::Key_Tab);
        QVERIFY(!port->hasFocus());
        QCOMPARE(port->text(), typed);
        auto* buttons = d->findChild<QDialogButtonBox*>();
        buttons->button(QDialogButtonBox::Save)->click();
        accepted = !d->isVisible();
        if (!accepted) {
            // Read before Cancel, because the label goes away with the dialog.
            error = errorLabel(d)->text();
            QCOMPARE(port->text(), typed);
            buttons->button(QDialogButtonBox::Cancel)->click();
        }
    });
    QCOMPARE(accepted, stored != 0);
    if (stored == 0) {
        QCOMPARE(error, PortMessage);
        QVERIFY(w.profiles.isEmpty());
        QVERIFY(!sandbox.exists());
    } else {
        QCOMPARE(lastProfile(w).value(QStringLiteral("port")).toInt(), stored);
    }
}

// The port field's arrows and the peers editor's scroll bar are drawn in the
// window's colours: visible arrows in the accent colour on the field's
// buttons, a scroll bar of the field's colour with a visible handle.
void AddProxyDialogTest::subControlsInWindowColours()
{
    Sandbox sandbox;
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    withDialog(w, [&](QDialog* d) {
        // field and, further down, handle repeat colours of the style sheet, and muted is its
        // colour for disabled text; accent is the colour of the arrow images. A change of the look
        // has to be made here too.
        const QColor accent("#52decb");
        const QColor muted("#567075");
        const QColor field("#14272c");

        auto* port = d->findChild<QSpinBox*>(QStringLiteral("proxyPort"));
        // A value inside the range, so that both arrows can step and neither is dimmed.
        port->setValue(1080);
        QImage img = port->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The style sheet makes the buttons 26 pixels wide. The rectangle starts at that edge and
        // leaves out the outermost column and row, which belong to the frame: in a field 200 wide
        // it covers columns 174 to 198.
        const QRect up(img.width() - 26, 1, 25, img.height() / 2 - 1);
        const QRect down(img.width() - 26, img.height() / 2, 25, img.height() / 2 - 1);
        // The arrow image is drawn 10 by 6, at most 60 pixels; 15 are enough to prove an arrow
        // while allowing for its empty corners and softened edges.
        QVERIFY2(countNear(img, up, accent, 10) >= 15, "up arrow");
        QVERIFY2(countNear(img, down, accent, 10) >= 15, "down arrow");
        // The text keeps clear of the buttons.
        QCOMPARE(countNear(img, QRect(0, 0, img.width() - 27, img.height()), accent, 10), 0);
        // At the end of the range the arrow that cannot step is dimmed.
        port->setValue(65535);
        // The earlier image is a snapshot and does not follow the new value, so the field is taken
        // again.
        img = port->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(countNear(img, up, accent, 10), 0);
        QVERIFY2(countNear(img, up, muted, 10) >= 15, "dimmed up arrow");
        // Only the arrow that cannot step may change: from 65535 the value can still go down.
        QVERIFY2(countNear(img, down, accent, 10) >= 15, "down arrow at the top");

        auto* peers = d->findChild<QPlainTextEdit*>();
        QStringList lines;
        // Forty lines cannot fit into an editor at most 95 pixels high, so the scroll bar has to
        // appear.
        for (int i = 0; i < 40; ++i)
            lines << QStringLiteral("tcp://peer%1.example:8363").arg(i);
        peers->setPlainText(lines.join(QLatin1Char('\n')));
        QScrollBar* bar = peers->verticalScrollBar();
        QTRY_VERIFY(bar->isVisible());
        QVERIFY(bar->width() <= 10);
        // Taken as the editor shows it, with whatever the bar leaves of the
        // widgets behind it.
        img = peers->grab(QRect(bar->mapTo(peers, QPoint()), bar->size())).toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor handle("#3d6168");
        const QRect all = img.rect();
        // The style sheet keeps the handle at least 24 pixels long and the bar 8 wide. Asking for
        // half that width leaves room for the rounded ends even when the handle is at its
        // shortest.
        QVERIFY2(countNear(img, all, handle, 4) >= 24 * 4, "handle");
        // Everything else is the field's colour or the rounding between the
        // two: no frames, lines or boxes of the platform style.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Each colour channel must lie between the two colours, with 2 to spare for
                // rounding. Red runs from 20 to 61, so 18 to 63 passes; the window's own
                // background, with red 14, fails, and so does a white line.
                const auto between = [](int v, int a, int b) { return v >= std::min(a, b) - 2 && v <= std::max(a, b) + 2; };
                QVERIFY2(between(c.red(), field.red(), handle.red()) && between(c.green(), field.green(), handle.green())
                             && between(c.blue(), field.blue(), handle.blue()),
                         qPrintable(QStringLiteral("%1,%2 %3").arg(x).arg(y).arg(c.name())));
            }
        d->reject();
    });
}

// Tab walks every field and both buttons, out of the peers editor too.
void AddProxyDialogTest::keyboard()
{
    Sandbox sandbox;
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    withDialog(w, [&](QDialog* d) {
        d->activateWindow();
        QTRY_VERIFY(d->isActiveWindow());
        auto* buttons = d->findChild<QDialogButtonBox*>();
        auto* name = d->findChild<QLineEdit*>(QStringLiteral("proxyName"));
        auto* peers = d->findChild<QPlainTextEdit*>();
        name->setFocus();
        QTRY_VERIFY(name->hasFocus());
        // The expected order of the focus chain, from the first field to Cancel.
        const QList<QWidget*> order{name, d->findChild<QLineEdit*>(QStringLiteral("proxyHost")),
                                    d->findChild<QSpinBox*>(QStringLiteral("proxyPort")), peers,
                                    buttons->button(QDialogButtonBox::Save), buttons->button(QDialogButtonBox::Cancel)};
        for (QWidget* expected : order) {
            // Tab goes to whatever really has the focus, as from a keyboard. The check before it
            // names that widget's class on failure and makes sure that one exists.
            QWidget* now = QApplication::focusWidget();
            QVERIFY2(expected->hasFocus(), now ? now->metaObject()->className() : "no focus");
            QTest::keyClick(now, Qt::Key_Tab);
        }
        // After six presses the chain must have closed, back at the first field.
        QVERIFY(name->hasFocus());
        // A text editor normally takes Tab as a character; unchanged text shows that the key only
        // moved the focus.
        QCOMPARE(peers->toPlainText(), DefaultPeer);
        d->reject();
    });
}

// With nothing typed as the name, the profile is called [address]:port. The last two columns are
// the expected profile name and stored address.
void AddProxyDialogTest::name_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("storedHost");

    QTest::newRow("given") << "  Мой прокси " << "200::1" << 1080 << "Мой прокси" << "200::1";
    // The brackets typed with the address must not be doubled in the name.
    QTest::newRow("empty, bracketed address") << "" << "[200:abcd::1]" << 1080 << "[200:abcd::1]:1080" << "200:abcd::1";
    // The name keeps the address as it was typed, while the stored address is shortened to 200::1.
    QTest::newRow("empty, typed as is") << "" << "200:0:0::1" << 2080 << "[200:0:0::1]:2080" << "200::1";
    // A name of blanks counts as empty, and the blanks around the address do not get into the name
    // made from it.
    QTest::newRow("spaces only") << "    " << " 300::5 " << 3128 << "[300::5]:3128" << "300::5";
}

void AddProxyDialogTest::name()
{
    QFETCH(QString, typed);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, name);
    QFETCH(QString, storedHost);

    Sandbox sandbox;
    Window w;
    bool accepted = false;
    attempt(w, {Input{typed, host, port}}, &accepted);
    QVERIFY(accepted);
    const QJsonObject p = lastProfile(w);
    QCOMPARE(p.value(QStringLiteral("name")).toString(), name);
    QCOMPARE(p.value(QStringLiteral("host")).toString(), storedHost);
    QCOMPARE(p.value(QStringLiteral("port")).toInt(), port);
    QCOMPARE(w.profileBox->currentText(), name);
}

// Adds to an existing set and compares both the window and the saved file. The search for the port
// as text has a line end right after the number: Qt writes an object's keys in sorted order, so
// port comes last and no comma follows. A new key sorted after it would break that search.
void AddProxyDialogTest::successSelectsAndSaves()
{
    Sandbox sandbox;
    // Written before the window is made, which takes its profiles from there. The argument is the
    // selected index, so the selection has to move from 0 to the new entry, 3.
    sandbox.write(threeProfiles(0));
    Window w;
    bool accepted = false;
    attempt(w, {Input{QStringLiteral("Tor exit"), QStringLiteral("201::9"), 2080}}, &accepted);
    QVERIFY(accepted);

    QCOMPARE(w.profileBox->count(), 4);
    QCOMPARE(w.profileBox->currentIndex(), 3);
    QCOMPARE(w.profileBox->currentText(), QStringLiteral("Tor exit"));
    // Port 2080 makes the route line name Tor, in keeping with the hint in the dialog.
    QCOMPARE(w.routeLabel->text(), QStringLiteral("Выход через Tor · порт 2080"));
    QVERIFY(w.deleteButton->isEnabled());

    const QJsonObject saved = QJsonDocument::fromJson(sandbox.read()).object();
    QCOMPARE(saved.value(QStringLiteral("selected")).toInt(), 3);
    const QJsonArray profiles = saved.value(QStringLiteral("profiles")).toArray();
    QCOMPARE(profiles.size(), 4);
    // The whole object is compared, so an additional key in a stored profile fails as much as a
    // wrong value.
    QCOMPARE(profiles.at(3).toObject(),
             QJsonObject({{QStringLiteral("name"), QStringLiteral("Tor exit")},
                          {QStringLiteral("host"), QStringLiteral("201::9")},
                          {QStringLiteral("port"), 2080},
                          {QStringLiteral("peers"), QJsonArray{QStringLiteral("tcp://peer.example:8363")}}}));
    // The port is stored as a JSON integer, not as text or a fraction.
    QVERIFY(sandbox.read().contains("\"port\": 2080\n"));
    // Adding a profile rewrites the file, and the node's key that was in it has to survive.
    QCOMPARE(saved.value(QStringLiteral("private_key")).toString(), QString(128, QLatin1Char('a')));
}

void AddProxyDialogTest::cancelAfterFailedAttempt()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(1));
    const QByteArray before = sandbox.read();
    Window w;
    const QJsonArray profilesBefore = w.profiles;
    // Starts as true, so the false checked below can only have come from attempt().
    bool accepted = true;
    const QStringList errors = attempt(w, {Input{QStringLiteral("x"), QStringLiteral("400::1")}}, &accepted);
    QVERIFY(!accepted);
    QCOMPARE(errors, QStringList{AddressMessage});
    QCOMPARE(w.profiles, profilesBefore);
    QCOMPARE(w.profileBox->currentIndex(), 1);
    // Compared byte for byte: a cancelled dialog must not lead to a save, not even one with the
    // same content.
    QCOMPARE(sandbox.read(), before);
}

// All four inputs go through one dialog. Each refusal must replace the message before it, since
// the texts are compared whole, and a refusal must not keep the good input at the end from being
// accepted.
void AddProxyDialogTest::errorLineKeepsLastFailure()
{
    Sandbox sandbox;
    Window w;
    Input badPeer;
    badPeer.peers = QStringLiteral("ws://x:1");
    Input badCount;
    badCount.peers = QString();
    Input good;
    bool accepted = false;
    const QStringList errors =
        attempt(w, {Input{QString(), QStringLiteral("1::1")}, badPeer, badCount, good}, &accepted);
    // The extra parentheses keep the commas inside the braces from being taken for separators of
    // the macro's arguments.
    QCOMPARE(errors, (QStringList{AddressMessage, PeerMessage, CountMessage}));
    QVERIFY(accepted);
    QCOMPARE(w.profiles.size(), 1);
}

void AddProxyDialogTest::everyOpeningStartsAfresh()
{
    Sandbox sandbox;
    Window w;
    // Each field differs from its preset, so anything carried over into the next opening would
    // show.
    Input bad{QStringLiteral("kept?"), QStringLiteral("400::1"), 2080, QStringLiteral("tcp://other.example:1")};
    attempt(w, {bad});
    withDialog(w, [](QDialog* d) {
        QCOMPARE(d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->text(), QString());
        QCOMPARE(d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->text(), QString());
        QCOMPARE(d->findChild<QSpinBox*>(QStringLiteral("proxyPort"))->value(), 1080);
        QCOMPARE(d->findChild<QPlainTextEdit*>()->toPlainText(), DefaultPeer);
        QCOMPARE(errorLabel(d)->text(), QString());
        d->reject();
    });
    // The "+" button opens the same dialog.
    bool opened = false;
    // Set up before the click, because the click does not come back while the dialog is open; the
    // timer fires inside the dialog's own event loop. If no modal dialog comes up, opened stays
    // false and the check below fails.
    QTimer::singleShot(0, &w, [&] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            opened = d->windowTitle() == QStringLiteral("Добавить прокси");
            d->reject();
        }
    });
    w.addButton->click();
    QVERIFY(opened);
    QVERIFY(w.profiles.isEmpty());
    QVERIFY(!sandbox.exists());
}

QTEST_MAIN(AddProxyDialogTest)
#include "add_proxy_dialog_test.moc"
