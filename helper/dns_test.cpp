/*
 * Runs the DNS redirection, its undo and its read-back against real directory entries and a
 * scripted resolvectl, and checks what is left on disk after success and after each injected
 * failure. Most cases follow one path: make an entry, snapshot it with lstat, call the helper,
 * then compare snapshots, where an equal inode proves that the entry was moved and not copied. The
 * faults are global variables read by this program's own rename and renameat2, so a case arms them
 * before the call and they stay armed until cleared. The fixtures work on /etc itself and
 * therefore need the sandbox, while the last two tests use only a temporary directory.
 */
#include "dns.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "test_support.h"

using namespace qv::testing;

// Faults injected into the renames of the code under test, which this
// program links statically: its calls bind to these definitions, which pass
// on to the C library unless a case has armed them.
namespace fault {
// rename() onto `failRenameOnto` of a name that contains `failRenameFrom`
// fails with EIO.
std::string failRenameOnto, failRenameFrom;
// renameat2() first creates a file under its target name, as another
// program could in between the look and the rename.
std::string appearAt;
// renameat2() fails with EINVAL, as on a file system that cannot rename
// without replacing.
bool noReplaceUnsupported = false;
int renames = 0;
}  // namespace fault

// The C library's function is looked up once, with RTLD_NEXT, because a plain call to rename here
// would call this definition again. The target must match exactly but the source only in part,
// since the temporary file's name ends in random characters. An empty failRenameOnto disarms the
// fault.
extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  if (!fault::failRenameOnto.empty() && fault::failRenameOnto == to &&
      std::string(from).find(fault::failRenameFrom) != std::string::npos) {
    // The helper builds its message from errno, so the code set here is what the cases later read
    // as "input/output error".
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

// The two faults are applied in this order so that they can be combined: the file appears first,
// then EINVAL sends moveToBackup to linkat, which meets the new file and fails with EEXIST. With
// appearAt alone, the real call meets it instead.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
      dlsym(RTLD_NEXT, "renameat2"));
  if (!fault::appearAt.empty() && fault::appearAt == to) {
    // O_EXCL keeps a file already under that name as it is; the open then fails and the call
    // simply goes on.
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, "appeared\n", 9);
      close(fd);
    }
  }
  // moveToBackup turns to a hard link on EINVAL or ENOSYS only; another code here would end as a
  // plain rename error.
  if (fault::noReplaceUnsupported) {
    errno = EINVAL;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}

namespace qv {
namespace {

const std::string kResolver = "/etc/resolv.conf";
// Spelled out and not taken from resolverBackupPath, so a change of the backup name in the helper
// makes these cases fail. A backup left by an interrupted session can only be found under the name
// it was given.
const std::string kBackup = "/etc/.quorvane-resolv.conf.original";
const std::string kSystemContent = "nameserver 192.0.2.53\n";

// A snapshot of what a name refers to, without its content. The inode tells a moved entry from a
// new file with the same bytes, and the mode holds the file type as well as the permissions.
struct Entry {
  bool exists = false;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string link;  // target of a symbolic link
};

// Uses lstat, so a symbolic link is described itself and a dangling one still counts as existing.
// When lstat fails, the result keeps its defaults, with exists false.
Entry entry(const std::string& path) {
  Entry e;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.inode = st.st_ino;
  e.mode = st.st_mode;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) e.link.assign(buf, static_cast<size_t>(n));
  }
  return e;
}

// Two missing entries do not count as the same, so a check with this function also proves that the
// entry is there.
bool sameEntry(const Entry& a, const Entry& b) {
  return a.exists && b.exists && a.inode == b.inode && a.mode == b.mode && a.link == b.link;
}

// Finds temporary files that replaceResolver did not remove. The prefix is written out here too,
// so it has to change together with kResolverTempPrefix. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).starts_with(".quorvane-dns-")) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// The system's entry at /etc/resolv.conf in its three forms. Every case runs
// in the sandbox's copy-on-write /etc.
enum class Form { Regular, Link, DanglingLink };

class ResolverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT returns from this function at once, before the unlink below touches /etc.
    ASSERT_TRUE(insideSandbox()) << "run this test under tests/sandbox/sandbox";
    (void)unlink(kBackup.c_str());
  }
  // The faults are globals and would otherwise carry over into the next test. failRenameFrom may
  // keep its value, because rename looks at it only while failRenameOnto is set.
  void TearDown() override {
    fault::failRenameOnto.clear();
    fault::appearAt.clear();
    fault::noReplaceUnsupported = false;
  }

  // The old entry and link target are removed first, since symlink fails on a name that exists.
  // The function returns void because the ASSERT macros need that.
  static void makeEntry(Form form) {
    (void)unlink(kResolver.c_str());
    (void)unlink("/etc/quorvane-test-target");
    switch (form) {
      case Form::Regular:
        writeFile(kResolver, kSystemContent);
        // Differs from the 0644 of the generated file, so a restore that brought back the content
        // but not the mode would fail the comparison. chmod also makes the mode independent of the
        // umask.
        chmod(kResolver.c_str(), 0640);
        break;
      case Form::Link:
        writeFile("/etc/quorvane-test-target", kSystemContent);
        // The relative target is resolved from the link's own directory. The backup name lies in
        // the same directory, so the link still works while it waits there.
        ASSERT_EQ(symlink("quorvane-test-target", kResolver.c_str()), 0);
        break;
      case Form::DanglingLink:
        // Only a look that does not follow links sees this entry; stat would report it as missing
        // and the redirection would be refused.
        ASSERT_EQ(symlink("/run/nowhere/resolv.conf", kResolver.c_str()), 0);
        break;
    }
  }
};

