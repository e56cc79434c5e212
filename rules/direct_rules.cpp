/*
 * Turns an entry into one canonical text, or into a Russian message saying why it is refused.
 * Names are lowered and walked label by label; ranges become bytes and a prefix length, are
 * compared bit by bit with the networks that must stay in the tunnel, and are printed back from
 * those bytes. normaliseLists runs these checks over whole lists and looks for duplicates among
 * the results, so two spellings of one entry count as equal.
 */
#include "direct_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace qv::rules {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;
// Entries are quoted in messages; a name of 253 bytes would bury the point.
constexpr std::size_t kShownMax = 60;

// Past the early return the text is longer than 60 bytes, so text[cut] is in range. When byte 60
// is the second half of a Cyrillic letter, the cut moves back to 59.
std::string shown(std::string_view text) {
  if (text.size() <= kShownMax) return std::string(text);
  // Cut on a character boundary, so a Cyrillic name does not end in half a
  // letter.
  std::size_t cut = kShownMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string quoted(std::string_view text) { return "«" + shown(text) + "»"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Bytes are in network order. IPv4 fills the first four and leaves the rest zero, so whole arrays
// can be compared for either family.
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;
};

int familyBits(int family) { return family == AF_INET ? 32 : 128; }

// Bit 0 is the top bit of the first byte: i = 10 reads byte 1 shifted right by 7 - 2 = 5.
bool bitSet(const Network& n, int i) { return (n.bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1; }

// Whether the first `bits` bits of both networks agree.
bool samePrefix(const Network& a, const Network& b, int bits) {
  for (int i = 0; i < bits; ++i)
    if (bitSet(a, i) != bitSet(b, i)) return false;
  return true;
}

// `inner` lies wholly inside `outer`.
bool inside(const Network& inner, const Network& outer) {
  return inner.family == outer.family && inner.prefix >= outer.prefix && samePrefix(inner, outer, outer.prefix);
}

// Two CIDR ranges either nest or lie apart, so the shorter prefix settles it: 300::/8 and 200::/7
// agree in their first 7 bits, and ::/0 compares no bits and so meets any IPv6 network.
bool overlaps(const Network& a, const Network& b) {
  return a.family == b.family && samePrefix(a, b, std::min(a.prefix, b.prefix));
}

Network parsed(int family, const char* text, int prefix) {
  Network n;
  n.family = family;
  n.prefix = prefix;
  (void)inet_pton(family, text, n.bytes.data());
  return n;
}

// The overlay's addresses reach the proxy only through the tunnel, and the
// TUN's own networks exist only inside it (its DNS address among them).
const Network& overlay() {
  static const Network n = parsed(AF_INET6, "200::", 7);
  return n;
}
const std::array<Network, 2>& tunNetworks() {
  static const std::array<Network, 2> n{parsed(AF_INET, "172.30.255.0", 30),
                                        parsed(AF_INET6, "fdfe:7967:6700::", 126)};
  return n;
}

std::string text(const Network& n) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(n.family, n.bytes.data(), buf, sizeof buf)) return {};
  return std::string(buf) + "/" + std::to_string(n.prefix);
}

}  // namespace

bool looksLikeRange(std::string_view t) {
  if (t.find(':') != std::string_view::npos || t.find('/') != std::string_view::npos) return true;
  // all_of alone would also accept an empty text and a lone dot, which belong to checkName. A text
  // like 1.2.3 counts as a range and is then refused by checkRange.
  return std::any_of(t.begin(), t.end(), isDigit) &&
         std::all_of(t.begin(), t.end(), [](char c) { return isDigit(c) || c == '.'; });
}

