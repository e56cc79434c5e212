/*
 * Collects a plain-text problem report, hides keys, peers and public addresses in it, and saves it
 * where the user chooses. A menu action asks the helper for its state; the reply or a timeout,
 * whichever comes first, lets ReportState go on to gather, mask and the save dialog, and without a
 * helper that step follows at once. gather returns the text unmasked, so it has to pass through
 * mask before it is written. Masker gives one value the same digits throughout a report, and
 * mask's passes run in a fixed order, from whole key blocks and peer URIs to bare addresses.
 */
#include "report.h"

#include "check.h"
#include "client_settings.h"
#include "window.h"

#include <QAction>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <set>

namespace report {

namespace {

// Every program that the report runs as the user ends within this time.
constexpr int ProgramWaitMs = 2000;
// The router's rules and the helper's two in front of them.
constexpr int FirstRulePref = 20818;
constexpr int LastRulePref = 20830;

const QString KeyRemoved = QStringLiteral("[закрытый ключ удалён]");

// One masked value: its kind and a short hash of it with the report's salt.
// The salt makes the hash differ between reports, so that nobody can look
// an address up by hashing all four billion.
class Masker {
public:
    Masker(const QByteArray& salt, const QStringList& peers)
        : salt(salt)
    {
        for (const QString& p : peers)
            peerHosts.insert(normal(p));
    }

    QString token(const QString& kind, const QString& value) const
    {
        // The kind is left out of the hash, so the six digits depend on the salt and the
        // normalised value alone: two spellings of one address give the same digits.
        const QByteArray digest
            = QCryptographicHash::hash(salt + '\n' + normal(value).toUtf8(), QCryptographicHash::Sha256).toHex();
        return QStringLiteral("<%1:%2>").arg(kind, QString::fromLatin1(digest.left(6)));
    }

    bool isPeer(const QString& host) const { return peerHosts.count(normal(host)) > 0; }

    // One spelling for one address: canonical IPv6, lower-case names.
    static QString normal(QString value)
    {
        if (value.startsWith(QLatin1Char('[')) && value.endsWith(QLatin1Char(']')))
            value = value.mid(1, value.size() - 2);
        QHostAddress a;
        if (a.setAddress(value))
            return a.toString();
        return value.toLower();
    }

    QByteArray salt;
    std::set<QString> peerHosts;
};

// What an IPv4 address is: kept when it says nothing of where the user or
// the VPS is (loopback, the private and shared ranges, link-local,
// multicast, the tunnel's own, the fixed DNS-over-HTTPS resolver).
bool publicIPv4(quint32 a)
{
    // Compares the top bits of both numbers. For 172.16/12 the shift is 20 bits, so 0xAC14FFFF and
    // the range's 0xAC100000 both become 0xAC1 and match.
    const auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (a == 0x01010101u)  // 1.1.1.1, the resolver every user's tun.json names
        return false;
    return !(in(0x00000000u, 8) || in(0x0A000000u, 8) || in(0x64400000u, 10) || in(0x7F000000u, 8)
             || in(0xA9FE0000u, 16) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0xE0000000u, 4)
             || a == 0xFFFFFFFFu);
}

enum class Six { Keep, Overlay, Public };

Six classifyIPv6(const QHostAddress& a)
{
    // The tests look at the first byte: 0x02 and 0x03 make an overlay address, 0x20 to 0x3F a
    // public one. Loopback, link-local and unique local addresses match neither and are kept.
    const Q_IPV6ADDR b = a.toIPv6Address();
    // Yggdrasil's node addresses and subnets: 200::/7.
    if ((b[0] & 0xFE) == 0x02)
        return Six::Overlay;
    // Global unicast: 2000::/3 (the rest of it).
    if ((b[0] & 0xE0) == 0x20)
        return Six::Public;
    // IPv4-mapped addresses are their IPv4 address.
    bool mapped = false;
    // Such an address starts with zero bytes and so matches neither test above; it counts as
    // public only when the IPv4 address inside it does.
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped && publicIPv4(v4))
        return Six::Public;
    return Six::Keep;
}

