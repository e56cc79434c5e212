/*
 * Checks the two JSON documents made by yggConfig and tunConfig, the encoder behind them and the
 * way writeConfig puts them on disk. Most tests start from goldenProfile, write into a tempDir and
 * compare the result with golden files or with fixed strings. The later tests hand the written
 * files to the installed yggdrasil and sing-box programs through runCommand and judge them by exit
 * status and output, so they need those programs on the machine. The last one also needs root,
 * because it starts the router inside a sandbox.
 */
#include "config_docs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "build_settings.h"
#include "command.h"
#include "json_text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct tempDir {
  fs::path path;
  tempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qv-config-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path); }
};

// Copies the whole stream buffer in binary mode, so comparisons see the exact bytes. A file that
// cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the data is in the
// file before the caller reads it or starts a program on it. Existing content is replaced.
void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The profile behind the golden files: sixteen peers, one of them with an
// ampersand in its query, and the port of the Tor exit.
Profile goldenProfile() {
  Profile p;
  p.Host = "200:1111:2222:3333::5";
  p.Port = 2080;
  for (int i = 1; i <= 15; ++i) p.Peers.push_back("tcp://192.0.2." + std::to_string(i) + ":8363");
  p.Peers.insert(p.Peers.begin() + 7, "tls://peer.example.net:443?key=00ff&sni=peer.example.net");
  // Eight rounds of 16 digits give a key of 128 hex characters.
  for (int i = 0; i < 8; ++i) p.PrivateKey += "0123456789abcdef";
  return p;
}

// The golden tun.json carries the default resolver name; a build configured
// with another one expects that name in its place.
std::string goldenTun() {
  std::string s = readFile(QV_TESTDATA "/tun.json");
  const std::string dflt = "\"server_name\": \"cloudflare-dns.com\"";
  auto at = s.find(dflt);
  std::string mine = "\"server_name\": ";
  // The name goes through the JSON string writer, which supplies the quotes, so the replacement
  // has the same form as the text it displaces.
  appendJsonString(mine, build::kDohServerName);
  if (at != std::string::npos) s.replace(at, dflt.size(), mine);
  return s;
}

TEST(WriteConfig, DocumentsMatchTheGoldenFilesByteForByte) {
  tempDir dir;
  Profile p = goldenProfile();
  WrittenConfig ygg = writeConfig(dir.path.string(), "ygg.json", yggConfig(p));
  ASSERT_TRUE(ygg.err.ok()) << ygg.err.text();
  EXPECT_EQ(ygg.path, (dir.path / "ygg.json").string());
  EXPECT_EQ(readFile(ygg.path), readFile(QV_TESTDATA "/ygg.json"));

  // The directory ends in a slash here and not in the call above; the returned path must still
  // hold a single separator.
  WrittenConfig tun = writeConfig(dir.path.string() + "/", "tun.json", tunConfig(p));
  ASSERT_TRUE(tun.err.ok()) << tun.err.text();
  EXPECT_EQ(tun.path, (dir.path / "tun.json").string());
  EXPECT_EQ(readFile(tun.path), goldenTun());
}