TEST_F(ResolverFile, ReplacedAndPutBackInEachForm) {
  for (Form form : {Form::Regular, Form::Link, Form::DanglingLink}) {
    SCOPED_TRACE(static_cast<int>(form));
    makeEntry(form);
    Entry system = entry(kResolver);
    // Under this mask a file that relied on its creation mode would be closed to other users. The
    // expected 0644 therefore comes from the fchmod in replaceResolver, which the mask does not
    // affect. The old mask returns right after the call, so later files are made as usual.
    mode_t oldMask = umask(077);
    Redirected r = replaceResolver(kResolver);
    umask(oldMask);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_TRUE(r.restore);

    struct stat st;
    ASSERT_EQ(lstat(kResolver.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so none
    // of the special bits may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(kResolver), kResolverContent);
    // The system's entry itself waits under the backup name: the same inode,
    // a link still a link with its target untouched.
    EXPECT_TRUE(sameEntry(entry(kBackup), system));
    if (form == Form::Link) {
      EXPECT_EQ(readFile("/etc/quorvane-test-target"), kSystemContent);
    }
    EXPECT_TRUE(temporaries("/etc").empty());

    r.restore();
    // The restore is a rename of the backup over the generated file, so the original inode is back
    // and the backup name is gone in the same step.
    EXPECT_TRUE(sameEntry(entry(kResolver), system));
    EXPECT_FALSE(entry(kBackup).exists);
    EXPECT_TRUE(temporaries("/etc").empty());
  }
}

TEST_F(ResolverFile, LeftoverBackupIsRefusedWithNothingChanged) {
  struct Case {
    std::string name;
    bool dangling;
  } cases[] = {{"regular backup", false}, {"dangling link as backup", true}};
  // The dangling link shows that the look for a backup does not follow links: its target does not
  // exist, yet the name is taken and may be the system's own entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeEntry(Form::Regular);
    (void)unlink(kBackup.c_str());
    if (c.dangling)
      ASSERT_EQ(symlink("/run/nowhere", kBackup.c_str()), 0);
    else
      writeFile(kBackup, "nameserver 198.51.100.1\n");
    Entry system = entry(kResolver), backup = entry(kBackup);
    std::string backupContent = readFile(kBackup);

    Redirected r = replaceResolver(kResolver);
    EXPECT_EQ(r.err.text(),
              "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
    EXPECT_FALSE(r.restore);
    EXPECT_TRUE(sameEntry(entry(kResolver), system));
    EXPECT_EQ(readFile(kResolver), kSystemContent);
    EXPECT_TRUE(sameEntry(entry(kBackup), backup));
    EXPECT_EQ(readFile(kBackup), backupContent);
    EXPECT_TRUE(temporaries("/etc").empty());
  }
}

TEST_F(ResolverFile, MissingResolverFailsBeforeCreatingAnything) {
  (void)unlink(kResolver.c_str());
  Redirected r = replaceResolver(kResolver);
  // The "lstat" in the text shows which step refused: the look at the entry comes before mkostemp,
  // so there is no temporary file to clean up.
  EXPECT_EQ(r.err.text(), "lstat /etc/resolv.conf: no such file or directory");
  EXPECT_FALSE(r.restore);
  EXPECT_FALSE(entry(kResolver).exists);
  EXPECT_FALSE(entry(kBackup).exists);
  EXPECT_TRUE(temporaries("/etc").empty());
}

TEST_F(ResolverFile, UnwritableDirectoryLeavesTheEntryAsItWas) {
  TempDir dir;
  std::string resolver = dir / "resolv.conf";
  writeFile(resolver, kSystemContent);
  Entry system = entry(resolver);
  // A bind mount ignores MS_RDONLY when it is made, so a second call remounts it read-only.
  // Permission bits would not do, because root may write despite them. The mount is taken off at
  // the end of the test, before the temporary directory goes out of scope.
  ASSERT_EQ(mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Redirected r = replaceResolver(resolver);
  // mkostemp is the first step of replaceResolver that writes, so it is the one that fails, before
  // the entry is moved.
  EXPECT_NE(r.err.text().find("read-only file system"), std::string::npos) << r.err.text();
  EXPECT_FALSE(r.restore);
  EXPECT_TRUE(sameEntry(entry(resolver), system));
  EXPECT_TRUE(temporaries(dir.path()).empty());
  (void)umount(dir.path().c_str());
}

// On a file system that cannot rename without replacing, the entry gets a
// second link under the backup name instead; the outcome is the same.
TEST_F(ResolverFile, WithoutRenameNoReplaceALinkKeepsTheEntry) {
  fault::noReplaceUnsupported = true;
  // linkat is called with flags 0 and so links a symbolic link itself, not its target; the Link
  // form depends on this.
  for (Form form : {Form::Regular, Form::Link}) {
    SCOPED_TRACE(static_cast<int>(form));
    makeEntry(form);
    Entry system = entry(kResolver);
    Redirected r = replaceResolver(kResolver);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(readFile(kResolver), kResolverContent);
    // Before the last rename both names refer to this inode. Moving the generated file into place
    // takes the resolver name away from it and leaves the backup name as the only one.
    EXPECT_TRUE(sameEntry(entry(kBackup), system));
    // The text of an Error without a failure is "<nil>". The restore uses plain rename, so it
    // works although renameat2 is still made to fail.
    EXPECT_EQ(r.restore().text(), "<nil>");
    EXPECT_TRUE(sameEntry(entry(kResolver), system));
    EXPECT_FALSE(entry(kBackup).exists);
    EXPECT_TRUE(temporaries("/etc").empty());
  }
}

// A file that appears under the backup name after the look for a leftover
// backup is never replaced: it is refused like a leftover, and nothing of
// the system's entry has moved.
TEST_F(ResolverFile, BackupAppearingMeanwhileIsNeverReplaced) {
  // With true, the real renameat2 refuses the existing name; with false, EINVAL comes first and
  // linkat refuses it. Both must end in the same message as a leftover found at the start.
  for (bool noReplace : {true, false}) {
    SCOPED_TRACE(noReplace ? "rename without replacing" : "link");
    fault::noReplaceUnsupported = !noReplace;
    // The file is created inside renameat2, after replaceResolver has looked for a backup and
    // found none. The fault stays armed, so the backup is unlinked again before each round.
    fault::appearAt = kBackup;
    makeEntry(Form::Regular);
    (void)unlink(kBackup.c_str());
    Entry system = entry(kResolver);
    Redirected r = replaceResolver(kResolver);
    EXPECT_EQ(r.err.text(),
              "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
    EXPECT_FALSE(r.restore);
    EXPECT_EQ(readFile(kBackup), "appeared\n");
    EXPECT_TRUE(sameEntry(entry(kResolver), system));
    EXPECT_EQ(readFile(kResolver), kSystemContent);
    EXPECT_TRUE(temporaries("/etc").empty());
  }
}

// When the generated file cannot be moved into place after the system's
// entry went to the backup name, the entry comes back: the machine is never
// left without /etc/resolv.conf.
TEST_F(ResolverFile, FailedMoveIntoPlaceBringsTheEntryBack) {
  // The two ways to make the backup need different undo steps: a moved entry is renamed back,
  // while a linked one only loses its backup name.
  for (bool noReplace : {true, false}) {
    for (Form form : {Form::Regular, Form::Link}) {
      SCOPED_TRACE(std::string(noReplace ? "rename" : "link") + " form " + std::to_string(static_cast<int>(form)));
      fault::noReplaceUnsupported = !noReplace;
      fault::failRenameOnto = kResolver;
      // The undo also renames onto the resolver path, but from the backup name, which does not
      // contain this text. Only the move of the temporary file fails and the undo gets through.
      fault::failRenameFrom = "/.quorvane-dns-";
      makeEntry(form);
      Entry system = entry(kResolver);
      Redirected r = replaceResolver(kResolver);
      fault::failRenameOnto.clear();
      EXPECT_TRUE(r.err.text().starts_with("rename /etc/.quorvane-dns-")) << r.err.text();
      EXPECT_TRUE(r.err.text().ends_with(" /etc/resolv.conf: input/output error")) << r.err.text();
      EXPECT_FALSE(r.restore);
      EXPECT_TRUE(sameEntry(entry(kResolver), system));
      // Matters most for the link round: a rename between two links of one file succeeds without
      // doing anything, so undoing it that way would leave the backup behind and block the next
      // session.
      EXPECT_FALSE(entry(kBackup).exists);
      EXPECT_TRUE(temporaries("/etc").empty());
    }
  }
}

// The leftover backup is looked for first: with no resolver at all, the
// user still learns that an interrupted session left its backup.
TEST_F(ResolverFile, LeftoverBackupIsReportedBeforeAMissingResolver) {
  (void)unlink(kResolver.c_str());
  writeFile(kBackup, kSystemContent);
  Redirected r = replaceResolver(kResolver);
  EXPECT_EQ(r.err.text(),
            "обнаружена резервная копия resolv.conf от прерванного сеанса; восстановите DNS по README");
  // The refusal creates nothing at the resolver path and leaves the backup as the only copy of the
  // entry.
  EXPECT_FALSE(entry(kResolver).exists);
  EXPECT_EQ(readFile(kBackup), kSystemContent);
}

// A restore that cannot move the entry back says what is left where.
TEST_F(ResolverFile, FailedRestoreIsReported) {
  makeEntry(Form::Regular);
  Redirected r = replaceResolver(kResolver);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  // Armed only after the redirection has succeeded, so that the rename from the backup name in the
  // restore is the one that fails.
  fault::failRenameOnto = kResolver;
  fault::failRenameFrom = kBackup;
  Error restored = r.restore();
  fault::failRenameOnto.clear();
  EXPECT_EQ(restored.text(),
            "не возвращён /etc/resolv.conf из /etc/.quorvane-resolv.conf.original: rename "
            "/etc/.quorvane-resolv.conf.original /etc/resolv.conf: input/output error");
  // A failed rename changes neither name: the generated file still serves and the backup still
  // holds the system's entry, so the restore can be tried again.
  EXPECT_EQ(readFile(kResolver), kResolverContent);
  EXPECT_TRUE(entry(kBackup).exists);
}

// A stand-in for resolvectl that records its calls and fails the subcommand
// named in $FAIL_ON with some output, or "status" when $STATUS_FAILS is set.
class Resolvectl : public ResolverFile {
 protected:
  void SetUp() override {
    ResolverFile::SetUp();
    makeEntry(Form::Regular);
    // The call is logged before any failure is decided, so failing calls appear in the log too.
    // The failure text goes to stderr, and the cases expect it in the error, so captured output
    // has to include stderr. The script reads its variables on each run, so a case can change them
    // after this point.
    writeScript(dir_ / "resolvectl",
                "echo \"$*\" >> \"" + dir_ / "calls" + "\"\n"
                "if [ \"$1\" = status ] && [ -n \"$STATUS_FAILS\" ]; then exit 1; fi\n"
                "if [ \"$1\" = \"$FAIL_ON\" ]; then\n"
                "  echo \"Failed to set $1 on link quorvane-vpn: Link not found\" >&2\n"
                "  exit 3\n"
                "fi\n"
                "echo noise\n");
    unsetenv("FAIL_ON");
    unsetenv("STATUS_FAILS");
  }
  void TearDown() override {
    unsetenv("FAIL_ON");
    unsetenv("STATUS_FAILS");
  }
  // One line per call, the arguments joined by spaces. A case with no calls expects an empty
  // string.
  std::string calls() const { return readFile(dir_ / "calls"); }

  TempDir dir_;
};

TEST_F(Resolvectl, SetsTheLinkAndRevertsIt) {
  SearchPath fake(dir_.path());
  Entry system = entry(kResolver);
  Redirected r = manageDNS(kResolver);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  // A new TUN link needs the settings again.
  EXPECT_TRUE(r.perLink);
  EXPECT_EQ(calls(),
            "status\n"
            "dns quorvane-vpn 172.30.255.2\n"
            "domain quorvane-vpn ~.\n"
            "default-route quorvane-vpn yes\n");
  // The resolvectl method leaves the resolver file alone, down to its inode.
  EXPECT_TRUE(sameEntry(entry(kResolver), system));
  r.restore();
  // The last setting is part of the expected ending, which shows that the revert is the next call
  // after it and runs once.
  EXPECT_TRUE(calls().ends_with("default-route quorvane-vpn yes\nrevert quorvane-vpn\n"));
}

// The expected logs show that no setting is tried after the failed one, and that the revert runs
// even when the very first setting fails.
TEST_F(Resolvectl, FailedCallStopsRevertsAndReportsItsOutput) {
  struct Case {
    std::string failOn;
    std::string calls;
  } cases[] = {
      {"dns", "status\ndns quorvane-vpn 172.30.255.2\nrevert quorvane-vpn\n"},
      {"domain", "status\ndns quorvane-vpn 172.30.255.2\ndomain quorvane-vpn ~.\nrevert quorvane-vpn\n"},
  };
  SearchPath fake(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    (void)unlink((dir_ / "calls").c_str());
    setenv("FAIL_ON", c.failOn.c_str(), 1);
    Redirected r = manageDNS(kResolver);
    // The line break before "exit status 3" is the one echo wrote: the output goes into the
    // message untrimmed.
    EXPECT_EQ(r.err.text(), "настройка DNS: Failed to set " + c.failOn +
                                " on link quorvane-vpn: Link not found\n: exit status 3");
    EXPECT_EQ(r.err.cause().text(), "exit status 3");
    // The settings have already been reverted inside manageDNS, so the caller gets nothing to
    // undo.
    EXPECT_FALSE(r.restore);
    EXPECT_EQ(calls(), c.calls);
    // Once "status" has succeeded, a failed setting is an error and not a reason to turn to the
    // resolver file.
    EXPECT_FALSE(entry(kBackup).exists);
  }
}

// Without a usable resolvectl the file method takes over.
TEST_F(Resolvectl, FallsBackToTheResolverFile) {
  struct Case {
    std::string name;
    bool onPath;
    std::string calls;
  } cases[] = {{"status fails", true, "status\n"}, {"not installed", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeEntry(Form::Regular);
    (void)unlink((dir_ / "calls").c_str());
    // Set in both rounds, but it has an effect only where the script is found; in the other round
    // lookPath finds nothing and the log stays empty.
    setenv("STATUS_FAILS", "1", 1);
    TempDir empty;
    // An optional lets each round choose its constructor at run time and keeps the search path in
    // force through the restore. The second round counts on Only to hide a resolvectl that the
    // machine itself has.
    std::optional<SearchPath> path;
    if (c.onPath)
      path.emplace(dir_.path());
    else
      path.emplace(empty.path(), SearchPath::Only);
    Entry system = entry(kResolver);
    Redirected r = manageDNS(kResolver);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_FALSE(r.perLink);
    EXPECT_EQ(readFile(kResolver), kResolverContent);
    EXPECT_TRUE(sameEntry(entry(kBackup), system));
    EXPECT_EQ(calls(), c.calls);
    r.restore();
    EXPECT_TRUE(sameEntry(entry(kResolver), system));
    EXPECT_FALSE(entry(kBackup).exists);
  }
}

TEST_F(Resolvectl, RedirectionsTellTheirMethod) {
  {
    // The inner block ends this search path before the one without resolvectl is set up below.
    SearchPath fake(dir_.path());
    Redirected r = manageDNS(kResolver);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.method, DnsMethod::Resolved);
    r.restore();
  }
  TempDir empty;
  SearchPath none(empty.path(), SearchPath::Only);
  Redirected r = manageDNS(kResolver);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.method, DnsMethod::File);
  r.restore();
}

// The check reads back what the redirection set, from where it was set:
// the link's settings as resolvectl prints them, or the resolver file.
TEST_F(Resolvectl, ReadBackFindsWhatTheRedirectionSet) {
  // The empty domain leaves only spaces after the link's name, which linkValue trims to nothing
  // and the text shows as a dash. In the last case server and domain are found as whole words in
  // longer lists, so the "no" for the default route alone makes it fail.
  struct Case {
    std::string name;
    std::string dns, domain, defaultRoute;
    bool ok;
    std::string text;
  } cases[] = {
      {"as set", "172.30.255.2", "~.", "yes", true,
       "systemd-resolved, quorvane-vpn: DNS 172.30.255.2, домены ~., путь по умолчанию: да"},
      {"another server", "192.0.2.53", "~.", "yes", false,
       "systemd-resolved, quorvane-vpn: DNS 192.0.2.53, домены ~., путь по умолчанию: да"},
      {"no catch-all domain", "172.30.255.2", "", "yes", false,
       "systemd-resolved, quorvane-vpn: DNS 172.30.255.2, домены —, путь по умолчанию: да"},
      {"not the default route", "172.30.255.2 172.30.255.3", "~. example", "no", false,
       "systemd-resolved, quorvane-vpn: DNS 172.30.255.2 172.30.255.3, домены ~. example, путь по умолчанию: нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(dir_ / "resolvectl", "case \"$1\" in\n"
                                     "  dns) echo \"Link 7 (quorvane-vpn): " + c.dns + "\";;\n"
                                     "  domain) echo \"Link 7 (quorvane-vpn): " + c.domain + "\";;\n"
                                     "  default-route) echo \"Link 7 (quorvane-vpn): " + c.defaultRoute + "\";;\n"
                                     "esac\n");
    SearchPath fake(dir_.path());
    DnsReadBack r = readBackDns(DnsMethod::Resolved, kResolver);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  writeScript(dir_ / "resolvectl", "echo 'Failed to resolve interface \"quorvane-vpn\"' >&2; exit 1\n");
  SearchPath fake(dir_.path());
  DnsReadBack gone = readBackDns(DnsMethod::Resolved, kResolver);
  EXPECT_FALSE(gone.ok);
  // The first of the three queries fails and ends the read-back, so the text names "dns". It
  // carries the exit status but not what the script printed.
  EXPECT_EQ(gone.text, "resolvectl dns quorvane-vpn: exit status 1");
}

TEST_F(ResolverFile, ReadBackFindsTheGeneratedFileOrNot) {
  makeEntry(Form::Regular);
  Redirected r = replaceResolver(kResolver);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  DnsReadBack set = readBackDns(DnsMethod::File, kResolver);
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.text, kResolver + ": nameserver 172.30.255.2");
  // A network manager that wrote its own file over ours meanwhile.
  writeFile(kResolver, "nameserver 192.0.2.53\n");
  // The foreign file has 22 bytes and the generated one 79, so inspectResolver answers Other from
  // the size alone. The restore below still replaces it, because the default is Replace::Allowed.
  DnsReadBack lost = readBackDns(DnsMethod::File, kResolver);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.text, kResolver + " изменён после подключения: системный DNS не ведёт в VPN");
  (void)r.restore();
}

// Recovery puts the backup back only over the generated file's exact bytes
// or where nothing is; anything else at the path is somebody's newer entry.
TEST(InspectResolver, TellsTheGeneratedFileFromEverythingElse) {
  TempDir dir;
  const std::string path = dir / "resolv.conf";
  const std::string generated = kResolverContent;
  struct Case {
    const char* name;
    std::function<void()> make;
    ResolverEntry want;
  };
  // Returns a function that writes the file later, when its case runs. The content is captured by
  // copy because the argument is often a temporary that is gone by then.
  auto file = [&](const std::string& content) {
    return [&, content] {
      FILE* f = fopen(path.c_str(), "w");
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    };
  };
  // The content cases meet different checks: 78 bytes and 100 bytes differ from 79 and fail on
  // size, while 79 times 'x' passes the size and fails in the byte comparison. The directory and
  // the pipe are told by type before anything is opened, so the pipe cannot block the test.
  const std::vector<Case> cases = {
      {"generated", file(generated), ResolverEntry::Generated},
      {"missing", [] {}, ResolverEntry::Missing},
      {"generated less its last byte", file(generated.substr(0, generated.size() - 1)), ResolverEntry::Other},
      {"generated plus a line", file(generated + "nameserver 192.0.2.1\n"), ResolverEntry::Other},
      {"same size, other bytes", file(std::string(generated.size(), 'x')), ResolverEntry::Other},
      {"link to a generated file",
       [&] {
         file(generated)();
         // Moves the exact generated bytes behind a link, so only the refusal to follow links can
         // make the answer Other.
         ASSERT_EQ(rename(path.c_str(), (dir / "target").c_str()), 0);
         ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
       },
       ResolverEntry::Other},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, ResolverEntry::NotAFile},
      {"pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, ResolverEntry::NotAFile},
  };
  // Each case starts from an empty directory. remove deletes an empty directory as well as a file,
  // and for a link it deletes the link alone, so the target is removed separately.
  for (const Case& c : cases) {
    (void)remove(path.c_str());
    (void)remove((dir / "target").c_str());
    c.make();
    EXPECT_EQ(inspectResolver(path), c.want) << c.name;
  }
}

TEST(RestoreResolver, NoReplaceLeavesAnEntryThatAppeared) {
  TempDir dir;
  const std::string path = dir / "resolv.conf";
  const std::string backup = resolverBackupPath(path);
  EXPECT_EQ(backup, dir / ".quorvane-resolv.conf.original");
  ASSERT_EQ(symlink("/run/somewhere", backup.c_str()), 0);
  ASSERT_EQ(symlink("/run/newer", path.c_str()), 0);
  // Both links dangle, so the refusal rests on the name being taken and not on its target. The two
  // checks after it show that a refused restore moves neither entry.
  EXPECT_FALSE(restoreResolver(path, Replace::NoReplace).ok());
  EXPECT_EQ(entry(path).link, "/run/newer");
  EXPECT_EQ(entry(backup).link, "/run/somewhere");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // With the newer entry gone, the same call succeeds, so the refused attempt has left the backup
  // usable.
  EXPECT_TRUE(restoreResolver(path, Replace::NoReplace).ok());
  EXPECT_EQ(entry(path).link, "/run/somewhere");
  EXPECT_FALSE(entry(backup).exists);
}

}  // namespace
}  // namespace qv
