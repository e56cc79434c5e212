// The inbound guard of the overlay interface: an nftables table that drops
// every new connection arriving on quorvane0, whether addressed to the
// machine itself or forwarded by it to a container or virtual machine.
#pragma once

#include <string>

#include "error.h"
#include "undo.h"

namespace qv {

// The ruleset text given to `nft -f -` (531 bytes).
extern const char kOverlayRuleset[];

struct Protected {
  UndoAction undo;  // deletes the table; fails when it is still there
  Error err;
};
// Installs the table with the nft found on the search path.
Protected protectOverlay();

}  // namespace qv
