/*
 * Measures whether traffic and names really go through the VPN and shows the findings as marked
 * lines with hints. start() clears the shared input, asks the helper for its view, and looks up a
 * name as the user, whose result leads to an HTTPS request. Each answer goes into that input, and
 * update() has the functions of the check namespace judge it afresh. The run ends when no line is
 * pending, at the latest when the budget timer sets final. A run number discards late
 * measurements, and stale counts helper replies given up at the timeout.
 */
#include "check.h"

#include "client_settings.h"
#include "held_connection.h"
#include "report.h"
#include "settings.h"
#include "window.h"

#include <QAction>
#include <QComboBox>
#include <QDnsLookup>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

namespace check {

namespace {

using Mark = Line::Mark;

// The user's request and look-up get less than the whole budget, so that
// their failure is told before the window gives up on them.
constexpr int UserWaitMs = 2500;
// An answer cut at this length inside its JSON object no longer parses, so readAnswer() reports it
// as unreadable.
constexpr qsizetype BodyLimit = 8192;

QString peerTime(qint64 us)
{
    if (us < 1000)
        return QStringLiteral("меньше 1 мс");
    // Rounds half up: 1499 µs gives 1 ms and 1500 µs gives 2 ms. Times under 1000 µs have left
    // above, so "0 мс" is not shown.
    return QStringLiteral("%1 мс").arg((us + 500) / 1000);
}

// Judges the address that the outside service saw. A failed request comes first, since it leaves
// nothing to compare. On port 2080 the Tor flag alone decides and the helper is not waited for; on
// other ports the address must equal, as text, the one the helper reports for the VPS.
Line exitLine(const Input& in)
{
    Line l {Mark::Pending, QStringLiteral("Выход в интернет"), QStringLiteral("проверяется…"), {}, {}};
    const QString repeat = QStringLiteral("Проверьте снова; если не поможет, переподключитесь и сохраните отчёт о проблеме.");
    if (!in.exit.done) {
        // Silence counts as a failure only once the budget is spent; until then the pending mark
        // keeps the run open.
        if (in.final) {
            l.mark = Mark::Bad;
            l.text = QStringLiteral("служба проверки не ответила за 3 с");
            l.hint = repeat;
        }
        return l;
    }
    if (!in.exit.error.isEmpty()) {
        l.mark = Mark::Bad;
        l.text = QStringLiteral("запрос через VPN не прошёл: ") + in.exit.error;
        l.hint = QStringLiteral("Проверьте, что VPS и его прокси работают; затем проверьте снова.");
        return l;
    }
    const QString tor = in.exit.isTor ? QStringLiteral(", через Tor") : QString();
    if (in.port == 2080) {
        // A Tor exit changes with its circuit: that the answer says Tor is
        // what shows it is not the machine's own address.
        l.mark = in.exit.isTor ? Mark::Good : Mark::Bad;
        l.text = in.exit.isTor ? QStringLiteral("адрес %1, через Tor").arg(in.exit.ip)
                               : QStringLiteral("адрес %1 — не через Tor").arg(in.exit.ip);
        if (!in.exit.isTor)
            l.hint = QStringLiteral("Трафик не идёт через Tor на VPS: проверьте службу Tor на VPS и переподключитесь.");
        return l;
    }
    // Missing keys read as an empty object and an empty string, so a helper that gave no answer
    // and one that found no address both leave vpsIp empty.
    const QJsonObject vps = in.helper.value(QStringLiteral("exit")).toObject();
    const QString vpsIp = vps.value(QStringLiteral("ip")).toString();
    if (!in.helperAnswered || vpsIp.isEmpty()) {
        // Waits only while the helper can still answer. A reason in helperMissing means that it
        // will not, so the verdict comes at once.
        if (!in.helperAnswered && in.helperMissing.isEmpty() && !in.final)
            return l;
        l.mark = Mark::Bad;
        const QString why = in.helperAnswered ? vps.value(QStringLiteral("error")).toString() : in.helperMissing;
        // One arg() call fills all places in a single pass, so a "%1" inside an error text from
        // outside is not taken for a place to fill.
        l.text = QStringLiteral("адрес %1%2; адрес VPS не узнать: %3").arg(in.exit.ip, tor, why);
        l.hint = repeat;
        return l;
    }
    if (vpsIp == in.exit.ip) {
        l.mark = Mark::Good;
        l.text = QStringLiteral("адрес %1%2 — адрес VPS").arg(in.exit.ip, tor);
        return l;
    }
    l.mark = Mark::Bad;
    l.text = QStringLiteral("адрес %1 — не адрес VPS (VPS выходит с %2): трафик идёт мимо VPN").arg(in.exit.ip, vpsIp);
    l.hint = QStringLiteral("Переподключитесь. Если адрес снова не тот — сохраните отчёт о проблеме и проверьте "
                            "«Сайты без VPN».");
    return l;
}

// Needs both halves: the helper's word on where the system DNS leads, and the user's own look-up.
// The helper's half is judged first, because a name can also be found by a name server outside the
// tunnel, and that success would prove nothing.
Line namesLine(const Input& in)
{
    Line l {Mark::Pending, QStringLiteral("Имена (DNS)"), QStringLiteral("проверяются…"), {}, {}};
    const QJsonObject dns = in.helper.value(QStringLiteral("dns")).toObject();
    // A helper that failed counts as done, but the line still waits for the look-up or the end of
    // the budget.
    const bool helperDone = in.helperAnswered || !in.helperMissing.isEmpty() || in.final;
    if (!helperDone || (!in.lookup.done && !in.final))
        return l;
    if (!in.helperAnswered) {
        l.mark = Mark::Bad;
        l.text = QStringLiteral("не проверено, куда ведёт системный DNS: ") + in.helperMissing;
        l.hint = QStringLiteral("Проверьте снова.");
        return l;
    }
    const QString redirected = dns.value(QStringLiteral("text")).toString();
    // A missing "ok" reads as false, so an answer without its DNS part gives a bad mark and not a
    // good one.
    if (!dns.value(QStringLiteral("ok")).toBool()) {
        l.mark = Mark::Bad;
        l.text = redirected;
        l.hint = QStringLiteral("Системный DNS не ведёт в VPN: переподключитесь. Если повторится — сохраните отчёт о "
                                "проблеме.");
        return l;
    }
    // Covers no answer in time, an error, and a reply without addresses. The last test is also
    // what makes first() below valid, as it must not be called on an empty list.
    if (!in.lookup.done || !in.lookup.error.isEmpty() || in.lookup.addresses.isEmpty()) {
        l.mark = Mark::Bad;
        const QString why = !in.lookup.done ? QStringLiteral("нет ответа за 3 с")
                            : in.lookup.error.isEmpty() ? QStringLiteral("ответ без адресов") : in.lookup.error;
        l.text = redirected + QStringLiteral("; имя %1 не нашлось: %2").arg(in.lookupName, why);
        l.hint = QStringLiteral("DNS через VPN не отвечает: проверьте, что VPS выходит в интернет, и проверьте снова.");
        return l;
    }
    l.mark = Mark::Good;
    l.text = redirected + QStringLiteral("; %1 → %2").arg(in.lookupName, in.lookup.addresses.first());
    return l;
}

// Rests on the helper's answer alone. An error makes the line bad even when the block is reported
// as on. When it is off without an error, the setting noted at the start of the run decides: bad
// if the user wants the block, neutral if not.
Line blockLine(const Input& in)
{
    Line l {Mark::Pending, QStringLiteral("Блокировка без VPN"), QStringLiteral("проверяется…"), {}, {}};
    if (!in.helperAnswered) {
        if (!in.helperMissing.isEmpty() || in.final) {
            l.mark = Mark::Bad;
            l.text = QStringLiteral("не проверена: ") + in.helperMissing;
            l.hint = QStringLiteral("Проверьте снова.");
        }
        return l;
    }
    const QJsonObject block = in.helper.value(QStringLiteral("block")).toObject();
    const QString error = block.value(QStringLiteral("error")).toString();
    if (block.value(QStringLiteral("on")).toBool() && error.isEmpty()) {
        l.mark = Mark::Good;
        l.text = QStringLiteral("включена; остановлено пакетов программ с начала подключения: IPv4 — %1, IPv6 — %2")
                     .arg(block.value(QStringLiteral("ipv4")).toInteger())
                     .arg(block.value(QStringLiteral("ipv6")).toInteger());
        return l;
    }
    if (!error.isEmpty()) {
        l.mark = Mark::Bad;
        l.text = error;
        l.hint = QStringLiteral("Переподключитесь: блокировка ставится заново в начале подключения.");
        return l;
    }
    // Off by the user's choice: nothing is wrong, but nothing holds the
    // traffic back should the tunnel break.
    l.mark = in.blockSetting ? Mark::Bad : Mark::Neutral;
    l.text = QStringLiteral("выключена");
    l.hint = in.blockSetting ? QStringLiteral("Переподключитесь, чтобы блокировка включилась.")
                             : QStringLiteral("Включить: меню → Настройки → «Блокировать интернет без VPN».");
    return l;
}

// One peer in contact is enough for a good mark: 1 of 3 is good with a hint to replace the others,
// while 0 of 3 is bad. An empty list counts as 0 of 0 and is bad too.
Line peersLine(const Input& in)
{
    Line l {Mark::Pending, QStringLiteral("Пиры"), QStringLiteral("проверяются…"), {}, {}};
    if (!in.helperAnswered) {
        if (!in.helperMissing.isEmpty() || in.final) {
            l.mark = Mark::Bad;
            l.text = QStringLiteral("нет данных: ") + in.helperMissing;
            l.hint = QStringLiteral("Проверьте снова.");
        }
        return l;
    }
    const QJsonObject peers = in.helper.value(QStringLiteral("peers")).toObject();
    // Kept apart from a known list with no peer up, since that verdict would blame the peers when
    // only the data is absent.
    if (!peers.value(QStringLiteral("known")).toBool()) {
        l.mark = Mark::Bad;
        l.text = QStringLiteral("нет данных");
        const QString why = peers.value(QStringLiteral("error")).toString();
        if (!why.isEmpty())
            l.text += QStringLiteral(": ") + why;
        l.hint = QStringLiteral("Проверьте снова через несколько секунд.");
        return l;
    }
    const QJsonArray list = peers.value(QStringLiteral("peers")).toArray();
    qsizetype up = 0;
    for (const QJsonValue& v : list) {
        const QJsonObject p = v.toObject();
        const QString uri = p.value(QStringLiteral("uri")).toString();
        if (p.value(QStringLiteral("up")).toBool()) {
            ++up;
            // An absent or null time is not a number, and the peer is then listed without one.
            // Read as an integer it would be 0 and show as less than 1 ms.
            const QJsonValue rtt = p.value(QStringLiteral("rtt_us"));
            l.details << QStringLiteral("✓ %1 — на связи%2")
                             .arg(uri, rtt.isDouble() ? QStringLiteral(", ") + peerTime(rtt.toInteger()) : QString());
        } else {
            const QString error = p.value(QStringLiteral("error")).toString();
            l.details << QStringLiteral("✗ %1 — нет связи%2").arg(uri, error.isEmpty() ? QString() : QStringLiteral(": ") + error);
        }
    }
    l.text = QStringLiteral("%1 из %2 на связи").arg(up).arg(list.size());
    if (up == 0) {
        l.mark = Mark::Bad;
        l.hint = QStringLiteral("Ни один пир не отвечает: добавьте в прокси другие пиры (их блокируют по одному).");
    } else {
        l.mark = Mark::Good;
        if (up < list.size())
            l.hint = QStringLiteral("Недоступные пиры стоит заменить, пока работают остальные.");
    }
    return l;
}

// The client's own version is compiled in and the other two come from the helper. An empty one is
// shown as "?" and makes the line bad; the versions are not compared with each other.
Line versionsLine(const Input& in)
{
    Line l {Mark::Pending, QStringLiteral("Версии"), QStringLiteral("проверяются…"), {}, {}};
    if (!in.helperAnswered) {
        if (!in.helperMissing.isEmpty() || in.final) {
            l.mark = Mark::Bad;
            l.text = QStringLiteral("не узнать: ") + in.helperMissing;
            l.hint = QStringLiteral("Проверьте снова.");
        }
        return l;
    }
    const QJsonObject v = in.helper.value(QStringLiteral("versions")).toObject();
    const QString ygg = v.value(QStringLiteral("yggdrasil")).toString();
    const QString sing = v.value(QStringLiteral("sing_box")).toString();
    l.text = QStringLiteral("yggdrasil %1 · sing-box %2 · Quorvane %3")
                 .arg(ygg.isEmpty() ? QStringLiteral("?") : ygg, sing.isEmpty() ? QStringLiteral("?") : sing,
                      QStringLiteral(QUORVANE_VERSION));
    l.mark = ygg.isEmpty() || sing.isEmpty() ? Mark::Bad : Mark::Good;
    if (l.mark == Mark::Bad)
        l.hint = QStringLiteral("Версию программы не узнать: переустановите Quorvane.");
    return l;
}

} // namespace

// Builds all lines anew from the input and keeps nothing between calls, so update() can call it
// after each partial answer. The extra line for a path being rebuilt is bad and not pending, so it
// does not hold the run open.
QList<Line> lines(const Input& in)
{
    QList<Line> out;
    if (in.helperAnswered && in.helper.value(QStringLiteral("state")).toString() == QLatin1String("rebuilding"))
        out << Line {Mark::Bad, QStringLiteral("Связь"),
                     QStringLiteral("восстанавливается: ") + in.helper.value(QStringLiteral("cause")).toString(),
                     QStringLiteral("Подождите: Quorvane восстанавливает связь сам, проверка повторится."), {}};
    out << exitLine(in) << namesLine(in) << blockLine(in) << peersLine(in) << versionsLine(in);
    return out;
}

// The plain-text form that finish() stores. A line reads like "[+] Пиры: 2 из 3 на связи", with
// its details and hint indented below it.
QString text(const QList<Line>& lines)
{
    QString out;
    for (const Line& l : lines) {
        const char* mark = l.mark == Mark::Good ? "[+]" : l.mark == Mark::Bad ? "[-]" : l.mark == Mark::Neutral ? "[ ]" : "[…]";
        // The pending mark holds a character outside Latin-1, hence the conversion from UTF-8.
        out += QString::fromUtf8(mark) + QLatin1Char(' ') + l.title + QStringLiteral(": ") + l.text + QLatin1Char('\n');
        for (const QString& d : l.details)
            out += QStringLiteral("      ") + d + QLatin1Char('\n');
        if (!l.hint.isEmpty())
            out += QStringLiteral("      → ") + l.hint + QLatin1Char('\n');
    }
    return out;
}

// Each way out of the finished handler calls done with the done flag set, so a failed request
// gives a bad line and not one that stays pending.
void askExitAsUser(QNetworkAccessManager& network, const QString& host, const QString& address,
                   std::function<void(UserExit)> done)
{
    // A connection kept from the last check would show the exit of then,
    // not of now.
    network.clearConnectionCache();
    QUrl url(QStringLiteral("https://%1/api/ip").arg(host));
    QNetworkRequest request;
    // With no address the name stays in the URL and Qt resolves it itself, so the exit can still
    // be measured when the look-up has failed.
    if (!address.isEmpty()) {
        // The address the check's own look-up found, the name for the
        // server's certificate, its name indication and the Host line.
        url.setHost(address);
        request.setPeerVerifyName(host);
        request.setRawHeader("Host", host.toUtf8());
    }
    request.setUrl(url);
    // Limits a stretch without any bytes moving, not the whole transfer; the window's budget
    // bounds the whole.
    request.setTransferTimeout(UserWaitMs);
    QNetworkReply* reply = network.get(request);
    QObject::connect(reply, &QNetworkReply::finished, &network, [reply, done] {
        reply->deleteLater();
        UserExit e;
        e.done = true;
        if (reply->error() != QNetworkReply::NoError) {
            e.error = reply->errorString();
            done(e);
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Qt already reports 4xx and 5xx answers as errors above, so this catches the rest, such
        // as 204.
        if (status != 200) {
            e.error = QStringLiteral("служба проверки ответила HTTP %1").arg(status);
            done(e);
            return;
        }
        done(readAnswer(reply->read(BodyLimit)));
    });
}

void lookUpAsUser(QObject& context, const QString& host, std::function<void(UserLookup)> done)
{
    // QDnsLookup asks the name servers of /etc/resolv.conf, as the system's
    // resolver does, and not /etc/hosts.
    auto* dns = new QDnsLookup(QDnsLookup::A, host, &context);
    auto* limit = new QTimer(dns);
    limit->setSingleShot(true);
    // abort() makes the look-up finish with OperationCancelledError, so a timeout takes the same
    // way through the handler below as any other result. The timer is a child of the look-up and
    // goes with it.
    QObject::connect(limit, &QTimer::timeout, dns, &QDnsLookup::abort);
    QObject::connect(dns, &QDnsLookup::finished, &context, [dns, done] {
        dns->deleteLater();
        UserLookup l;
        l.done = true;
        if (dns->error() != QDnsLookup::NoError) {
            l.error = dns->error() == QDnsLookup::OperationCancelledError ? QStringLiteral("нет ответа за 3 с")
                                                                          : dns->errorString();
        } else {
            for (const QDnsHostAddressRecord& r : dns->hostAddressRecords())
                l.addresses << r.value().toString();
        }
        done(l);
    });
    limit->start(UserWaitMs);
    // Started last, with the handler and the time limit already in place.
    dns->lookup();
}

UserExit readAnswer(const QByteArray& body)
{
    UserExit e;
    e.done = true;
    QJsonParseError parse {};
    const QJsonDocument doc = QJsonDocument::fromJson(body.left(BodyLimit), &parse);
    // A parse error gives a null document, so this one test covers broken JSON as well as a valid
    // array.
    if (!doc.isObject()) {
        e.error = QStringLiteral("ответ службы проверки не читается");
        return e;
    }
    const QJsonObject o = doc.object();
    // Looking up a key in a JSON object depends on its case, hence the loop: "ip" and "IP" both
    // match. A value of another type reads as an empty string or false.
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (it.key().compare(QLatin1String("IP"), Qt::CaseInsensitive) == 0)
            e.ip = it.value().toString();
        else if (it.key().compare(QLatin1String("IsTor"), Qt::CaseInsensitive) == 0)
            e.isTor = it.value().toBool();
    }
    // An answer such as {"IsTor":true} ends here as an error, and exitLine() looks at the error
    // before the flag.
    if (e.ip.isEmpty())
        e.error = QStringLiteral("служба проверки не назвала адрес");
    return e;
}

} // namespace check

