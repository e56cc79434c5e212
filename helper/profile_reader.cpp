// The profile line read into a Profile: the names of its members and the
// events of the JSON reader, which fill the record without building a tree.
#include "profile.h"

#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "profile_line.h"

namespace qv {
namespace {

using nlohmann::json;

enum class Field { none, host, port, peers, privateKey, options, direct, programs, requests, peersState, request };

// Letter case is ignored the way Unicode's simple case folding does it. Of
// the characters outside ASCII only the long s (U+017F) and the Kelvin sign
// (U+212A) fold into the letters of the record's names.
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char got;
    if (c < 0x80) {
      got = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  return i == key.size();
}

// "request" is a member of request lines only; in the profile line it is
// ignored like any other name.
Field fieldOf(const std::string& key, bool requestLine) {
  static constexpr std::pair<std::string_view, Field> names[] = {
      {"host", Field::host},
      {"port", Field::port},
      {"peers", Field::peers},
      {"private_key", Field::privateKey},
      {"options", Field::options},
      {"direct", Field::direct},
      {"programs", Field::programs},
      {"requests", Field::requests},
      {"peers_state", Field::peersState},
      {"request", Field::request},
  };
  for (auto& [name, f] : names)
    if (key == name && (f != Field::request || requestLine)) return f;
  for (auto& [name, f] : names)
    if (equalFold(key, name) && (f != Field::request || requestLine)) return f;
  return Field::none;
}

const char* fieldName(Field f) {
  switch (f) {
    case Field::host: return "host";
    case Field::port: return "port";
    case Field::peers: return "peers";
    case Field::privateKey: return "private_key";
    case Field::options: return "options";
    case Field::direct: return "direct";
    case Field::programs: return "programs";
    case Field::requests: return "requests";
    case Field::peersState: return "peers_state";
    case Field::request: return "request";
    case Field::none: break;
  }
  return "";
}

const char* fieldType(Field f) {
  switch (f) {
    case Field::port: return "an integer";
    case Field::peers: return "an array of strings";
    case Field::programs: return "an array of strings";
    case Field::options: return "an object";
    case Field::direct: return "an object";
    case Field::requests: return "a boolean";
    case Field::peersState: return "a boolean";
    default: return "a string";
  }
}

// The members of "options". Their names are matched like the record's.
enum class Option { none, block, localNetwork, reconnect };

Option optionOf(const std::string& key) {
  static constexpr std::pair<std::string_view, Option> names[] = {
      {"block", Option::block},
      {"local_network", Option::localNetwork},
      {"reconnect", Option::reconnect},
  };
  for (auto& [name, o] : names)
    if (key == name) return o;
  for (auto& [name, o] : names)
    if (equalFold(key, name)) return o;
  return Option::none;
}

// A member name as the refusal quotes it: whole when short, its beginning
// otherwise, cut at a character boundary.
std::string quotedName(const std::string& key) {
  constexpr size_t kMax = 40;
  if (key.size() <= kMax) return "«" + key + "»";
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return "«" + key.substr(0, end) + "…»";
}

// The lists of the "direct" member, by their names there. Only the exact
// names count: the client writes them so, and anything else is refused.
std::vector<std::string>* directList(rules::DirectLists& lists, std::string_view key) {
  if (key == "domain_suffix") return &lists.domainSuffix;
  if (key == "domain") return &lists.domain;
  if (key == "ip_cidr") return &lists.ipCidr;
  return nullptr;
}

// Fills the record from the reader's events. Depth 0 is the line's value,
// depth 1 the members of the profile object, depth 2 the elements of
// "peers" or "programs" or the members of "options" or "direct", depth 3 the
// entries of one list of "direct"; anything deeper belongs to members that
// are ignored.
class ProfileSax : public nlohmann::json_sax<json> {
 public:
  explicit ProfileSax(Profile& out, std::string* request = nullptr) : out_(out), request_(request) {}

  std::string error;

