"""A laboratory for the real quorvane-helper, meant to run inside
tests/sandbox/sandbox (private network, mount and PID namespaces, an overlay
over /etc, an empty tmpfs on /run).

Everything the laboratory makes lives under /run/qvlab, which is the
sandbox's own tmpfs, so nothing outlives the namespaces, whatever happens to
the test. It provides:

  - a proxy (tinyproxy) at an overlay address on loopback, 200::10 port 1080;
  - the HTTPS exit-check stand-in under the helper's build-time host name,
    mapped to 127.0.0.1 in the sandbox's /etc/hosts and trusted through a
    throw-away CA appended to the sandbox's trust store;
  - a programs directory holding a copy of the helper with `yggdrasil` and
    `sing-box` beside it (real programs, recording wrappers or doubles);
  - a search path for the helper that holds `nft` (real or a recording
    wrapper) and no `resolvectl`, so that DNS goes through the resolver file;
  - a control-channel client that plays the desktop client's part.

Configuration comes from the environment that ctest sets:
  QV_HELPER            the built quorvane-helper
  QV_SING_BOX          the pinned sing-box
  QV_YGGDRASIL         the real yggdrasil
  QV_EXIT_CHECK_HOST   the helper's build-time exit-check host name
  QV_DOH_SERVER_NAME   the router's build-time DNS-over-HTTPS server name
                       (for the leak laboratory's internet)
  QV_FAKES             the source directory tests/fakes
"""

import errno
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
from private_tmp import mount_private_tmp  # noqa: E402

ROOT = "/run/qvlab"
LOCK = "/run/quorvane-client.lock"
RESOLV = "/etc/resolv.conf"
BACKUP = "/etc/.quorvane-resolv.conf.original"
NFT = shutil.which("nft", path="/usr/sbin:/sbin:/usr/bin:/bin") or "/usr/sbin/nft"
# The helper's own guard of the overlay, as it installs it: recovery removes
# a table only when it lists exactly like this one.
OWN_RULESET = (
    "add table inet quorvane_client\n"
    "add chain inet quorvane_client input { type filter hook input priority -10; policy accept; }\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" ct state established,related accept\n"
    "add rule inet quorvane_client input iifname \"quorvane0\" drop\n"
    "add chain inet quorvane_client forward { type filter hook forward priority -10; policy accept; }\n"
    "add rule inet quorvane_client forward iifname \"quorvane0\" ct state established,related accept\n"
    "add rule inet quorvane_client forward iifname \"quorvane0\" drop\n")
PROXY_HOST = "200::10"
PROXY_PORT = 1080
# Nobody listens on the discard port in a fresh namespace: yggdrasil keeps
# trying the peer and still brings its interface up.
DEAD_PEER = "tcp://127.0.0.1:9"
GENERATED_RESOLV = b"# Quorvane active session\nnameserver 172.30.255.2\noptions timeout:2 attempts:2\n"
ORIGINAL_RESOLV = b"# resolver of the machine under test\nnameserver 192.0.2.53\n"