Checked checkName(std::string_view input) {
  Checked r;
  std::string name(input);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A fully qualified name ends in a dot; the lists hold names without it.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) {
    r.error = input.empty() ? "Введите имя сайта или адрес" : "Пустое имя сайта";
    return r;
  }
  if (name.size() > kMaxName) {
    r.error = "Имя " + quoted(input) + " длиннее 253 байт";
    return r;
  }
  std::size_t start = 0;
  std::string_view lastLabel;
  for (;;) {
    std::size_t dot = name.find('.', start);
    // Without a further dot, substr takes the rest of the name. In a..b the second label comes out
    // empty and is refused before front() and back() are called on it.
    std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty()) {
      r.error = "В имени " + quoted(input) + " пустая часть: две точки подряд или точка в начале";
      return r;
    }
    if (label.size() > kMaxLabel) {
      r.error = "В имени " + quoted(input) + " часть " + quoted(label) + " длиннее 63 байт";
      return r;
    }
    for (char c : label) {
      // The bytes of non-ASCII letters fail here, so such names must arrive already in xn-- form.
      // The underscore passes for names like _dmarc.example.org.
      if (!isLower(c) && !isDigit(c) && c != '-' && c != '_') {
        r.error = quoted(input) + " — не имя сайта: в имени бывают только латинские буквы, цифры, дефис и точки";
        return r;
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      r.error = quoted(input) + " — не имя сайта: часть имени не может начинаться или кончаться дефисом";
      return r;
    }
    lastLabel = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A name of digits and dots alone is an address written wrongly; the last
  // label of a real name always holds a letter.
  if (std::all_of(lastLabel.begin(), lastLabel.end(), isDigit)) {
    r.error = quoted(input) + " — не имя сайта и не адрес";
    return r;
  }
  // lastLabel points into name, so the move has to come after its last use.
  r.value = std::move(name);
  return r;
}

Checked checkRange(std::string_view input) {
  Checked r;
  const std::string badForm =
      quoted(input) + " — не адрес и не диапазон (пример: 192.0.2.0/24, 192.0.2.7 или 2001:db8::/32)";
  if (input.empty()) {
    r.error = "Введите имя сайта или адрес";
    return r;
  }
  std::size_t slash = input.find('/');
  std::string address(input.substr(0, slash));
  // inet_pton stops at a NUL, which a JSON string may carry.
  if (address.find('\0') != std::string::npos) {
    r.error = badForm;
    return r;
  }
  Network n;
  n.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(n.family, address.c_str(), n.bytes.data()) != 1) {
    r.error = badForm;
    return r;
  }
  const int bits = familyBits(n.family);
  n.prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = input.substr(slash + 1);
    // At most three digits keep the number below at 999 or less, so it cannot overflow. A second
    // slash fails the digit test.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), isDigit)) {
      r.error = badForm;
      return r;
    }
    int prefix = 0;
    for (char c : p) prefix = prefix * 10 + (c - '0');
    if (prefix > bits) {
      r.error = "В диапазоне " + quoted(input) + " длина префикса больше " + std::to_string(bits);
      return r;
    }
    n.prefix = prefix;
  }
  Network network = n;
  for (int i = n.prefix; i < bits; ++i)
    network.bytes[static_cast<std::size_t>(i / 8)] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  if (network.bytes != n.bytes) {
    r.error = "В диапазоне " + quoted(input) + " заданы биты узла; наверное, имелся в виду " + text(network);
    return r;
  }
  if (overlaps(network, overlay())) {
    r.error = quoted(input) + " задевает сеть Yggdrasil 200::/7, а она всегда идёт через VPN";
    return r;
  }
  for (const Network& tun : tunNetworks()) {
    if (inside(network, tun)) {
      r.error = quoted(input) + " — адреса внутри самого VPN, они не могут идти мимо него";
      return r;
    }
  }
  // Printing from the bytes gives one spelling: 2001:DB8::1 is stored as 2001:db8::1/128.
  r.value = text(network);
  return r;
}

std::string duplicateMessage(std::string_view value) { return quoted(value) + " уже есть в списке"; }

std::string tooManyMessage() {
  return "Своих записей может быть не больше " + std::to_string(kMaxOwnEntries);
}

// Entries are rewritten in place as they pass, so after an error the earlier ones are already in
// normal form and the later ones are untouched.
std::string normaliseLists(DirectLists& lists) {
  for (std::vector<std::string>* list : {&lists.domainSuffix, &lists.domain, &lists.ipCidr}) {
    const bool ranges = list == &lists.ipCidr;
    // The set is new for each list, so one name may stand both as a suffix and as an exact name.
    std::unordered_set<std::string> seen;
    seen.reserve(list->size());
    for (std::string& entry : *list) {
      Checked c = ranges ? checkRange(entry) : checkName(entry);
      if (!c.ok()) return c.error;
      if (!seen.insert(c.value).second) return duplicateMessage(c.value);
      entry = std::move(c.value);
    }
  }
  return {};
}

}  // namespace qv::rules