// openCheck() and installCheck() find the dialog by this name and cast it without a type check, so
// no other dialog directly under the window may carry it.
const QString CheckWindow::Name = QStringLiteral("connectionCheck");

namespace {

QLabel* plain(const QString& text, const char* name = nullptr)
{
    auto* l = new QLabel(text);
    // Peer URIs, error texts of outside programs: never markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    return l;
}

} // namespace

// Builds the frame once; later only the contents of rows are replaced, by showLines(). Nothing is
// measured until start() is called.
CheckWindow::CheckWindow(Window& window)
    : QDialog(&window)
    , window(window)
{
    setObjectName(Name);
    setWindowTitle(QStringLiteral("Проверка подключения"));
    resize(580, 360);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 18);
    layout->setSpacing(10);
    stateLabel = plain(QString());
    stateLabel->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
    layout->addWidget(stateLabel);
    rows = new QVBoxLayout;
    rows->setSpacing(10);
    layout->addLayout(rows);
    layout->addStretch(1);
    timeLabel = plain(QString(), "muted");
    layout->addWidget(timeLabel);

    auto* buttons = new QHBoxLayout;
    connectButton = new QPushButton(QStringLiteral("Подключить"));
    againButton = new QPushButton(QStringLiteral("Проверить снова"));
    reportButton = new QPushButton(QStringLiteral("Сохранить отчёт о проблеме…"));
    auto* closeButton = new QPushButton(QStringLiteral("Закрыть"));
    buttons->addWidget(connectButton);
    buttons->addWidget(againButton);
    buttons->addStretch(1);
    buttons->addWidget(reportButton);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
    // Enter closes the window; the report is saved only when asked for.
    for (QPushButton* b : {connectButton, againButton, reportButton})
        b->setAutoDefault(false);
    closeButton->setDefault(true);

    budget.setSingleShot(true);
    // A coarse timer may fire a twentieth early or late; the budget is the
    // check's promise of an answer.
    budget.setTimerType(Qt::PreciseTimer);
    connect(&budget, &QTimer::timeout, this, [this] {
        // From here on the callbacks of start() and takeReply() drop what arrives, so the result
        // cannot change under the reader. With final set no line stays pending, and update() below
        // finishes the run.
        input.final = true;
        if (!input.helperAnswered && input.helperMissing.isEmpty()) {
            // Its reply may still come; it belongs to this run, not the next.
            if (awaiting)
                ++stale;
            awaiting = false;
            // The reason is chosen at the moment of the timeout: a helper busy rebuilding the path
            // is told apart from a silent one.
            input.helperMissing = this->window.held.reconnecting()
                                      ? QStringLiteral("VPN-компонент занят восстановлением связи")
                                      : QStringLiteral("VPN-компонент не ответил за 3 с");
        }
        update();
    });
    connect(againButton, &QPushButton::clicked, this, [this] { start(); });
    // The guard keeps a second connection attempt from starting during one under way or a
    // disconnection. The check itself starts later, when follow() finds the tunnel up and waiting
    // set.
    connect(connectButton, &QPushButton::clicked, this, [this] {
        if (!this->window.connecting && !this->window.connected && !this->window.disconnecting)
            this->window.connectVpn();
        follow();
    });
    connect(reportButton, &QPushButton::clicked, this, [this] { saveProblemReport(this->window); });
    connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
    defaultMeasurements();
}

