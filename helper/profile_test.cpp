/*
 * Drives decodeProfile with lines of JSON text and validate with ready-made records, mostly from
 * tables in which a row holds a name, an input and the expected outcome. A GoogleTest
 * parameterised body runs once per row and tells success from refusal by an empty optional or a
 * null message in that row. The decoding tests never call validate and the validation tests never
 * decode, so a failure points to one of the two stages. Small builders make the records, so that a
 * row spells out little beyond what it varies. The tests share constants but no mutable state, and
 * can run in any order.
 */
#include "profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// 128 hex digits, the length the key check accepts: the Validate table expects 126, 127 and 130
// digits to be refused.
const std::string kKey(128, 'a');

// Compares the four members that the Decode table is about. Options are left to DecodeOptions, so
// a row added to the Decode table would pass whatever it did to them.
bool sameProfile(const Profile& a, const Profile& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Peers == b.Peers && a.PrivateKey == b.PrivateKey;
}

std::string describe(const Profile& p) {
  std::string s = "host=" + p.Host + " port=" + std::to_string(p.Port) + " key=" + p.PrivateKey + " peers=";
  // The brackets keep empty elements visible: {"", "a", ""} prints as [][a][], while an empty list
  // prints nothing after "peers=".
  for (auto& x : p.Peers) s += "[" + x + "]";
  return s;
}

struct DecodeCase {
  // The last argument of the instantiation turns this into the test's name, so it must be unique
  // within the table and hold only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::string and not a C string, because some lines contain a NUL byte. Those rows pass an
  // explicit length: 12 characters of JSON, the NUL, "junk" and the newline make the 18 of
  // NulAfterTheValue.
  std::string line;
  std::optional<Profile> want;  // nullopt: a decoding error
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }


class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Line) {
  const auto& c = GetParam();
  Profile got;
  Error err = decodeProfile(c.line, got);
  // A refused line can leave the record partly filled, since the reader's events store members as
  // they arrive: Truncated has already set Host to "a" when the missing brace is noticed. For that
  // reason the record is printed here but not compared.
  if (!c.want) {
    EXPECT_TRUE(err) << "decoded as " << describe(got);
    // Searching backwards from position 0 can match only at the start, so this demands the prefix
    // and not merely its presence. A refusal concerning "options" has no such prefix and belongs
    // in the DecodeOptions table.
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
    return;
  }
  // ASSERT ends the test here, so that a record left incomplete by an error is not compared as
  // well.
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(sameProfile(got, *c.want)) << describe(got);
}

// The host and the key are both strings, so swapping them compiles without complaint; the order is
// host, port, peers, key.
Profile P(std::string host, int64_t port, std::vector<std::string> peers, std::string key) {
  // Aggregate initialisation goes by position, so it depends on the order in which Profile
  // declares its members. Inserting or moving one there means changing this line too.
  return Profile{std::move(host), port, std::move(peers), std::move(key), {}};
}