  bool null() override {
    if (skipping()) return true;
    if (inDirect_) return directValue("null");
    if (depth_ == 2 && inPrograms_) return programValue("null");
    if (depth_ == 2 && inPeers_) peers_.emplace_back();
    // A null option changes nothing, as a null member of the record does.
    // A null profile is an empty record; a null member changes nothing.
    return true;
  }
  bool boolean(bool v) override {
    if (skipping()) return true;
    if (inDirect_) return directValue("a boolean");
    if (depth_ == 2 && inPrograms_) return programValue("a boolean");
    if (depth_ == 2 && inOptions_) {
      switch (option_) {
        case Option::block: options_.block = v; break;
        case Option::localNetwork: options_.localNetwork = v; break;
        case Option::reconnect: options_.reconnect = v; break;
        case Option::none: break;
      }
      return true;
    }
    if (depth_ == 1 && field_ == Field::requests) {
      out_.Requests = v;
      return true;
    }
    if (depth_ == 1 && field_ == Field::peersState) {
      out_.PeersState = v;
      return true;
    }
    return scalar("a boolean");
  }
  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    if (inDirect_) return directValue("a number");
    if (depth_ == 2 && inPrograms_) return programValue("a number");
    return integer(v, true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return true;
    if (inDirect_) return directValue("a number");
    if (depth_ == 2 && inPrograms_) return programValue("a number");
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return integer(0, false);
    return integer(static_cast<int64_t>(v), true);
  }
  // The reader hands over integers too large for 64 bits as floating-point
  // numbers; the text tells them apart from a fraction or an exponent.
  bool number_float(number_float_t, const string_t& text) override {
    if (skipping()) return true;
    if (inDirect_) return directValue("a number");
    if (depth_ == 2 && inPrograms_) return programValue("a number");
    if (depth_ == 1 && field_ == Field::port) {
      if (text.find_first_of(".eE") == string_t::npos) return integer(0, false);
      return fail("a number with a fraction or an exponent");
    }
    return scalar("a number");
  }
  bool string(string_t& s) override {
    if (skipping()) return true;
    if (inDirect_) {
      if (depth_ == 3) {
        directEntries_.push_back(std::move(s));
        return true;
      }
      return directValue("a string");
    }
    if (depth_ == 1) {
      if (field_ == Field::host) out_.Host = std::move(s);
      if (field_ == Field::privateKey) out_.PrivateKey = std::move(s);
      if (field_ == Field::request) *request_ = std::move(s);
      if (field_ == Field::host || field_ == Field::privateKey || field_ == Field::request || field_ == Field::none)
        return true;
      if (field_ == Field::options) return scalar("a string");
      return fail("a string");
    }
    if (depth_ == 2 && inPeers_) {
      peers_.push_back(std::move(s));
      return true;
    }
    if (depth_ == 2 && inPrograms_) {
      programs_.push_back(std::move(s));
      return true;
    }
    return scalar("a string");
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (inDirect_) {
      if (!directValue("an object")) return false;
      return skipValue();
    }
    if (depth_ == 2 && inPrograms_) return programValue("an object");
    if (depth_ == 1 && field_ == Field::options) {
      // A later "options" replaces an earlier one whole, as a later
      // "peers" does.
      inOptions_ = true;
      options_ = Options{};
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ == Field::direct) {
      // A later "direct" replaces an earlier one, as for every member.
      inDirect_ = true;
      direct_ = {};
      directUnknown_.clear();
      ++depth_;
      return true;
    }
    if (!open("an object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (skipping()) return true;
    if (inDirect_) {
      directField_ = directList(direct_, k);
      if (!directField_ && directUnknown_.empty()) directUnknown_ = k.empty() ? std::string("\"\"") : k;
      return true;
    }
    if (depth_ == 1) field_ = fieldOf(k, request_ != nullptr);
    if (depth_ == 2 && inOptions_) {
      option_ = optionOf(k);
      if (option_ == Option::none) {
        error = "неверные параметры подключения: неизвестный параметр " + quotedName(k);
        return false;
      }
      optionName_ = k;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (skipping()) {
      if (depth_ == skipFrom_) skipFrom_ = -1;
      return true;
    }
    if (depth_ == 1 && inOptions_) {
      out_.options = options_;
      inOptions_ = false;
    }
    if (inDirect_ && depth_ == 1) {
      inDirect_ = false;
      out_.Direct = std::move(direct_);
      out_.DirectUnknown = std::move(directUnknown_);
      direct_ = {};
      directUnknown_.clear();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (inDirect_) {
      if (depth_ == 2 && directField_) {
        directEntries_.clear();
        ++depth_;
        return true;
      }
      if (!directValue("an array")) return false;
      return skipValue();
    }
    if (depth_ == 1 && field_ == Field::peers) {
      inPeers_ = true;
      peers_.clear();
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ == Field::programs) {
      // A later "programs" replaces an earlier one whole.
      inPrograms_ = true;
      programs_.clear();
      ++depth_;
      return true;
    }
    if (depth_ == 2 && inPrograms_) return programValue("an array");
    if (!open("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (skipping()) {
      if (depth_ == skipFrom_) skipFrom_ = -1;
      return true;
    }
    if (inDirect_ && depth_ == 2) {
      *directField_ = std::move(directEntries_);
      directEntries_.clear();
      return true;
    }
    if (depth_ == 1 && inPeers_) {
      out_.Peers = std::move(peers_);
      peers_.clear();
      inPeers_ = false;
    }
    if (depth_ == 1 && inPrograms_) {
      out_.Programs = std::move(programs_);
      programs_.clear();
      inPrograms_ = false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = readerMessage(ex.what());
    return false;
  }

 private:
  // The reader's own message, without its exception tag and without the
  // text it had just read: that text may be part of the node's private key,
  // and the message ends up in the client's connection log.
  static std::string readerMessage(std::string what) {
    if (what.rfind("[json.exception.", 0) == 0) {
      size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    size_t lastRead = what.find("; last read:");
    if (lastRead != std::string::npos) what.erase(lastRead);
    return "json: " + what;
  }

  // Inside "direct": a list takes strings, a member of it a list or null;
  // the value of a member that has no place there is passed over, and
  // validate names the member.
  bool directValue(const char* got) {
    if (depth_ == 2) {
      if (!directField_ || std::strcmp(got, "null") == 0) return true;
      error = std::string("json: cannot decode ") + got +
              " into a list of \"direct\", which takes an array of strings";
      return false;
    }
    error = std::string("json: cannot decode ") + got + " into an entry of \"direct\", which takes a string";
    return false;
  }

  // An entry of "programs" is a path, and nothing else stands for one: unlike
  // a peer, a null entry is not an empty string.
  bool programValue(const char* got) {
    error = std::string("json: cannot decode ") + got + " into an entry of \"programs\", which takes a string";
    return false;
  }

  // Passes over the value that has just begun (an object or an array).
  bool skipValue() {
    skipFrom_ = depth_;
    ++depth_;
    return true;
  }
  bool skipping() const { return skipFrom_ >= 0; }

  bool fail(const char* got) {
    error = std::string("json: cannot decode ") + got + " into \"" + fieldName(field_) +
            "\", which takes " + fieldType(field_);
    return false;
  }

  // Objects and arrays may only appear as the profile itself or inside
  // members that are ignored.
  bool open(const char* what) {
    if (depth_ == 0 && std::strcmp(what, "an object") == 0) return true;
    return scalar(what);
  }

  bool scalar(const char* what) {
    if (depth_ == 2 && inOptions_) {
      error = "неверные параметры подключения: " + quotedName(optionName_) +
              " должен быть true или false";
      return false;
    }
    if (depth_ == 1 && field_ == Field::options) {
      error = "неверные параметры подключения: «options» должен быть объектом";
      return false;
    }
    if (depth_ == 0) {
      error = std::string("json: cannot decode ") + what + " into the profile, which is an object";
      return false;
    }
    if (depth_ == 1 && field_ != Field::none) return fail(what);
    if (depth_ == 2 && inPeers_) {
      error = std::string("json: cannot decode ") + what + " into an element of \"peers\", which takes a string";
      return false;
    }
    return true;
  }

  bool integer(int64_t v, bool inRange) {
    if (depth_ == 1 && field_ == Field::port) {
      if (!inRange) return fail("a number outside the 64-bit signed range");
      out_.Port = v;
      return true;
    }
    return scalar("a number");
  }

  Profile& out_;
  std::string* request_;
  int depth_ = 0;
  Field field_ = Field::none;
  bool inPeers_ = false;
  std::vector<std::string> peers_;
  bool inPrograms_ = false;
  std::vector<std::string> programs_;
  bool inOptions_ = false;
  Option option_ = Option::none;
  std::string optionName_;
  Options options_;
  bool inDirect_ = false;
  rules::DirectLists direct_;
  std::string directUnknown_;
  std::vector<std::string>* directField_ = nullptr;
  std::vector<std::string> directEntries_;
  // The depth below which values are passed over, or -1.
  int skipFrom_ = -1;
};

}  // namespace

namespace {

Error decodeLine(std::string_view line, Profile& out, std::string* request) {
  // A byte order mark is not whitespace, and the line must hold nothing but
  // the JSON value and whitespace.
  if (line.substr(0, 3) == "\xEF\xBB\xBF")
    return Error("json: parse error at line 1, column 1: a byte order mark before the value");
  // The reader takes a NUL byte for the end of its input and would ignore
  // whatever follows it, while JSON text has no place for a raw NUL at all,
  // inside a string or outside.
  if (size_t nul = line.find('\0'); nul != std::string_view::npos)
    return Error("json: parse error at byte " + std::to_string(nul + 1) + ": a NUL byte in the line");
  std::string text = prepareProfileLine(line);
  ProfileSax sax(out, request);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return Error(std::string("json: ") + ex.what());
  }
  if (!ok) return Error(sax.error.empty() ? std::string("json: invalid profile") : sax.error);
  return Error();
}

}  // namespace

Error decodeProfile(std::string_view line, Profile& out) { return decodeLine(line, out, nullptr); }

Error decodeRequest(std::string_view line, Request& out) {
  out = Request{};
  if (Error e = decodeLine(line, out.body, &out.name)) return e;
  if (out.name.empty()) return Error("json: a request line names no \"request\"");
  return Error();
}

}  // namespace qv
