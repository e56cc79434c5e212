#include "profile_rules.h"

#include <QHostAddress>
#include <QUrl>

namespace profileRules {

const QString AddressMessage = QStringLiteral("Укажите полный IPv6 Yggdrasil из диапазона 200::/7.");
const QString PeerMessage = QStringLiteral("Неверный пир: нужен tcp://, tls:// или quic:// с адресом и портом.");
const QString PortMessage = QStringLiteral("Укажите порт от 1 до 65535.");
const QString CountMessage = QStringLiteral("Укажите от 1 до 16 пиров.");

namespace {

// Yggdrasil addresses and subnets live in 200::/7, so the first byte of the
// proxy's address is 0x02 or 0x03. A zone would tie the address to one link
// of this machine, which means nothing inside the overlay.
bool yggdrasilAddress(const QString& text, QHostAddress& address)
{
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    if (!address.scopeId().isEmpty())
        return false;
    const quint8 first = address.toIPv6Address()[0];
    return first == 0x02 || first == 0x03;
}

// The overlay is joined through the peers' own transports; only these three
// are offered, and each needs a host and a port to dial.
bool validPeer(const QString& p)
{
    if (p.size() > MaxPeerLength)
        return false;
    const QUrl url(p, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("tcp") && scheme != QLatin1String("tls") && scheme != QLatin1String("quic"))
        return false;
    if (url.host(QUrl::FullyDecoded).isEmpty())
        return false;
    const int port = url.port();
    if (port < 1 || port > 65535)
        return false;
    return url.userInfo().isEmpty();
}

} // namespace

Verdict check(const QString& hostText, int port, const QString& peersText)
{
    Verdict v;
    QString a = hostText.trimmed();
    if (a.startsWith(QLatin1Char('[')) && a.endsWith(QLatin1Char(']')))
        a = a.mid(1, a.size() - 2);
    v.typedAddress = a;
    QHostAddress address;
    if (!yggdrasilAddress(a, address)) {
        v.message = AddressMessage;
        return v;
    }
    v.address = address.toString();

    if (port < MinPort || port > MaxPort) {
        v.message = PortMessage;
        return v;
    }

    const QStringList lines = peersText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QString p = line.trimmed();
        if (!validPeer(p)) {
            v.message = PeerMessage;
            return v;
        }
        v.peers.append(p);
    }
    if (v.peers.isEmpty() || v.peers.size() > MaxPeers)
        v.message = CountMessage;
    return v;
}

} // namespace profileRules
