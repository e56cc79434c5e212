#!/usr/bin/env python3
"""The whole road of one connection, from a click in the installed client to
the VPS and back, with every component real, the router sing-box among them
(the pinned build that the installation carries).

Runs as root inside tests/sandbox/sandbox (private network, mount and PID
namespaces, a copy-on-write /etc, an empty tmpfs /run) and changes nothing
outside it. Inside it builds:

  machine (the sandbox's own network namespace)
    - a private tmpfs on /tmp, an unprivileged user "qvtest" authorised for
      pkexec by a polkit rule and a user "qvdenied" refused by it (both exist
      only in the /etc overlay);
    - a private system bus (dbus-daemon --system, its socket in the private
      /run/dbus) and polkitd;
    - the installed tree (cmake --install into /run/qve2e/prefix, root-owned
      like a system installation, the pinned sing-box in its libexec) with
      the driver placed into its bin, for this test only, and a copy of it
      that the test user owns;
    - the window, as the test user, on the offscreen platform, driven by the
      driver program (clicks on the power button, window close);
  server (a network namespace joined to the machine by a veth pair), the
  VPS, prepared by server/quorvane-server-setup itself, its services run by
  the systemctl stand-in (tests/fakes/systemctl_standin):
    - yggdrasil listening on tls on the VPS's addresses: the profiles' peer;
    - yggdrasil accepting as peers only the test's node keys, and the
      script's nftables table on its overlay interface;
    - tinyproxy on its overlay address at port 1080 (direct exit) and 2080
      (through Tor's SOCKS port, played by microsocks), open only to the
      overlay addresses of the test's node keys; the 1080 proxy resolves the
      exit-check host name to an exit-check stand-in with IsTor false in the
      internet namespace, the SOCKS stand-in to one with IsTor true on the
      VPS's loopback; their certificate comes from a throw-away CA that only
      this mount namespace trusts;
  internet (a network namespace behind the VPS, joined by a second veth
  pair, 198.51.100.0/24): the direct exit's exit-check stand-in, and what
  the VPS's provider keeps beside it, reachable only by the VPS: a
  metadata service at 169.254.169.254, a private network host at 10.0.0.5
  and one of the shared range at 100.64.0.5.

Usage: road.py [--bench] [--package DEB] [SCENARIO...]

With --package the installed tree is the Debian package DEB, installed with
dpkg -i (the sandbox must overlay /usr and /var as well), and the one
scenario "journey" runs: a new user's first evening with the package, from
the menu entry to a working connection and back, through the tray, a killed
helper and a killed session (scenario_journey), then the start at login of a
member of the package's group quorvane (minimised, connecting at start,
authorised by the package's polkit rule alone, the helper run in place),
and dpkg --purge leaving nothing behind, neither the rule nor the group.
Configuration comes from the environment that ctest sets (see
tests/e2e/CMakeLists.txt). Exit status 0 when every scenario passed, 1 when
one failed, 77 when the machine lacks a prerequisite.
"""

import hashlib
import json
import os
import pwd
import pty
import queue
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import termios
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
from private_tmp import mount_private_tmp  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive  # noqa: E402

ROOT = "/run/qve2e"
PREFIX = ROOT + "/prefix"
# A second installation that the test user owns, as after `make run` into a
# staging directory of one's own.
USER_PREFIX = ROOT + "/home-prefix"
RESOLV = "/etc/resolv.conf"
BACKUP = "/etc/.quorvane-resolv.conf.original"
LOCK = "/run/quorvane-client.lock"
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
SERVER_NS = "qvserver"
MACHINE_VETH, SERVER_VETH = "qvm0", "qvs0"
# The internet beyond the VPS, and the provider's inside beside it.
INTERNET_NS = "qvinternet"
UPLINK_VETH, INTERNET_VETH = "qvs1", "qvi0"
UPLINK_ADDR, INTERNET_ADDR = "198.51.100.1", "198.51.100.80"
PROVIDER_INSIDE = ["169.254.169.254", "10.0.0.5", "100.64.0.5"]
# The public DNS-over-HTTPS resolver that the router asks through the proxy,
# played in the internet namespace; and a second exit-check instance there
# that tells a request it gets the machine's own address, as the service
# does when the machine reaches it directly.
DOH_ADDR = "1.1.1.1"
SEES_MACHINE_ADDR = "198.51.100.81"
# Unique local addresses for the veth pair: they exist only inside the two
# namespaces of this test.
MACHINE_ADDR, SERVER_ADDR = "fd71:7176:e2e::1", "fd71:7176:e2e::2"
PEER_PORT = 7443
USER, DENIED, LINK_USER = "qvtest", "qvdenied", "qvlink"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
SETUP = os.path.join(SOURCE, "server", "quorvane-server-setup")
README = os.path.join(SOURCE, "README.md")
SERVER_UNITS = ["quorvane-server-firewall.service", "quorvane-server-yggdrasil.service",
                "quorvane-server-proxy-1080.service", "quorvane-server-proxy-2080.service"]
SERVER_IFNAME, SERVER_TABLE = "quorvane-vps", "quorvane_server"
SERVER_NODE_LOG = "/run/qv-systemctl/quorvane-server-yggdrasil.service.log"
# Node keys that the VPS lets in: one for every window of the suite after a
# user's first, which uses the key that `quorvane --address` made.
KEY_POOL = 24
ORIGINAL_RESOLV = b"# resolver of the machine under test\nnameserver 192.0.2.53\n"
GENERATED_RESOLV = b"# Quorvane active session\nnameserver 172.30.255.2\noptions timeout:2 attempts:2\n"

IDLE = "Не подключено"
WAITING = "Ожидание разрешения…"
CONNECTED = "Подключено"
DISCONNECTING = "Отключение…"
FAILED = "Не удалось подключиться"
# A connection that was up and broke.
DROPPED = "Соединение прервано"
ABORTED = "Соединение прервано"
AGAIN = "Нажмите кнопку, чтобы подключиться снова."
CONNECTED_DETAIL = "Трафик приложений проходит через выбранный прокси."
STAGES = ["Подключение к Yggdrasil…", "Проверка выхода в интернет…", "Настройка VPN…"]
NOT_TOR = "порт 2080 отвечает без Tor; проверьте VPS"
REFUSED = "Запрос прав отменён или недоступен. Подробности — в журнале."
# pkexec ended without the rights, before any helper ran.
NOT_STARTED = ("Права администратора не получены: запрос пароля закрыт или отклонён. Подключение не начиналось; "
               "нажмите кнопку, чтобы попробовать снова.")
LOST = ("VPN-компонент Quorvane неожиданно завершился, и подключение оборвалось. "
        "Нажмите кнопку, чтобы подключиться снова.")
BUSY = "другое подключение Quorvane уже работает"

# Generous bounds: the road takes a few seconds here; these only stop a hung
# run. Timing goals live in the benchmark (--bench).
CONNECT_TIMEOUT = 90
STOP_TIMEOUT = 30


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def env(name):
    value = os.environ.get(name)
    if not value:
        raise Skip("environment variable %s is not set (run through ctest)" % name)
    return value


def run(*args, **kw):
    kw.setdefault("check", True)
    return subprocess.run(list(args), **kw)


def out(*args):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True).stdout


def in_server(*args):
    return ["ip", "netns", "exec", SERVER_NS] + list(args)