// Both measurements are function members, so start() does not depend on how they are made. The
// lambdas copy the host because they outlive this function's local variable.
void CheckWindow::defaultMeasurements()
{
    network = new QNetworkAccessManager(this);
    // The check measures the tunnel: a proxy of the session's environment
    // would measure that proxy instead.
    network->setProxy(QNetworkProxy::NoProxy);
    const QString host = QStringLiteral(QUORVANE_EXIT_CHECK_HOST);
    askExit = [this, host](const QString& address, std::function<void(check::UserExit)> done) {
        check::askExitAsUser(*network, host, address, std::move(done));
    };
    lookUp = [this, host](std::function<void(check::UserLookup)> done) {
        check::lookUpAsUser(*this, host, std::move(done));
    };
}

// Begins a run, or only notes that one is wanted when there is no connection. All results of the
// previous run are cleared first, and the raised run number makes its callbacks fail their test.
void CheckWindow::start()
{
    ++run;
    budget.stop();
    finished = false;
    waiting = false;
    input = check::Input {};
    // With no profile chosen the index is -1 and the port becomes 0, for which exitLine() compares
    // the address with that of the VPS.
    const int i = window.profileBox->currentIndex();
    input.port = i >= 0 && i < window.profiles.size()
                     ? window.profiles.at(i).toObject().value(QStringLiteral("port")).toInt()
                     : 0;
    input.blockSetting = window.settings.flag(setting::Block);
    input.lookupName = QStringLiteral(QUORVANE_EXIT_CHECK_HOST);

    // Without a tunnel nothing is measured. During a connection attempt waiting is set here; with
    // no attempt under way update() sets it while showing the advice to connect.
    if (!window.connected) {
        running = false;
        // A connection on its way: the check starts once it is up.
        waiting = window.connecting;
        update();
        return;
    }
    running = true;
    startedAt = QDateTime::currentDateTime();
    clock.start();
    budget.start(BudgetMs);
    awaiting = window.request(QStringLiteral("check"));
    // A request that could not be sent gets its reason at once, so the helper's lines need not
    // wait for the budget. The user's own measurements below still run.
    if (!awaiting)
        input.helperMissing = QStringLiteral("нет связи с VPN-компонентом");
    const int mine = run;
    QPointer<CheckWindow> self(this);
    lookUp([self, mine](check::UserLookup l) {
        // A result may come after the window is gone, after another start() or after the budget.
        // The guarded pointer is tested first because the other two tests read through it.
        if (!self || self->run != mine || self->input.final)
            return;
        self->input.lookup = l;
        self->update();
        // Asked after the look-up because it uses the address found there, and also when the
        // look-up failed: value(0) of an empty list is an empty string, for which askExitAsUser()
        // keeps the name.
        self->askExit(l.addresses.value(0), [self, mine](check::UserExit e) {
            if (!self || self->run != mine || self->input.final)
                return;
            self->input.exit = e;
            self->update();
        });
    });
    update();
}