QString maskPem(const QString& text)
{
    // The lazy middle stops at the first END line, so text between two key blocks survives; the
    // dot has to match line breaks because a block spans several lines.
    static const QRegularExpression pem(
        QStringLiteral("-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----"),
        QRegularExpression::DotMatchesEverythingOption);
    QString out = text;
    out.replace(pem, KeyRemoved);
    return out;
}

// Applies `fn` to every match of `re`, replacing it with what fn returns.
template <class Fn>
QString replaceAll(const QString& text, const QRegularExpression& re, Fn fn)
{
    // The result is built beside the text rather than by replacing in place, so what fn returns is
    // not searched again and the match positions stay valid. last is where the copied part ends.
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += fn(m);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString maskKeys(const QString& text, const Masker& masker)
{
    // A node's private key is 128 hexadecimal digits, its public key 64;
    // any run that long is taken for one of them.
    static const QRegularExpression hex(QStringLiteral("(?<![0-9A-Za-z])[0-9A-Fa-f]{64,}(?![0-9A-Za-z])"));
    return replaceAll(text, hex, [&](const QRegularExpressionMatch& m) {
        // A run of 64 to 127 digits becomes a token, which lets a reader see where the same key
        // occurs again. From 128 digits on it is removed outright, without even a hash.
        const QString run = m.captured(0);
        if (run.size() == 128 || run.size() > 128)
            return KeyRemoved;
        return masker.token(QStringLiteral("ключ"), run);
    });
}

// A host as it stands in a peer URI: [IPv6], IPv4 or a name.
QString maskHost(const QString& host, const Masker& masker)
{
    return masker.token(QStringLiteral("пир"), host);
}

// scheme://[user@]host[:port][/path][?query]: the host, any host in the
// path (a SOCKS peer's target) and the query (a pinned key, a server name)
// are the peer's. The URI ends before a punctuation mark that ends its
// sentence.
const QRegularExpression& peerUri()
{
    // Captures: 1 scheme, 2 user, 3 host, 4 port with its colon, 5 path, 6 query. maskPeerUris and
    // mask rely on these numbers. The lookahead leaves a closing colon or full stop outside the
    // URI, so the punctuation of a log line is not swallowed.
    static const QRegularExpression uri(QStringLiteral(
        R"((?<![A-Za-z])(tcp|tls|quic|ws|wss|socks|sockstls|unix)://([^\s/?#"'<>,@]+@)?(\[[0-9A-Fa-f:.%]+\]|[^\s/?#"'<>,:\[\]]+)(:\d+)?(/[^\s?#"'<>,]*)?(\?[^\s#"'<>]*?)?(?=[:,;.)]?(?:\s|$|["'<>])))"));
    return uri;
}

QString maskPeerUris(const QString& text, const Masker& masker)
{
    return replaceAll(text, peerUri(), [&](const QRegularExpressionMatch& m) {
        // Scheme and port stay readable; the user part, capture 2, is left out without a mark.
        QString out = m.captured(1) + QStringLiteral("://") + maskHost(m.captured(3), masker) + m.captured(4);
        const QString path = m.captured(5);
        if (path.size() > 1) {
            // The last colon splits off the target's port, so colons inside a bracketed IPv6
            // target with a port do no harm. In /host:443 it is at index 5: the target is the 4
            // characters after the slash, and :443 is kept as it is.
            const qsizetype colon = path.lastIndexOf(QLatin1Char(':'));
            const QString target = colon > 1 ? path.mid(1, colon - 1) : path.mid(1);
            out += QLatin1Char('/') + maskHost(target, masker) + (colon > 1 ? path.mid(colon) : QString());
        } else {
            out += path;
        }
        if (!m.captured(6).isEmpty())
            out += QStringLiteral("?<скрыто>");
        return out;
    });
}

QString maskPeerNames(const QString& text, const Masker& masker)
{
    QString out = text;
    for (const QString& host : masker.peerHosts) {
        QHostAddress literal;
        if (literal.setAddress(host))
            continue;  // addresses are found by the address passes below
        // The name must stand alone: with example.org as a peer, sub.example.org and
        // example.org.uk are left, while a full stop that ends a sentence does not prevent the
        // match. The stored names are lower-case, hence the option; the escape keeps their dots
        // literal.
        const QRegularExpression name(QStringLiteral("(?<![0-9A-Za-z.-])%1(?![0-9A-Za-z-]|\\.[0-9A-Za-z])")
                                          .arg(QRegularExpression::escape(host)),
                                      QRegularExpression::CaseInsensitiveOption);
        out = replaceAll(out, name, [&](const QRegularExpressionMatch& m) { return maskHost(m.captured(0), masker); });
    }
    return out;
}

// A range of many hosts (the block's 200::/7, the ranges of the rules) says
// nothing of where anybody is: an address whose host bits are all zero,
// followed by a prefix no longer than `widest`.
bool wideRange(const QHostAddress& a, const QString& prefix, int widest)
{
    if (prefix.isEmpty())
        return false;
    bool ok = false;
    const int bits = prefix.mid(1).toInt(&ok);
    if (!ok || bits > widest)
        return false;
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = a.toIPv4Address();
        // Shifting out the network bits leaves the host bits: 0x0A000000 with /8 gives 0 and is a
        // range, 0x0A000001 gives 0x100 and is not. A zero prefix is handled apart because
        // shifting a 32-bit number by 32 is undefined.
        return bits == 0 ? v4 == 0 : (v4 << bits) == 0;
    }
    const Q_IPV6ADDR b = a.toIPv6Address();
    // Walks the host bits from the highest: bit i is in byte i / 8, counted from that byte's top.
    // For 200::/7 the first byte is 0x02, whose one set bit has index 6 and so belongs to the
    // network.
    for (int i = bits; i < 128; ++i)
        if ((b[i / 8] >> (7 - i % 8)) & 1)
            return false;
    return true;
}

QString maskIPv6(const QString& text, const Masker& masker)
{
    static const QRegularExpression six(QStringLiteral(
        "(?<![0-9A-Za-z:.])((?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?:\\.\\d{1,3}){0,3})(?![0-9A-Za-z:])(/\\d{1,3})?"));
    return replaceAll(text, six, [&](const QRegularExpressionMatch& m) {
        const QString candidate = m.captured(1);
        const QString prefix = m.captured(2);
        QHostAddress a;
        // The pattern is loose and setAddress decides: a time such as 12:34:56 fits it too, is
        // refused as an address and goes back unchanged.
        if (!a.setAddress(candidate) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return m.captured(0);
        // Checked before the peers and classes, so that a whole block such as 200::/7 stays
        // readable. Up to 32 bits count as wide; a node's own /64 subnet is masked.
        if (wideRange(a, prefix, 32))
            return m.captured(0);
        // A peer comes before its class, so it keeps the token that its URI has, and a peer on a
        // private address is masked as well.
        if (masker.isPeer(candidate))
            return maskHost(candidate, masker) + prefix;
        switch (classifyIPv6(a)) {
        case Six::Overlay:
            return masker.token(QStringLiteral("ygg"), candidate) + prefix;
        case Six::Public:
            return masker.token(QStringLiteral("адрес"), candidate) + prefix;
        case Six::Keep:
            break;
        }
        return m.captured(0);
    });
}

QString maskIPv4(const QString& text, const Masker& masker)
{
    static const QRegularExpression four(QStringLiteral(
        "(?<![0-9A-Za-z.])((\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3}))(?![0-9]|\\.[0-9])(/\\d{1,2}(?![0-9]))?"));
    return replaceAll(text, four, [&](const QRegularExpressionMatch& m) {
        quint32 a = 0;
        for (int i = 2; i <= 5; ++i) {
            const int octet = m.captured(i).toInt();
            // A number over 255 or one with a leading zero is no octet, so the whole match stays
            // as it was.
            if (octet > 255 || (m.captured(i).size() > 1 && m.captured(i).startsWith(QLatin1Char('0'))))
                return m.captured(0);
            a = (a << 8) | quint32(octet);
        }
        const QString address = m.captured(1);
        const QString prefix = m.captured(6);
        // Ranges up to /16 stay readable, among them a zero address with /0; a longer prefix is
        // treated like a single host and keeps its prefix beside the token.
        if (wideRange(QHostAddress(address), prefix, 16))
            return m.captured(0);
        if (masker.isPeer(address))
            return maskHost(address, masker) + prefix;
        return publicIPv4(a) ? masker.token(QStringLiteral("адрес"), address) + prefix : m.captured(0);
    });
}

} // namespace

QString mask(const QString& text, const QByteArray& salt, const QStringList& peerHosts)
{
    // A host that any peer URI of the text names is a peer wherever else it
    // appears, so that one host has one token of one kind.
    QStringList peers = peerHosts;
    // Capture 3 of each URI is its host. The list may hold a host twice or in two spellings;
    // Masker keeps them in a set of normalised names.
    for (auto it = peerUri().globalMatch(text); it.hasNext();)
        peers << it.next().captured(3);
    const Masker masker(salt, peers);
    QString out = maskPem(text);
    // URIs before keys: a pinned key in a URI's query goes with the query.
    out = maskPeerUris(out, masker);
    out = maskKeys(out, masker);
    out = maskPeerNames(out, masker);
    // The tokens placed so far have six hexadecimal digits and a single colon, too little for the
    // address patterns, so these last two passes leave them alone.
    out = maskIPv6(out, masker);
    out = maskIPv4(out, masker);
    return out;
}

QStringList peerHosts(const QStringList& uris)
{
    QStringList hosts;
    for (const QString& uri : uris) {
        const QUrl url(uri);
        // QUrl gives the host in lower case and an IPv6 address without its brackets. A URI that
        // has no host or cannot be parsed yields an empty string and adds nothing.
        QString host = url.host();
        if (host.isEmpty())
            continue;
        if (!hosts.contains(host, Qt::CaseInsensitive))
            hosts << host;
    }
    return hosts;
}

namespace {

QString run(const QString& program, const QStringList& args)
{
    if (program.isEmpty())
        return QStringLiteral("(программа не найдена)");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args, QIODevice::ReadOnly);
    if (!p.waitForFinished(ProgramWaitMs)) {
        p.kill();
        (void)p.waitForFinished(500);
        return QStringLiteral("(не ответила за 2 с)");
    }
    return QString::fromUtf8(p.readAll()).trimmed();
}

QString ipProgram()
{
    // The system directories are named outright because a user's search path may lack the sbin
    // ones. An empty result is passed on, and run turns it into a line of text.
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                                 QStringLiteral("/sbin"), QStringLiteral("/bin")});
}