def wait_until(pred, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def say(text):
    print(text, flush=True)


def new_node_key():
    """A fresh node key: (private key, overlay address, public key), the
    last two as yggdrasil itself prints them."""
    conf = out("yggdrasil", "-genconf", "-json")
    told = [subprocess.run(["yggdrasil", "-useconf", option], input=conf, check=True, stdout=subprocess.PIPE,
                           text=True).stdout.strip() for option in ("-address", "-publickey")]
    return json.loads(conf)["PrivateKey"], told[0], told[1]


# -- processes ---------------------------------------------------------------

def processes():
    """pid -> (comm, uid, ppid, exe) for every process of the PID namespace."""
    result = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/stat" % pid) as f:
                text = f.read()
            comm = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            if fields[0] == "Z":
                continue
            ppid = int(fields[1])
            with open("/proc/%d/status" % pid) as f:
                uid = next(int(l.split()[1]) for l in f if l.startswith("Uid:"))
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                exe = ""
            result[pid] = (comm, uid, ppid, exe)
        except (OSError, ValueError, StopIteration):
            continue
    return result


def connection_processes():
    """The helper and everything started from the installation or from a
    private copy of it: whatever a connection runs, and nothing else."""
    found = {}
    for pid, (comm, uid, ppid, exe) in processes().items():
        if comm.startswith("quorvane-helpe") or comm == "sing-box" or exe.startswith(PREFIX + "/libexec/") \
                or exe.startswith(USER_PREFIX + "/libexec/") or exe.startswith("/tmp/quorvane-bin-"):
            found[pid] = (comm, uid, ppid, exe)
    return found


def helper_pid():
    for pid, (comm, uid, _, _) in connection_processes().items():
        if comm.startswith("quorvane-helpe") and uid == 0:
            return pid
    return None


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


# -- the state of the machine ------------------------------------------------

def snapshot():
    """Everything a connection changes on the machine, as text, so that two
    snapshots compare byte for byte."""
    parts = {}
    parts["nft ruleset"] = out("nft", "list", "ruleset")
    parts["links"] = out("ip", "-br", "link")
    parts["addresses"] = out("ip", "-br", "addr")
    parts["routes"] = out("ip", "route", "show", "table", "all") + out("ip", "-6", "route", "show", "table", "all")
    parts["rules"] = out("ip", "rule") + out("ip", "-6", "rule")
    st = os.lstat(RESOLV)
    with open(RESOLV, "rb") as f:
        content = f.read()
    parts["resolv.conf"] = "inode %d mode %o\n%r" % (st.st_ino, st.st_mode, content)
    parts["quorvane files in /etc"] = "\n".join(sorted(n for n in os.listdir("/etc") if "quorvane" in n))
    parts["/tmp"] = "\n".join(sorted(os.listdir("/tmp")))
    # The lock file stays after every session by design; what matters is that
    # nobody holds it.
    parts["/run"] = "\n".join(sorted(n for n in os.listdir("/run") if n != os.path.basename(LOCK)))
    parts["lock"] = "free" if lock_free() else "held"
    parts["processes"] = "\n".join(sorted("%s uid=%d %s" % (c, u, e) for c, u, _, e in connection_processes().values()))
    return parts


def lock_free():
    import fcntl
    try:
        fd = os.open(LOCK, os.O_RDONLY)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def same_as(baseline, what):
    now = snapshot()
    diffs = [k for k in baseline if baseline[k] != now[k]]
    if diffs:
        lines = []
        for k in diffs:
            lines.append("%s before:\n%s\n%s after:\n%s" % (k, baseline[k], k, now[k]))
        raise Failure("%s: the machine differs from before the connection in %s\n%s"
                      % (what, ", ".join(diffs), "\n".join(lines)))


def server_snapshot(exact=False):
    """What the set-up script may change on the VPS, as text: its files
    (with inodes and times when exact, so that a rewrite with the same
    content shows), the dpkg database, the VPS's links, addresses, listening
    sockets and processes (with the services' process ids when exact, so
    that a restart shows)."""
    parts = {}
    files = []
    for top in ("/etc/quorvane-server", "/etc/systemd/system", "/etc/apt/sources.list.d"):
        for d, dirs, names in os.walk(top):
            dirs.sort()
            for n in sorted(dirs + names):
                path = os.path.join(d, n)
                st = os.lstat(path)
                entry = "%s %o %d:%d" % (path, st.st_mode, st.st_uid, st.st_gid)
                if stat.S_ISLNK(st.st_mode):
                    entry += " -> " + os.readlink(path)
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        entry += " sha256 " + hashlib.sha256(f.read()).hexdigest()
                if exact:
                    entry += " inode %d mtime %d" % (st.st_ino, st.st_mtime_ns)
                files.append(entry)
    parts["files"] = "\n".join(files)
    with open("/var/lib/dpkg/status", "rb") as f:
        parts["dpkg"] = hashlib.sha256(f.read()).hexdigest()
    parts["links"] = out("ip", "-n", SERVER_NS, "-br", "link")
    parts["addresses"] = out("ip", "-n", SERVER_NS, "-br", "addr")
    parts["listening"] = "\n".join(sorted(out(*in_server("ss", "-Hltnu")).splitlines()))
    parts["nftables"] = out(*in_server("nft", "list", "ruleset"))
    server_net = os.stat("/run/netns/" + SERVER_NS).st_ino
    procs = []
    for pid, (comm, uid, _, exe) in processes().items():
        try:
            if os.stat("/proc/%d/ns/net" % pid).st_ino != server_net:
                continue
        except OSError:
            continue
        procs.append("%s uid=%d%s" % (comm, uid, " pid=%d" % pid if exact else ""))
    parts["processes"] = "\n".join(sorted(procs))
    return parts


def same_server(before, after, what):
    diffs = [k for k in before if before[k] != after[k]]
    if diffs:
        raise Failure("%s: the VPS differs in %s\n%s" % (what, ", ".join(diffs), "\n".join(
            "%s before:\n%s\n%s after:\n%s" % (k, before[k], k, after[k]) for k in diffs)))


def link_up(name):
    try:
        text = out("ip", "-br", "link", "show", "dev", name)
    except subprocess.CalledProcessError:
        return False
    return "UP" in text.split()[1] or "UNKNOWN" in text.split()[1]


def check_connected_machine():
    check(link_up("quorvane0"), "the overlay interface quorvane0 is not up")
    addrs = out("ip", "-6", "-br", "addr", "show", "dev", "quorvane0")
    check(any(a.startswith(("2", "3")) and ":" in a for a in addrs.split()[2:]),
          "quorvane0 carries no overlay address: %r" % addrs)
    check(run("nft", "list", "table", "inet", "quorvane_client", stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL, check=False).returncode == 0,
          "the table inet quorvane_client is missing while connected")
    with open(RESOLV, "rb") as f:
        check(f.read() == GENERATED_RESOLV, "/etc/resolv.conf is not the generated resolver file")
    check(os.path.lexists(BACKUP), "the system's resolver entry is not kept under its backup name")
    check(link_up("quorvane-vpn"), "the router's TUN link quorvane-vpn is not up")
    check(not lock_free(), "the machine-wide lock is not held while connected")


# -- the lab -----------------------------------------------------------------

class Lab:
    def __init__(self, package=None):
        self.package = package
        # The polkit action that authorises the test user: the generic one of
        # pkexec for a tree installed by cmake, the package's own otherwise,
        # so a connection proves that pkexec chose the shipped action.
        self.action = "org.quorvane.Quorvane.helper" if package else "org.freedesktop.policykit.exec"
        self.build = env("QV_BUILD")
        self.driver_bin = env("QV_DRIVER")
        self.sing_box = env("QV_SING_BOX")
        self.host = env("QV_EXIT_CHECK_HOST")
        self.doh_name = env("QV_DOH_SERVER_NAME")
        self.fakes = env("QV_FAKES")
        for path, what in ((self.driver_bin, "the e2e driver"), (self.sing_box, "the pinned sing-box"),
                           (os.path.join(self.build, "client", "quorvane"), "the client")):
            if not os.access(path, os.X_OK):
                raise Skip("%s is not built: %s" % (what, path))
        for program in ("pkexec", "dbus-daemon", "tinyproxy", "nft", "useradd", "setpriv", "openssl"):
            if not shutil.which(program, path="/usr/sbin:/usr/bin:/sbin:/bin"):
                raise Skip("%s is not installed" % program)
        if not os.access("/usr/lib/polkit-1/polkitd", os.X_OK):
            raise Skip("polkitd is not installed")
        if os.path.exists(ROOT):
            raise Failure("%s exists: not a fresh sandbox?" % ROOT)
        self.services = []
        self.stores_written = set()
        os.makedirs(ROOT)
        os.chmod(ROOT, 0o755)
        self.platform = "offscreen"
        if package:
            # The first evening's desktop: a laptop's 1366x768 screen.
            screen = os.path.join(ROOT, "screen-1366x768.json")
            with open(screen, "w") as f:
                json.dump({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1366, "height": 768,
                                        "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}, f)
            os.chmod(screen, 0o644)
            self.platform = "offscreen:configfile=" + screen
        # The helper's session directory and the client's copies go to /tmp;
        # a private tmpfs keeps them, and anything a killed helper leaves
        # behind, off the machine's own /tmp.
        self._private_tmp()
        self._users()
        if package:
            # Before polkitd starts, so that it reads the package's action.
            self._install_package()
            self._member_session()
        self._bus()
        self._network()
        self._trust()
        if not package:
            self._install()
        self._server()
        self._resolver()

    def _private_tmp(self):
        here = os.path.dirname(os.path.realpath(__file__))
        mount_private_tmp((self.build, self.fakes, self.driver_bin, self.sing_box, here),
                          os.path.join(ROOT, "outer-tmp"))

    # users and polkit
    def _users(self):
        for user in (USER, DENIED, LINK_USER):
            # -l keeps useradd out of lastlog and faillog, which live in /var
            # and so outside the overlay that keeps /etc private.
            run("useradd", "-M", "-l", "-s", "/bin/sh", user)
            home = os.path.join(ROOT, "home", user)
            os.makedirs(home)
            pw = pwd.getpwnam(user)
            os.chown(home, pw.pw_uid, pw.pw_gid)
            os.chmod(home, 0o700)
        os.makedirs("/etc/polkit-1/rules.d", exist_ok=True)
        # With the package, the test user is authorised by the package's own
        # policy: the action's defaults (the administrator's password, typed
        # into the agent double) and, once the user is a member of the group
        # quorvane in an active local session (_member_session), the
        # package's rule; by nothing of the test's. The administrator whom
        # polkit asks for is root, whatever the machine's sudo group holds.
        allowed = [LINK_USER] if self.package else [USER, LINK_USER]
        with open("/etc/polkit-1/rules.d/10-quorvane-e2e.rules", "w") as f:
            f.write("""// Written by the end-to-end test inside its own mount namespace.
polkit.addRule(function(action, subject) {
    if (action.id != "%s") return polkit.Result.NOT_HANDLED;
    if (%s) return polkit.Result.YES;
    if (subject.user == "%s") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
});
polkit.addAdminRule(function(action, subject) {
    return ["unix-user:0"];
});
""" % (self.action, " || ".join('subject.user == "%s"' % u for u in allowed), DENIED))
        if self.package:
            subprocess.run(["chpasswd"], input="root:%s\n" % PasswordAgent.PASSWORD, text=True, check=True)

    def _bus(self):
        os.makedirs("/run/dbus", exist_ok=True)
        self.spawn("dbus", ["dbus-daemon", "--system", "--nofork", "--nopidfile"])
        wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10, "the system bus socket")
        self.spawn("polkitd", ["/usr/lib/polkit-1/polkitd", "--no-debug"])
        # polkitd is ready once it owns its name on the bus.
        def polkit_ready():
            r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.PolicyKit1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return "boolean true" in r.stdout
        wait_until(polkit_ready, 15, "polkitd on the private system bus", step=0.1)

    def spawn(self, name, argv, **kw):
        log = open(os.path.join(ROOT, name + ".log"), "a")
        p = subprocess.Popen(argv, stdout=kw.pop("stdout", log), stderr=log, **kw)
        self.services.append((name, p))
        return p

    # network
    def _network(self):
        run("ip", "netns", "add", SERVER_NS)
        run("ip", "link", "add", MACHINE_VETH, "type", "veth", "peer", "name", SERVER_VETH, "netns", SERVER_NS)
        run("ip", "addr", "add", MACHINE_ADDR + "/64", "dev", MACHINE_VETH, "nodad")
        run("ip", "link", "set", MACHINE_VETH, "up")
        run("ip", "-n", SERVER_NS, "link", "set", "lo", "up")
        run("ip", "-n", SERVER_NS, "addr", "add", SERVER_ADDR + "/64", "dev", SERVER_VETH, "nodad")
        run("ip", "-n", SERVER_NS, "link", "set", SERVER_VETH, "up")
        # The kernel adds the link-local addresses a moment after the pair
        # comes up, and only after duplicate address detection; the baseline
        # of the machine must not be taken before that.
        for ns in ([], ["-n", SERVER_NS]):
            veth = SERVER_VETH if ns else MACHINE_VETH
            wait_until(lambda: "inet6 fe80" in (text := out("ip", *ns, "-6", "addr", "show", "dev", veth))
                       and "tentative" not in text, 15, "the link-local address of " + veth, step=0.1)
        # The internet behind the VPS; the provider's inside addresses are
        # the internet namespace's too, routed to it from the VPS alone.
        run("ip", "netns", "add", INTERNET_NS)
        run("ip", "-n", SERVER_NS, "link", "add", UPLINK_VETH, "type", "veth", "peer", "name", INTERNET_VETH,
            "netns", INTERNET_NS)
        run("ip", "-n", SERVER_NS, "addr", "add", UPLINK_ADDR + "/24", "dev", UPLINK_VETH)
        run("ip", "-n", SERVER_NS, "link", "set", UPLINK_VETH, "up")
        run("ip", "-n", INTERNET_NS, "link", "set", "lo", "up")
        run("ip", "-n", INTERNET_NS, "addr", "add", INTERNET_ADDR + "/24", "dev", INTERNET_VETH)
        run("ip", "-n", INTERNET_NS, "link", "set", INTERNET_VETH, "up")
        for addr in PROVIDER_INSIDE:
            run("ip", "-n", INTERNET_NS, "addr", "add", addr + "/32", "dev", "lo")
            run("ip", "-n", SERVER_NS, "route", "add", addr + "/32", "via", INTERNET_ADDR)
        for addr in (DOH_ADDR, SEES_MACHINE_ADDR):
            run("ip", "-n", INTERNET_NS, "addr", "add", addr + "/32", "dev", "lo")
            run("ip", "-n", SERVER_NS, "route", "add", addr + "/32", "via", INTERNET_ADDR)

    def _trust(self):
        ca = os.path.join(ROOT, "ca")
        run(os.path.join(self.fakes, "make_test_ca"), ca, self.host)
        self.cert, self.cert_key = os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")
        # The overlay /etc makes this trust private to the test's mount
        # namespace; libcurl in the helper reads the system's bundle.
        with open(os.path.join(ca, "ca.pem")) as src, open(TRUST_STORE, "a") as dst:
            dst.write("\n" + src.read())
        # The resolver's certificate, for the build's resolver name.
        doh = os.path.join(ROOT, "ca-doh")
        run(os.path.join(self.fakes, "make_test_ca"), doh, self.doh_name)
        self.doh_cert, self.doh_key = os.path.join(doh, "server.pem"), os.path.join(doh, "server.key")
        with open(os.path.join(doh, "ca.pem")) as src, open(TRUST_STORE, "a") as dst:
            dst.write("\n" + src.read())
        # The client's Qt looks its trust up by hashed name in the
        # certificates' directory, not in the bundle.
        for d in (ca, doh):
            pem = os.path.join(d, "ca.pem")
            digest = out("openssl", "x509", "-hash", "-noout", "-in", pem).strip()
            shutil.copyfile(pem, "/etc/ssl/certs/qv-e2e-%s.pem" % os.path.basename(d))
            # Both authorities have one name, so one hash: the next suffix.
            n = 0
            while os.path.lexists("/etc/ssl/certs/%s.%d" % (digest, n)):
                n += 1
            os.symlink("qv-e2e-%s.pem" % os.path.basename(d), "/etc/ssl/certs/%s.%d" % (digest, n))

    def _server(self):
        # The VPS: the direct exit's exit-check instance in the internet
        # namespace and Tor's on the VPS's loopback, then the set-up script
        # with the systemctl stand-in. The script's services run in the
        # mount namespace of `ip netns exec`, which puts
        # /etc/netns/qvserver/hosts over /etc/hosts: the 1080 proxy resolves
        # the exit-check host to the direct instance. Tor's service is the
        # SOCKS stand-in, in a mount namespace of its own whose /etc/hosts
        # leads to the instance that says Tor.
        self.check_services = {}
        self.start_check("direct", INTERNET_ADDR, "false", INTERNET_NS)
        self.start_check("tor", "127.0.0.2", "true")
        self.start_check("sees-machine", SEES_MACHINE_ADDR, "false", INTERNET_NS, ip=MACHINE_ADDR)
        self.start_doh(INTERNET_ADDR)
        with open("/etc/hosts") as f:
            hosts = f.read()
        os.makedirs("/etc/netns/" + SERVER_NS)
        with open("/etc/netns/%s/hosts" % SERVER_NS, "w") as f:
            f.write(hosts + "\n%s %s\n" % (INTERNET_ADDR, self.host))
        tor_hosts = os.path.join(ROOT, "hosts-tor")
        with open(tor_hosts, "w") as f:
            f.write(hosts + "\n127.0.0.2 %s\n" % self.host)
        units = os.path.join(ROOT, "units")
        os.makedirs(units)
        with open(os.path.join(units, "tor.service"), "w") as f:
            f.write("[Unit]\nDescription=Tor's SOCKS port, played by microsocks\n[Service]\n"
                    "ExecStart=/usr/bin/unshare --mount --propagation private /bin/sh -c "
                    "'mount --bind %s /etc/hosts && exec microsocks -i 127.0.0.1 -p 9050'\n"
                    "[Install]\nWantedBy=multi-user.target\n" % tor_hosts)
        self._pretend_tor_installed()

        # The node keys of the suite, so that the allow list can name them:
        # (private key, overlay address, public key).
        self.key_pool = []
        for _ in range(KEY_POOL):
            self.key_pool.append(new_node_key())
        self.user_address, user_key = self.node_address(USER)
        self.allowed = [user_key] + [k for _, _, k in self.key_pool]

        self.server_before = server_snapshot()
        names_before = tree_names() if self.package else set()
        self.setup_output = self.setup(self.allowed)
        if self.package:
            # What the script wrote for the VPS is not the package's: the
            # package test's leftover check leaves these names out. dpkg
            # replaces its status file by renaming over it, which a file
            # bound over that name refuses, so the private copy goes again.
            self.server_names = tree_names() - names_before
            run("umount", "/var/lib/dpkg/status")
        self.server_addr = out("yggdrasil", "-useconffile", "/etc/quorvane-server/yggdrasil.conf", "-address").strip()
        # The summary lists every desktop by the address that the script
        # derived from its key, which must be yggdrasil's own.
        for addr, key in [(self.user_address, user_key)] + [(a, k) for _, a, k in self.key_pool]:
            check("    %s  key / ключ %s" % (addr, key) in self.setup_output.splitlines(),
                  "the summary does not list %s with its key:\n%s" % (addr, self.setup_output))
        check(SERVER_TABLE in out(*in_server("nft", "list", "tables")), "the VPS has no overlay firewall")
        self.peer = [l for l in self.setup_output.splitlines() if "peer / " in l][0].split()[-1]
        check(self.peer.startswith("tls://[%s]:%d?key=" % (SERVER_ADDR, PEER_PORT)),
              "the script printed the peer %r" % self.peer)
        for port in (1080, 2080):
            wait_until(lambda: "[%s]:%d " % (self.server_addr, port) in out(*in_server("ss", "-Hltn")), 10,
                       "tinyproxy on port %d" % port)
        # Nothing else of the script listens: only the peering port faces
        # the VPS's own addresses (the exit-check stand-ins and Tor's SOCKS
        # port are the test's, on loopback).
        listening = [l.split()[4] for l in out(*in_server("ss", "-Hltnu")).splitlines()]
        unexpected = [a for a in listening if not a.startswith(("[%s]:" % self.server_addr, "127.0.0.", "*:%d" % PEER_PORT,
                                                                 "[::]:%d" % PEER_PORT))]
        check(not unexpected, "the VPS listens on %r" % unexpected)
        # The units as systemd itself reads them.
        analyze = shutil.which("systemd-analyze")
        if analyze:
            r = subprocess.run([analyze, "verify"] + ["/etc/systemd/system/" + u for u in SERVER_UNITS],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            check(r.returncode == 0 and "quorvane" not in r.stdout, "systemd-analyze verify: %s" % r.stdout)

    def _pretend_tor_installed(self):
        """The machine has no tor package (the test never starts a real
        Tor), so a private copy of dpkg's status, seen only inside this
        mount namespace, lists one; the script then installs nothing."""
        status = os.path.join(ROOT, "dpkg-status")
        shutil.copyfile("/var/lib/dpkg/status", status)
        if run("dpkg-query", "-W", "-f=${Status}", "tor", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
               check=False).stdout != b"install ok installed":
            with open(status, "a") as f:
                f.write("\nPackage: tor\nStatus: install ok installed\nPriority: optional\nSection: net\n"
                        "Maintainer: end-to-end test\nArchitecture: all\nVersion: 0.4.7.0-0test\n"
                        "Description: stand-in entry of the end-to-end test\n")
        run("mount", "--bind", status, "/var/lib/dpkg/status")

    def setup(self, keys, *extra):
        """Runs the set-up script in the VPS namespace with these desktop
        keys; returns its output."""
        args = [SETUP, "--port", str(PEER_PORT), "--public-address", SERVER_ADDR, "--name", "VPS",
                "--systemctl", os.path.join(self.fakes, "systemctl_standin")]
        for k in keys:
            args += ["--allow-key", k]
        r = subprocess.run(in_server(*(args + list(extra))), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, env=dict(os.environ, QV_SYSTEMCTL_UNITS=os.path.join(ROOT, "units")))
        with open(os.path.join(ROOT, "setup.log"), "a") as f:
            f.write("$ %s\n%s\n" % (" ".join(args + list(extra)), r.stdout))
        check(r.returncode == 0, "quorvane-server-setup failed (%d):\n%s" % (r.returncode, r.stdout))
        return r.stdout

    def client_program(self):
        return "/usr/bin/quorvane" if self.package else os.path.join(PREFIX, "bin", "quorvane")

    def node_address(self, user):
        """`quorvane --address` of the installed client as the user: makes
        the user's node key and prints its overlay address and public key,
        returned as a pair."""
        home = os.path.join(ROOT, "home", user)
        environment = self.user_environment(user)
        environment.pop("QT_QPA_PLATFORM")
        r = subprocess.run(["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "env", "-i"]
                           + ["%s=%s" % kv for kv in environment.items()]
                           + [self.client_program(), "--address"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=home)
        check(r.returncode == 0, "quorvane --address failed: %s" % r.stderr)
        lines = r.stdout.split("\n")
        labels = ["Адрес этого узла в Yggdrasil", "Открытый ключ", "На VPS"]
        check(len(lines) == 4 and lines[3] == "" and [l.split(": ", 1)[0] for l in lines[:3]] == labels,
              "quorvane --address printed %r" % r.stdout)
        address, public = (l.split(": ", 1)[1] for l in lines[:2])
        with open(self.profiles_path(user)) as f:
            key = json.load(f)["private_key"]
        check(len(key) == 128 and key not in r.stdout, "the stored key is missing or was printed")
        check(public == key[64:], "quorvane --address printed the public key %r" % public)
        # What to run on the VPS, as the README's set-up shows it.
        check(lines[2] == "На VPS: sudo sh quorvane-server-setup --allow-key " + public,
              "quorvane --address printed %r for the VPS" % lines[2])
        return address, public

    def user_environment(self, user):
        home = os.path.join(ROOT, "home", user)
        runtime = os.path.join(home, "runtime")
        pw = pwd.getpwnam(user)
        if not os.path.isdir(runtime):
            os.makedirs(runtime)
            os.chown(runtime, pw.pw_uid, pw.pw_gid)
            os.chmod(runtime, 0o700)
        return {
            "HOME": home, "USER": user, "LOGNAME": user, "SHELL": "/bin/sh",
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime, "TMPDIR": "/tmp",
            "QT_QPA_PLATFORM": self.platform, "LANG": "C.UTF-8",
        }

    def start_doh(self, exit_check_addr):
        """The resolver, answering the exit-check host with the given
        address (the machine's look-ups reach it through the router)."""
        old = getattr(self, "doh", None)
        if old:
            old.terminate()
            old.wait(10)
        p = subprocess.Popen(["ip", "netns", "exec", INTERNET_NS, sys.executable,
                              os.path.join(self.fakes, "doh_service.py"), "--listen", DOH_ADDR, "--port", "443",
                              "--cert", self.doh_cert, "--key", self.doh_key,
                              "--name", "%s=%s" % (self.host, exit_check_addr)],
                             stdout=subprocess.PIPE, stderr=open(os.path.join(ROOT, "doh.log"), "a"), text=True)
        line = p.stdout.readline()
        check(line.strip() == "ready", "the DNS-over-HTTPS stand-in did not start: %r" % line)
        self.doh = p
        self.services.append(("doh", p))

    def start_check(self, name, addr, is_tor, ns=SERVER_NS, ip="198.51.100.7"):
        old = self.check_services.get(name)
        if old:
            old.terminate()
            old.wait(10)
        p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.join(self.fakes, "exit_check_service.py"),
                              "--listen", addr, "--port", "443", "--cert", self.cert,
                              "--key", self.cert_key, "--ip", ip, "--is-tor", is_tor],
                             stdout=subprocess.PIPE, stderr=open(os.path.join(ROOT, "check-%s.log" % name), "a"),
                             text=True)
        line = p.stdout.readline()
        check(line.strip() == "ready", "the exit-check stand-in did not start: %r" % line)
        self.check_services[name] = p
        self.services.append(("check-" + name, p))

    # installation
    def _install(self):
        run("cmake", "--install", self.build, "--prefix", PREFIX, stdout=subprocess.DEVNULL)
        # The installation carries the pinned router itself.
        check(os.access(os.path.join(PREFIX, "libexec", "sing-box"), os.X_OK),
              "the installation has no libexec/sing-box")
        # For this test only: the driver beside the client so that
        # bin/../libexec is found.
        self.driver = os.path.join(PREFIX, "bin", "qv-e2e-driver")
        shutil.copyfile(self.driver_bin, self.driver)
        os.chmod(self.driver, 0o755)
        for d, _, files in os.walk(PREFIX):
            os.chmod(d, os.stat(d).st_mode | 0o755)
        shutil.copytree(PREFIX, USER_PREFIX, symlinks=True)
        pw = pwd.getpwnam(USER)
        for d, dirs, files in os.walk(USER_PREFIX):
            for name in [d] + [os.path.join(d, f) for f in files]:
                os.lchown(name, pw.pw_uid, pw.pw_gid)
        self.user_driver = os.path.join(USER_PREFIX, "bin", "qv-e2e-driver")

    def _install_package(self):
        """The package as a new user installs it on Debian 12: the README's
        install block, taken from the README and pasted as it stands into
        the sandbox's private /usr, /var and /etc, on a machine without
        yggdrasil whose Debian archive is a local stand-in
        (tests/e2e/archive.py); the package carries its router. The driver
        sits beside the installed client."""
        block = readme_install_block()
        named = re.findall(r"\./build/package/(\S+\.deb)", block)
        check(named == [os.path.basename(self.package)],
              "the README's install block installs %r, the build makes %s" % (named, os.path.basename(self.package)))
        lists = re.findall(r"tee (/etc/apt/sources\.list\.d/\S+)", block)
        check(len(lists) == 1, "the README's install block writes no source file: %r" % block)
        self.readme_names = set(lists)

        # A machine without yggdrasil, whose apt knows Debian 12's stable
        # suite alone.
        log = open(os.path.join(ROOT, "archive.log"), "a")
        stand_in = archive.Archive(os.path.join(ROOT, "archive"), log)
        run("dpkg", "--purge", "yggdrasil", stdout=subprocess.DEVNULL)
        check(not shutil.which("yggdrasil", path="/usr/sbin:/usr/bin"), "yggdrasil is still installed")
        archive.fresh_debian12_sources()
        stand_in.serve()
        self.before_package = tree_names()
        try:
            # The new user's terminal: the repository's top with the built
            # package, and sudo, which for root runs the command as it is.
            home = os.path.join(ROOT, "new-user")
            os.makedirs(os.path.join(home, "build", "package"))
            shutil.copy(self.package, os.path.join(home, "build", "package"))
            bin_dir = os.path.join(ROOT, "new-user-bin")
            os.makedirs(bin_dir)
            with open(os.path.join(bin_dir, "sudo"), "w") as f:
                f.write("#!/bin/sh\n# The test runs as root; sudo's env_reset is all that sudo would add.\n"
                        'exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"\n')
            os.chmod(os.path.join(bin_dir, "sudo"), 0o755)
            for d, _, files in os.walk(home):
                os.chmod(d, 0o755)
                for name in files:
                    os.chmod(os.path.join(d, name), 0o644)
            terminal = {"PATH": bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "LANG": "C.UTF-8"}

            def paste(commands, what):
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", commands], cwd=home, env=terminal,
                                   input="y\n" * 8, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=300)
                log.write("$ %s\n%s\n(exit %d)\n" % (commands, r.stdout, r.returncode))
                log.flush()
                return r

            # The order that failed: the package alone, before backports.
            paste("sudo apt-get update -qq", "the stable suite's lists")
            alone = paste("sudo apt-get install -s ./build/package/%s" % named[0], "the package alone")
            check(alone.returncode != 0 and "yggdrasil" in alone.stdout,
                  "without backports apt would install the package:\n%s" % alone.stdout)

            pasted = paste(block, "the README's install block")
            check(pasted.returncode == 0, "the README's install block failed:\n%s" % pasted.stdout[-3000:])
        finally:
            stand_in.stop()
        version = out("dpkg-query", "-W", "-f=${Version}", "yggdrasil")
        check(run("dpkg", "--compare-versions", version, "ge", "0.5", check=False).returncode == 0,
              "the README's install block installed yggdrasil %s" % version)
        check(version == stand_in.installed_version, "yggdrasil %s is not the backports one" % version)
        # Backports is used for what is asked of it by name: its priority is
        # below Debian 12's own, as on a real machine, so the block's
        # selector is what took yggdrasil from it.
        policy = out("apt-cache", "policy", "yggdrasil")
        check(re.search(r"\*\*\* %s 100\n\s+100 http://deb.debian.org/debian bookworm-backports/main"
                        % re.escape(version), policy)
              and re.search(r"%s 500\n\s+500 http://deb.debian.org/debian bookworm/main"
                            % re.escape(archive.DEBIAN12_YGGDRASIL), policy),
              "apt's view of yggdrasil is not Debian 12's:\n%s" % policy)
        check(out("dpkg-query", "-W", "-f=${Status}", "quorvane") == "install ok installed",
              "the README's install block did not install the package")
        self.driver = os.path.join(PACKAGE_APP, "bin", "qv-e2e-driver")
        shutil.copyfile(self.driver_bin, self.driver)
        os.chmod(self.driver, 0o755)
        self.user_driver = None

    def _member_session(self):
        """The test user gets an active login session on the local seat, as
        systemd-logind would publish it: the session's files in the private
        /run, and the session's cgroup path laid over the window process's
        /proc entry (session_cgroup), which is where polkitd looks a
        process's session up. No logind runs in the sandbox."""
        group = out("getent", "group", "quorvane").strip()
        check(group and int(group.split(":")[2]) < 1000, "the package made no system group quorvane: %r" % group)
        check(os.path.isfile(PACKAGE_RULE), "the package installed no polkit rule at %s" % PACKAGE_RULE)
        for d in ("sessions", "users", "seats", "machines"):
            os.makedirs(os.path.join("/run/systemd", d), exist_ok=True)
        self.login("c1")

    def login(self, session):
        """A new login of the test user on the local seat: the session
        becomes the seat's active one and the earlier one ends, and every
        window started from now on is in it (session_cgroup). What polkit
        kept for the earlier session does not serve this one."""
        uid = pwd.getpwnam(USER).pw_uid
        for name in os.listdir("/run/systemd/sessions"):
            os.unlink(os.path.join("/run/systemd/sessions", name))
        with open("/run/systemd/sessions/" + session, "w") as f:
            f.write("UID=%d\nUSER=%s\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\n"
                    % (uid, USER))
        with open("/run/systemd/seats/seat0", "w") as f:
            f.write("IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=%s\nSESSIONS=%s\n" % (session, session))
        with open("/run/systemd/users/%d" % uid, "w") as f:
            f.write("NAME=%s\nSTATE=active\nSESSIONS=%s\nACTIVE_SESSIONS=%s\n" % (USER, session, session))
        scope = "/user.slice/user-%d.slice/session-%s.scope" % (uid, session)
        self.session_cgroup = os.path.join(ROOT, "session-cgroup-" + session)
        with open(self.session_cgroup, "w") as f:
            f.write("1:name=systemd:%s\n0::%s\n" % (scope, scope))

    def _resolver(self):
        # A resolver entry of the test's own, made afresh in the overlay's
        # upper layer, so that its inode stays put across renames.
        if os.path.lexists(RESOLV):
            os.unlink(RESOLV)
        with open(RESOLV, "wb") as f:
            f.write(ORIGINAL_RESOLV)
        os.chmod(RESOLV, 0o644)

    @staticmethod
    def profiles_path(user):
        return os.path.join(ROOT, "home", user, ".local", "share", "Quorvane", "Quorvane", "profiles.json")

    def profiles(self, user, selected):
        """Writes the user's profile store with both exits and the given
        selection. The first store keeps the key that the client made for
        `quorvane --address` (none for a user who never ran it); every later
        one gets a new key from the pool that the VPS lets in, because the
        VPS's yggdrasil can keep routing towards a node that has just left
        for up to a minute, which would stall the next connection's probe
        with the same key."""
        home = os.path.join(ROOT, "home", user)
        path = self.profiles_path(user)
        store_dir = os.path.dirname(path)
        key = ""
        if os.path.exists(path):
            with open(path) as f:
                key = json.load(f).get("private_key", "")
            if user in self.stores_written:
                check(self.key_pool, "the suite used more node keys than the VPS lets in (KEY_POOL)")
                key = self.key_pool.pop(0)[0]
        self.stores_written.add(user)
        doc = {
            "private_key": key,
            "profiles": [
                {"host": self.server_addr, "name": "VPS direct", "peers": [self.peer], "port": 1080},
                {"host": self.server_addr, "name": "VPS Tor", "peers": [self.peer], "port": 2080},
            ],
            "selected": selected,
        }
        pw = pwd.getpwnam(user)
        for d in (os.path.join(home, ".local"), os.path.join(home, ".local", "share"),
                  os.path.join(home, ".local", "share", "Quorvane"), store_dir):
            os.makedirs(d, exist_ok=True)
            os.chown(d, pw.pw_uid, pw.pw_gid)
        with open(path, "w") as f:
            json.dump(doc, f, indent=4, sort_keys=True)
        os.chown(path, pw.pw_uid, pw.pw_gid)
        os.chmod(path, 0o600)
        return path

    def window(self, user, selected, driver=None):
        self.profiles(user, selected)
        return Window(self, user, driver or self.driver)

    @staticmethod
    def settings_path(user):
        return os.path.join(ROOT, "home", user, ".config", "Quorvane", "Quorvane", "settings.json")

    def settings(self, user, values):
        """Writes the user's settings.json, as the settings menu leaves it;
        None removes it again."""
        path = self.settings_path(user)
        if values is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        home = os.path.join(ROOT, "home", user)
        pw = pwd.getpwnam(user)
        d = home
        for part in (".config", "Quorvane", "Quorvane"):
            d = os.path.join(d, part)
            os.makedirs(d, exist_ok=True)
            os.chown(d, pw.pw_uid, pw.pw_gid)
        with open(path, "w") as f:
            json.dump(values, f)
        os.chown(path, pw.pw_uid, pw.pw_gid)
        os.chmod(path, 0o600)

    def login_window(self, user, selected):
        """The window as the autostart entry starts it at login:
        `--minimized`, with "Подключаться при запуске" on."""
        self.profiles(user, selected)
        self.settings(user, {"connect_at_start": True})
        return Window(self, user, self.driver, ["--minimized"])

    def window_with_link(self, user, link):
        """The window as started by the desktop for a quorvane:// link: the
        link is the program's one argument, the store as the user left it."""
        return Window(self, user, self.driver, [link])

    def close(self):
        for name, p in reversed(self.services):
            if p.poll() is None:
                p.terminate()
        for name, p in reversed(self.services):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()

    def dump(self):
        dump_logs()


class Window:
    """The driver as the given user: the client's real window, on the
    offscreen platform, with a private data home and runtime directory."""

    def __init__(self, lab, user, driver, args=(), extra_env=None):
        self.lab = lab
        self.user = user
        environment = lab.user_environment(user)
        environment.update(extra_env or {})
        self.log = open(os.path.join(ROOT, "window-%s.log" % user), "a")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "env", "-i"] + ["%s=%s" % kv for kv in environment.items()] + [driver] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        # The package's test user works in its login session: the window's
        # process (pkexec's parent, whose session polkitd judges) is in it
        # from its start, before it can run pkexec.
        if getattr(lab, "session_cgroup", None) and user == USER:
            run("mount", "--bind", lab.session_cgroup, "/proc/%d/cgroup" % self.proc.pid)
        self.lines = queue.Queue()
        # STATE and NOTIFY lines in the order the window printed them.
        self.order = []
        self.states = []
        self.clicks = []
        self.notifications = []
        self.ready_ms = None
        self.failed_at = None
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line(30)
        check(first and first.startswith("READY"), "the window did not come up: %r" % first)
        self.ready_ms = int(first.split("\t")[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def _take(self, line):
        self.log.write("[driver] %s\n" % line)
        self.log.flush()
        if line.startswith("STATE\t"):
            _, ms, status, detail, enabled = line.split("\t")
            self.states.append((int(ms), status, detail, enabled == "1"))
            self.order.append(("STATE", status))
        elif line.startswith("CLICK\t"):
            self.clicks.append(int(line.split("\t")[1]))
        elif line.startswith("NOTIFY\t"):
            self.notifications.append(tuple(line.split("\t")[1:3]))
            self.order.append(("NOTIFY", self.notifications[-1][0]))

    def wait_state(self, status, detail=None, timeout=CONNECT_TIMEOUT, enabled=None):
        """Waits until the window shows this status (and detail, and power
        button state, when given); returns the time of that state in ms."""
        deadline = time.monotonic() + timeout
        for s in self.states:
            if self._matches(s, status, detail, enabled):
                return s[0]
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("the window never showed %r / %r; it went through:\n%s"
                              % (status, detail, self.history()))
            line = self.next_line(left)
            if line is None:
                if self.proc.poll() is not None:
                    raise Failure("the driver ended while waiting for %r; states:\n%s" % (status, self.history()))
                continue
            self._take(line)
            if self.states and self._matches(self.states[-1], status, detail, enabled):
                return self.states[-1][0]

    @staticmethod
    def _matches(s, status, detail, enabled):
        return s[1] == status and (detail is None or s[2] == detail) and (enabled is None or s[3] == enabled)

    def history(self):
        return "\n".join("  %6d ms  %s | %s | button %s" % (ms, st, d, "on" if e else "off")
                         for ms, st, d, e in self.states)

    def statuses(self):
        seen = []
        for _, status, _, _ in self.states:
            if not seen or seen[-1] != status:
                seen.append(status)
        return seen

    def _lines_within(self, timeout):
        """The driver's lines as they come, each taken, until the time is
        up or the driver has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.next_line(deadline - time.monotonic())
            if line is None:
                return
            self._take(line)
            yield line

    def reply(self, command, prefix, timeout=10):
        self.send(command)
        for line in self._lines_within(timeout):
            if line.startswith(prefix):
                return line
        raise Failure("no %s answer from the driver" % prefix)

    def connection_log(self):
        self.send("log")
        lines = []
        while True:
            line = self.next_line(10)
            if line is None or line == "LOG-END":
                return lines
            self._take(line)
            if line.startswith("LOG\t"):
                lines.append(line[4:])

    def click(self):
        self.send("click")

    def check_lines(self, timeout=15):
        """Opens the check from the window's menu and waits for its last
        line: [(mark, title, text)] and the milliseconds it took (-1 when it
        did not finish)."""
        self.send("check")
        lines = []
        for line in self._lines_within(timeout):
            if line.startswith("CHECKLINE\t"):
                lines.append(tuple(line.split("\t")[1:4]))
            elif line.startswith("CHECKED\t"):
                return lines, int(line.split("\t")[1])
        raise Failure("the check window did not answer; lines so far: %r" % lines)

    def close(self, timeout=20):
        """Closes the window the way the user does, and waits for the program
        to end; returns how long the close took in ms."""
        started = time.monotonic()
        self.send("close")
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the window did not close within %d s" % timeout)
        while True:
            line = self.next_line(2)
            if line is None:
                break
            self._take(line)
        return (time.monotonic() - started) * 1000

    def kill(self):
        if self.proc.poll() is None and self.failed_at is None:
            self.failed_at = self.history()
            try:
                self.log.write("[connection log]\n%s\n" % "\n".join(self.connection_log()))
            except Exception:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class PasswordAgent:
    """The desktop's polkit agent, played by polkit's own text agent
    (pkttyagent) on a pseudo terminal and registered for one window
    process: each time polkitd asks it to authenticate, it "types" the
    administrator's password, and the test counts the prompts and notes the
    action each was for. The password is checked for real, by polkit's
    agent helper through PAM against the sandbox's private /etc/shadow."""

    PASSWORD = "qv-e2e-admin"

    def __init__(self, window_pid):
        self.prompts = []
        self.text = ""
        ready_r, ready_w = os.pipe()
        pid, self.fd = pty.fork()
        if pid == 0:
            os.set_inheritable(ready_w, True)
            os.execv("/usr/bin/pkttyagent", ["pkttyagent", "--process", str(window_pid),
                                             "--notify-fd", str(ready_w)])
        os.close(ready_w)
        self.pid = pid
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        # pkttyagent closes the descriptor once polkitd has taken it as the
        # agent for that process.
        with os.fdopen(ready_r, "rb") as ready:
            told = bool(select.select([ready], [], [], 15)[0]) and ready.read() == b""
        check(told and self._alive(), "pkttyagent did not register as the window's agent:\n%s" % self.text)

    def _alive(self):
        if self.pid is None:
            return False
        try:
            return os.waitpid(self.pid, os.WNOHANG) == (0, 0)
        except ChildProcessError:
            return False

    def _read(self):
        pending = ""
        while True:
            try:
                data = os.read(self.fd, 4096).decode(errors="replace")
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += data
            pending += data
            if "AUTHENTICATING FOR " in pending and pending.rstrip().endswith("Password:"):
                action = pending.split("AUTHENTICATING FOR ", 1)[1].split()[0]
                with self.lock:
                    self.prompts.append(action)
                pending = ""
                # The agent prints the prompt and then turns the terminal's
                # echo off, flushing what was typed before: the password
                # goes in once the echo is off, as a person's would.
                deadline = time.monotonic() + 5
                while termios.tcgetattr(self.fd)[3] & termios.ECHO and time.monotonic() < deadline:
                    time.sleep(0.01)
                os.write(self.fd, (self.PASSWORD + "\n").encode())

    def count(self):
        with self.lock:
            return len(self.prompts)

    def since(self, n):
        with self.lock:
            return self.prompts[n:]

    def close(self):
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        try:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except (OSError, ChildProcessError):
            pass
        try:
            os.close(self.fd)
        except OSError:
            pass
        with open(os.path.join(ROOT, "agent.log"), "a") as f:
            f.write(self.text)


PACKAGE_APP = "/usr/lib/quorvane"
PACKAGE_RULE = "/usr/share/polkit-1/rules.d/60-org.quorvane.Quorvane.rules"
PACKAGE_ENTRY = "/usr/share/applications/org.quorvane.Quorvane.desktop"
HELPER_ACTION, RECOVER_ACTION = "org.quorvane.Quorvane.helper", "org.quorvane.Quorvane.recover"
# What the package test looks at for leftovers: every place dpkg writes to.
PACKAGE_TREES = ("/usr", "/etc", "/var")


def tree_names():
    names = set()
    for top in PACKAGE_TREES:
        for d, dirs, files in os.walk(top):
            names.add(d)
            names.update(os.path.join(d, n) for n in files + [x for x in dirs if os.path.islink(os.path.join(d, x))])
    return names


def dump_logs():
    if not os.path.isdir(ROOT):
        return
    for name in sorted(os.listdir(ROOT)):
        if name.endswith(".log"):
            with open(os.path.join(ROOT, name), errors="replace") as f:
                text = f.read()[-3000:]
            say("---- %s (last part) ----\n%s" % (name, text))


# -- scenarios ---------------------------------------------------------------

def connect(lab, window):
    """Clicks the power button in the Idle state and waits for "Подключено";
    returns the milliseconds from the click to that state."""
    clicked = time.monotonic()
    window.click()
    window.wait_state(CONNECTED, CONNECTED_DETAIL)
    took = (time.monotonic() - clicked) * 1000
    seen = window.statuses()
    expected = [WAITING] + STAGES + [CONNECTED]
    check([s for s in seen if s in expected][-len(expected):] == expected,
          "the status line did not go through %s; it showed %s" % (expected, seen))
    return took


def disconnect(lab, window):
    clicked = time.monotonic()
    window.click()
    window.wait_state(DISCONNECTING, "Восстанавливаем маршруты.", timeout=STOP_TIMEOUT)
    window.wait_state(IDLE, AGAIN, timeout=STOP_TIMEOUT, enabled=True)
    return (time.monotonic() - clicked) * 1000


def disconnect_to(lab, window, baseline, when="after the disconnect"):
    """Disconnects and checks that the machine is exactly as before the
    connection once the connection's processes have ended."""
    disconnect(lab, window)
    wait_until(lambda: not connection_processes(), 10, "the connection's processes to end")
    same_as(baseline, when)


def scenario_connect_disconnect(lab, baseline):
    """Connect through the direct exit, check the machine while connected,
    disconnect, and find the machine exactly as before."""
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        check_connected_machine()
        with open(lab.profiles_path(USER)) as f:
            key = json.load(f).get("private_key", "")
        check(len(key) == 128, "the node key made by the client is not in the profile store")
        disconnect_to(lab, w, baseline)
        w.close()
    finally:
        w.kill()


CHECK_TITLES = ["Выход в интернет", "Имена (DNS)", "Блокировка без VPN", "Пиры", "Версии"]


def unprivileged_dot_query(addr, count):
    """Datagrams to port 853 (DNS over TLS) of a host on the machine's own
    link, from a user without privileges: the router leaves on-link
    destinations other than port 53 on their link, and the block refuses
    DNS to the local network even where it lets the local network through."""
    code = ("import socket, sys\n"
            "for _ in range(%d):\n"
            "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
            "    try:\n"
            "        s.sendto(b'probe', (sys.argv[1], 853))\n"
            "    except OSError:\n"
            "        pass\n" % count)
    r = run("setpriv", "--reuid=" + DENIED, "--regid=" + DENIED, "--init-groups", sys.executable, "-I", "-S", "-c",
            code, addr, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    check(r.returncode == 0, "the unprivileged probe failed: %r" % r.stdout)


def scenario_check(lab, baseline):
    """The check from the window's menu with the real router: every line
    good while connected (the user's own request shows the VPS's exit, a
    name answers through the tunnel's DNS, the block is on, the peer is up,
    the versions in use), the block's counter growing when an unprivileged
    program sends outside the tunnel, the exit line bad when the service
    tells the user's request the machine's own address; the peers' line
    under the profile; and nothing of the session changed by it."""
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        # The helper's first look at the peers follows "connected".
        seen = wait_until(lambda: (l := w.reply("peers", "PEERS").split("\t"))[1] == "1" and l, 10,
                          "the peers' line under the profile")
        check(seen[2] == "Пиры: 1 из 1 на связи" and seen[3] == lab.peer + " — на связи",
              "the peers' line: %r" % seen)
        # The block's counters are the check's to read, not part of the
        # rules that it must leave as they were.
        before = snapshot()
        before["nft ruleset"] = out("nft", "-s", "list", "ruleset")
        lines, took = w.check_lines()
        check(took >= 0, "the check did not finish: %r" % lines)
        check([t for _, t, _ in lines] == CHECK_TITLES, "the check's lines: %r" % lines)
        check(all(m == "+" for m, _, _ in lines), "a line of the check is not good: %r" % lines)
        exit_line, names, block, peers, versions = (x for _, _, x in lines)
        check(exit_line == "адрес 198.51.100.7 — адрес VPS", "the exit line: %r" % exit_line)
        check(names.endswith("%s → %s" % (lab.host, INTERNET_ADDR)), "the names' line: %r" % names)
        check("1 из 1 на связи" in peers, "the peers' line of the check: %r" % peers)
        check("yggdrasil " in versions and "sing-box %s" % os.path.basename(os.path.dirname(lab.sing_box)) in versions,
              "the versions: %r (sing-box %s)" % (versions, lab.sing_box))
        queries = open(os.path.join(ROOT, "doh.log")).read()
        check("query %s A" % lab.host in queries, "the name was not asked of the tunnel's resolver: %r" % queries)
        after = snapshot()
        after["nft ruleset"] = out("nft", "-s", "list", "ruleset")
        after.pop("processes")
        before.pop("processes")
        check(before == after, "the check changed the machine: %r" %
              [k for k in before if before[k] != after.get(k)])

        counted = lambda text: [int(n) for n in text.split(": ")[-1].replace("IPv4 — ", "").replace(
            "IPv6 — ", "").split(", ")]
        four, six = counted(block)
        unprivileged_dot_query(SERVER_ADDR, 3)
        lines, _ = w.check_lines()
        four2, six2 = counted(lines[2][2])
        check(four2 == four and six2 >= six + 3, "the block's counters: %r then %r" % (block, lines[2][2]))

        # The service tells the user's request the machine's own address
        # (the resolver leads it to the instance that does): not the VPS's.
        lab.start_doh(SEES_MACHINE_ADDR)
        time.sleep(1.5)  # the router's answers live a second
        lines, _ = w.check_lines()
        mark, _, text = lines[0]
        check(mark == "-" and text.startswith("адрес %s — не адрес VPS (VPS выходит с 198.51.100.7)" % MACHINE_ADDR),
              "the exit line when the service sees the machine: %r" % (lines[0],))
        check(all(m == "+" for m, _, _ in lines[1:]), "other lines went bad with the exit: %r" % lines)
        lab.start_doh(INTERNET_ADDR)
        disconnect_to(lab, w, baseline)
        w.close()
    finally:
        w.kill()
        lab.start_doh(INTERNET_ADDR)


def scenario_direct_sites(lab, baseline):
    """With the state-services list and entries of one's own ticked in the
    settings, the connection comes up, and the document that sing-box checks
    and runs sends exactly those sites directly, their names answered by the
    machine's own nameserver from before the redirection."""
    pw = pwd.getpwnam(USER)
    config = os.path.join(ROOT, "home", USER, ".config")
    settings = os.path.join(config, "Quorvane", "Quorvane", "settings.json")
    for d in (config, os.path.join(config, "Quorvane"), os.path.dirname(settings)):
        os.makedirs(d, exist_ok=True)
        os.chown(d, pw.pw_uid, pw.pw_gid)
    with open(settings, "w") as f:
        json.dump({"direct_state": True, "direct_entries": [
            {"kind": "suffix", "value": "xn--d1acufc.xn--p1ai"},
            {"kind": "exact", "value": "www.example.org"},
            {"kind": "range", "value": "198.51.100.0/24"},
            {"kind": "range", "value": "2001:db8::/32"}]}, f)
    os.chown(settings, pw.pw_uid, pw.pw_gid)
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        check_connected_machine()
        docs = [os.path.join("/tmp", n, "tun.json") for n in os.listdir("/tmp")
                if n.startswith("quorvane-session-")]
        check(len(docs) == 1, "expected one session directory with tun.json, found %s" % docs)
        with open(docs[0]) as f:
            doc = json.load(f)
        rules = doc["route"]["rules"]
        # Nothing a connection claims (its TLS server name, its HTTP Host)
        # sends it directly: the router dials a listed name itself.
        check([r.get("action") for r in rules] == ["hijack-dns", "route", "reject"],
              "the route rules are not hijack-dns, direct, reject: %r" % [r.get("action") for r in rules])
        direct = rules[1]
        check(direct["outbound"] == "direct", "the second rule does not go to the direct outbound")
        check("gosuslugi.ru" in direct["domain_suffix"] and "xn--d1acufc.xn--p1ai" in direct["domain_suffix"],
              "the state-services list or the own name is missing from the direct rule")
        check(direct["domain"] == ["www.example.org"], "the exact name is not in the direct rule")
        check(direct["ip_cidr"] == ["198.51.100.0/24", "2001:db8::/32"], "the ranges are not in the direct rule")
        check({"tag": "direct", "type": "direct"} in doc["outbounds"], "no direct outbound")
        servers = doc["dns"]["servers"]
        check({"server": "192.0.2.53", "server_port": 53, "tag": "direct-dns", "type": "udp"} in servers,
              "the names' DNS server is not the machine's original nameserver: %r" % servers)
        # Programs ask for a listed name and get the router's stand-in
        # address; their other questions, and the router's own when it dials
        # the name, go to the machine's original nameserver.
        names, own = doc["dns"]["rules"]
        check(names["server"] == "direct-names" and names["domain_suffix"] == direct["domain_suffix"]
              and names["query_type"] == ["A", "AAAA"], "the DNS rule of the names is %r" % names)
        check(own["server"] == "direct-dns" and own["domain_suffix"] == direct["domain_suffix"],
              "the DNS rule does not name the direct sites: %r" % own)
        check(doc["route"]["default_domain_resolver"] == "direct-dns",
              "the router does not resolve the names it dials with the machine's nameserver")
        check(doc["dns"]["final"] == "secure-dns" and doc["route"]["final"] == "proxy",
              "everything else no longer goes through the proxy")
        disconnect_to(lab, w, baseline)
        w.close()
    finally:
        w.kill()
        if os.path.exists(settings):
            os.unlink(settings)


def scenario_tor_exit(lab, baseline):
    """Port 2080 connects when its exit check says Tor, and is refused with
    the helper's message when the same exit answers without Tor."""
    w = lab.window(USER, 1)
    try:
        connect(lab, w)
        check_connected_machine()
        disconnect_to(lab, w, baseline, "after the Tor exit's disconnect")

        lab.start_check("tor", "127.0.0.2", "false")
        w.states.clear()
        w.click()
        w.wait_state(FAILED, NOT_TOR)
        # The failure text stays after the helper has gone, and the button
        # can be pressed again.
        w.wait_state(FAILED, NOT_TOR, timeout=STOP_TIMEOUT, enabled=True)
        wait_until(lambda: not connection_processes(), 10, "the connection's processes to end")
        check(any(NOT_TOR in line for line in w.connection_log()),
              "the refusal is not in the connection log")
        same_as(baseline, "after the refused Tor exit")
        w.close()
    finally:
        w.kill()
        lab.start_check("tor", "127.0.0.2", "true")


def scenario_authorisation_refused(lab, baseline):
    """A user whom polkit refuses: pkexec ends at once, no helper runs, and
    the window says so."""
    w = lab.window(DENIED, 0)
    try:
        w.click()
        w.wait_state(IDLE, NOT_STARTED, timeout=STOP_TIMEOUT, enabled=True)
        check(ABORTED not in w.statuses(), "a connection that never began read as broken: %s" % w.history())
        check(WAITING in w.statuses(), "the window never asked for authorisation")
        # What pkexec said is what "Подробности — в журнале" points to.
        log = w.connection_log()
        check(any("Not authorized" in line for line in log),
              "pkexec's refusal is not in the connection log: %r" % log)
        same_as(baseline, "after the refused authorisation")
        w.close()
    finally:
        w.kill()


def readme_rule_recovery():
    """The routing rules' step of the README's recovery by hand: the
    helper's rules at 20818 and 20819 and what a killed router left at 20820
    to 20830."""
    for fam in ("-4", "-6"):
        for pref in range(20818, 20831):
            while run("ip", fam, "rule", "del", "pref", str(pref), check=False,
                      stderr=subprocess.DEVNULL).returncode == 0:
                pass


def scenario_helper_killed(lab, baseline):
    """SIGKILL to the helper while connected, with the block and
    reconnecting turned off (what a connection always did): its two programs
    end with it, and the window reports the lost channel and keeps reporting
    it."""
    lab.settings(USER, {"block": False, "reconnect": False})
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        pid = helper_pid()
        check(pid, "no helper process while connected")
        children = [p for p, (_, _, ppid, _) in processes().items() if ppid == pid]
        check(len(children) >= 2, "the helper runs %d children, expected yggdrasil and sing-box" % len(children))
        os.kill(pid, signal.SIGKILL)
        w.wait_state(DROPPED, LOST, timeout=15)
        wait_until(lambda: not set(children) & set(processes()), 10,
                   "yggdrasil and sing-box to end with the helper")
        w.wait_state(DROPPED, LOST, timeout=STOP_TIMEOUT, enabled=True)
        check(not link_up("quorvane0") and not link_up("quorvane-vpn"),
              "the overlay or TUN link outlived its program")
    finally:
        w.kill()
        lab.settings(USER, None)
    # A killed helper cannot undo its table and resolver file; put them back
    # the way the README tells the user, so that the next scenario starts
    # from the same machine.
    run("nft", "delete", "table", "inet", "quorvane_client", check=False, stderr=subprocess.DEVNULL)
    readme_rule_recovery()
    if os.path.lexists(BACKUP):
        os.rename(BACKUP, RESOLV)
    # Its session directory stays too, and it holds ygg.json with the node
    # key: it must be root's alone.
    for name in os.listdir("/tmp"):
        if name.startswith("quorvane-session-"):
            st = os.lstat(os.path.join("/tmp", name))
            check(stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700,
                  "the killed helper's session directory is not root's alone")
            shutil.rmtree(os.path.join("/tmp", name))
    same_as(baseline, "after the helper was killed and the README's recovery")


def scenario_helper_killed_reconnects(lab, baseline):
    """SIGKILL to the helper while connected with the settings as they come
    (block and reconnecting on): the machine stays blocked, the window shows
    the path being rebuilt, runs the recovery that keeps the block and a new
    connection by itself, and is connected again; a disconnect then leaves
    the machine as it was."""
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        first = helper_pid()
        check(first, "no helper process while connected")
        # Only what the window shows from the kill on counts below.
        w.states.clear()
        os.kill(first, signal.SIGKILL)
        w.wait_state("Переподключение…", None, timeout=15)
        check(block_present(), "the block was lifted when the helper was killed")
        w.wait_state(CONNECTED, CONNECTED_DETAIL, timeout=60)
        second = helper_pid()
        check(second and second != first, "no new helper after the rebuild")
        check(block_present(), "no block while connected again")
        disconnect_to(lab, w, baseline, "after the rebuilt connection was disconnected")
    finally:
        w.kill()


def scenario_close_while_connected(lab, baseline):
    """Closing the window while connected: the close waits for the helper's
    teardown, and nothing is left afterwards."""
    w = lab.window(USER, 0)
    try:
        connect(lab, w)
        took = w.close()
        check(took < 15000, "closing took %.0f ms" % took)
        check(w.proc.returncode == 0, "the client ended with status %s" % w.proc.returncode)
        wait_until(lambda: not connection_processes(), 5, "the connection's processes to end")
        same_as(baseline, "after closing the window")
    finally:
        w.kill()


def scenario_connect_at_start(lab, baseline):
    """The start at login: `--minimized` with connecting at start on. The
    selected profile connects without a click, through the same stages as a
    click; the offscreen desktop has no tray, so the window stays hidden
    while the client waits for one. Closing takes the connection down."""
    try:
        w = lab.login_window(USER, 0)
        try:
            w.wait_state(CONNECTED, CONNECTED_DETAIL)
            seen = w.statuses()
            expected = [WAITING] + STAGES + [CONNECTED]
            check([s for s in seen if s in expected][-len(expected):] == expected,
                  "the status line did not go through %s; it showed %s" % (expected, seen))
            check(w.reply("visible", "VISIBLE") == "VISIBLE\t0", "the minimised window is on screen")
            check("Подключение при запуске." in w.connection_log(), "the log does not say why it connected")
            check_connected_machine()
            took = w.close()
            check(took < 15000, "closing took %.0f ms" % took)
            wait_until(lambda: not connection_processes(), 5, "the connection's processes to end")
            same_as(baseline, "after closing the window")
        finally:
            w.kill()
    finally:
        lab.settings(USER, None)


def overlay_address():
    for word in out("ip", "-6", "-br", "addr", "show", "dev", "quorvane0").split()[2:]:
        if word.startswith(("2", "3")):
            return word.split("/")[0]
    raise Failure("quorvane0 carries no overlay address")


def reach_from_server(addr, port):
    """Whether the VPS can open a TCP connection to addr:port over the
    overlay."""
    probe = ("import socket, sys\n"
             "try:\n"
             "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()\n"
             "except OSError:\n"
             "    sys.exit(1)\n")
    return subprocess.run(in_server(sys.executable, "-c", probe, addr, str(port)),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class ForwardedService:
    """A service that the machine publishes by destination NAT, as container
    runtimes do: port 8098 arriving on quorvane0 is forwarded to a listener
    in a namespace behind a veth pair. Everything it adds is removed on
    leaving, so the machine matches its baseline again."""

    NS, PORT = "qvbox", 8098

    def __enter__(self):
        run("ip", "netns", "add", self.NS)
        run("ip", "link", "add", "qvbox0", "type", "veth", "peer", "name", "eth0", "netns", self.NS)
        run("ip", "addr", "add", "fd00:b0::1/64", "dev", "qvbox0", "nodad")
        run("ip", "link", "set", "qvbox0", "up")
        run("ip", "-n", self.NS, "addr", "add", "fd00:b0::2/64", "dev", "eth0", "nodad")
        run("ip", "-n", self.NS, "link", "set", "eth0", "up")
        run("ip", "-n", self.NS, "link", "set", "lo", "up")
        run("ip", "-n", self.NS, "-6", "route", "add", "default", "via", "fd00:b0::1")
        with open("/proc/sys/net/ipv6/conf/all/forwarding") as f:
            self.forwarding = f.read().strip()
        with open("/proc/sys/net/ipv6/conf/all/forwarding", "w") as f:
            f.write("1")
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "add table ip6 qvtest_nat\n"
            "add chain ip6 qvtest_nat prerouting { type nat hook prerouting priority -100; }\n"
            "add rule ip6 qvtest_nat prerouting iifname \"quorvane0\" tcp dport %d dnat to [fd00:b0::2]:%d\n"
            % (self.PORT, self.PORT)))
        self.listener = subprocess.Popen(
            ["ip", "netns", "exec", self.NS, sys.executable, "-c",
             "import socket\n"
             "s = socket.socket(socket.AF_INET6)\n"
             "s.bind(('::', %d))\n"
             "s.listen(8)\n"
             "while True:\n"
             "    s.accept()[0].close()\n" % self.PORT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(
            ["ip", "netns", "exec", self.NS, sys.executable, "-c",
             "import socket; socket.create_connection(('::1', %d), timeout=1).close()" % self.PORT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 10, "the forwarded service")
        return self

    def __exit__(self, *exc):
        self.listener.kill()
        self.listener.wait()
        run("nft", "delete", "table", "ip6", "qvtest_nat", check=False, stderr=subprocess.DEVNULL)
        with open("/proc/sys/net/ipv6/conf/all/forwarding", "w") as f:
            f.write(self.forwarding)
        run("ip", "link", "delete", "qvbox0", check=False, stderr=subprocess.DEVNULL)
        run("ip", "netns", "delete", self.NS, check=False, stderr=subprocess.DEVNULL)


def scenario_overlay_guard(lab, baseline):
    """While connected, the VPS (or anyone in the overlay) cannot open a
    connection to a service of the machine, nor to one that the machine
    forwards by destination NAT to a container; the guard table is what stops
    both. The helper ignores a table that has already gone at teardown."""
    w = lab.window(USER, 0)
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("::", 8099))
        listener.listen(8)
        connect(lab, w)
        addr = overlay_address()
        with ForwardedService() as box:
            check(not reach_from_server(addr, 8099), "the VPS reached a service of the machine over the overlay")
            check(not reach_from_server(addr, box.PORT),
                  "the VPS reached a service that the machine forwards by destination NAT")
            run("nft", "delete", "table", "inet", "quorvane_client")
            check(reach_from_server(addr, 8099),
                  "without the guard table the VPS still cannot reach the machine: the check above proves nothing")
            check(reach_from_server(addr, box.PORT),
                  "without the guard table the VPS still cannot reach the forwarded service: "
                  "the check above proves nothing")
        disconnect_to(lab, w, baseline)
        w.close()
    finally:
        listener.close()
        w.kill()


def scenario_second_window(lab, baseline):
    """A second window that tries to connect while the first one is
    connected is refused by the machine-wide lock, and the first connection
    stays as it was."""
    first = lab.window(USER, 0)
    second = None
    try:
        connect(lab, first)
        pid = helper_pid()
        second = lab.window(USER, 0)
        second.click()
        second.wait_state(FAILED, BUSY, timeout=STOP_TIMEOUT)
        second.wait_state(FAILED, BUSY, timeout=STOP_TIMEOUT, enabled=True)
        check(helper_pid() == pid, "the first connection's helper did not survive the second attempt")
        check_connected_machine()
        now = first.reply("show", "STATE").split("\t")
        check(now[2:4] == [CONNECTED, CONNECTED_DETAIL], "the first window left the connected state: %r" % now)
        second.close()
        disconnect(lab, first)
        wait_until(lambda: not connection_processes(), 10, "the connection's processes to end")
        same_as(baseline, "after the disconnect")
        first.close()
    finally:
        first.kill()
        if second:
            second.kill()


def scenario_user_owned_installation(lab, baseline):
    """From an installation that the user can write, the client must not hand
    pkexec a file of that installation: it runs private copies instead, and
    they are gone when the connection is."""
    w = lab.window(USER, 0, lab.user_driver)
    try:
        connect(lab, w)
        pid = helper_pid()
        check(pid, "no helper process while connected")
        exe = processes()[pid][3]
        copies = os.path.dirname(exe)
        check(exe.startswith("/tmp/quorvane-bin-"), "the helper runs from %s, not from a private copy" % exe)
        st = os.stat(copies)
        check(st.st_uid == pwd.getpwnam(USER).pw_uid and stat.S_IMODE(st.st_mode) == 0o700,
              "the copies' directory is not the user's alone")
        for name in ("quorvane-helper", "yggdrasil", "sing-box"):
            check(stat.S_IMODE(os.stat(os.path.join(copies, name)).st_mode) == 0o700,
                  "the copy of %s is not mode 0700" % name)
        check_connected_machine()
        disconnect_to(lab, w, baseline)
        w.close()
    finally:
        w.kill()


def readme_install_block():
    """The README's Debian 12 install block: the shell block of "Installing
    Quorvane" that installs the package with yggdrasil from backports."""
    with open(README) as f:
        text = f.read()
    section = text.split("\n## Installing Quorvane\n", 1)[1].split("\n## ", 1)[0]
    blocks = [b for b in re.findall(r"```sh\n(.*?)```", section, re.S) if "apt install" in b and "bookworm-backports" in b]
    check(len(blocks) == 1, "the README has %d install blocks for Debian 12" % len(blocks))
    return blocks[0]


def menu_command():
    """The command of the package's menu entry, without its field codes: what
    the desktop runs when the user picks Quorvane from the menu."""
    with open(PACKAGE_ENTRY) as f:
        command = next(l.strip().split("=", 1)[1].split() for l in f if l.startswith("Exec="))
    return [word for word in command if not word.startswith("%")]


def as_user(lab, user, argv, timeout=30):
    """Runs a program as the user, in the user's session environment (the
    same runtime directory as the user's windows); returns the result."""
    environment = lab.user_environment(user)
    return subprocess.run(["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "env", "-i"]
                          + ["%s=%s" % kv for kv in environment.items()] + list(argv),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout,
                          cwd=os.path.join(ROOT, "home", user))


def sees(window, status, detail, timeout=CONNECT_TIMEOUT, enabled=None):
    """What the user sees: the window's two state lines and the tray icon's
    tooltip, which repeats them."""
    window.wait_state(status, detail, timeout=timeout, enabled=enabled)
    tooltip = window.reply("tray", "TRAY").split("\t")[1]
    want = (status + "\n" + detail[:300]).replace("\n", "\\n")
    wait_until(lambda: window.reply("tray", "TRAY").split("\t")[1] == want, 5,
               "the tray tooltip %r (it says %r)" % (want, tooltip))


def tray_entry(window):
    """The tray menu's first entry and whether it can be chosen."""
    _, _, text, enabled = window.reply("tray", "TRAY").split("\t")
    return text, enabled == "1"


def visible(window):
    return window.reply("visible", "VISIBLE") == "VISIBLE\t1"


def question(window):
    """The text and buttons of the question box that the window has open."""
    line = wait_until(lambda: (l := window.reply("question", "QUESTION")) != "QUESTION-NONE" and l, 15,
                      "the window's question")
    _, text, buttons = line.split("\t")
    return text, buttons.split("|")


def direct_rule():
    """The rule of the running connection's tun.json that sends sites
    directly, or {} when there is none."""
    docs = [os.path.join("/tmp", n, "tun.json") for n in os.listdir("/tmp") if n.startswith("quorvane-session-")]
    check(len(docs) == 1, "expected one session directory with tun.json, found %s" % docs)
    with open(docs[0]) as f:
        rules = json.load(f)["route"]["rules"]
    return next((r for r in rules if r.get("outbound") == "direct"), {})


# A host behind the VPS's link, reached by the machine's default route
# (which the lab gives it for this step alone): a listener that writes the
# address of every client. The VPS's proxies refuse the VPS's own addresses,
# so only a connection that goes around the tunnel gets an answer.
BEHIND_ADDR, BEHIND_PORT = "fd71:7176:e2e:80::1", 8080
BEHIND_PY = r"""
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("ready", flush=True)
while True:
    c, peer = s.accept()
    with open(sys.argv[3], "a") as log:
        log.write(peer[0] + "\n")
    c.recv(4096)
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nbehind")
    c.close()
"""


def program_leaves_directly(lab, w, agent):
    """A copy of curl in a root-owned directory, added in "Программы без
    VPN" from the tray while connected: the window sends the change at
    once, says it was applied, and the copy reaches a host behind the VPS's
    link from the machine's own address, without a new password prompt or a
    new helper; the system's own curl still goes through the VPS, which
    refuses it there."""
    directory = os.path.join(ROOT, "direct-programs")
    os.makedirs(directory, mode=0o755)
    program = os.path.join(directory, "curl")
    shutil.copy2(os.path.realpath(shutil.which("curl")), program)
    os.chmod(program, 0o755)
    log = os.path.join(ROOT, "behind.log")
    run("ip", "-n", SERVER_NS, "addr", "add", BEHIND_ADDR + "/128", "dev", "lo")
    listener = lab.spawn("behind", in_server(sys.executable, "-c", BEHIND_PY, BEHIND_ADDR, str(BEHIND_PORT), log),
                         stdout=subprocess.PIPE, text=True)
    check(listener.stdout.readline().strip() == "ready", "the host behind the VPS did not start")
    run("ip", "-6", "route", "add", "default", "via", SERVER_ADDR, "dev", MACHINE_VETH)
    try:
        helper, prompts = helper_pid(), agent.count()
        check(w.reply("tray-menu Программы без VPN…", "CHOSE") == "CHOSE\t1\t-",
              "the tray menu has no «Программы без VPN…»")
        answer = w.reply("programs-file " + program, "PROGRAMS").split("\t")
        check(answer[0] == "PROGRAMS" and answer[1] == "" and answer[2] == "" and answer[3] == "Программ: 1 из 200",
              "adding %s in the programs' window: %r" % (program, answer))
        wait_until(lambda: w.reply("programs-look", "PROGRAMS").split("\t")[4] == "Изменения применены.", 10,
                   "the window to say the change was applied")
        check(helper_pid() == helper and agent.count() == prompts,
              "the change asked again or started another helper: %r" % agent.since(prompts))
        url = "http://[%s]:%d/" % (BEHIND_ADDR, BEHIND_PORT)
        got = as_user(lab, USER, [program, "-sS", "--max-time", "10", url])
        check(got.returncode == 0 and got.stdout == "behind", "the listed program fetching %s: %r" % (url, got.stdout))
        with open(log) as f:
            clients = f.read().split()
        check(clients == [MACHINE_ADDR], "the host behind the VPS saw %r, not the machine's own address" % clients)
        plain = as_user(lab, USER, ["curl", "-sS", "--max-time", "10", url])
        with open(log) as f:
            check(f.read().split() == clients, "the system's curl went around the tunnel too")
        check(plain.returncode != 0, "the system's curl got an answer through the VPS: %r" % plain.stdout)
    finally:
        run("ip", "-6", "route", "del", "default", "via", SERVER_ADDR, "dev", MACHINE_VETH, check=False)
        run("ip", "-n", SERVER_NS, "addr", "del", BEHIND_ADDR + "/128", "dev", "lo", check=False)
        listener.kill()
        listener.wait()


def block_present():
    """Both tables of the block are there (inet and bridge quorvane_block)."""
    return all(run("nft", "list", "table", family, "quorvane_block", check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL).returncode == 0 for family in ("inet", "bridge"))


def nothing_unreadable(window, what):
    """No "<nil>" of Go, nor any other raw text, reaches what the user
    reads: the state lines, the tray tooltip and the notifications."""
    texts = [t for _, st, d, _ in window.states for t in (st, d)] + [t for n in window.notifications for t in n]
    texts.append(window.reply("tray", "TRAY"))
    bad = [t for t in texts if "<nil>" in t]
    check(not bad, "%s: the user reads %r" % (what, bad))


class SignInPortal:
    """The machine's network turned into a public Wi-Fi that asks its users
    to sign in (the leak lab's portal service, tests/leak/portal_service.py,
    in the server's namespace): its nameserver 192.0.2.53, which the
    machine's resolver file names, the sign-in check's server and the portal
    on IPv4 addresses reached over the machine's link. close() holds back
    everything of the machine but DNS to that nameserver and HTTP, which goes
    to the portal; a sign-in there lets it through. The user's browser is an
    xdg-open stand-in that keeps the address it was asked to open. remove()
    takes all of it away again."""

    MACHINE4, SERVER4 = "10.71.0.1", "10.71.0.2"
    ADDRS = ("192.0.2.53", "192.0.2.80", "192.0.2.81")
    XDG_OPEN = "/usr/local/bin/xdg-open"

    def __init__(self, lab):
        self.lab = lab
        self.opened_file = os.path.join(ROOT, "home", USER, "opened-in-browser")
        run("ip", "addr", "add", self.MACHINE4 + "/30", "dev", MACHINE_VETH)
        run("ip", "-n", SERVER_NS, "addr", "add", self.SERVER4 + "/30", "dev", SERVER_VETH)
        run("ip", "route", "add", "192.0.2.0/24", "via", self.SERVER4)
        for addr in self.ADDRS:
            run("ip", "-n", SERVER_NS, "addr", "add", addr + "/32", "dev", "lo")
        service = os.path.join(SOURCE, "tests", "leak", "portal_service.py")
        self.log = open(os.path.join(ROOT, "portal.log"), "w")
        self.proc = subprocess.Popen(
            in_server(sys.executable, service, "--dns", "192.0.2.53", "--check", "192.0.2.80", "--portal", "192.0.2.81",
                      "--name", "network-test.debian.org=192.0.2.80", "--name", "portal.qvlab.test=192.0.2.81",
                      "--signed-in", "%s delete table inet qvportal" % shutil.which("nft")),
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        check(self.proc.stdout.readline().strip() == "ready", "the portal did not start")
        with open(self.XDG_OPEN, "w") as f:
            f.write("#!/bin/sh\n# The user's browser: it keeps what it was asked to open.\n"
                    "printf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_file)
        os.chmod(self.XDG_OPEN, 0o755)

    def close(self):
        rules = """add table inet qvportal
add chain inet qvportal pre { type nat hook prerouting priority dstnat; policy accept; }
add rule inet qvportal pre iifname "%(lan)s" tcp dport 80 ip daddr != 192.0.2.81 dnat ip to 192.0.2.81:80
add chain inet qvportal held { type filter hook prerouting priority -150; policy accept; }
add rule inet qvportal held iifname != "%(lan)s" accept
add rule inet qvportal held icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
add rule inet qvportal held ip6 daddr { fe80::/10, ff00::/8 } accept
add rule inet qvportal held ip daddr 192.0.2.53 meta l4proto { tcp, udp } th dport 53 accept
add rule inet qvportal held meta nfproto ipv4 tcp dport 80 accept
add rule inet qvportal held drop
""" % {"lan": SERVER_VETH}
        subprocess.run(in_server("nft", "-f", "-"), input=rules, text=True, check=True)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def sign_in(self, page):
        """The user signs in on the page, as the test user, through the
        machine's own resolver."""
        env = self.lab.user_environment(USER)
        r = subprocess.run(["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups", "curl", "-sS",
                            "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-d", "phone=79990000000",
                            page], capture_output=True, text=True, env=env)
        return r.stdout.strip() or r.stderr.strip()

    def remove(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(in_server("nft", "delete", "table", "inet", "qvportal"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for addr in self.ADDRS:
            subprocess.run(in_server("ip", "addr", "del", addr + "/32", "dev", "lo"))
        subprocess.run(["ip", "route", "del", "192.0.2.0/24"])
        subprocess.run(in_server("ip", "addr", "del", self.SERVER4 + "/30", "dev", SERVER_VETH))
        subprocess.run(["ip", "addr", "del", self.MACHINE4 + "/30", "dev", MACHINE_VETH])
        for path in (self.XDG_OPEN, self.opened_file):
            if os.path.exists(path):
                os.unlink(path)


def signin_look(window):
    """The sign-in button in the window and the tray menu: (shown, text,
    in the tray, its text there)."""
    _, shown, text, in_tray, tray_text = window.reply("signin-look", "SIGNIN").split("\t")
    return shown == "1", text, in_tray == "1", tray_text


SIGN_IN = "Нужен вход в сеть Wi-Fi"


def scenario_journey(lab, baseline):
    """The first evening of a new user, through the installed package, the
    way the user walks it: the package installed, the window started from
    the menu, `quorvane --address` with the window open, the VPS prepared by
    the set-up script for that address, the printed link opened into the
    running window and added, the connection through the real pkexec with
    the password typed into the desktop's polkit agent, the window to the
    tray, a second start from the menu bringing it back, a disconnect from
    the tray, the sites that go around the VPN chosen in their window and a
    connect from the tray that sends them directly, a program added in its
    window while connected whose traffic then leaves directly, the helper
    killed and the path rebuilt, the whole session killed and the window started again: the
    recovery question at once, one password to a working connection, the
    machine as before; start at login and connecting at start turned on in
    the settings menu. Then, as a member of the group quorvane, the start at
    login by that autostart entry, connecting without a prompt, and dpkg
    --purge leaving nothing behind."""
    windows, agents = [], []

    def step(text):
        say("  journey: " + text)

    def open_window():
        w = Window(lab, USER, lab.driver, command[1:])
        windows.append(w)
        agent = PasswordAgent(w.proc.pid)
        agents.append(agent)
        # The user's desktop has a tray and a notification service.
        w.send("tray-desktop")
        return w, agent

    try:
        step("the installed package")
        check(os.path.isfile("/lib/systemd/system/quorvane-recover.service")
              or os.path.isfile("/usr/lib/systemd/system/quorvane-recover.service"),
              "the package installed no quorvane-recover.service")
        check(os.path.lexists("/etc/systemd/system/multi-user.target.wants/quorvane-recover.service"),
              "the package did not enable quorvane-recover.service")
        check(os.path.isfile("/usr/share/doc/quorvane/README.md"), "the package ships no README")
        # Installed by the README's own block on a machine without yggdrasil
        # (Lab._install_package), yggdrasil from backports with it.
        check(lab.readme_names and all(os.path.isfile(n) for n in lab.readme_names),
              "the README's backports source is not there: %r" % lab.readme_names)
        # A new user: nothing of the client yet, and not in the group
        # quorvane, so polkit asks for the administrator's password.
        for path in (lab.profiles_path(USER), lab.settings_path(USER)):
            if os.path.exists(path):
                os.unlink(path)
        check("quorvane" not in out("id", "-nG", USER).split(), "the new user is in the group quorvane")

        step("the menu entry's command")
        command = menu_command()
        check(command == ["quorvane"], "the menu entry runs %r" % command)
        check(shutil.which("quorvane", path=lab.user_environment(USER)["PATH"]) == "/usr/bin/quorvane",
              "the menu entry's quorvane is not the package's")
        picture = os.path.join(ROOT, "home", USER, "installed.png")
        shot = as_user(lab, USER, command + ["--screenshot", picture])
        check(shot.returncode == 0, "the installed client ended with %d: %s" % (shot.returncode, shot.stdout))
        with open(picture, "rb") as f:
            head = f.read(24)
        check(head[:8] == b"\x89PNG\r\n\x1a\n", "the installed client wrote no PNG screenshot")
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        check((width, height) == (450, 700), "the installed client's window is %dx%d" % (width, height))
        shutil.copyfile(picture, os.path.join(os.environ["QV_BUILD"], "package", "installed-client.png"))

        step("the window started from the menu")
        w, agent = open_window()
        sees(w, IDLE, "Добавьте прокси и нажмите кнопку подключения.")
        check(visible(w), "the window started from the menu is not on screen")

        step("the window's menus show where the pointer and the keyboard are")
        _, sub, top = w.reply("menu-look", "MENU").split("\t")
        for name, look in (("Настройки", sub), ("the context menu", top)):
            seen = dict(kv.split("=") for kv in look.split())
            check(seen["frame"] != seen["background"], "%s has no frame: %s" % (name, look))
            check(seen["pointer"] != seen["plain"], "%s lights no entry under the pointer: %s" % (name, look))
            check(seen["keyboard"] != seen["plain"], "%s lights no entry chosen with the keys: %s" % (name, look))
        seen = dict(kv.split("=") for kv in sub.split())
        check(int(seen["ticked-apart"]) > 20 and int(seen["unticked-mark"]) > 20,
              "a ticked and an unticked setting are not drawn apart: %s" % sub)

        step("quorvane --address with the window open")
        address, key = lab.node_address(USER)
        with open(lab.profiles_path(USER)) as f:
            private_key = json.load(f)["private_key"]

        step("the set-up script on the VPS for that address")
        # The VPS has its Tor as before (see Lab._pretend_tor_installed); the
        # private dpkg status goes again afterwards for dpkg --purge.
        lab._pretend_tor_installed()
        try:
            output = lab.setup(lab.allowed + [key])
        finally:
            run("umount", "/var/lib/dpkg/status")
        check("    %s  key / ключ %s" % (address, key) in output.splitlines(),
              "the set-up script's summary does not list this desktop:\n%s" % output)
        link = next((l for l in output.splitlines() if l.startswith("quorvane://")), None)
        check(link, "the set-up script printed no link:\n%s" % output)
        # What the VPS exposes, and to whom: the proxies, to this desktop's
        # address among the allowed ones, and the user is told so.
        check("What is open, and to whom / Что открыто и для кого:" in output,
              "the set-up script does not say what the VPS exposes:\n%s" % output)
        check(address in out(*in_server("nft", "list", "table", "inet", SERVER_TABLE)),
              "the VPS's overlay firewall does not let this desktop in")

        step("the printed link opened into the running window")
        handed = as_user(lab, USER, command + [link])
        check(handed.returncode == 0, "quorvane with the link ended with %d: %s" % (handed.returncode, handed.stdout))
        shown = wait_until(lambda: (l := w.reply("dialog", "DIALOG")) != "DIALOG-NONE" and l, 10,
                           "the link's dialog in the running window").split("\t")[1:]
        check(shown == ["VPS", lab.server_addr, "1080", lab.peer, ""], "the link filled the dialog with %r" % shown)
        check(w.reply("accept", "ACCEPTED") == "ACCEPTED\t1", "\"Добавить\" did not take the link's profile")
        with open(lab.profiles_path(USER)) as f:
            store = json.load(f)
        check(store["private_key"] == private_key,
              "adding the profile in the window changed the node key that --address made")
        check(store["profiles"] == [{"name": "VPS", "host": lab.server_addr, "port": 1080, "peers": [lab.peer]}],
              "the stored profiles are %r" % store["profiles"])
        sees(w, IDLE, "Нажмите кнопку, чтобы подключиться.")

        step("connect, with the administrator's password")
        connect(lab, w)
        sees(w, CONNECTED, CONNECTED_DETAIL)
        check(agent.since(0) == [HELPER_ACTION], "polkit asked %r for the connection" % agent.since(0))

        step("the connection log, readable on the laptop's screen")
        picture = os.path.join(ROOT, "home", USER, "log.png")
        _, lines, line, view, size, area = w.reply("log-look " + picture, "LOGLOOK").split("\t")
        check(area == "1366x768", "the window's screen is %s" % area)
        check(int(lines) >= 12, "the open log shows %s lines of %s pixels (%s, window %s)" % (lines, line, view, size))
        width, height = (int(n) for n in size.split("x"))
        check(width <= 1366 and height <= 768, "the window with its log is %s, larger than the screen" % size)
        shutil.copyfile(picture, os.path.join(os.environ["QV_BUILD"], "package", "journey-log.png"))
        check_connected_machine()
        check(block_present(), "no block of traffic outside the tunnel while connected")

        step("the check of the connection, and a problem report, from the window's menu")
        lines, took = w.check_lines()
        check(took >= 0 and [t for _, t, _ in lines] == CHECK_TITLES and all(m == "+" for m, _, _ in lines),
              "the check through the package: %r" % lines)
        report = os.path.join(ROOT, "home", USER, "quorvane-report.txt")
        saved = w.reply("report " + report, "REPORT").split("\t")
        check(saved[1:] == ["1", ""], "the report was not saved: %r" % saved)
        with open(report) as f:
            text = f.read()
        for title in ("== Версии ==", "== Журнал последнего подключения ==", "== Таблицы nftables ==",
                      "== Последняя проверка подключения =="):
            check(title in text, "the report has no %s" % title)
        check("table inet quorvane_block" in text and "table inet quorvane_client" in text,
              "the report does not list the block and guard tables")
        check("[+] Выход в интернет" in text, "the report does not hold the check's result")
        # No key, no overlay address, no peer host: the peer is the VPS's
        # own address, which the report may only name by its token.
        for secret in (private_key, private_key[64:], address, lab.server_addr, SERVER_ADDR):
            check(secret not in text, "the report shows %r" % secret)
        shutil.copyfile(report, os.path.join(os.environ["QV_BUILD"], "package", "journey-report.txt"))
        pid = helper_pid()
        check(pid and processes()[pid][3] == PACKAGE_APP + "/libexec/quorvane-helper",
              "the helper does not run in place from the package")
        check(tray_entry(w) == ("Отключить", True), "the tray menu offers %r" % (tray_entry(w),))

        step("minimised to the tray")
        w.send("minimize")
        wait_until(lambda: not visible(w), 5, "the connected window to go to the tray")
        sees(w, CONNECTED, CONNECTED_DETAIL)

        step("a second start from the menu")
        again = as_user(lab, USER, command)
        check(again.returncode == 0, "the second start ended with %d: %s" % (again.returncode, again.stdout))
        wait_until(lambda: visible(w), 5, "the running window to come back for the second start")
        check(not [p for p, (c, u, _, _) in processes().items() if c == "quorvane"],
              "the second start left a client running")
        sees(w, CONNECTED, CONNECTED_DETAIL)
        w.send("minimize")
        wait_until(lambda: not visible(w), 5, "the connected window to go to the tray again")

        step("disconnect from the tray")
        w.send("tray-toggle")
        w.wait_state(DISCONNECTING, "Восстанавливаем маршруты.", timeout=STOP_TIMEOUT)
        sees(w, IDLE, AGAIN, timeout=STOP_TIMEOUT, enabled=True)
        wait_until(lambda: not connection_processes(), 10, "the connection's processes to end")
        same_as(baseline, "after the disconnect from the tray")
        check(tray_entry(w) == ("Подключить", True), "the tray menu offers %r" % (tray_entry(w),))

        step("sites that go around the VPN, chosen in their window from the tray")
        check(w.reply("tray-menu Сайты без VPN…", "CHOSE") == "CHOSE\t1\t-", "the tray menu has no «Сайты без VPN…»")
        check(w.reply("direct-look", "DIRECTLOOK").split("\t")[1:]
              == ["Госуслуги и государственные сайты", "142 записи", "Банки", "304 записи"],
              "the lists' sizes beside their boxes: %r" % w.reply("direct-look", "DIRECTLOOK"))
        for command_line in ("direct-tick Госуслуги и государственные сайты",
                             "direct-add Только это имя\twww.example.org",
                             "direct-add С поддоменами\t198.51.100.0/24"):
            answer = w.reply(command_line, "DIRECT").split("\t")
            check(answer[0] == "DIRECT" and answer[1] == "", "«%s» in the sites' window: %r" % (command_line, answer))
        # An address pasted from the browser is stored as its site, and the
        # window says so before it stores it.
        answer = w.reply("direct-add С поддоменами\thttps://www.example.com:8443/help?x=1", "DIRECT").split("\t")
        check(answer[1] == "" and answer[3] == "Будет добавлено: example.com — с поддоменами",
              "the pasted address in the sites' window: %r" % answer)

        step("connect again from the tray")
        w.states.clear()
        w.send("tray-toggle")
        sees(w, CONNECTED, CONNECTED_DETAIL)
        check(agent.count() == 1, "polkit asked again within its kept authorisation: %r" % agent.since(0))
        check_connected_machine()
        direct = direct_rule()
        check("gosuslugi.ru" in direct.get("domain_suffix", []) and "example.com" in direct.get("domain_suffix", [])
              and direct.get("domain") == ["www.example.org"] and direct.get("ip_cidr") == ["198.51.100.0/24"],
              "the connection does not send the chosen sites directly: %r" % direct)

        step("a program without the VPN, added while connected, leaves directly")
        program_leaves_directly(lab, w, agent)

        step("a public Wi-Fi's sign-in page while connected, with the block")
        portal = SignInPortal(lab)
        try:
            told = len(w.notifications)
            w.states.clear()
            portal.close()
            w.wait_state(SIGN_IN, None, timeout=60)
            check(signin_look(w) == (True, "Войти в сеть Wi-Fi", True, "Войти в сеть Wi-Fi"),
                  "the sign-in button: %r" % (signin_look(w),))
            check(SIGN_IN in [t for t, _ in w.notifications[told:]],
                  "no notification of the sign-in page: %r" % w.notifications[told:])
            check(block_present(), "the block was lifted for the sign-in page")
            check(w.reply("tray-menu Войти в сеть Wi-Fi", "CHOSE") == "CHOSE\t1\t-",
                  "the tray menu has no «Войти в сеть Wi-Fi»")
            page = wait_until(portal.opened, 10, "the browser to be asked for the sign-in page")[0]
            check(page.startswith("http://portal.qvlab.test/login"), "the browser was asked for %r" % page)
            # The window in the block counts down, in the window and the tray.
            shown, text, in_tray, tray_text = signin_look(w)
            check(shown and in_tray and re.fullmatch(r"Войти в сеть Wi-Fi · ещё [45]:\d\d", text)
                  and tray_text == text, "the sign-in window's countdown: %r" % (signin_look(w),))
            wait_until(lambda: any("Окно для входа открыто ещё" in d for _, _, d, _ in w.states), 5,
                       "the line to count the window down")
            check("Окно для входа открыто ещё" in w.reply("tray", "TRAY"), "the tray's tooltip has no time left")
            w.states.clear()
            check(portal.sign_in(page) == "200", "the user could not sign in through the window")
            sees(w, CONNECTED, CONNECTED_DETAIL, timeout=60)
            check(signin_look(w)[0] is False and signin_look(w)[2] is False, "the sign-in button stayed")
            check(agent.count() == 1, "polkit asked again for the sign-in: %r" % agent.since(0))
            check_connected_machine()
        finally:
            portal.remove()

        step("the helper killed while connected")
        first = helper_pid()
        w.states.clear()
        told = len(w.notifications)
        os.kill(first, signal.SIGKILL)
        w.wait_state("Переподключение…", None, timeout=15)
        check(block_present(), "the block was lifted when the helper was killed")
        sees(w, CONNECTED, CONNECTED_DETAIL, timeout=60)
        check(helper_pid() not in (None, first), "no new helper after the rebuild")
        check(agent.since(1) == [RECOVER_ACTION], "polkit asked %r for the rebuild" % agent.since(1))
        # The window is in the tray: the drop (as the lost helper, or as the
        # rebuild that follows at once) and the return are told.
        titles = [t for t, _ in w.notifications[told:]]
        check(len(titles) == 2 and titles[0] in (DROPPED, "Переподключение…")
              and titles[1] == "Соединение восстановлено",
              "the notifications of the rebuild were %r" % w.notifications[told:])
        check_connected_machine()
        nothing_unreadable(w, "after the rebuild")

        step("the whole session killed while connected")
        pid = helper_pid()
        children = [p for p, (_, _, ppid, _) in processes().items() if ppid == pid]
        # Stopped first, so that the window cannot react to the helper's end.
        os.kill(w.proc.pid, signal.SIGSTOP)
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(children) & set(processes()), 10, "yggdrasil and sing-box to end with the helper")
        os.kill(w.proc.pid, signal.SIGKILL)
        w.proc.wait(10)
        agent.close()
        check(os.path.lexists(BACKUP) and block_present(), "the killed session left no trace to recover from")

        step("the window started again: the recovery question at once")
        w, agent = open_window()
        text, buttons = question(w)
        check(text == "Найдены следы прерванного подключения. Вернуть настройки системы?",
              "the window asked %r" % text)
        check(sorted(buttons) == ["Да", "Нет"], "the question's buttons are %r, not Qt's Russian texts" % buttons)
        check(any(l.startswith("Следы прерванного подключения: ") and BACKUP in l for l in w.connection_log()),
              "the log does not name the traces")
        check(w.reply("answer-yes", "ANSWERED") == "ANSWERED\t1", "the question box stayed open")
        sees(w, "Система восстановлена", "Нажмите кнопку, чтобы подключиться снова.", timeout=STOP_TIMEOUT)
        wait_until(lambda: not connection_processes(), 10, "the recovery's processes to end")
        same_as(baseline, "after the recovery offered at start")
        check(agent.since(0) == [RECOVER_ACTION], "polkit asked %r for the recovery" % agent.since(0))
        connect(lab, w)
        sees(w, CONNECTED, CONNECTED_DETAIL)
        check(agent.count() == 1,
              "from the question to a working connection polkit asked %d times: %r" % (agent.count(), agent.since(0)))
        check_connected_machine()
        disconnect_to(lab, w, baseline)
        nothing_unreadable(w, "after the recovery")

        step("start at login and connecting at start, switched on in the tray's settings menu")
        for switch in ("Запускать при входе в систему", "Подключаться при запуске"):
            check(w.reply("tray-menu Настройки/" + switch, "CHOSE") == "CHOSE\t1\ton", "«%s» did not turn on" % switch)
        autostart = os.path.join(ROOT, "home", USER, ".config", "autostart", "org.quorvane.Quorvane.desktop")
        check(os.path.isfile(autostart), "no autostart entry at %s" % autostart)
        validate = shutil.which("desktop-file-validate")
        if validate:
            r = subprocess.run([validate, autostart], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate: %s" % r.stdout)
        with open(autostart) as f:
            at_login = next(l.strip().split("=", 1)[1].split() for l in f if l.startswith("Exec="))
        # The stand-in names itself, as the program names itself there.
        check(at_login == [lab.driver, "--minimized"], "the autostart entry runs %r" % at_login)
        check(desktop_would_start(lab), "the desktop would not start the autostart entry")
        w.close()
        agent.close()

        step("a login outside the group quorvane: the password explained before the prompt")
        # No agent answers: the prompt cannot be had, as when it is cancelled.
        lab.login("c2")
        w = Window(lab, USER, at_login[0], at_login[1:], {"QV_E2E_DESKTOP": "tray"})
        windows.append(w)
        w.wait_state(IDLE, NOT_STARTED, timeout=STOP_TIMEOUT, enabled=True)
        check(not visible(w), "the window started at login is on screen")
        note = [(t, b) for t, b in w.notifications if t == "Подключение при входе в систему"]
        check(len(note) == 1 and "sudo adduser %s quorvane" % USER in note[0][1]
              and "пароль администратора" in note[0][1], "the notifications at login were %r" % w.notifications)
        told = w.order.index(("NOTIFY", "Подключение при входе в систему"))
        check(("STATE", WAITING) in w.order and w.order.index(("STATE", WAITING)) > told,
              "the explanation did not come before the prompt: %r" % w.order)
        check(DROPPED not in w.statuses(), "a connection that never began read as broken: %s" % w.history())
        check(any("pkexec" in l and "Права администратора не получены" in l for l in w.connection_log()),
              "the log does not say in Russian that the rights were not given")
        w.close()
        same_as(baseline, "after the login whose prompt could not be had")
    finally:
        for w in windows:
            w.kill()
        for agent in agents:
            agent.close()

    step("a member of the group quorvane logs in")
    member_login(lab, baseline, at_login)
    step("dpkg --purge")
    purge(lab)
    step("the autostart entry that stays in the home, skipped by the desktop")
    check(os.path.isfile(autostart), "the autostart entry in the home went with the package")
    with open(autostart) as f:
        try_exec = [l.strip() for l in f if l.startswith("TryExec=")]
    check(try_exec == ["TryExec=" + lab.driver], "the autostart entry's TryExec is %r" % try_exec)
    check(not desktop_would_start(lab), "the desktop would still start the autostart entry of a purged package")


def desktop_would_start(lab):
    """Whether the user's desktop would start the client's autostart entry
    at login: systemd's XDG autostart generator, which desktops on systemd
    run at each login, asked for the user's units. It leaves out an entry
    whose TryExec names no program."""
    out_dir = os.path.join(ROOT, "home", USER, "autostart-units")
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    pw = pwd.getpwnam(USER)
    os.chown(out_dir, pw.pw_uid, pw.pw_gid)
    generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"
    r = as_user(lab, USER, ["env", "XDG_CONFIG_HOME=" + os.path.join(ROOT, "home", USER, ".config"),
                            "XDG_CONFIG_DIRS=/nonexistent", "SYSTEMD_LOG_LEVEL=debug", generator,
                            out_dir, out_dir, out_dir])
    with open(os.path.join(ROOT, "autostart-generator.log"), "a") as f:
        f.write(r.stdout)
    check(r.returncode == 0, "the autostart generator failed: %s" % r.stdout)
    unit = os.path.join(out_dir, "app-org.quorvane.Quorvane@autostart.service")
    return os.path.exists(unit)


def member_login(lab, baseline, command):
    """The administrator makes the user a member of the package's group
    quorvane; at the next login the desktop runs the user's autostart entry
    (command), and the client starts minimised and connects by itself,
    authorised by the package's polkit rule alone (no agent runs to answer a
    prompt)."""
    run("adduser", "--quiet", USER, "quorvane")
    lab.login("c3")
    try:
        w = Window(lab, USER, command[0], command[1:])
        try:
            w.wait_state(CONNECTED, CONNECTED_DETAIL)
            check(w.reply("visible", "VISIBLE") == "VISIBLE\t0", "the minimised window is on screen")
            pid = helper_pid()
            check(pid, "no helper process while connected")
            exe = processes()[pid][3]
            check(exe == PACKAGE_APP + "/libexec/quorvane-helper",
                  "the helper runs from %s, not in place from the package" % exe)
            check(not [n for n in os.listdir("/tmp") if n.startswith("quorvane-bin-")],
                  "the client copied the package's programs")
            check_connected_machine()
            log = w.connection_log()
            w.close()
            wait_until(lambda: not connection_processes(), 10, "the connection's processes to end")
            same_as(baseline, "after closing the window")
        finally:
            w.kill()
    finally:
        lab.settings(USER, None)
    check("Подключение при запуске." in log, "the log does not say why it connected")
    check(not any("копи" in line for line in log), "the log warns about copies: %r" % log)


def purge(lab):
    """dpkg --purge leaves no file of the package behind, nor its polkit
    rule, nor its group."""
    # The one file this test put into the package's tree is its own.
    os.unlink(lab.driver)
    files = [l for l in out("dpkg", "-L", "quorvane").splitlines() if l.startswith("/")]
    run("dpkg", "--purge", "quorvane", stdout=subprocess.DEVNULL)
    # Shared system directories the package only lists (/lib/systemd/system
    # for its boot unit, reached through the merged /lib link) stay.
    left = [f for f in files if os.path.lexists(f) and f not in lab.before_package
            and not (os.path.isdir(f) and "quorvane" not in f)]
    check(not left, "dpkg --purge left files of the package: %s" % left)
    # The README's backports source is the user's own, and the README says
    # how to remove it.
    new = sorted(n for n in tree_names() - lab.before_package - lab.server_names - lab.readme_names
                 if "quorvane" in n.lower())
    check(not new, "dpkg --purge left behind: %s" % new)
    check(not os.path.lexists(PACKAGE_RULE), "dpkg --purge left the polkit rule")
    group = subprocess.run(["getent", "group", "quorvane"], stdout=subprocess.PIPE, text=True).stdout
    check(not group, "dpkg --purge left the group: %r" % group)


class OverlayNode:
    """An overlay node of its own in the machine's namespace, with the given
    private key, whose only peer is the VPS: a desktop as the VPS sees it."""

    def __init__(self, lab, key, name):
        self.lab, self.name = lab, name
        conf = json.loads(out("yggdrasil", "-genconf", "-json"))
        conf.update(PrivateKey=key, Peers=[lab.peer], Listen=[], AdminListen="none", MulticastInterfaces=[],
                    IfName=name, NodeInfoPrivacy=True)
        self.conf = os.path.join(ROOT, name + ".json")
        with open(self.conf, "w") as f:
            json.dump(conf, f)
        os.chmod(self.conf, 0o600)
        self.addr = out("yggdrasil", "-useconffile", self.conf, "-address").strip()
        self.log = os.path.join(ROOT, name + ".log")

    def __enter__(self):
        with open(self.log, "w"):
            pass
        self.node = self.lab.spawn(self.name, ["yggdrasil", "-useconffile", self.conf])
        wait_until(lambda: self.addr in out("ip", "-6", "addr", "show"), 20, "the overlay address of " + self.name)
        return self

    def __exit__(self, *exc):
        self.node.terminate()
        self.node.wait(10)
        wait_until(lambda: not link_up(self.name), 10, "the link %s to go" % self.name)

    def peered_with_vps(self):
        """Whether the VPS's node took this node as a peer."""
        with open(SERVER_NODE_LOG, errors="replace") as f:
            return ("Connected inbound: %s@" % self.addr) in f.read()

    def refused(self):
        """Whether the VPS closed this node's peering after the handshake."""
        with open(self.log, errors="replace") as f:
            return "Disconnected outbound: %s@" % self.lab.server_addr in f.read()

    def ask(self, port):
        """What the VPS's proxy at port answers a request for the
        exit-check service: curl's "CONNECT status, HTTP status"."""
        def answer():
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_connect} %{http_code}",
                                "--max-time", "5", "--interface", self.addr,
                                "--cacert", os.path.join(ROOT, "ca", "ca.pem"),
                                "-x", "http://[%s]:%d" % (self.lab.server_addr, port),
                                "https://%s/api/ip" % self.lab.host],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            # 000: no answer from the proxy yet (the overlay route is still
            # being found); anything else is its answer.
            return r.stdout if not r.stdout.startswith("000") else None
        return wait_until(answer, 40, "an answer of the proxy at port %d" % port, step=0.5)

    def tunnel(self, target, port=1080):
        """What the VPS's proxy at `port` answers this node's CONNECT to
        `target` ("host:port"): its status code, "000" for none."""
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_connect}", "--max-time", "5",
                            "--interface", self.addr, "-x", "http://[%s]:%d" % (self.lab.server_addr, port),
                            "-p", "http://%s/" % target],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return r.stdout.strip() or "000"

    def reaches(self, port):
        """Whether a TCP connection from this node to the VPS's overlay
        address at port opens within 2 s."""
        probe = ("import socket, sys\n"
                 "try:\n"
                 "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2,\n"
                 "                             source_address=(sys.argv[3], 0)).close()\n"
                 "except OSError:\n"
                 "    sys.exit(1)\n")
        return subprocess.run([sys.executable, "-c", probe, self.lab.server_addr, str(port), self.addr],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class ServerServices:
    """What an administrator may run on the VPS beside Quorvane: a service
    listening on all addresses (port 8099), and one that the VPS forwards by
    destination NAT to a container behind a veth pair (port 8097 of the
    overlay interface), with forwarding on. All of it goes again on
    leaving."""

    NS, OPEN, FORWARDED = "qvvpsbox", 8099, 8097
    LISTEN = ("import socket, sys\n"
              "s = socket.socket(socket.AF_INET6)\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('::', int(sys.argv[1])))\n"
              "s.listen(8)\n"
              "while True:\n"
              "    s.accept()[0].close()\n")

    def __enter__(self):
        self.procs = []
        run("ip", "netns", "add", self.NS)
        run("ip", "-n", SERVER_NS, "link", "add", "qvvps1", "type", "veth", "peer", "name", "eth0", "netns", self.NS)
        run("ip", "-n", SERVER_NS, "addr", "add", "fd00:b1::1/64", "dev", "qvvps1", "nodad")
        run("ip", "-n", SERVER_NS, "link", "set", "qvvps1", "up")
        run("ip", "-n", self.NS, "addr", "add", "fd00:b1::2/64", "dev", "eth0", "nodad")
        run("ip", "-n", self.NS, "link", "set", "eth0", "up")
        run("ip", "-n", self.NS, "link", "set", "lo", "up")
        run("ip", "-n", self.NS, "-6", "route", "add", "default", "via", "fd00:b1::1")
        self.forwarding = out(*in_server("sysctl", "-n", "net.ipv6.conf.all.forwarding")).strip()
        run(*in_server("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"))
        subprocess.run(in_server("nft", "-f", "-"), check=True, text=True, input=(
            "add table ip6 qvtest_nat\n"
            "add chain ip6 qvtest_nat prerouting { type nat hook prerouting priority -100; }\n"
            "add rule ip6 qvtest_nat prerouting iifname \"%s\" tcp dport %d dnat to [fd00:b1::2]:%d\n"
            % (SERVER_IFNAME, self.FORWARDED, self.FORWARDED)))
        for where, port in ((in_server(), self.OPEN), (["ip", "netns", "exec", self.NS], self.FORWARDED)):
            self.procs.append(subprocess.Popen(where + [sys.executable, "-c", self.LISTEN, str(port)],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: ":%d " % self.OPEN in out(*in_server("ss", "-Hltn")), 10, "the VPS's own service")
        wait_until(lambda: ":%d " % self.FORWARDED in out("ip", "netns", "exec", self.NS, "ss", "-Hltn"), 10,
                   "the forwarded service")
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        run(*in_server("nft", "delete", "table", "ip6", "qvtest_nat"), check=False, stderr=subprocess.DEVNULL)
        run(*in_server("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=" + self.forwarding), check=False)
        run("ip", "-n", SERVER_NS, "link", "delete", "qvvps1", check=False, stderr=subprocess.DEVNULL)
        run("ip", "netns", "delete", self.NS, check=False, stderr=subprocess.DEVNULL)


def scenario_server_link_import(lab, baseline):
    """From a fresh desktop to "Подключено" with the set-up script's link:
    `quorvane --address` on the desktop, the script with that key in its
    allow list (a second run changes nothing), the printed link as the
    client's argument filling the add-proxy dialog, "Добавить", the power
    button; through the direct exit and through Tor."""
    _, key = lab.node_address(LINK_USER)
    allowed = lab.allowed + [key]
    output = lab.setup(allowed)
    links = [l for l in output.splitlines() if l.startswith("quorvane://")]
    check(len(links) == 2, "the script printed %d links:\n%s" % (len(links), output))

    calls = os.path.join("/run/qv-systemctl", "calls")
    with open(calls) as f:
        seen = len(f.read().splitlines())
    before = server_snapshot(exact=True)
    check(lab.setup(allowed) == output, "the second run printed something else")
    same_server(before, server_snapshot(exact=True), "after running the script a second time")
    with open(calls) as f:
        again = f.read().splitlines()[seen:]
    check(not [c for c in again if c.split()[0] in ("restart", "stop", "daemon-reload", "disable")],
          "the second run restarted or stopped services: %r" % again)

    store = lab.profiles_path(LINK_USER)
    for n, (link, port, name) in enumerate(((links[0], 1080, "VPS"), (links[1], 2080, "VPS Tor"))):
        if n:
            # As in every other scenario, the next connection gets a new
            # key that the VPS lets in (see Lab.profiles).
            with open(store) as f:
                doc = json.load(f)
            doc["private_key"] = lab.key_pool.pop(0)[0]
            with open(store, "w") as f:
                json.dump(doc, f)
        with open(store) as f:
            stored = json.load(f)
        w = lab.window_with_link(LINK_USER, link)
        try:
            shown = w.reply("dialog", "DIALOG").split("\t")[1:]
            # The Tor exit's link names the server of the profile just
            # added: the dialog says so, as it does for every link that
            # repeats a stored name or address.
            warning = "" if not n else "Уже есть прокси «VPS» с этим адресом. Проверьте, что ссылка от вас."
            check(shown == [name, lab.server_addr, str(port), lab.peer, warning],
                  "the link filled the dialog with %r" % shown)
            with open(store) as f:
                check(json.load(f) == stored, "the link changed the store before \"Добавить\"")
            check(w.reply("accept", "ACCEPTED") == "ACCEPTED\t1", "\"Добавить\" did not take the link's profile")
            with open(store) as f:
                profile = json.load(f)["profiles"][-1]
            check(profile == {"name": name, "host": lab.server_addr, "port": port, "peers": [lab.peer]},
                  "the stored profile is %r" % profile)
            connect(lab, w)
            check_connected_machine()
            disconnect_to(lab, w, baseline)
            w.close()
        finally:
            w.kill()



def scenario_server_guard(lab, baseline):
    """The VPS's two barriers. A stranger node with a key of its own dials
    the VPS's peering port: the VPS refuses it as a peer. A node with an
    allowed key peers; over the overlay the proxies answer it, but neither a
    service of the VPS listening on all addresses nor a service that the
    VPS forwards to a container opens a connection; without the script's
    table both would."""
    # One node at a time: each brings up a link that routes all of 200::/7.
    with OverlayNode(lab, new_node_key()[0], "qvnode0") as stranger:
        wait_until(lambda: stranger.refused() or stranger.peered_with_vps(), 20,
                   "the stranger's peering attempt to end")
        check(not stranger.peered_with_vps(), "the VPS took a stranger's node as a peer")
    with ServerServices() as services:
        with OverlayNode(lab, lab.key_pool.pop(0)[0], "qvnode0") as desktop:
            check(desktop.ask(1080) == "200 200", "an allowed node got no answer from the direct exit")
            check(desktop.peered_with_vps(), "the VPS does not list the allowed node as its peer")
            check(desktop.reaches(2080), "the Tor exit's port does not open for an allowed node")
            check(not desktop.reaches(services.OPEN),
                  "an allowed node reached a service of the VPS other than the proxies over the overlay")
            check(not desktop.reaches(services.FORWARDED),
                  "an allowed node reached a service that the VPS forwards, over the overlay")
            run(*in_server("nft", "delete", "table", "inet", SERVER_TABLE))
            try:
                check(desktop.reaches(services.OPEN) and desktop.reaches(services.FORWARDED),
                      "without the script's table the services stay unreachable: the checks above prove nothing")
            finally:
                # What the firewall's unit loads at boot.
                run(*in_server("nft", "-f", "/etc/quorvane-server/firewall.nft"))
    same_as(baseline, "after the overlay nodes of the VPS guard check")


class ProviderInside:
    """A service on port 80 of every address of the internet namespace:
    the internet host and the provider's inside beside it (the metadata
    service, a private network host, one of the shared range)."""

    def __enter__(self):
        self.proc = subprocess.Popen(["ip", "netns", "exec", INTERNET_NS, sys.executable, "-c",
                                      ServerServices.LISTEN.replace("AF_INET6", "AF_INET").replace("'::'", "''"),
                                      "80"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "0.0.0.0:80 " in out("ip", "netns", "exec", INTERNET_NS, "ss", "-Hltn"), 10,
                   "the service of the internet namespace")
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def scenario_server_inside_refused(lab, baseline):
    """The VPS's proxies connect to the internet, not to the VPS's inside,
    whatever a page in the desktop's browser makes them ask for: CONNECT to
    the cloud's metadata service, a private and a shared network's host,
    loopback (a service of the VPS, the Tor exit's check) and the VPS's own
    addresses is refused, CONNECT to the internet namespace allowed; the
    Tor exit still reaches Tor's SOCKS port (the tor_exit scenario). Without
    the script's table every one of them would open."""
    with ServerServices() as services, ProviderInside():
        with OverlayNode(lab, lab.key_pool.pop(0)[0], "qvnode0") as desktop:
            internet = "%s:80" % INTERNET_ADDR
            wait_until(lambda: desktop.tunnel(internet) == "200", 40,
                       "the direct exit to open a tunnel to the internet namespace", step=0.5)
            inside = ["%s:80" % a for a in PROVIDER_INSIDE] + [
                "127.0.0.1:%d" % services.OPEN, "127.0.0.2:443", "[::1]:%d" % services.OPEN,
                "[%s]:%d" % (SERVER_ADDR, services.OPEN), "[%s]:%d" % (lab.server_addr, services.OPEN),
                "%s:%d" % (UPLINK_ADDR, services.OPEN)]
            opened = [t for t in inside if desktop.tunnel(t) == "200"]
            check(not opened, "the direct exit opened tunnels into the VPS's inside: %r" % opened)
            check(desktop.tunnel(internet) == "200", "the direct exit no longer reaches the internet namespace")
            run(*in_server("nft", "delete", "table", "inet", SERVER_TABLE))
            try:
                closed = [t for t in inside if desktop.tunnel(t) != "200"]
                check(not closed, "without the script's table %r stay closed: the checks above prove nothing"
                      % closed)
            finally:
                run(*in_server("nft", "-f", "/etc/quorvane-server/firewall.nft"))
    same_as(baseline, "after the proxies' tunnels into the VPS's inside")


def scenario_server_uninstall(lab, baseline):
    """--no-tor takes the Tor exit of an earlier run away and keeps the direct
    one; an address given alone with --allow is let in by the proxy and the
    firewall, and opens peering to any node, with a warning; --uninstall
    takes out what the script added, and nothing else: the VPS is as it was
    before the script's first run. It runs last: the VPS serves nothing
    afterwards."""
    output = lab.setup(lab.allowed, "--no-tor", "--allow", "201::5")
    check("accepts peering from any node" in output and "ANY node" in output,
          "an address without its key brought no warning:\n%s" % output)
    with open("/etc/quorvane-server/yggdrasil.conf") as f:
        check('"AllowedPublicKeys": [],' in f.read(), "with an address alone the node still limits its peers")
    with open("/etc/quorvane-server/proxy-1080.conf") as f:
        check("Allow 201::5\n" in f.read(), "the proxy does not let the address alone in")
    check("201::5" in out(*in_server("nft", "list", "table", "inet", SERVER_TABLE)),
          "the firewall does not let the address alone in")
    links = [l for l in output.splitlines() if l.startswith("quorvane://")]
    check(len(links) == 1 and "&port=1080&" in links[0], "with --no-tor the script printed %r" % links)
    listening = out(*in_server("ss", "-Hltn"))
    check("[%s]:1080 " % lab.server_addr in listening and ":2080 " not in listening,
          "with --no-tor the VPS listens on:\n%s" % listening)
    check(not os.path.exists("/etc/systemd/system/quorvane-server-proxy-2080.service"),
          "the Tor exit's unit is still there")
    lab.setup([], "--uninstall")
    check(SERVER_TABLE not in out(*in_server("nft", "list", "tables")), "--uninstall left the overlay firewall")
    same_server(lab.server_before, server_snapshot(), "after --uninstall")


SCENARIOS = [
    ("connect_disconnect", scenario_connect_disconnect),
    ("check", scenario_check),
    ("tor_exit", scenario_tor_exit),
    ("direct_sites", scenario_direct_sites),
    ("user_owned_installation", scenario_user_owned_installation),
    ("overlay_guard", scenario_overlay_guard),
    ("second_window", scenario_second_window),
    ("authorisation_refused", scenario_authorisation_refused),
    ("close_while_connected", scenario_close_while_connected),
    ("connect_at_start", scenario_connect_at_start),
    ("helper_killed", scenario_helper_killed),
    ("helper_killed_reconnects", scenario_helper_killed_reconnects),
    ("server_link_import", scenario_server_link_import),
    ("server_guard", scenario_server_guard),
    ("server_inside_refused", scenario_server_inside_refused),
    # Last: nothing can connect afterwards.
    ("server_uninstall", scenario_server_uninstall),
]


# -- benchmark ---------------------------------------------------------------

def bench(lab, runs=3):
    def figure(name, value, unit, goal):
        say("BENCH %s %.0f %s %s" % (name, value, unit, goal))

    connects, disconnects, starts, helper_rss, client_rss, prepares, checks = [], [], [], [], [], [], []
    checked_rss = []
    for _ in range(runs):
        w = lab.window(USER, 0)
        try:
            starts.append(w.ready_ms)
            connects.append(connect(lab, w))
            pid = helper_pid()
            helper_rss.append(peak_rss_kib(pid) if pid else -1)
            # The check from the choice in the menu to its last line, each
            # line answered: the helper's part, the user's request through
            # the tunnel and a look-up through its DNS.
            for _ in range(3):
                lines, took = w.check_lines()
                check(took >= 0 and all(m == "+" for m, _, _ in lines), "the check in the benchmark: %r" % lines)
                checks.append(took)
            checked_rss.append(peak_rss_kib(pid) if pid else -1)
            # The connection's own work before it waits for polkit, from
            # the click to "Ожидание разрешения…".
            prepares.append(w.wait_state(WAITING) - w.clicks[0])
            disconnects.append(disconnect(lab, w))
            client_rss.append(int(w.reply("rss", "RSS").split("\t")[1]))
            w.close()
        finally:
            w.kill()
    median = lambda xs: sorted(xs)[len(xs) // 2]
    # The road's own delays: yggdrasil peering over the veth, the probe, and
    # the helper's fixed 1.5 s grace wait before DNS. The helper's memory
    # goal is the one the session benchmark uses for the same process.
    figure("road_connect_click_to_connected", median(connects), "ms", "<=8000")
    figure("road_disconnect_click_to_idle", median(disconnects), "ms", "<=3000")
    figure("road_client_window_ready", median(starts), "ms", "<=1500")
    figure("road_check_click_to_last_line", median(checks), "ms", "<3000")
    figure("road_check_click_to_last_line_slowest", max(checks), "ms", "<3000")
    figure("road_client_peak_rss", median(client_rss) / 1024, "MiB", "<=80")
    figure("road_helper_peak_rss", median(helper_rss) / 1024, "MiB", "<=12")
    # The same after three checks: the helper's part of each runs its parts
    # at once, one thread and one request through the proxy each.
    figure("road_helper_peak_rss_after_checks", median(checked_rss) / 1024, "MiB", "<=12")

    # The start at login: from the start of `quorvane --minimized` with
    # connecting at start to "Подключено", less the connection's own time
    # (from its first state, "Ожидание разрешения…", to "Подключено", and
    # its work before that state, measured from the clicks above): what the
    # start itself costs before the connection begins.
    starts_to_connect = []
    try:
        for _ in range(runs):
            w = lab.login_window(USER, 0)
            try:
                began = w.wait_state(WAITING)
                done = w.wait_state(CONNECTED, CONNECTED_DETAIL)
                total = w.ready_ms + done
                starts_to_connect.append(total - (done - began) - median(prepares))
                w.close()
            finally:
                w.kill()
    finally:
        lab.settings(USER, None)
    figure("road_minimized_start_before_connecting", median(starts_to_connect), "ms", "<300")


def main(argv):
    global SCENARIOS
    bench_mode = "--bench" in argv
    package = None
    if "--package" in argv:
        at = argv.index("--package")
        package = argv[at + 1] if at + 1 < len(argv) else ""
        argv = argv[:at] + argv[at + 2:]
        if not os.path.isfile(package):
            say("SKIP: no package at %r (package.build makes it)" % package)
            return 77
        SCENARIOS = [("journey", scenario_journey)]
    names = [a for a in argv[1:] if not a.startswith("--")]
    unknown = [n for n in names if n not in dict(SCENARIOS)]
    if unknown:
        say("unknown scenario(s): %s" % ", ".join(unknown))
        return 2
    # The suite mounts over /tmp and changes /etc, nftables and links: it
    # refuses to start anywhere but as the first child of a fresh sandbox.
    if os.geteuid() != 0 or os.getppid() != 1 or os.listdir("/run"):
        say("road.py must run as root inside tests/sandbox/sandbox (an empty private /run)")
        return 2
    started = time.monotonic()
    try:
        lab = Lab(package)
        say("set-up of the two nodes, the bus and polkitd took %.1f s" % (time.monotonic() - started))
    except Skip as e:
        say("SKIP: %s" % e)
        return 77
    except Exception:
        traceback.print_exc()
        dump_logs()
        return 1

    passed, failed = 0, 0
    try:
        if bench_mode:
            bench(lab)
            return 0
        baseline = snapshot()
        for name, scenario in SCENARIOS:
            if names and name not in names:
                continue
            started = time.monotonic()
            try:
                scenario(lab, baseline)
                passed += 1
                if os.environ.get("QV_E2E_VERBOSE"):
                    dump_logs()
                say("PASS %s (%.1f s)" % (name, time.monotonic() - started))
            except Exception as e:
                failed += 1
                say("FAIL %s (%.1f s): %s" % (name, time.monotonic() - started,
                                              e if isinstance(e, Failure) else traceback.format_exc()))
                lab.dump()
                # Leave a clean machine for the next scenario where possible.
                for pid in connection_processes():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                time.sleep(0.5)
                run("nft", "delete", "table", "inet", "quorvane_client", check=False, stderr=subprocess.DEVNULL)
                if os.path.lexists(BACKUP):
                    os.rename(BACKUP, RESOLV)
                # What a failed scenario left behind is its own failure; the
                # next scenarios are judged against the machine as it is now.
                baseline = snapshot()
    finally:
        lab.close()
    say("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
