#include "node_address.h"

#include <QByteArray>
#include <QHostAddress>

namespace nodeAddress {

namespace {

constexpr qsizetype PrivateKeyLength = 128;
constexpr qsizetype PublicKeyBytes = 32;

QByteArray publicKeyBytes(const QString& privateKey)
{
    if (privateKey.size() != PrivateKeyLength)
        return {};
    for (const QChar c : privateKey) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return {};
    }
    return QByteArray::fromHex(privateKey.right(2 * PublicKeyBytes).toLatin1());
}

} // namespace

QString publicKey(const QString& privateKey)
{
    const QByteArray key = publicKeyBytes(privateKey);
    return key.isEmpty() ? QString() : QString::fromLatin1(key.toHex());
}

QString address(const QString& privateKey)
{
    const QByteArray key = publicKeyBytes(privateKey);
    if (key.isEmpty())
        return {};
    // Yggdrasil's address scheme: take the bitwise inverse of the public
    // key, count its leading one bits, drop them and the zero that ends
    // them, and write prefix 0x02, that count, then the remaining bits
    // packed from the top, cut to the 16 bytes of an IPv6 address. Keys with
    // more leading zeros (harder to make) give "higher" addresses.
    Q_IPV6ADDR addr{};
    addr[0] = 0x02;
    int ones = 0;
    bool done = false;
    int out = 2 * 8; // bit position in addr where the remaining bits go
    for (int i = 0; i < 8 * PublicKeyBytes && out < 16 * 8; ++i) {
        const int bit = ((~quint8(key[i / 8])) >> (7 - i % 8)) & 1;
        if (!done) {
            if (bit) {
                ++ones;
                continue;
            }
            done = true;
            continue;
        }
        if (bit)
            addr[out / 8] |= quint8(0x80 >> (out % 8));
        ++out;
    }
    addr[1] = quint8(ones);
    return QHostAddress(addr).toString();
}

} // namespace nodeAddress