// The rules of the router and of the helper, and those that name a link
// of Quorvane.
QString rules(const QString& ip)
{
    QString out;
    for (const QString& family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
        const QString listed = run(ip, {family, QStringLiteral("rule"), QStringLiteral("show")});
        for (const QString& line : listed.split(QLatin1Char('\n'))) {
            // A rule line starts with its preference and a colon. toInt gives 0 for text that is
            // no number, which is outside the range, so a message from ip is dropped here unless
            // it names quorvane.
            const int pref = line.section(QLatin1Char(':'), 0, 0).toInt();
            if ((pref >= FirstRulePref && pref <= LastRulePref) || line.contains(QLatin1String("quorvane")))
                out += QStringLiteral("ip %1 rule: %2\n").arg(family, line);
        }
        const QString table = run(ip, {family, QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"),
                                       QString::number(FirstRulePref + 1)});
        if (!table.isEmpty())
            out += QStringLiteral("ip %1 route table %2:\n%3\n").arg(family).arg(FirstRulePref + 1).arg(table);
    }
    return out.isEmpty() ? QStringLiteral("(нет правил Quorvane)\n") : out;
}

QString links(const QString& ip)
{
    QString out;
    for (const QStringList& args : {QStringList {QStringLiteral("-o"), QStringLiteral("-d"), QStringLiteral("link"),
                                                 QStringLiteral("show")},
                                    QStringList {QStringLiteral("-o"), QStringLiteral("addr"), QStringLiteral("show")}}) {
        for (const QString& line : run(ip, args).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("quorvane")))
                out += line.simplified() + QLatin1Char('\n');
    }
    return out.isEmpty() ? QStringLiteral("(нет связей Quorvane)\n") : out;
}

