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

// Deletes the table with the given nft. Used by the undo of protectOverlay
// and by recovery, so both remove exactly the same thing.
Error removeOverlayTable(const std::string& nft);

// What the machine holds under the table's name, for recovery.
enum class TableState {
  Absent,   // no such table (or nft cannot tell, which the helper also
            // counts as absence)
  Own,      // exactly the ruleset that protectOverlay installs
  Foreign,  // a table of that name with other content
  Unknown,  // there is a table, but the expected listing could not be made
};
struct TableCheck {
  TableState state = TableState::Absent;
  std::string listing;  // nft's listing of the table on the machine
  Error err;            // why the state is Unknown
};
// Compares the table on the machine with the listing that nft prints for
// kOverlayRuleset applied to an empty ruleset. The expected listing is made
// by nft itself in a private network namespace, so it follows whatever the
// ruleset holds and nft's own way of printing it.
TableCheck inspectOverlayTable(const std::string& nft);

}  // namespace qv