STATUS_YGG = "Подключение к Yggdrasil…"
STATUS_PROBE = "Проверка выхода в интернет…"
STATUS_VPN = "Настройка VPN…"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def env(name):
    v = os.environ.get(name)
    if not v:
        raise Failure("environment variable %s is not set" % name)
    return v


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def wait_until(pred, timeout, what, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(step)


def private_tmp():
    """Mounts an empty tmpfs on /tmp, keeping reachable a repository or build
    tree below /tmp that this file or a path in the environment that ctest
    set lies in. Returns the names kept in /tmp."""
    paths = [os.path.realpath(__file__)]
    for value in os.environ.values():
        paths += [p for p in value.split(":") if p.startswith("/")]
    return mount_private_tmp(paths, os.path.join(ROOT, "outer-tmp"))


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


# Shell functions shared by the recording wrappers and doubles. A snapshot
# records, at the moment something happens, the state of every resource of
# the teardown as an outside observer sees it: the resolver file, the two
# programs, the nftables table and the machine-wide lock.
OBSERVE_SH = r"""
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
OBS=/run/qvlab/observe.log
alive() {  # PIDFILE: true while that process runs and is not a zombie
  local p
  [ -s "$1" ] || return 1
  p=$(cat "$1")
  [ -r "/proc/$p/stat" ] || return 1
  ! grep -q ') Z ' "/proc/$p/stat"
}
snapshot() {  # EVENT
  local dns=redirected table=absent lock=free sb=gone ygg=gone
  [ -e /etc/.quorvane-resolv.conf.original ] || [ -L /etc/.quorvane-resolv.conf.original ] || dns=original
  NFT_REAL list table inet quorvane_client >/dev/null 2>&1 && table=present
  flock -n -E 99 /run/quorvane-client.lock true; [ $? -eq 99 ] && lock=held
  alive /run/qvlab/pids/sing-box && sb=running
  alive /run/qvlab/pids/yggdrasil && ygg=running
  echo "$(date +%s.%N) $1 dns=$dns singbox=$sb yggdrasil=$ygg table=$table lock=$lock" >> "$OBS"
}
"""

# A wrapper around a real program: records its start, records a snapshot
# when SIGTERM arrives, passes the signal on and ends as the program ends.
# Started by the helper with the parent-death signal, it also records the
# SIGTERM that the kernel sends when the helper dies.
WRAPPER_SH = r"""#!/bin/bash
. /run/qvlab/observe.sh
name=NAME
if [ "$1" = check ]; then exec REAL "$@"; fi
echo $$ > /run/qvlab/pids/$name
echo "$(date +%s.%N) $name-start $*" >> "$OBS"
REAL "$@" &
prog=$!
trap 'snapshot $name-sigterm; kill -TERM $prog 2>/dev/null' TERM
while :; do
  wait $prog
  st=$?
  kill -0 $prog 2>/dev/null || break
done
echo "$(date +%s.%N) $name-end $st" >> "$OBS"
exit $st
"""

# nft on the helper's search path: records every call with a snapshot, then
# runs the real nft with the same arguments and standard input.
NFT_WRAPPER_SH = r"""#!/bin/bash
. /run/qvlab/observe.sh
snapshot "nft $*"
exec NFT_REAL "$@"
"""


def observations():
    try:
        with open(os.path.join(ROOT, "observe.log")) as f:
            return [line.split(" ", 1)[1].rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def observed(prefix):
    return [o for o in observations() if o.startswith(prefix)]


def trust_by_hash(pem):
    """Puts a CA of the test into the certificates' directory under its
    hashed name as well as into the bundle: Qt, as the client uses it, looks
    its trust up by hash in the directory and reads no bundle."""
    name = "qv-test-%s.pem" % os.path.basename(os.path.dirname(pem))
    shutil.copyfile(pem, os.path.join("/etc/ssl/certs", name))
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem], capture_output=True, text=True,
                            check=True).stdout.strip()
    # Every CA of the tests has one name, so one hash: the next free suffix.
    n = 0
    while os.path.lexists("/etc/ssl/certs/%s.%d" % (digest, n)):
        n += 1
    os.symlink(name, "/etc/ssl/certs/%s.%d" % (digest, n))