TEST(WriteConfig, OwnerOnlyWhateverTheUmaskAndWhateverWasThere) {
  tempDir dir;
  // With an empty umask the file mode is exactly what the writer asks for, so a 0600 result cannot
  // come from the environment. The umask belongs to the whole process, so it is put back before
  // the assertions, which may leave the test early.
  mode_t old = umask(0);
  WrittenConfig fresh = writeConfig(dir.path.string(), "ygg.json", yggConfig(goldenProfile()));
  // A leftover file that others could read, longer than the new document.
  writeFile(dir.path / "tun.json", std::string(10000, ' '));
  chmod((dir.path / "tun.json").c_str(), 0644);
  WrittenConfig reused = writeConfig(dir.path.string(), "tun.json", tunConfig(goldenProfile()));
  umask(old);
  for (const auto& w : {fresh, reused}) {
    ASSERT_TRUE(w.err.ok()) << w.err.text();
    struct stat st;
    ASSERT_EQ(stat(w.path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << w.path;
  }
  // If the old file were overwritten without being cut, the rest of its 10000 blanks would follow
  // the document and fail this comparison.
  EXPECT_EQ(readFile(reused.path), goldenTun());
}

TEST(WriteConfig, FailuresNameThePath) {
  tempDir dir;
  fs::path victim = dir.path / "victim";
  writeFile(victim, "untouched");
  fs::create_symlink(victim, dir.path / "tun.json");

  const struct {
    std::string directory, name, want;
  } cases[] = {
      {dir.path.string() + "/missing", "ygg.json",
       "open " + dir.path.string() + "/missing/ygg.json: no such file or directory"},
      // The node key must not be written through a link planted in its place.
      {dir.path.string(), "tun.json", "open " + dir.path.string() + "/tun.json: too many levels of symbolic links"},
  };
  for (const auto& tc : cases) {
    WrittenConfig w = writeConfig(tc.directory, tc.name, yggConfig(goldenProfile()));
    EXPECT_EQ(w.err.text(), tc.want);
  }
  // The error text alone would not show whether something was written before the failure; the
  // link's target must still hold its old content.
  EXPECT_EQ(readFile(victim), "untouched");
}

// The session writes into the directory it opened: when the name was taken
// away and made anew by somebody else meanwhile, the key goes nowhere else.
TEST(WriteConfig, IntoTheOpenedDirectoryWhateverBecameOfItsName) {
  tempDir dir;
  const fs::path session = dir.path / "session";
  fs::create_directory(session);
  // The descriptor stays bound to this directory through the rename below, while the path soon
  // names a new, empty one.
  const int fd = open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(session, dir.path / "moved");
  fs::create_directory(session);
  WrittenConfig w = writeConfig(fd, session.string(), "ygg.json", yggConfig(goldenProfile()));
  close(fd);
  ASSERT_TRUE(w.err.ok()) << w.err.text();
  // The reported path is built from the name passed in, even though the file itself lies under
  // "moved".
  EXPECT_EQ(w.path, (session / "ygg.json").string());
  EXPECT_FALSE(fs::exists(session / "ygg.json"));
  EXPECT_EQ(readFile(dir.path / "moved" / "ygg.json"), readFile(QV_TESTDATA "/ygg.json"));
}

// Members are sorted by byte value, so "B" (0x42) comes before "a" (0x61), and empty lists and
// objects stay on one line. Keys are escaped like values, and the invalid byte 0xff becomes
// U+FFFD.
TEST(EncodeConfig, LayoutAndEscapes) {
  const struct {
    docObject doc;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"b", 1}, {"B", -2}, {"a", false}},
       "{\n  \"B\": -2,\n  \"a\": false,\n  \"b\": 1\n}"},
      {{{"list", docArray{docArray{}, docObject{}, docArray{"x"}}}},
       "{\n  \"list\": [\n    [],\n    {},\n    [\n      \"x\"\n    ]\n  ]\n}"},
      {{{"s", "<a&b> \xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ \n\t\x01 \xff end"}},
       "{\n  \"s\": \"\\u003ca\\u0026b\\u003e \\u2028\\u2029 \\\"q\\\" \\\\ \\n\\t\\u0001 \xEF\xBF\xBD end\"\n}"},
      {{{"k<&>", "v"}}, "{\n  \"k\\u003c\\u0026\\u003e\": \"v\"\n}"},
  };
  for (const auto& tc : cases) EXPECT_EQ(encodeConfig(tc.doc), tc.want);
}

TEST(YggConfig, PeersKeepTheProfilesOrderAndTheDocumentStaysValidJson) {
  Profile p = goldenProfile();
  json doc = json::parse(encodeConfig(yggConfig(p)));
  // Comparing whole vectors checks the order too, and that the escaped ampersand reads back as a
  // plain one.
  EXPECT_EQ(doc["Peers"].get<std::vector<std::string>>(), p.Peers);
  EXPECT_EQ(doc["PrivateKey"], p.PrivateKey);
  json tun = json::parse(encodeConfig(tunConfig(p)));
  EXPECT_EQ(tun["outbounds"][0]["server"], p.Host);
  EXPECT_EQ(tun["outbounds"][0]["server_port"], 2080);
}

TEST(YggConfig, TheRealYggdrasilAcceptsIt) {
  std::string ygg = lookPath("yggdrasil");
  ASSERT_FALSE(ygg.empty()) << "yggdrasil is not installed (scripts/install-deps)";
  CommandResult gen = runCommand(nullptr, ygg, {"-genconf", "-json"}, Output::Capture);
  ASSERT_TRUE(gen.err.ok()) << gen.err.text();
  Profile p = goldenProfile();
  // Cuts off whatever is printed before the JSON. Without a brace, substr throws and the test
  // fails. The key comes from the program itself, so it is one the program can accept.
  p.PrivateKey = json::parse(gen.output.substr(gen.output.find('{')))["PrivateKey"];

  tempDir dir;
  WrittenConfig w = writeConfig(dir.path.string(), "ygg.json", yggConfig(p));
  ASSERT_TRUE(w.err.ok());
  // The program prints the configuration as it understood it, so the checks below see its reading
  // and not just the text that was written.
  CommandResult norm = runCommand(nullptr, ygg, {"-useconffile", w.path, "-normaliseconf", "-json"}, Output::Capture);
  ASSERT_TRUE(norm.err.ok()) << norm.err.text() << "\n" << norm.output;
  json seen = json::parse(norm.output.substr(norm.output.find('{')));
  EXPECT_EQ(seen["Peers"].get<std::vector<std::string>>(), p.Peers);
  EXPECT_EQ(seen["PrivateKey"], p.PrivateKey);
  EXPECT_EQ(seen["IfName"], "quorvane0");
  EXPECT_EQ(seen["IfMTU"], 65535);
  // 0.5 leaves the member out of its normalised document when no admin
  // socket is to be opened; 0.4 wrote it back as "none".
  EXPECT_EQ(seen.value("AdminListen", "none"), "none");
  EXPECT_EQ(seen["NodeInfoPrivacy"], true);
  EXPECT_EQ(seen["MulticastInterfaces"], json::array());
  EXPECT_EQ(seen["Listen"], json::array());
}