QString fileText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("(не прочитан: %1)").arg(f.errorString());
    return QString::fromUtf8(f.read(16384)).trimmed();
}

QString section(const QString& title, const QString& body)
{
    return QStringLiteral("== %1 ==\n%2\n\n").arg(title, body.trimmed().isEmpty() ? QStringLiteral("(пусто)") : body.trimmed());
}

} // namespace

QString gather(Window& window)
{
    const auto* state = window.findChild<ReportState*>(ReportState::Name, Qt::FindDirectChildrenOnly);
    // Without a ReportState the helper's state is simply empty, and the parts built from it say
    // that there is no data.
    const QJsonObject helperState = state ? state->state : QJsonObject();
    const QString libexec = libexecPath();

    QString versions;
    versions += QStringLiteral("Quorvane (клиент): %1\n").arg(QStringLiteral(QUORVANE_VERSION));
    const QString helper = helperState.value(QStringLiteral("helper")).toString();
    versions += QStringLiteral("quorvane-helper: %1\n")
                    .arg(helper.isEmpty() ? QStringLiteral("не запускался с этим окном") : helper);
    versions += QStringLiteral("yggdrasil: %1\n")
                    .arg(run(libexec + QStringLiteral("yggdrasil"), {QStringLiteral("-version")}).replace(QLatin1Char('\n'), QStringLiteral("; ")));
    versions += QStringLiteral("sing-box: %1\n")
                    .arg(run(libexec + QStringLiteral("sing-box"), {QStringLiteral("version")}).section(QLatin1Char('\n'), 0, 0));
    versions += QStringLiteral("Ядро: %1 %2\n").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion());
    versions += QStringLiteral("Дистрибутив: %1\n").arg(QSysInfo::prettyProductName());
    versions += QStringLiteral("Qt: %1\n").arg(QString::fromLatin1(qVersion()));

    QJsonArray profiles = window.profiles;
    const int selected = window.profileBox->currentIndex();
    QString settings = QString::fromUtf8(QJsonDocument(window.settings.values).toJson(QJsonDocument::Indented));
    settings += QStringLiteral("Прокси (выбран %1):\n").arg(selected + 1);
    settings += QString::fromUtf8(QJsonDocument(profiles).toJson(QJsonDocument::Indented));

    const auto* checked = window.findChild<CheckWindow*>(CheckWindow::Name, Qt::FindDirectChildrenOnly);
    QString dns = QStringLiteral("Способ: %1\n")
                      .arg(helperState.value(QStringLiteral("dns_manager")).toString(QStringLiteral("нет данных")));
    dns += QStringLiteral("/etc/resolv.conf:\n") + fileText(QStringLiteral("/etc/resolv.conf"));

    QString tables;
    if (helperState.isEmpty()) {
        tables = QStringLiteral("нет данных: таблицы читает VPN-компонент, пока идёт подключение");
    } else {
        // state is not null here, as a helperState that is not empty came from it. Its time tells
        // how old the tables are, since they may stem from an earlier session.
        tables = QStringLiteral("(состояние на %1)\n").arg(state->stateTime.toString(Qt::ISODate));
        for (const auto& [member, title] : {std::pair {QStringLiteral("block_table"), QStringLiteral("Блокировка")},
                                            std::pair {QStringLiteral("guard_table"), QStringLiteral("Защита Yggdrasil")}}) {
            const QString listing = helperState.value(member).toString();
            tables += title + QStringLiteral(":\n")
                + (listing.isEmpty() ? QStringLiteral("(таблицы нет)") : listing.trimmed()) + QLatin1Char('\n');
        }
    }

    const QString ip = ipProgram();
    QString text;
    text += QStringLiteral("Отчёт о проблеме Quorvane\nСоздан: %1\n\n")
                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    text += section(QStringLiteral("Версии"), versions);
    text += section(QStringLiteral("Настройки"), settings);
    text += section(QStringLiteral("Журнал последнего подключения"), window.logView->toPlainText());
    text += section(QStringLiteral("DNS"), dns);
    text += section(QStringLiteral("Таблицы nftables"), tables);
    text += section(QStringLiteral("Правила маршрутизации"), rules(ip));
    text += section(QStringLiteral("Связи"), links(ip));
    text += section(QStringLiteral("Последняя проверка подключения"),
                    checked && !checked->lastResult.isEmpty() ? checked->lastResult
                                                              : QStringLiteral("не проводилась"));
    return text;
}