INSTANTIATE_TEST_SUITE_P(
    ProfileLine, Decode,
    ::testing::Values(
        DecodeCase{"ClientForm",
                   R"({"host":"200::1","name":"VPS","peers":["tcp://a:1","tls://b:2"],"port":1080,"private_key":"k"})"
                   "\n",
                   P("200::1", 1080, {"tcp://a:1", "tls://b:2"}, "k")},
        DecodeCase{"NullIsEmptyRecord", "null\n", Profile{}},
        DecodeCase{"NullWithSurroundingWhitespace", " \t\r null \r\n", Profile{}},
        DecodeCase{"EmptyObject", "{}\n", Profile{}},
        DecodeCase{"UpperCaseNames", R"({"HOST":"h","Port":2,"PEERS":["x"],"Private_Key":"k"})",
                   P("h", 2, {"x"}, "k")},
        DecodeCase{"LongSAndKelvinSignFold", "{\"ho\xC5\xBFt\":\"h\",\"private_\xE2\x84\xAA" "ey\":\"k\"}",
                   P("h", 0, {}, "k")},
        DecodeCase{"UnderscoreCounts", R"({"privatekey":"k","private-key":"k","PRIVATEKEY":"k"})", Profile{}},
        DecodeCase{"EscapedNameMatches", R"({"\u0068ost":"h"})", P("h", 0, {}, "")},
        DecodeCase{"OtherMembersIgnoredWhateverTheirType",
                   R"({"name":{"a":[1,2.5,{"b":null}],"c":true},"x":[[]],"y":-1.5e300,"z":18446744073709551616,"host":"h"})",
                   P("h", 0, {}, "")},
        DecodeCase{"OtherMembersBeyondTheRangeOfADoubleIgnored",
                   "{\"name\":1e400,\"x\":[-9e308,0.5E+999],\"y\":-" + std::string(400, '9') + ".5,\"z\":" +
                       std::string(400, '1') + ",\"host\":\"h\"}",
                   P("h", 0, {}, "")},
        DecodeCase{"LaterDuplicateWins", R"({"host":"a","HOST":"b","port":1,"port":2})", P("b", 2, {}, "")},
        DecodeCase{"LaterNullChangesNothing", R"({"host":"a","host":null,"peers":["p"],"peers":null,"port":5,"port":null})",
                   P("a", 5, {"p"}, "")},
        DecodeCase{"LaterPeersReplaceEarlier", R"({"peers":["a","b","c"],"peers":["d"]})", P("", 0, {"d"}, "")},
        DecodeCase{"NullPeerElementIsEmpty", R"({"peers":[null,"a",null]})", P("", 0, {"", "a", ""}, "")},
        DecodeCase{"EmptyPeers", R"({"peers":[]})", Profile{}},
        DecodeCase{"PortExtremes", R"({"port":-9223372036854775808})", P("", INT64_MIN, {}, "")},
        DecodeCase{"PortMax", R"({"port":9223372036854775807})", P("", INT64_MAX, {}, "")},
        DecodeCase{"PortNegativeZero", R"({"port":-0})", P("", 0, {}, "")},
        DecodeCase{"InvalidUtf8BecomesReplacement", "{\"host\":\"a\xFF" "b\xE2\x80\",\"peers\":[\"\xC0\"]}",
                   P("a\uFFFDb\uFFFD\uFFFD", 0, {"\uFFFD"}, "")},
        DecodeCase{"LoneSurrogateEscapes", R"({"host":"\ud800x\udc00\ud83d\ude00"})",
                   P("\uFFFDx\uFFFD\U0001F600", 0, {}, "")},
        DecodeCase{"HighSurrogateBeforeHigh", R"({"host":"\ud800\ud83d\ude00"})", P("\uFFFD\U0001F600", 0, {}, "")},
        // Refusals.
        DecodeCase{"Empty", "\n", std::nullopt},
        DecodeCase{"TrailingValue", "{} {}\n", std::nullopt},
        DecodeCase{"TrailingGarbage", "null x", std::nullopt},
        DecodeCase{"SecondLine", "{}\n{}\n", std::nullopt},
        DecodeCase{"NulAfterTheValue", std::string("{\"host\":\"h\"}\0junk\n", 18), std::nullopt},
        DecodeCase{"NulAfterNull", std::string("null \0", 6), std::nullopt},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
        DecodeCase{"NotAnObject", "[]", std::nullopt},
        DecodeCase{"StringValue", "\"x\"", std::nullopt},
        DecodeCase{"NumberValue", "1", std::nullopt},
        DecodeCase{"PortAsString", R"({"port":"1080"})", std::nullopt},
        DecodeCase{"PortWithFraction", R"({"port":1080.0})", std::nullopt},
        DecodeCase{"PortWithExponent", R"({"port":1e3})", std::nullopt},
        DecodeCase{"PortAboveRange", R"({"port":9223372036854775808})", std::nullopt},
        DecodeCase{"PortBelowRange", R"({"port":-9223372036854775809})", std::nullopt},
        DecodeCase{"PortBeyondTheRangeOfADouble", "{\"port\":" + std::string(400, '1') + "}", std::nullopt},
        DecodeCase{"PortWithHugeExponent", R"({"port":1e400})", std::nullopt},
        DecodeCase{"PortBoolean", R"({"port":true})", std::nullopt},
        DecodeCase{"HostNumber", R"({"host":1})", std::nullopt},
        DecodeCase{"HostObject", R"({"HoSt":{}})", std::nullopt},
        DecodeCase{"KeyArray", R"({"private_key":["k"]})", std::nullopt},
        DecodeCase{"PeersString", R"({"peers":"tcp://a:1"})", std::nullopt},
        DecodeCase{"PeersNumberElement", R"({"peers":["a",1]})", std::nullopt},
        DecodeCase{"PeersNestedArray", R"({"peers":[["a"]]})", std::nullopt},
        DecodeCase{"PeersObjectElement", R"({"peers":[{}]})", std::nullopt},
        DecodeCase{"RawControlCharacter", "{\"host\":\"a\tb\"}", std::nullopt},
        DecodeCase{"Truncated", R"({"host":"a")", std::nullopt},
        DecodeCase{"BadEscape", R"({"host":"\x"})", std::nullopt},
        DecodeCase{"Comment", "{} // c", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can use this suite name beside the parameterised one, which is registered as
// ProfileLine/Decode.
TEST(Decode, ErrorTextNeverQuotesTheInput) {
  std::string secret(120, 'f');
  Profile p;
  // The line ends its key with \q, an invalid escape, so the reader fails inside the same string
  // token as the secret. Its message would then repeat the token after "; last read:", the part
  // that readerMessage cuts off. An error placed after the closing quotation mark would not
  // exercise this.
  Error err = decodeProfile("{\"private_key\":\"" + secret + "\\q\"}", p);
  ASSERT_TRUE(err);
  // Four characters are enough to catch a message that quotes just a piece of the key.
  EXPECT_EQ(err.message().find("ffff"), std::string::npos) << err.message();
}

// The members of "options": the user's settings for the block, the local
// network and reconnecting. What is given is taken, what is missing is off,
// and anything the helper does not know is refused in words the user reads.
struct OptionsCase {
  const char* name;
  std::string options;  // the text after "options": in the line; empty: no member
  std::optional<Options> want;
  const char* refusal = nullptr;  // the message when want is nullopt
};
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class DecodeOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(DecodeOptions, Line) {
  const auto& c = GetParam();
  std::string line = R"({"host":"200::1","port":1080)";
  // The text is spliced in unchecked, so a row can close the object and add further members.
  // LaterOptionsReplaceEarlier does so: its line has "options" with block set, then "OPTIONS" with
  // reconnect set, and only reconnect is left on because the second object starts from fresh
  // defaults.
  if (!c.options.empty()) line += ",\"options\":" + c.options;
  line += "}\n";
  Profile got;
  Error err = decodeProfile(line, got);
  if (!c.want) {
    ASSERT_TRUE(err) << "decoded";
    // The whole wording is compared, not a prefix, so rewording a message in the reader means
    // changing the rows here as well.
    EXPECT_EQ(err.text(), c.refusal);
    return;
  }
  ASSERT_FALSE(err) << err.message();
  // Both members come before "options" in the line, so these two checks show that reading the
  // nested object leaves the values already stored alone.
  EXPECT_EQ(got.Host, "200::1");
  EXPECT_EQ(got.Port, 1080);
  EXPECT_TRUE(got.options == *c.want) << "block=" << got.options.block << " local=" << got.options.localNetwork
                                      << " reconnect=" << got.options.reconnect;
}

// Three bools in a row can be swapped unnoticed; the order is block, local network, reconnect, and
// it has to match the declaration of Options.
Options O(bool block, bool local, bool reconnect) { return Options{block, local, reconnect}; }
// The message quotes the member's name, so it fits only rows that mistype "block";
// ReconnectMistyped writes out its own.
constexpr const char* kNotBool = "неверные параметры подключения: «block» должен быть true или false";

// Names are matched without regard to case, but the underscore counts, so "localnetwork" is
// unknown. An unknown name is quoted whole up to 40 bytes: the 50 letters of LongUnknownNameCut
// come back as 40 and an ellipsis. A null member keeps the default of false, while a string,
// number, array or object in its place ends in the same refusal, since the reader passes them all
// to scalar.
INSTANTIATE_TEST_SUITE_P(
    ProfileLine, DecodeOptions,
    ::testing::Values(
        OptionsCase{"Absent", "", O(false, false, false)},
        OptionsCase{"Null", "null", O(false, false, false)},
        OptionsCase{"Empty", "{}", O(false, false, false)},
        OptionsCase{"All", R"({"block":true,"local_network":true,"reconnect":true})", O(true, true, true)},
        OptionsCase{"EachAlone", R"({"local_network":true})", O(false, true, false)},
        OptionsCase{"ReconnectAlone", R"({"reconnect":true})", O(false, false, true)},
        OptionsCase{"ExplicitFalse", R"({"block":false,"reconnect":true})", O(false, false, true)},
        OptionsCase{"NullMemberIsOff", R"({"block":null,"reconnect":true})", O(false, false, true)},
        OptionsCase{"LaterDuplicateWins", R"({"block":true,"block":false})", O(false, false, false)},
        OptionsCase{"LaterOptionsReplaceEarlier", R"({"block":true},"OPTIONS":{"reconnect":true})",
                    O(false, false, true)},
        OptionsCase{"NamesFoldLikeTheRecord", R"({"BLOCK":true,"Local_Network":true})", O(true, true, false)},
        OptionsCase{"Unknown", R"({"block":true,"kill_switch":true})", std::nullopt,
                    "неверные параметры подключения: неизвестный параметр «kill_switch»"},
        OptionsCase{"UnderscoreCounts", R"({"localnetwork":true})", std::nullopt,
                    "неверные параметры подключения: неизвестный параметр «localnetwork»"},
        OptionsCase{"LongUnknownNameCut", "{\"" + std::string(50, 'x') + "\":true}", std::nullopt,
                    "неверные параметры подключения: неизвестный параметр «xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…»"},
        OptionsCase{"String", R"({"block":"true"})", std::nullopt, kNotBool},
        OptionsCase{"Number", R"({"block":1})", std::nullopt, kNotBool},
        OptionsCase{"Fraction", R"({"block":1.5})", std::nullopt, kNotBool},
        OptionsCase{"Array", R"({"block":[true]})", std::nullopt, kNotBool},
        OptionsCase{"Object", R"({"block":{}})", std::nullopt, kNotBool},
        OptionsCase{"ReconnectMistyped", R"({"reconnect":"on"})", std::nullopt,
                    "неверные параметры подключения: «reconnect» должен быть true или false"},
        OptionsCase{"OptionsTrue", "true", std::nullopt,
                    "неверные параметры подключения: «options» должен быть объектом"},
        OptionsCase{"OptionsArray", "[]", std::nullopt,
                    "неверные параметры подключения: «options» должен быть объектом"},
        OptionsCase{"OptionsString", R"("block")", std::nullopt,
                    "неверные параметры подключения: «options» должен быть объектом"},
        OptionsCase{"OptionsNumber", "1", std::nullopt,
                    "неверные параметры подключения: «options» должен быть объектом"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValidateCase {
  const char* name;
  // Built directly rather than decoded, so a row does not depend on how the reader treats the same
  // text.
  Profile profile;
  const char* message;  // nullptr: valid
};
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }


// The prefix fixes the top seven bits of the address, so the first group runs from 0200 to 03ff:
// 3ff:ffff::1 is inside, 1ff::1 and 400::1 are just outside. A zone or brackets around the address
// earn the same message.
constexpr const char* kHost = "нужен IPv6 Yggdrasil внутри 200::/7";
constexpr const char* kPort = "неверный порт прокси";
constexpr const char* kKeyMsg = "неверный ключ узла Yggdrasil";
constexpr const char* kCount = "укажите от 1 до 16 пиров Yggdrasil";
constexpr const char* kUri = "неверный URI пира";
// Expected when the rest of the URI is acceptable but the port is absent, empty, 0 or above 65535.
// Leading zeros do not matter: 00080 is taken as 80.
constexpr const char* kPeerPort = "у пира должен быть порт";

// The baseline that passes validation. The helpers below change one member of a fresh copy, so a
// refusal can come only from that member.
Profile good() { return P("200::1", 1080, {"tcp://ygg.example:8363"}, kKey); }
Profile withHost(std::string h) { auto p = good(); p.Host = std::move(h); return p; }
Profile withPort(int64_t v) { auto p = good(); p.Port = v; return p; }
Profile withKey(std::string k) { auto p = good(); p.PrivateKey = std::move(k); return p; }
Profile withPeers(std::vector<std::string> v) { auto p = good(); p.Peers = std::move(v); return p; }
// A list of exactly one keeps the count within 1 to 16, so the outcome depends on the URI alone.
Profile withPeer(std::string v) { return withPeers({std::move(v)}); }

class Validate : public ::testing::TestWithParam<ValidateCase> {};

// validate reports a single problem, and the rows pin the order in which it looks: host, port,
// key, number of peers, then the peers one after another. A record with several faults must yield
// the message of the earliest.
TEST_P(Validate, FirstFailingCheck) {
  const auto& c = GetParam();
  Error err = validate(c.profile);
  if (!c.message) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.text(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profile, Validate,
    ::testing::Values(
        ValidateCase{"Good", good(), nullptr},
        ValidateCase{"Host3xx", withHost("3ff:ffff::1"), nullptr},
        ValidateCase{"HostFull", withHost("0200:0000:0000:0000:0000:0000:0000:0001"), nullptr},
        ValidateCase{"Host400", withHost("400::1"), kHost},
        ValidateCase{"Host1ff", withHost("1ff::1"), kHost},
        ValidateCase{"HostIPv4", withHost("2.0.0.1"), kHost},
        ValidateCase{"HostIPv4Mapped", withHost("::ffff:2.0.0.1"), kHost},
        ValidateCase{"HostZone", withHost("200::1%eth0"), kHost},
        ValidateCase{"HostLinkLocalZone", withHost("fe80::1%eth0"), kHost},
        ValidateCase{"HostBracketed", withHost("[200::1]"), kHost},
        ValidateCase{"HostName", withHost("example.org"), kHost},
        ValidateCase{"HostWithNul", withHost(std::string("200::1\0junk", 10)), kHost},
        ValidateCase{"EmptyProfile", Profile{}, kHost},
        ValidateCase{"Port1", withPort(1), nullptr},
        ValidateCase{"Port65535", withPort(65535), nullptr},
        ValidateCase{"Port0", withPort(0), kPort},
        ValidateCase{"Port65536", withPort(65536), kPort},
        ValidateCase{"PortNegative", withPort(-1080), kPort},
        ValidateCase{"PortHuge", withPort(INT64_MAX), kPort},
        ValidateCase{"KeyUpper", withKey(std::string(128, 'F')), nullptr},
        ValidateCase{"KeyMixed", withKey(std::string(64, 'A') + std::string(64, '9')), nullptr},
        ValidateCase{"Key126", withKey(std::string(126, 'a')), kKeyMsg},
        ValidateCase{"Key130", withKey(std::string(130, 'a')), kKeyMsg},
        ValidateCase{"Key127", withKey(std::string(127, 'a')), kKeyMsg},
        ValidateCase{"KeyBadDigit", withKey(std::string(127, 'a') + "g"), kKeyMsg},
        ValidateCase{"NoPeers", withPeers({}), kCount},
        ValidateCase{"SixteenPeers", withPeers(std::vector<std::string>(16, "tcp://a:1")), nullptr},
        ValidateCase{"SeventeenPeers", withPeers(std::vector<std::string>(17, "tcp://a:1")), kCount},
        ValidateCase{"Tls", withPeer("tls://host.example:443"), nullptr},
        ValidateCase{"Quic", withPeer("quic://1.2.3.4:65535"), nullptr},
        ValidateCase{"SchemeCapitals", withPeer("TCP://h:1"), nullptr},
        ValidateCase{"IPv6Host", withPeer("tls://[200:1::2]:443"), nullptr},
        ValidateCase{"IPv6HostWithZone", withPeer("tcp://[fe80::1%25eth0]:1"), nullptr},
        ValidateCase{"QueryAndPath", withPeer("tls://h:443/p/a?key=ab&sni=x.org"), nullptr},
        ValidateCase{"EmptyFragment", withPeer("tcp://h:1#"), nullptr},
        ValidateCase{"PercentInHost", withPeer("tcp://h%41:1"), nullptr},
        ValidateCase{"OtherScheme", withPeer("ws://h:1"), kUri},
        ValidateCase{"UnixScheme", withPeer("unix:///run/x.sock"), kUri},
        ValidateCase{"EmptyPeer", withPeer(""), kUri},
        ValidateCase{"NoScheme", withPeer("h:1"), kUri},
        ValidateCase{"NoAuthority", withPeer("tcp:h:1"), kUri},
        ValidateCase{"EmptyHost", withPeer("tcp://:1"), kUri},
        ValidateCase{"EmptyBrackets", withPeer("tcp://[]:1"), kUri},
        ValidateCase{"UserInfo", withPeer("tcp://u:p@h:1"), kUri},
        ValidateCase{"EmptyUserInfo", withPeer("tcp://@h:1"), kUri},
        ValidateCase{"Fragment", withPeer("tcp://h:1#f"), kUri},
        ValidateCase{"Space", withPeer("tcp://h:1/a b"), kUri},
        ValidateCase{"BadPercent", withPeer("tcp://h:1/%g0"), kUri},
        ValidateCase{"TwoColons", withPeer("tcp://a:b:1"), kUri},
        ValidateCase{"UnbracketedIPv6", withPeer("tcp://200::1:1"), kUri},
        ValidateCase{"NonDigitPort", withPeer("tcp://h:1x"), kUri},
        ValidateCase{"BadIPv6Literal", withPeer("tcp://[200::g]:1"), kUri},
        ValidateCase{"IPv6LiteralWithNul", withPeer(std::string("tcp://[200::1\0x]:1", 18)), kUri},
        ValidateCase{"CharsAfterBracket", withPeer("tcp://[200::1]x:1"), kUri},
        ValidateCase{"NoPort", withPeer("tcp://h"), kPeerPort},
        ValidateCase{"EmptyPort", withPeer("tcp://h:"), kPeerPort},
        ValidateCase{"NoPortIPv6", withPeer("tcp://[200::1]"), kPeerPort},
        ValidateCase{"NoPortWithPath", withPeer("tcp://h/x:1"), kPeerPort},
        ValidateCase{"Port0Peer", withPeer("tcp://h:0"), kPeerPort},
        ValidateCase{"Port65536Peer", withPeer("tcp://h:65536"), kPeerPort},
        ValidateCase{"PortOverflowPeer", withPeer("tcp://h:99999999999999999999"), kPeerPort},
        ValidateCase{"PortLeadingZeros", withPeer("tcp://h:00080"), nullptr},
        ValidateCase{"Uri2048", withPeer("tcp://h:1/" + std::string(2048 - 10, 'a')), nullptr},
        ValidateCase{"Uri2049", withPeer("tcp://h:1/" + std::string(2049 - 10, 'a')), kUri},
        ValidateCase{"FirstPeerJudgedFirst", withPeers({"tcp://h", "ws://h:1"}), kPeerPort},
        ValidateCase{"LaterPeerBad", withPeers({"tcp://h:1", "tcp://h:1#x"}), kUri},
        ValidateCase{"HostBeforeKey", P("400::1", 1080, {"tcp://h:1"}, "zz"), kHost},
        ValidateCase{"PortBeforeKey", P("200::1", 0, {"tcp://h:1"}, "zz"), kPort},
        ValidateCase{"KeyBeforePeers", P("200::1", 1, {}, "zz"), kKeyMsg},
        ValidateCase{"CountBeforeUri", P("200::1", 1, std::vector<std::string>(17, "x"), kKey), kCount}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
