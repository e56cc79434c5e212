// This node's identity in the overlay, derived from its private key the way
// Yggdrasil derives it, so that the user can tell a VPS which node to let in
// without starting a connection.
#pragma once

#include <QString>

namespace nodeAddress {

// The public key in hexadecimal text, or an empty string when the private
// key is not 128 hexadecimal digits. An ed25519 private key as Yggdrasil
// keeps it is the 32-byte seed followed by the 32-byte public key.
QString publicKey(const QString& privateKey);

// The node's overlay address in 200::/7, in canonical IPv6 text, or an empty
// string for a malformed key.
QString address(const QString& privateKey);

} // namespace nodeAddress