// The router users get is the pinned build with the gVisor stack: the TUN
// inbound's "stack": "gvisor" passes `check` without it and fails at `run`.
TEST(RealRouter, IsThePinnedBuildWithTheGvisorStack) {
  ASSERT_EQ(access(QV_SING_BOX, X_OK), 0)
      << "sing-box " << QV_SING_BOX_VERSION << " is not built at " << QV_SING_BOX
      << ": scripts/install-deps builds it (its last line says why it could not)";
  CommandResult r = runCommand(nullptr, QV_SING_BOX, {"version"}, Output::Capture);
  ASSERT_TRUE(r.err.ok()) << r.err.text() << ": " << r.output;
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), std::string("sing-box version ") + QV_SING_BOX_VERSION);
  // The tag must be a whole item of the comma-separated list: "Tags: a,with_gvisor" matches,
  // "Tags: with_gvisor_x" does not.
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"((^|\n)Tags: (.*,)?with_gvisor(,|\n|$))"))) << r.output;
}

TEST(RealRouter, CheckAcceptsTheHelpersDocumentAndRefusesABrokenOne) {
  tempDir dir;
  WrittenConfig w = writeConfig(dir.path.string(), "tun.json", tunConfig(goldenProfile()));
  ASSERT_TRUE(w.err.ok());
  CommandResult ok = runCommand(nullptr, QV_SING_BOX, {"check", "-c", w.path}, Output::Capture);
  EXPECT_TRUE(ok.err.ok()) << ok.err.text() << ": " << ok.output;
  // The specified document asks for nothing that a later release drops.
  EXPECT_EQ(ok.output.find("deprecated"), std::string::npos) << ok.output;

  // The starting text is the document accepted just above, so a refusal below comes from the one
  // change made to it.
  const std::string golden = readFile(w.path);
  const struct {
    const char* name;
    std::string from, to;
  } changes[] = {
      {"port as a string", "\"server_port\": 2080", "\"server_port\": \"2080\""},
      {"extra member", "\"mtu\": 1400,", "\"mtu\": 1400, \"extra\": 1,"},
      {"not a list of addresses", "\"exclude_uid\": [\n        0\n      ]", "\"exclude_uid\": \"root\""},
      {"not JSON", "{", "["},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    std::string changed = golden;
    auto at = changed.find(c.from);
    // Stops when the document's layout no longer contains the text to change; otherwise the
    // unchanged document would be checked as if it were broken.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    writeFile(dir.path / "changed.json", changed);
    CommandResult bad =
        runCommand(nullptr, QV_SING_BOX, {"check", "-c", (dir.path / "changed.json").string()}, Output::Capture);
    EXPECT_EQ(bad.err.text(), "exit status 1");
    EXPECT_NE(bad.output, "");
  }
}

// What the session relies on: the link with both addresses and the MTU, up
// within the grace period's reach, and gone with the router on SIGTERM.
TEST(RealRouter, RunBringsUpTheLinkAndEndsOnSigterm) {
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  tempDir dir;
  WrittenConfig w = writeConfig(dir.path.string(), "tun.json", tunConfig(goldenProfile()));
  ASSERT_TRUE(w.err.ok());
  // Everything happens in the sandbox's own network namespace.
  const std::string script = R"(
    "$1" run -c "$2" > "$3" 2>&1 &
    pid=$!
    i=0
    until ip -o link show dev quorvane-vpn 2>/dev/null | grep -q ',UP'; do
      i=$((i+1)); [ $i -gt 160 ] && { echo "no link"; cat "$3"; exit 90; }
      sleep 0.05
    done
    ip -o addr show dev quorvane-vpn
    ip -o link show dev quorvane-vpn
    kill -TERM $pid
    wait $pid
    echo "status=$?"
    ip link show dev quorvane-vpn >/dev/null 2>&1 && echo "link remains"
    ip rule | grep -q 20820 && echo "rules remain"
    cat "$3"
  )";
  CommandResult r = runCommand(nullptr, QV_SANDBOX,
                               {"/bin/sh", "-c", script, "sh", QV_SING_BOX, w.path, (dir.path / "log").string()},
                               Output::Capture);
  ASSERT_TRUE(r.err.ok()) << r.err.text() << "\n" << r.output;
  EXPECT_NE(r.output.find("inet 172.30.255.1/30"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("inet6 fdfe:7967:6700::1/126"), std::string::npos) << r.output;
  // The brackets demand UP as a flag of its own; LOWER_UP alone does not match.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("[<,]UP[,>]"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("mtu 1400"))) << r.output;
  // The shell reports 143 (128 + 15) for a process killed by SIGTERM, so 0 shows that the router
  // handled the signal and exited by itself.
  EXPECT_NE(r.output.find("status=0"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("link remains"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("rules remain"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qv