QString write(const QString& path, const QString& text)
{
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an older report of that name untouched. The result is empty on success, otherwise the
    // reason.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return why;
    }
    if (!file.commit())
        return file.errorString();
    return QString();
}

QString suggestedPath(const QDateTime& when)
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::homePath();
    return dir + QStringLiteral("/quorvane-report-%1.txt").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

} // namespace report

const QString ReportState::Name = QStringLiteral("problemReport");

ReportState::ReportState(Window& window)
    : QObject(&window)
{
    setObjectName(Name);
}

void ReportState::take(const QJsonObject& event)
{
    state = event;
    stateTime = QDateTime::currentDateTime();
}

void ReportState::proceed()
{
    // The reply and the timer both call this; the first to come clears the flag, so one request
    // leads to one dialog.
    if (!waitingForState)
        return;
    waitingForState = false;
    // Taken out and cleared before the call, so that the step may start a new wait without its
    // callback being wiped afterwards.
    const std::function<void()> next = std::move(whenState);
    whenState = nullptr;
    if (next)
        next();
}

namespace {

void askWhereAndSave(Window& window)
{
    // Gathered before the dialog opens, so the report describes the moment of the request and not
    // the time when a file name was chosen.
    const QString text = report::gather(window);
    QStringList uris;
    // The peers of all profiles are collected, not just the selected one's, because the report
    // contains every profile.
    for (const QJsonValue& p : window.profiles)
        for (const QJsonValue& peer : p.toObject().value(QStringLiteral("peers")).toArray())
            uris << peer.toString();
    QByteArray salt(16, '\0');
    // fillRange counts in 32-bit words: 16 bytes are 4 of them. The salt is new for each report
    // and is not written into it, so tokens of two reports cannot be compared.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), salt.size() / 4);
    const QString masked = report::mask(text, salt, report::peerHosts(uris));

    auto* dialog = new QFileDialog(&window, QStringLiteral("Сохранить отчёт о проблеме"));
    dialog->setObjectName(QStringLiteral("reportFile"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Текстовые файлы (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    const QString suggested = report::suggestedPath(QDateTime::currentDateTime());
    dialog->setDirectory(QFileInfo(suggested).path());
    dialog->selectFile(QFileInfo(suggested).fileName());
    QObject::connect(dialog, &QFileDialog::fileSelected, &window, [&window, masked](const QString& path) {
        const QString why = report::write(path, masked);
        if (why.isEmpty()) {
            window.logView->appendPlainText(QStringLiteral("Отчёт о проблеме сохранён: ") + path);
            return;
        }
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Отчёт не сохранён"),
                                    QStringLiteral("Не удалось сохранить отчёт в %1: %2. Выберите другое место.")
                                        .arg(path, why),
                                    QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    dialog->open();
}

} // namespace

void saveProblemReport(Window& window)
{
    auto* state = window.findChild<ReportState*>(ReportState::Name, Qt::FindDirectChildrenOnly);
    // A second click while the first request waits is ignored; before installReport has run there
    // is no state object and nothing happens.
    if (!state || state->waitingForState)
        return;
    // With a helper there, the tables are read now; without one, the report
    // shows them as the last session left them.
    if (!window.request(QStringLiteral("state"))) {
        askWhereAndSave(window);
        return;
    }
    // The two members are set together and proceed clears both. The timer is tied to state, so it
    // does not fire after the window is gone.
    state->waitingForState = true;
    state->whenState = [&window] { askWhereAndSave(window); };
    QTimer::singleShot(ReportState::StateWaitMs, state, [state] { state->proceed(); });
}

void installReport(Window& window)
{
    auto* state = new ReportState(window);
    window.eventHandlers[QStringLiteral("state")] = [state](const QJsonObject& event) { state->take(event); };
    // Unlike an event, a reply also releases a waiting report. A failed one keeps the state stored
    // earlier and still calls proceed, so the user does not have to wait for the timer.
    window.replyHandlers[QStringLiteral("state")] = [state](const QJsonObject& event) {
        if (event.value(QStringLiteral("ok")).toBool())
            state->take(event);
        state->proceed();
    };
    QAction* action = window.contextMenu->addAction(QStringLiteral("Сохранить отчёт о проблеме…"));
    QObject::connect(action, &QAction::triggered, &window, [&window] { saveProblemReport(window); });
}
