/*
 * Writes a profile as a quorvane link and reads such a link back. parse() checks the raw text
 * first, splits it at & and =, and only then decodes the parts, so an encoded separator stays
 * inside its value. The caller's link is assigned only after the last check; on an error it keeps
 * its old content. Host and peers are decoded but not judged here, and make() checks nothing.
 */
#include "share_link.h"

#include "profile_rules.h"

#include <QStringDecoder>
#include <QUrl>

namespace shareLink {

const QString FormatMessage = QStringLiteral("Это не ссылка Quorvane: нужна ссылка вида quorvane://add?host=…");
const QString EncodingMessage = QStringLiteral("Ссылка повреждена: неверное %-кодирование.");
const QString KeyMessage = QStringLiteral("Ссылка содержит ключ. Ключ узла никому не передают: попросите ссылку без ключа.");
const QString LengthMessage = QStringLiteral("Ссылка слишком длинная.");
const QString PortMessage = QStringLiteral("В ссылке неверный порт: нужно число от 1 до 65535.");
const QString RepeatedMessage = QStringLiteral("В ссылке повторяется параметр name, host или port.");
const QString NameMessage = QStringLiteral("Название в ссылке длиннее 100 символов.");

namespace {

const QString Scheme = QStringLiteral("quorvane:");
const QStringList Prefixes = {QStringLiteral("quorvane://add?"), QStringLiteral("quorvane://add/?")};

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Strict percent-decoding into UTF-8 text. Control characters are refused
// too: a line feed inside a value would split one peer into several lines
// of the peers editor.
bool decode(QStringView part, QString& out)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part.at(i);
        if (c != QLatin1Char('%')) {
            // The cast loses nothing, since parse() lets only ASCII through. A plus sign stays a
            // plus sign and does not become a space.
            bytes.append(char(c.unicode()));
            continue;
        }
        // Both digits must be there: for "%4" at the end, i + 2 equals the size and the link is
        // refused.
        if (i + 2 >= part.size() || hexValue(part.at(i + 1)) < 0 || hexValue(part.at(i + 2)) < 0)
            return false;
        bytes.append(char(hexValue(part.at(i + 1)) * 16 + hexValue(part.at(i + 2))));
        i += 2;
    }
    // The bytes are converted together because one character may span several escapes: %D0%9F
    // becomes П. Stateless makes a sequence cut off at the end an error instead of something kept
    // for a next call.
    auto toUtf16 = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    out = toUtf16(bytes);
    if (toUtf16.hasError())
        return false;
    for (const QChar c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString encode(const QString& value)
{
    // Everything but ASCII letters, digits and - . _ ~ is escaped as UTF-8 bytes, so the result is
    // plain ASCII and an & in a name becomes %26.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

bool looksLikeLink(const QString& text)
{
    // Tests the scheme alone: "quorvane:abc" counts as a link here, and parse() then answers with
    // FormatMessage.
    return text.trimmed().startsWith(Scheme, Qt::CaseInsensitive);
}

QString parse(const QString& text, ShareLink& link)
{
    const QString t = text.trimmed();
    if (t.size() > MaxLength)
        return LengthMessage;
    // Only printable ASCII: the desktop and browsers hand a link over
    // encoded, and anything else would be read differently by other tools.
    for (const QChar c : t) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('#'))
            return FormatMessage;
    }
    QStringView query;
    for (const QString& prefix : Prefixes) {
        if (t.startsWith(prefix, Qt::CaseInsensitive)) {
            query = QStringView(t).mid(prefix.size());
            break;
        }
    }
    if (query.isNull())
        return FormatMessage;

    ShareLink result;
    bool seenName = false, seenHost = false, seenPort = false;
    QString portText;
    for (const QStringView member : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // The first = separates; later ones belong to the value, so "peer=a=b" gives "a=b". A
        // member without = has an empty value.
        const qsizetype eq = member.indexOf(QLatin1Char('='));
        QString key, value;
        if (!decode(member.left(eq < 0 ? member.size() : eq), key)
            || !decode(eq < 0 ? QStringView() : member.mid(eq + 1), value))
            return EncodingMessage;
        // Tested on the decoded name, so %6Bey is caught like key, and so is a longer name such as
        // private_key. It comes before the known names, or such a member would be ignored as
        // unknown.
        if (key.contains(QLatin1String("key"), Qt::CaseInsensitive))
            return KeyMessage;
        bool* seen = nullptr;
        QString* field = nullptr;
        if (key == QLatin1String("name")) {
            seen = &seenName;
            field = &result.name;
        } else if (key == QLatin1String("host")) {
            seen = &seenHost;
            field = &result.host;
        } else if (key == QLatin1String("port")) {
            seen = &seenPort;
            field = &portText;
        } else if (key == QLatin1String("peer")) {
            result.peers.append(value);
            continue;
        } else {
            // Unknown members are skipped, though one with broken encoding has already failed the
            // whole link above.
            continue;
        }
        if (*seen)
            return RepeatedMessage;
        *seen = true;
        *field = value;
    }

    // Decimal digits only: no sign, no space, no other base.
    bool ok = !portText.isEmpty() && portText.size() <= 5;
    // isDigit() also accepts digits of other scripts, hence the ASCII limit. With at most five
    // digits the largest value is 99999, which fits an int and fails the range check below;
    // "00443" is read as 443.
    for (const QChar c : portText)
        ok = ok && c.isDigit() && c.unicode() < 0x80;
    result.port = ok ? portText.toInt() : 0;
    if (result.port < 1 || result.port > 65535)
        return PortMessage;
    // The size counts UTF-16 units, so a character outside the basic plane, such as an emoji,
    // counts as two.
    if (result.name.size() > profileRules::MaxNameLength)
        return NameMessage;
    link = result;
    return {};
}

QString make(const ShareLink& link)
{
    QString text = QStringLiteral("quorvane://add?name=") + encode(link.name) + QStringLiteral("&host=")
        + encode(link.host) + QStringLiteral("&port=") + QString::number(link.port);
    for (const QString& peer : link.peers)
        text += QStringLiteral("&peer=") + encode(peer);
    return text;
}

} // namespace shareLink