class Lab:
    # Words put before the command lines of the exit-check service and the
    # proxy, to start them elsewhere (in another network namespace).
    service_prefix = ()
    # The same for the exit-check service alone (None: as the proxy), and
    # the address it listens on, which the hosts file gives its name.
    exit_check_prefix = None
    exit_check_address = "127.0.0.1"
    # Where the proxy listens; the profile names it.
    proxy_host = PROXY_HOST
    # The machine's own resolver file before any session (None: the
    # module's ORIGINAL_RESOLV, as it is when the entry is made).
    original_resolv = None

    def __init__(self, exit_check_args=(), resolv="file"):
        if os.path.exists(ROOT):
            raise Failure("%s exists: not a fresh sandbox?" % ROOT)
        self.helper_bin = env("QV_HELPER")
        self.sing_box = env("QV_SING_BOX")
        self.yggdrasil = os.path.realpath(env("QV_YGGDRASIL"))
        self.host = env("QV_EXIT_CHECK_HOST")
        self.fakes = env("QV_FAKES")
        self.bin = os.path.join(ROOT, "bin")
        self.path = os.path.join(ROOT, "path")
        self.tmp = os.path.join(ROOT, "tmp")
        # Names in the temporary directory that are not the sessions' (a
        # build tree kept reachable below a private /tmp).
        self.tmp_kept = set()
        for d in (ROOT, self.bin, self.path, self.tmp, os.path.join(ROOT, "pids")):
            os.makedirs(d)
        os.chmod(self.tmp, 0o1777)
        with open(os.path.join(ROOT, "observe.sh"), "w") as f:
            f.write(OBSERVE_SH.replace("NFT_REAL", NFT))
        self.services = []
        self.launched = 0

        shutil.copy2(self.helper_bin, os.path.join(self.bin, "quorvane-helper"))
        self.use_real_programs()
        os.symlink(NFT, os.path.join(self.path, "nft"))

        self._network()
        self._trust()
        self.start_exit_check(*exit_check_args)
        self._proxy()
        self.set_resolver(resolv)
        self.key = self._node_key()

    # -- set-up ------------------------------------------------------------

    def _network(self):
        run("ip", "-6", "addr", "add", PROXY_HOST + "/128", "dev", "lo", "nodad")
        with open("/etc/hosts", "a") as f:
            f.write("\n%s %s\n" % (self.exit_check_address, self.host))

    def _trust(self):
        ca = os.path.join(ROOT, "ca")
        run(os.path.join(self.fakes, "make_test_ca"), ca, self.host)
        self.cert = os.path.join(ca, "server.pem")
        self.cert_key = os.path.join(ca, "server.key")
        self.ca = os.path.join(ca, "ca.pem")
        with open(self.ca) as src, open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
            dst.write("\n" + src.read())
        trust_by_hash(self.ca)

    def start_exit_check(self, *args):
        log = open(os.path.join(ROOT, "exit-check.log"), "w")
        prefix = self.service_prefix if self.exit_check_prefix is None else self.exit_check_prefix
        p = subprocess.Popen(
            [*prefix, sys.executable, os.path.join(self.fakes, "exit_check_service.py"),
             "--listen", self.exit_check_address, "--port", "443", "--cert", self.cert,
             "--key", self.cert_key, *args],
            stdout=subprocess.PIPE, stderr=log, text=True)
        line = p.stdout.readline()
        check(line.strip() == "ready", "exit-check service did not start: %r" % line)
        self.exit_check = p
        self.services.append(p)

    def exit_check_requests(self):
        with open(os.path.join(ROOT, "exit-check.log")) as f:
            return sum(1 for line in f if line.startswith("/api/ip"))

    def _proxy(self):
        conf = os.path.join(ROOT, "tinyproxy.conf")
        run(os.path.join(self.fakes, "tinyproxy_conf"), conf, self.proxy_host, str(PROXY_PORT))
        log = open(os.path.join(ROOT, "tinyproxy.log"), "a")
        self.proxy = subprocess.Popen([*self.service_prefix, "tinyproxy", "-d", "-c", conf], stdout=log, stderr=log)
        self.services.append(self.proxy)
        wait_until(self.proxy_listening, 10, "tinyproxy to listen")

    def proxy_listening(self):
        try:
            socket.create_connection((self.proxy_host, PROXY_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def original_resolver(self):
        return self.original_resolv or ORIGINAL_RESOLV

    def set_resolver(self, kind):
        """Puts a resolver entry of the given kind ("file" or "link") in place
        and remembers its identity. Made afresh, so that it lives in the
        overlay's upper layer and renames keep its inode."""
        if os.path.lexists(RESOLV):
            os.unlink(RESOLV)
        if kind == "link":
            target = os.path.join(ROOT, "resolv.target")
            with open(target, "wb") as f:
                f.write(self.original_resolver())
            os.symlink(target, RESOLV)
        else:
            with open(RESOLV, "wb") as f:
                f.write(self.original_resolver())
            os.chmod(RESOLV, 0o644)
        st = os.lstat(RESOLV)
        self.resolv_kind = kind
        self.resolv_ident = (st.st_ino, st.st_ctime_ns, st.st_mtime_ns)
        self.resolv_link = os.readlink(RESOLV) if kind == "link" else None

    def _node_key(self):
        out = run(self.yggdrasil, "-genconf", "-json", capture_output=True, timeout=10).stdout
        return json.loads(out)["PrivateKey"]

    def profile(self, **changes):
        p = {"host": self.proxy_host, "name": "Лаборатория", "peers": [DEAD_PEER],
             "port": PROXY_PORT, "private_key": self.key}
        p.update(changes)
        return p

    # -- programs beside the helper -----------------------------------------

    def place(self, name, script=None, target=None):
        path = os.path.join(self.bin, name)
        if os.path.lexists(path):
            os.unlink(path)
        if script is not None:
            write_script(path, script)
        elif name == "yggdrasil":
            # A copy, as the client makes one: the helper refuses to run a
            # program through a symbolic link in its directory.
            shutil.copy2(target or self.yggdrasil, path)
        else:
            shutil.copy2(target or self.sing_box, path)

    def use_real_programs(self):
        self.place("yggdrasil")
        self.place("sing-box")

    def wrap_programs(self):
        """Recording wrappers around the real programs, and around nft."""
        for name, real in (("yggdrasil", self.yggdrasil), ("sing-box", self.sing_box)):
            if name == "sing-box":
                real = os.path.join(ROOT, "sing-box.real")
                shutil.copy2(self.sing_box, real)
            self.place(name, WRAPPER_SH.replace("NAME", name).replace("REAL", real))
        self.wrap_nft()

    def wrap_nft(self):
        os.unlink(os.path.join(self.path, "nft"))
        write_script(os.path.join(self.path, "nft"), NFT_WRAPPER_SH.replace("NFT_REAL", NFT))

    # -- the helper ---------------------------------------------------------

    def helper(self, profile=None, strace=False, tmpdir=None, **launch):
        """launch: prefix (words before the helper's command line), stdin,
        stdout and preexec_fn for the process started."""
        self.launched += 1
        return Helper(self, profile if profile is not None else self.profile(),
                      "h%d" % self.launched, strace, tmpdir or self.tmp, **launch)

    def helper_pids(self):
        """Running (not zombie) processes of the laboratory's helper."""
        found = []
        exe = os.path.join(self.bin, "quorvane-helper")
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % pid) != exe:
                    continue
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            found.append(int(pid))
        return found

    # -- observations -------------------------------------------------------

    def block_exists(self):
        """Whether the block is there: its two tables, inet and bridge
        quorvane_block, come and go together, never one alone."""
        there = [f for f in ("inet", "bridge")
                 if subprocess.run([NFT, "list", "table", f, "quorvane_block"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL).returncode == 0]
        check(len(there) != 1, "only the %s table of the block is there" % there[0] if there else "")
        return bool(there)

    def table_exists(self):
        return subprocess.run([NFT, "list", "table", "inet", "quorvane_client"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def link_exists(self, name):
        # /sys belongs to the machine's network namespace, not the sandbox's.
        try:
            socket.if_nametoindex(name)
            return True
        except OSError:
            return False

    def lock_free(self):
        fd = os.open(LOCK, os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def program_processes(self):
        """Running (not zombie) processes of the programs placed beside the
        helper, whether started directly or through a wrapper."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                exe = os.readlink("/proc/%s/exe" % pid)
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if exe in (self.yggdrasil, os.path.join(ROOT, "sing-box.real")) or \
                    exe.startswith(self.bin + "/") and not exe.endswith("quorvane-helper") or \
                    (self.bin + "/yggdrasil") in cmd or (self.bin + "/sing-box") in cmd:
                found.append((int(pid), cmd.strip()))
        return found

    def resolver_untouched(self):
        st = os.lstat(RESOLV)
        return (st.st_ino, st.st_ctime_ns, st.st_mtime_ns) == self.resolv_ident

    def assert_redirected(self):
        check(os.path.lexists(BACKUP), "the system's resolver entry is not under the backup name")
        check(os.lstat(BACKUP).st_ino == self.resolv_ident[0], "the backup is not the system's own entry")
        st = os.lstat(RESOLV)
        check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644,
              "the generated resolver file is not a regular file of mode 0644")
        with open(RESOLV, "rb") as f:
            check(f.read() == GENERATED_RESOLV, "the generated resolver file has other content")

    def assert_restored(self):
        st = os.lstat(RESOLV)
        check(st.st_ino == self.resolv_ident[0], "/etc/resolv.conf is not the system's own entry again")
        if self.resolv_kind == "link":
            check(stat.S_ISLNK(st.st_mode) and os.readlink(RESOLV) == self.resolv_link,
                  "/etc/resolv.conf is not the original symbolic link")
        else:
            with open(RESOLV, "rb") as f:
                check(f.read() == self.original_resolver(), "/etc/resolv.conf content changed")
        leftovers = [n for n in os.listdir("/etc") if n.startswith(".quorvane")]
        check(not leftovers, "leftover files in /etc: %s" % leftovers)

    def assert_clean(self, block=False):
        """The machine is as it was before the session, but for the block
        table when `block` says it stays."""
        check(not self.table_exists(), "the nftables table quorvane_client is still there")
        check(self.block_exists() == block,
              "the block table quorvane_block is %s" % ("gone" if block else "still there"))
        self.assert_restored()
        wait_until(lambda: not self.program_processes(), 8, "the outside programs to end")
        check(not self.link_exists("quorvane0"), "quorvane0 is still there")
        check(not self.link_exists("quorvane-vpn"), "quorvane-vpn is still there")
        st = os.lstat(LOCK)
        check(stat.S_ISREG(st.st_mode) and st.st_size == 0 and stat.S_IMODE(st.st_mode) == 0o600,
              "the lock file is not an empty regular file of mode 0600")
        check(self.lock_free(), "the lock cannot be taken at once")
        left = [n for n in os.listdir(self.tmp) if n not in self.tmp_kept]
        check(not left, "session directories remain: %s" % left)

    def dump(self):
        for name in ("observe.log", "exit-check.log", "tinyproxy.log"):
            p = os.path.join(ROOT, name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    sys.stderr.write("--- %s\n%s" % (name, f.read()[-4000:]))

    def close(self):
        for p in self.services:
            p.kill()
            p.wait()


class Helper:
    """One run of the helper with the laboratory playing the desktop client
    on the control channel."""

    def __init__(self, lab, profile, tag, strace, tmpdir, prefix=(), stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, preexec_fn=None):
        self.lab = lab
        self.blocked = False
        self.events = []
        self.replies = []
        # Members beyond "text" and "type" that an event type may carry.
        self.extra_members = {}
        self.logs = []
        self.buf = b""
        self.eof = False
        ctl = os.path.join(ROOT, "ctl-" + tag)
        os.makedirs(ctl, mode=0o700)
        sock_path = os.path.join(ctl, "control")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sock_path)
        listener.listen(4)
        self.token = str(uuid.uuid4()) + str(uuid.uuid4())
        argv = [os.path.join(lab.bin, "quorvane-helper"), sock_path, self.token]
        self.strace_log = None
        if strace:
            self.strace_log = os.path.join(ROOT, "strace-" + tag)
            argv = [shutil.which("strace") or "/usr/bin/strace", "-f", "-qq", "-o", self.strace_log,
                    "-e", "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,execve,execveat"] + argv
        self.stderr_path = os.path.join(ROOT, "stderr-" + tag)
        self.proc = subprocess.Popen(
            list(prefix) + argv, env={"PATH": lab.path, "TMPDIR": tmpdir},
            stdin=stdin, stdout=stdout, stderr=open(self.stderr_path, "wb"), preexec_fn=preexec_fn)
        listener.settimeout(10)
        try:
            self.conn, _ = listener.accept()
        except socket.timeout:
            raise Failure("the helper did not connect within 10 s")
        finally:
            listener.close()
        self.sent_at = None
        kind, text = self.next_event(10)
        check((kind, text) == ("hello", self.token), "expected the hello, got %r" % ((kind, text),))
        line = json.dumps(profile, ensure_ascii=False, separators=(",", ":"), sort_keys=True) + "\n"
        self.sent_at = time.monotonic()
        self.conn.sendall(line.encode())

    @property
    def pid(self):
        return self.proc.pid

    def next_event(self, timeout):
        """The next event of any type, or None at the end of the stream."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if self.eof:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no event within %.1f s; events so far: %r" % (timeout, self.events))
            r, _, _ = select.select([self.conn], [], [], left)
            if r:
                try:
                    data = self.conn.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    self.eof = True
                self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        obj = json.loads(line)
        # The whole of the last event, for those that carry more members.
        self.last = obj
        check(list(obj) == sorted(obj, key=lambda k: k.encode()), "members not in byte order: %r" % line)
        # The final event says "blocked": true when the block table stays.
        if list(obj) == ["blocked", "text", "type"]:
            check(obj["blocked"] is True and obj["type"] in ("error", "stopped"),
                  "\"blocked\" on another event: %r" % line)
            self.blocked = True
        elif obj.get("type") == "reply":
            # A reply to a request: whether it was done, and which one.
            check(isinstance(obj.get("ok"), bool) and isinstance(obj.get("request"), str),
                  "a reply without \"ok\" or \"request\": %r" % line)
            self.replies.append(obj)
        else:
            check(set(obj) - {"text", "type"} <= set(self.extra_members.get(obj["type"], ())),
                  "event line with other members: %r" % line)
        ev = (obj["type"], obj["text"])
        self.events.append((time.monotonic(), ev))
        # The whole line, for the members beyond "text" and "type".
        self.last = obj
        return ev

    def event(self, timeout=30):
        """The next event that is not a "log" event."""
        deadline = time.monotonic() + timeout
        while True:
            ev = self.next_event(max(0.01, deadline - time.monotonic()))
            if ev is None or ev[0] != "log":
                return ev
            self.logs.append(ev[1])

    def expect(self, kind, text, timeout=30):
        ev = self.event(timeout)
        check(ev == (kind, text), "expected %r, got %r" % ((kind, text), ev))
        return time.monotonic()

    def expect_connected(self, timeout=40):
        for text in (STATUS_YGG, STATUS_PROBE, STATUS_VPN):
            self.expect("status", text, timeout)
        return self.expect("connected", "Подключено", timeout)

    def expect_end(self, timeout=15):
        """Reads to the end of the stream: no further non-log event."""
        ev = self.event(timeout)
        check(ev is None, "unexpected event %r" % (ev,))

    def no_event_for(self, seconds):
        """Nothing but "log" events arrive for this long."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.conn], [], [], left)
            if r:
                try:
                    ev = self.event(5)
                except Failure:
                    return
                check(ev is not None and ev[0] == "log", "unexpected event %r" % (ev,))

    def request(self, name, **members):
        """Sends one request line (the profile line must have announced
        requests)."""
        members["request"] = name
        line = json.dumps(members, ensure_ascii=False, separators=(",", ":"), sort_keys=True) + "\n"
        self.conn.sendall(line.encode())

    def reply(self, timeout=30):
        """The next reply, passing over "log" events; other events fail."""
        ev = self.event(timeout)
        check(ev is not None and ev[0] == "reply", "expected a reply, got %r" % (ev,))
        return self.replies[-1]

    def close_channel(self):
        t = time.monotonic()
        self.conn.shutdown(socket.SHUT_RDWR)
        self.conn.close()
        return t

    def signal(self, sig=signal.SIGTERM):
        os.kill(self.proc.pid, sig)
        return time.monotonic()

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the helper did not exit within %d s" % timeout)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode()

    def finish(self, status, stderr=None, timeout=20):
        code = self.wait(timeout)
        check(code == status, "exit status %d, expected %d; stderr %r" % (code, status, self.stderr()))
        if stderr is not None:
            check(self.stderr() == stderr, "standard error %r, expected %r" % (self.stderr(), stderr))

    def strace_lines(self):
        with open(self.strace_log) as f:
            return f.read().splitlines()


def run_scenario(scenarios, laboratory=None, before=None):
    """The main program of a scenario suite: runs the scenario named by the
    one argument in a fresh laboratory (Lab, or the suite's own kind),
    inside the sandbox only, and reports PASS, or FAIL with the laboratory's
    logs. `before`, when given, is called with the scenario first and may
    end the run (a skip)."""
    name = os.path.basename(sys.argv[0])
    if len(sys.argv) != 2 or sys.argv[1] not in scenarios:
        sys.exit("usage: %s {%s}" % (name, ",".join(scenarios)))
    with open("/proc/1/cmdline", "rb") as f:
        if os.getppid() != 1 or b"--inside" not in f.read():
            sys.exit("%s must run inside tests/sandbox/sandbox" % name)
    if before:
        before(scenarios[sys.argv[1]])
    lab = None
    try:
        lab = (laboratory or Lab)()
        scenarios[sys.argv[1]](lab)
    except Exception as e:
        sys.stderr.write("FAIL %s: %s: %s\n" % (sys.argv[1], type(e).__name__, e))
        if lab:
            lab.dump()
        sys.exit(1)
    finally:
        if lab:
            lab.close()
    print("PASS", sys.argv[1])
