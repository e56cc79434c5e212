// The rules a new profile must pass before it is stored: the add-proxy
// dialog's accept check, also applied to a profile that arrives as a share
// link, so that both give the same verdict and the same words.
#pragma once

#include <QString>
#include <QStringList>

namespace profileRules {

extern const QString AddressMessage;
extern const QString PortMessage;
extern const QString PeerMessage;
extern const QString CountMessage;

constexpr int MinPort = 1;
constexpr int MaxPort = 65535;
constexpr int MaxPeers = 16;
constexpr int MaxPeerLength = 2048;
constexpr int MaxNameLength = 100;

struct Verdict {
    // Empty when the profile passes; otherwise the first failed check's
    // message, for the dialog's error line.
    QString message;
    // The address as typed, trimmed and without brackets (the default name
    // is built from it), and its canonical form (what is stored).
    QString typedAddress;
    QString address;
    // The accepted peer lines, trimmed, in input order.
    QStringList peers;
};

// Checks the address field's text, the port and the peers editor's text, in
// the dialog's order: the address, the port, every peer line, then their
// number.
Verdict check(const QString& hostText, int port, const QString& peersText);

} // namespace profileRules