void CheckWindow::takeReply(const QJsonObject& event)
{
    // Replies are matched by count, which relies on the helper answering in order. After one
    // timeout stale is 1: the next reply brings it to 0 and is dropped, and the one after that is
    // read.
    if (stale > 0) {
        --stale;
        return;
    }
    if (!running || !awaiting || input.final)
        return;
    awaiting = false;
    // A refusal counts as no answer, and its text becomes the reason shown on the lines that
    // depend on the helper.
    input.helperAnswered = event.value(QStringLiteral("ok")).toBool();
    input.helper = event;
    if (!input.helperAnswered)
        input.helperMissing = event.value(QStringLiteral("text")).toString();
    update();
}

// Brings the dialog in line with the window's connection. It starts a run only when one is
// awaited, the tunnel is up and not being rebuilt, and the dialog is visible, so a closed dialog
// does not measure unasked. During a run it redraws nothing, as the run's own answers do that.
void CheckWindow::follow()
{
    // A helper that has gone owes nothing any more.
    if (!window.connected && !window.connecting)
        stale = 0;
    if (window.connected && !window.held.reconnecting() && waiting && isVisible()) {
        start();
        return;
    }
    if (!running)
        update();
}

// Redraws the dialog and ends a run that has settled. Before a run it shows one line about the
// connection; during and after a run it shows the lines made from the input, so a finished result
// stays in view until the next start().
void CheckWindow::update()
{
    const bool up = window.connected;
    connectButton->setVisible(!up && !window.connecting && !window.disconnecting);
    againButton->setEnabled(up && !running);
    if (!running && !finished) {
        QList<check::Line> none;
        if (window.connecting) {
            stateLabel->setText(QStringLiteral("Подключение ещё устанавливается"));
            none << check::Line {check::Line::Mark::Pending, QStringLiteral("Проверка"),
                                 QStringLiteral("начнётся, когда подключение установится"), {}, {}};
        } else {
            stateLabel->setText(QStringLiteral("VPN не подключён"));
            none << check::Line {check::Line::Mark::Bad, QStringLiteral("Подключение"), QStringLiteral("не установлено"),
                                 QStringLiteral("Нажмите «Подключить»: проверка начнётся, когда подключение "
                                                "установится."),
                                 {}};
            // Makes the promise in the hint true: once connected, follow() finds this set and
            // starts the check.
            waiting = true;
        }
        timeLabel->clear();
        showLines(none);
        shown = none;
        return;
    }
    stateLabel->setText(window.held.reconnecting() ? QStringLiteral("Связь восстанавливается")
                                                   : QStringLiteral("Подключено"));
    const QList<check::Line> now = check::lines(input);
    // A redraw replaces the labels and would drop text the user has selected in them, so unchanged
    // lines are left alone.
    if (now != shown) {
        shown = now;
        showLines(now);
    }
    bool pending = false;
    for (const check::Line& l : now)
        pending = pending || l.mark == check::Line::Mark::Pending;
    // Comes after shown has been set, because finish() stores the text of those lines. A neutral
    // mark is a verdict and does not hold the run open.
    if (running && !pending)
        finish();
}

