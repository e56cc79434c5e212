// The block: nftables tables of its own, inet quorvane_block and bridge
// quorvane_block, that let no packet of a non-root program or of a guest
// behind the machine leave it except through the tunnel while the user
// wants to be connected. It is kept apart from the overlay
// guard because it may outlive the session that installed it: after the path
// broke without the user's word, and after the helper itself was killed, the
// machine stays closed until the user disconnects or recovery runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "error.h"

namespace qv {

extern const char kBlockTable[];  // "quorvane_block", in the families inet and bridge

// The ruleset given to `nft -f -`. It first adds and deletes the tables, so
// that one transaction replaces tables that are there and installs those
// that are not: the old rules hold until the new ones take their place.
std::string blockRuleset(bool localNetwork);

// What the machine holds under the block table's name.
enum class BlockState {
  Absent,   // no such table (or nft cannot tell)
  Own,      // exactly what installBlock installs, with or without the local network
  Foreign,  // a table of that name with other content
  Unknown,  // there is a table, but the expected listings could not be made
};
struct BlockCheck {
  BlockState state = BlockState::Absent;
  bool localNetwork = false;  // for Own: which of the two rulesets it is
  std::string listing;
  std::string foreign;  // for Foreign: the family of the table that is not the helper's
  Error err;  // why the state is Unknown
};
// Compares the tables on the machine with nft's own listing of both
// rulesets, made in a private network namespace. Either table alone is
// judged by itself.
BlockCheck inspectBlock(const std::string& nft);

struct BlockInstalled {
  bool adopted = false;  // an own table was there already and was replaced
  Error err;
};
// Installs (or replaces an own) block table with the given nft and checks
// that the kernel holds exactly the ruleset afterwards. A foreign table is
// refused and left; a table that does not list as expected after loading is
// removed again and refused.
BlockInstalled installBlock(const std::string& nft, bool localNetwork);

// Deletes both tables, bounded in time. No error when they are gone
// afterwards.
Error removeBlock(const std::string& nft);

// Whether a table of the block's name exists in either family, bounded in
// time.
bool blockPresent(const std::string& nft);

// The packets of non-root programs that the block has stopped since it was
// installed, by family (its counters "stopped_ipv4" and "stopped_ipv6").
struct BlockCounts {
  bool present = false;  // the table is there
  int64_t ipv4 = 0, ipv6 = 0;
  Error err;  // why the counters could not be read
};
BlockCounts readBlockCounts(const std::string& nft, std::chrono::milliseconds bound);

// The sign-in window: for `length`, TCP to ports 80 and 443 and DNS (TCP
// and UDP port 53) to `nameservers`, for the programs of the machine that
// are not root's (whose traffic passes anyway); forwarded guests get none
// of it. The elements carry their end, which the kernel keeps: a killed
// helper leaves no window open beyond it. The transaction that `nft -f`
// takes, which first empties what an earlier window left.
std::string signInElements(const std::vector<std::string>& nameservers, std::chrono::seconds length);
Error openSignIn(const std::string& nft, const std::vector<std::string>& nameservers, std::chrono::seconds length);
// Closes the window before its end. No error when the block, or its
// window, is not there.
Error closeSignIn(const std::string& nft);

}  // namespace qv
