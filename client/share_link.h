// The share link that hands a proxy to the client:
//
//   quorvane://add?name=NAME&host=ADDRESS&port=PORT&peer=URI&peer=URI…
//
// Every value is percent-encoded ("+" stands for itself, a space is %20);
// "peer" appears once per peer, the others at most once. A link never
// carries a key: one with a member whose name contains "key" is refused as
// a whole. Unknown members are ignored. A link only fills the add-proxy
// dialog; the dialog's own rules then decide, and the user confirms.
#pragma once

#include <QString>
#include <QStringList>

struct ShareLink {
    QString name;
    QString host;
    int port = 0;
    QStringList peers;
};

namespace shareLink {

// Longer links are refused before they are looked at. Sixteen peers of a
// few hundred characters each fit many times over, and the limit stays below
// the 32767 characters that a line edit holds, so that a link the address
// field had to cut when it was pasted is still refused as too long.
constexpr qsizetype MaxLength = 32000;

extern const QString FormatMessage;
extern const QString EncodingMessage;
extern const QString KeyMessage;
extern const QString LengthMessage;
extern const QString PortMessage;
extern const QString RepeatedMessage;
extern const QString NameMessage;

// Whether the text is meant as a share link (its scheme is quorvane), so
// that a paste into the address field is read as one.
bool looksLikeLink(const QString& text);

// Decodes the link into link. Returns an empty string on success, or the
// message that says why the link cannot be used; then nothing is filled.
QString parse(const QString& text, ShareLink& link);

// Builds the link of a profile, the inverse of parse().
QString make(const ShareLink& link);

} // namespace shareLink