// Ends the run and keeps its result as text in lastResult. Clearing running before anything else
// lets later calls of update() redraw without finishing twice.
void CheckWindow::finish()
{
    running = false;
    finished = true;
    budget.stop();
    tookMs = clock.elapsed();
    // The Russian locale gives a decimal comma: 2340 ms is shown as "2,3", while the stored text
    // keeps the whole milliseconds.
    timeLabel->setText(QStringLiteral("Проверено %1 за %2 с")
                           .arg(startedAt.toString(QStringLiteral("HH:mm:ss")),
                                QLocale(QLocale::Russian).toString(double(tookMs) / 1000.0, 'f', 1)));
    againButton->setEnabled(window.connected);
    lastResult = QStringLiteral("Проверка подключения %1 (%2 мс)\n")
                     .arg(startedAt.toString(Qt::ISODate))
                     .arg(tookMs)
        + check::text(shown);
    // A path being rebuilt answers in part; the check runs again when it is
    // back.
    waiting = window.held.reconnecting();
}

void CheckWindow::showLines(const QList<check::Line>& lines)
{
    // takeAt() hands over only the layout item, while the row widget still belongs to the dialog,
    // so both are released separately. The labels go with their row as its children.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    for (const check::Line& l : lines) {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(10);
        using Mark = check::Line::Mark;
        auto* mark = plain(l.mark == Mark::Good      ? QStringLiteral("✓")
                           : l.mark == Mark::Bad     ? QStringLiteral("✗")
                           : l.mark == Mark::Neutral ? QStringLiteral("–")
                                                     : QStringLiteral("…"),
                           "mark");
        mark->setWordWrap(false);
        // The fixed width starts the texts of all rows at the same place, whichever sign is shown.
        mark->setFixedWidth(22);
        mark->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        mark->setStyleSheet(l.mark == Mark::Good  ? QStringLiteral("color:#52decb;font-size:18px;font-weight:700;")
                            : l.mark == Mark::Bad ? QStringLiteral("color:#f4b8ac;font-size:18px;font-weight:700;")
                                                  : QStringLiteral("color:#7e999e;font-size:18px;"));
        // A screen reader gets a word in place of the sign; neutral and pending share one, as
        // neither is a judgement.
        mark->setAccessibleName(l.mark == Mark::Good  ? QStringLiteral("хорошо")
                                : l.mark == Mark::Bad ? QStringLiteral("плохо")
                                                      : QStringLiteral("нет оценки"));
        h->addWidget(mark);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* title = plain(l.title + QStringLiteral(": ") + l.text, "line");
        title->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(title);
        for (const QString& d : l.details) {
            auto* detail = plain(d, "detail");
            // A long detail wraps under itself, not under the line's title.
            detail->setContentsMargins(16, 0, 0, 0);
            column->addWidget(detail);
        }
        if (!l.hint.isEmpty()) {
            auto* hint = plain(l.hint, "hint");
            hint->setStyleSheet(QStringLiteral("color:#7e999e;"));
            column->addWidget(hint);
        }
        // The stretch gives the text all the width beside the mark, and long lines wrap within it.
        h->addLayout(column, 1);
        rows->addWidget(row);
    }
    // As tall as its lines, no taller.
    if (isVisible())
        QTimer::singleShot(0, this, [this] { resize(width(), sizeHint().height()); });
}

