// The checks of a site that goes around the VPN: a domain with everything
// below it, one exact name, or an address range. The client makes them when
// the user adds an entry and again on the whole list before it connects; the
// helper makes them on what arrives in the profile line. Both link this one
// copy, so the two can never disagree about what is a good entry.
//
// Plain C++ without Qt: the helper has no Qt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::rules {

// How many entries of their own a user may keep.
inline constexpr std::size_t kMaxOwnEntries = 2000;
// The longest profile line, its line feed not counted, that the helper takes.
inline constexpr std::size_t kMaxProfileLine = 65535;

// One entry after its check: `value` is the form that goes into the profile
// line and into sing-box's configuration (a lower-case ASCII name without a
// trailing dot, or a canonical CIDR), `error` a plain Russian sentence saying
// what is wrong. Exactly one of the two is non-empty.
struct Checked {
  std::string value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// A name in ASCII form (internationalised names already converted to their
// "xn--" form): letters, digits, hyphens and underscores in labels of 1 to 63
// bytes separated by dots, 253 bytes at most. Upper case is lowered and one
// trailing dot dropped.
Checked checkName(std::string_view text);

// An IPv4 or IPv6 range in CIDR form, or a single address (which becomes a
// /32 or /128). A range whose host bits are set is refused with the corrected
// range in the message. Nothing inside the overlay 200::/7 or inside the TUN's
// own networks may go directly, and no range may take in all of 200::/7.
Checked checkRange(std::string_view text);

// Whether the text is meant as an address or a range rather than a name: it
// holds a colon or a slash, or it is made only of digits and dots.
bool looksLikeRange(std::string_view text);

// The three lists of the profile line's "direct" member.
struct DirectLists {
  std::vector<std::string> domainSuffix;  // "domain_suffix"
  std::vector<std::string> domain;        // "domain"
  std::vector<std::string> ipCidr;        // "ip_cidr"

  bool empty() const { return domainSuffix.empty() && domain.empty() && ipCidr.empty(); }
  std::size_t size() const { return domainSuffix.size() + domain.size() + ipCidr.size(); }
  // Whether any name is listed (names need the DNS rule, ranges do not).
  bool hasNames() const { return !domainSuffix.empty() || !domain.empty(); }
};

// Checks every entry of the three lists, replacing each by its normal form.
// Returns the first problem as a Russian sentence naming the entry, or an
// empty string. Entries that are equal after normalising are refused as
// duplicates.
std::string normaliseLists(DirectLists& lists);

// Message texts that callers show on their own.
std::string duplicateMessage(std::string_view value);
std::string tooManyMessage();

}  // namespace qv::rules