// Keeps one dialog for each window: closing only hides it, and the next call finds it by name and
// starts a new run. show() comes before start() because showLines() fits the height only while the
// dialog is visible.
CheckWindow* openCheck(Window& window)
{
    auto* w = static_cast<CheckWindow*>(window.findChild<QDialog*>(CheckWindow::Name, Qt::FindDirectChildrenOnly));
    if (!w)
        w = new CheckWindow(window);
    w->show();
    w->raise();
    w->activateWindow();
    w->start();
    return w;
}

void installCheck(Window& window)
{
    const QKeySequence key(Qt::CTRL | Qt::SHIFT | Qt::Key_K);
    QAction* action = window.contextMenu->addAction(QStringLiteral("Проверить подключение…"));
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, &window, [&window] { openCheck(window); });
    // The action shows the key beside its menu entry, while this shortcut makes it work when the
    // menu is closed.
    auto* shortcut = new QShortcut(key, &window);
    QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { openCheck(window); });
    // Looks the dialog up for each reply and holds no pointer to it, so a reply that arrives when
    // there is no dialog is simply dropped.
    window.replyHandlers[QStringLiteral("check")] = [&window](const QJsonObject& event) {
        if (auto* w = static_cast<CheckWindow*>(window.findChild<QDialog*>(CheckWindow::Name, Qt::FindDirectChildrenOnly)))
            w->takeReply(event);
    };
}
