#!/usr/bin/env python3
"""quorvane-recover after interrupted sessions of the real quorvane-helper.

    sandbox python3 recover_test.py SCENARIO

Each scenario runs in a fresh sandbox (see qvlab.py). /tmp is a private
tmpfs here and the helper makes its session directory there, as it does when
pkexec starts it. A crash scenario records the machine before the session
(resolver entry with its inode, /etc, nftables ruleset, links, addresses,
rules and routes, /tmp, the programs of a session, the settings a fake
resolvectl holds), kills the helper with SIGKILL at one stage, runs
quorvane-recover and compares the machine with the record; then a new
session must connect and end cleanly.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvlab  # noqa: E402
from qvlab import (BACKUP, NFT, RESOLV, ROOT, STATUS_PROBE, STATUS_YGG, Failure,  # noqa: E402
                   check, wait_until, write_script)

SCENARIOS = {}
RESOLVED_STATE = os.path.join(ROOT, "resolved.state")

# systemd-resolved as far as the helper and recovery use it: per-link
# settings in a file; "revert" drops a link's settings.
FAKE_RESOLVECTL = r"""#!/bin/bash
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
state=/run/qvlab/resolved.state
echo "$*" >> /run/qvlab/resolvectl.calls
case "$1" in
  status) exit 0 ;;
  dns|domain|default-route) echo "$2 $1 $3" >> "$state" ;;
  revert) touch "$state"; grep -v "^$2 " "$state" > "$state.new"; mv "$state.new" "$state" ;;
  *) exit 1 ;;
esac
"""

# A sing-box that outlives its helper: the wrapper ignores the parent-death
# SIGTERM, so the TUN link and its resolvectl settings stay until recovery
# ends the programs.
STUBBORN_SING_BOX = r"""#!/bin/bash
if [ "$1" = check ]; then exec REAL "$@"; fi
REAL "$@" &
prog=$!
trap ':' TERM
while kill -0 $prog 2>/dev/null; do wait $prog; done
"""


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def sh(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True).stdout


def recover(lab, *args):
    """Runs quorvane-recover as pkexec or systemd would: root, a plain
    environment; the laboratory's search path supplies nft (and, where a
    scenario put it there, the fake resolvectl)."""
    p = subprocess.run([qvlab.env("QV_RECOVER"), *args], env={"PATH": lab.path},
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=60)
    sys.stderr.write("recover %s -> %d\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p.returncode, p.stdout.splitlines(), p.stderr


def session_processes():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if b"quorvane-session-" in cmd:
            found.append(cmd.replace(b"\0", b" ").decode(errors="replace"))
    return sorted(found)


def entry(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", st.st_ino, os.readlink(path))
    with open(path, "rb") as f:
        return ("file", st.st_ino, stat.S_IMODE(st.st_mode), f.read())


def machine(lab):
    """Everything a session changes, as an outside observer sees it. The
    lock file is left out: it stays after every session by design."""
    try:
        with open(RESOLVED_STATE) as f:
            # resolved forgets a link's settings when the link goes.
            resolved = sorted(l for l in f.read().splitlines() if lab.link_exists(l.split()[0]))
    except FileNotFoundError:
        resolved = []
    return {
        "resolv.conf": entry(RESOLV),
        "etc": sorted(n for n in os.listdir("/etc") if "quorvane" in n or n.startswith("resolv")),
        "ruleset": sh(NFT, "list", "ruleset"),
        "links": sh("ip", "-o", "link", "show").replace("\\", ""),
        "addresses": sh("ip", "-o", "addr", "show"),
        "rules": sh("ip", "rule") + sh("ip", "-6", "rule"),
        "routes": sh("ip", "route", "show", "table", "all") + sh("ip", "-6", "route", "show", "table", "all"),
        "tmp": sorted(os.listdir("/tmp")),
        "processes": session_processes(),
        "resolved": resolved,
    }


def same_machine(before, after, what):
    diff = {k: (before[k], after[k]) for k in before if before[k] != after[k]}
    check(not diff, "%s: the machine differs from before: %r" % (what, diff))


def private_tmp(lab):
    lab.tmp_kept = qvlab.private_tmp()
    lab.tmp = "/tmp"


def killed(h):
    h.signal(signal.SIGKILL)
    check(h.wait() == -signal.SIGKILL, "the helper was not killed")


def reconnect(lab, before):
    """A new session after recovery comes up and goes down cleanly."""
    lab.use_real_programs()
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    h.close_channel()
    h.finish(0, stderr="")
    wait_until(lambda: not session_processes(), 8, "the programs of the new session to end")
    same_machine(before, machine(lab), "after the new session")


def crash_and_recover(lab, stage, before):
    status, lines, err = recover(lab)
    check(status == 0, "%s: recovery exit status %d: %r %r" % (stage, status, lines, err))
    check(lines and err == "", "%s: recovery output %r, errors %r" % (stage, lines, err))
    same_machine(before, machine(lab), stage)
    status, lines, _ = recover(lab)
    check(status == 0 and lines == ["следов прерванного подключения не найдено"],
          "%s: a second recovery found %r" % (stage, lines))
    reconnect(lab, before)
    return lines


@scenario
def crash_after_table(lab):
    """Killed right after nft installed the table, before yggdrasil."""
    private_tmp(lab)
    before = machine(lab)
    os.unlink(os.path.join(lab.path, "nft"))
    write_script(os.path.join(lab.path, "nft"),
                 "#!/bin/bash\nif [ \"$1\" = -f ]; then %s \"$@\"; st=$?; kill -KILL $PPID; exit $st; fi\n"
                 "exec %s \"$@\"\n" % (NFT, NFT))
    h = lab.helper(tmpdir="/tmp")
    check(h.wait() == -signal.SIGKILL, "the helper was not killed by the nft hook")
    check(lab.table_exists(), "no table left to recover")
    check([n for n in os.listdir("/tmp") if n.startswith("quorvane-session-")], "no session directory left to recover")
    os.unlink(os.path.join(lab.path, "nft"))
    os.symlink(NFT, os.path.join(lab.path, "nft"))
    crash_and_recover(lab, "after the table", before)


@scenario
def crash_after_yggdrasil(lab):
    """Killed as soon as yggdrasil runs."""
    private_tmp(lab)
    before = machine(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect("status", STATUS_YGG)
    wait_until(lambda: any("-useconffile" in p for p in session_processes()), 10, "yggdrasil")
    killed(h)
    crash_and_recover(lab, "after yggdrasil started", before)


@scenario
def crash_while_probing(lab):
    """Killed while the probe retries against an exit check that answers 503."""
    private_tmp(lab)
    lab.exit_check.kill()
    lab.exit_check.wait()
    lab.start_exit_check("--status", "503")
    before = machine(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect("status", STATUS_YGG)
    h.expect("status", STATUS_PROBE)
    wait_until(lambda: lab.exit_check_requests() >= 1, 10, "a probe request")
    killed(h)
    # The new session needs a working exit check again.
    lab.exit_check.kill()
    lab.exit_check.wait()
    lab.start_exit_check()
    crash_and_recover(lab, "while probing", before)


@scenario
def crash_connected_file(lab):
    """Killed while connected with the file method; the system's resolver
    entry is a symbolic link, which must come back as the same link."""
    private_tmp(lab)
    lab.set_resolver("link")
    before = machine(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    killed(h)
    lab.assert_redirected()
    crash_and_recover(lab, "connected, file method", before)


@scenario
def crash_connected_resolvectl(lab):
    """Killed while connected through resolvectl, with a sing-box that
    outlives the helper: the link's settings are reverted while the link is
    there, then the programs are ended."""
    private_tmp(lab)
    write_script(os.path.join(lab.path, "resolvectl"), FAKE_RESOLVECTL)
    real_dir = os.path.join(ROOT, "real")
    os.makedirs(real_dir)
    shutil.copy2(lab.sing_box, os.path.join(real_dir, "sing-box"))
    before = machine(lab)
    lab.place("sing-box", STUBBORN_SING_BOX.replace("REAL", os.path.join(real_dir, "sing-box")))
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    check(lab.resolver_untouched(), "the resolver file was touched with resolvectl present")
    with open(RESOLVED_STATE) as f:
        check("quorvane-vpn dns 172.30.255.2" in f.read(), "no resolvectl settings on the link")
    killed(h)
    time.sleep(0.3)
    check(lab.link_exists("quorvane-vpn"), "sing-box did not outlive the helper")
    status, lines, err = recover(lab)
    check(status == 0, "recovery exit status %d: %r %r" % (status, lines, err))
    with open(os.path.join(ROOT, "resolvectl.calls")) as f:
        check("revert quorvane-vpn\n" in f.read(), "resolvectl revert was not run")
    with open(RESOLVED_STATE) as f:
        check(f.read() == "", "settings remain on the link")
    check(any("sing-box" in l and "остановлен" in l for l in lines), "sing-box not reported: %r" % lines)
    same_machine(before, machine(lab), "connected, resolvectl")
    reconnect(lab, before)


@scenario
def live_session(lab):
    """A running session: exit 3, nothing changed, also for --dry-run."""
    private_tmp(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    during = machine(lab)
    for args in ((), ("--dry-run",)):
        status, lines, _ = recover(lab, *args)
        check(status == 3, "exit status %d with a live session" % status)
        check(len(lines) == 1 and "работает" in lines[0], "output %r" % lines)
        same_machine(during, machine(lab), "a live session")
    check(h.proc.poll() is None, "the session ended")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def resolver_rewritten(lab):
    """/etc/resolv.conf rewritten after the crash (a network manager): the
    new file stays, the backup is kept under a dated name, nothing lost."""
    private_tmp(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    killed(h)
    new = b"# written by the network manager\nnameserver 192.0.2.99\n"
    with open("/etc/.nm-tmp", "wb") as f:
        f.write(new)
    os.rename("/etc/.nm-tmp", RESOLV)
    new_ino = os.lstat(RESOLV).st_ino
    # The dated names of the next seconds are taken already (by the user, by
    # an earlier recovery): each stays byte for byte, and the backup takes
    # the next free name.
    taken = {}
    for ahead in range(-1, 30):
        name = "/etc/resolv.conf.quorvane-" + time.strftime("%Y%m%d-%H%M%S", time.localtime(time.time() + ahead))
        taken[name] = ("taken %d\n" % ahead).encode()
        with open(name, "wb") as f:
            f.write(taken[name])
    status, lines, _ = recover(lab)
    check(status == 0, "exit status %d: %r" % (status, lines))
    check(entry(RESOLV)[1] == new_ino and entry(RESOLV)[3] == new, "the rewritten file was not kept")
    check(not os.path.lexists(BACKUP), "the backup stays under its old name")
    for name, content in taken.items():
        with open(name, "rb") as f:
            check(f.read() == content, "the file under the taken name %s was changed" % name)
    saved = [n for n in os.listdir("/etc")
             if n.startswith("resolv.conf.quorvane-") and "/etc/" + n not in taken]
    check(len(saved) == 1 and saved[0].endswith("-2"), "dated backups: %r" % saved)
    path = "/etc/" + saved[0]
    check(os.lstat(path).st_ino == lab.resolv_ident[0], "the dated backup is not the system's entry")
    with open(path, "rb") as f:
        check(f.read() == qvlab.ORIGINAL_RESOLV, "the dated backup lost its content")
    check(any(path in l for l in lines), "the new name is not reported: %r" % lines)


@scenario
def foreign_table(lab):
    """A table named quorvane_client that the helper did not install is left
    as it is and named; the helper's own rules plus one more count as
    foreign too."""
    private_tmp(lab)
    cases = {
        "other rules": "add table inet quorvane_client\n"
                       "add chain inet quorvane_client input { type filter hook input priority 0; }\n"
                       "add rule inet quorvane_client input tcp dport 22 accept\n",
        "empty table": "add table inet quorvane_client\n",
        "one rule more": qvlab.OWN_RULESET + "add rule inet quorvane_client input tcp dport 80 drop\n",
        "other priority": qvlab.OWN_RULESET.replace("priority -10", "priority -11"),
    }
    for name, ruleset in cases.items():
        subprocess.run([NFT, "-f", "-"], input=ruleset, text=True, check=True)
        listed = sh(NFT, "list", "table", "inet", "quorvane_client")
        status, lines, _ = recover(lab)
        check(status == 1, "%s: exit status %d" % (name, status))
        check(any("quorvane_client" in l and "оставлена" in l for l in lines), "%s: output %r" % (name, lines))
        check(sh(NFT, "list", "table", "inet", "quorvane_client") == listed, "%s: the table changed" % name)
        qvlab.run(NFT, "delete", "table", "inet", "quorvane_client")
    # The helper's own ruleset, installed by hand, is recognised and removed.
    subprocess.run([NFT, "-f", "-"], input=qvlab.OWN_RULESET, text=True, check=True)
    status, lines, _ = recover(lab)
    check(status == 0 and not lab.table_exists(), "the helper's own table: %d %r" % (status, lines))


@scenario
def dry_run(lab):
    """--dry-run after a crash while connected reports and changes nothing."""
    private_tmp(lab)
    before = machine(lab)
    h = lab.helper(tmpdir="/tmp")
    h.expect_connected()
    killed(h)
    wait_until(lambda: not session_processes(), 8, "the programs to end on the parent-death signal")
    crashed = machine(lab)
    status, lines, _ = recover(lab, "--dry-run")
    check(status == 1, "dry run exit status %d" % status)
    check(len(lines) >= 3, "dry run output %r" % lines)
    same_machine(crashed, machine(lab), "the dry run")
    status, lines, _ = recover(lab)
    check(status == 0, "exit status %d" % status)
    same_machine(before, machine(lab), "recovery after the dry run")


@scenario
def bad_input(lab):
    """Wrong arguments, and things of the wrong kind where recovery expects
    a file: refused with a message, nothing lost."""
    private_tmp(lab)
    for args in (("--force",), ("--dry-run", "x"), ("-n",), ("",)):
        status, lines, err = recover(lab, *args)
        check(status == 2 and lines == [] and "quorvane-recover:" in err, "%r: %d %r %r" % (args, status, lines, err))

    # The backup name taken by a directory: left with its content.
    os.mkdir(BACKUP)
    with open(BACKUP + "/keep", "w") as f:
        f.write("x")
    resolv = entry(RESOLV)
    status, lines, _ = recover(lab)
    check(status == 1 and any(BACKUP in l for l in lines), "directory backup: %d %r" % (status, lines))
    check(os.path.isfile(BACKUP + "/keep") and entry(RESOLV) == resolv, "the directory backup was touched")
    shutil.rmtree(BACKUP)

    # A temporary-file name with something else behind it.
    os.symlink("/etc/hostname", "/etc/.quorvane-dns-link00")
    with open("/etc/.quorvane-dns-other0", "w") as f:
        f.write("not generated\n")
    with open("/etc/.quorvane-dns-part00", "w") as f:
        f.write("# Quorvane active")
    status, lines, _ = recover(lab)
    check(status == 1, "foreign temporaries: %d %r" % (status, lines))
    check(os.path.islink("/etc/.quorvane-dns-link00") and os.path.exists("/etc/.quorvane-dns-other0"),
          "a foreign file under a temporary name was removed")
    check(not os.path.exists("/etc/.quorvane-dns-part00"), "a partly written temporary file stayed")
    os.unlink("/etc/.quorvane-dns-link00")
    os.unlink("/etc/.quorvane-dns-other0")

    # A session directory name that belongs to another user, and a link.
    os.mkdir("/tmp/quorvane-session-user00")
    os.chown("/tmp/quorvane-session-user00", 65534, 65534)
    os.symlink("/etc", "/tmp/quorvane-session-link00")
    status, lines, _ = recover(lab)
    check(status == 0, "foreign session names: %d %r" % (status, lines))
    check(os.path.isdir("/tmp/quorvane-session-user00") and os.path.islink("/tmp/quorvane-session-link00"),
          "a foreign entry under a session name was removed")
    check(os.path.isfile("/etc/hostname"), "the link was followed")

    # Programs that only look like a session's. Only root's own run of the
    # session program, with exactly the helper's arguments and the file its
    # first argument names as its executable, is ended (and its directory
    # removed). The same started by another user, a set-user-ID copy started
    # by a user (root's effective id, the user's real id), a root shell
    # running a script of that name, and a root process of another program
    # that carries the session's arguments are all left running. yggdrasil
    # waits in the open of its configuration, a pipe that nobody writes.
    fake = os.path.join(ROOT, "fake")
    os.makedirs(os.path.join(fake, "script"))
    shutil.copy2(lab.yggdrasil, os.path.join(fake, "yggdrasil"))
    shutil.copy2(lab.sing_box, os.path.join(fake, "sing-box"))
    write_script(os.path.join(fake, "script", "yggdrasil"), "#!/bin/sh\nsleep 100\n")
    # What /bin/sh runs when it is given "run" as its script.
    write_script(os.path.join(fake, "run"), "#!/bin/sh\nsleep 100\n")
    session = "/tmp/quorvane-session-fake00"
    # Root's directory, open to all, so that the other user's copy waits too.
    os.mkdir(session)
    os.chmod(session, 0o711)
    os.mkfifo(session + "/ygg.json")
    os.chmod(session + "/ygg.json", 0o666)
    argv = [os.path.join(fake, "yggdrasil"), "-useconffile", session + "/ygg.json"]
    spared = {
        "another user's": subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + argv),
        "a set-user-ID copy started by a user": subprocess.Popen(
            ["setpriv", "--ruid=65534", "--rgid=65534", "--clear-groups", "--"] + argv),
        "a shell running a script of the name": subprocess.Popen(
            ["sh", os.path.join(fake, "script", "yggdrasil"), "-useconffile", session + "/ygg.json"]),
        "another program under the session's arguments": subprocess.Popen(
            [os.path.join(fake, "sing-box"), "run", "-c", session + "/tun.json"],
            executable="/bin/sh", cwd=fake),
    }
    roots = subprocess.Popen(argv)
    time.sleep(0.3)
    for what, p in spared.items():
        check(p.poll() is None, "%s look-alike ended before recovery ran" % what)
    status, lines, _ = recover(lab)
    check(status == 0, "look-alike programs: %d %r" % (status, lines))
    for what, p in spared.items():
        check(p.poll() is None, "%s look-alike was ended" % what)
    check(roots.wait(timeout=10) is not None, "root's session program was not ended")
    check(not os.path.exists(session), "the session directory stayed")
    for p in spared.values():
        p.kill()
        p.wait()

    # A name holding terminal control sequences is reported escaped: it
    # cannot erase or rewrite the lines before it.
    sneaky = b"/tmp/quorvane-session-\x1b[2K\r\x9b"
    os.mkdir(sneaky)
    os.chown(sneaky, 65534, 65534)
    status, lines, _ = recover(lab)
    named = [l for l in lines if "quorvane-session-\\x1b" in l]
    check(status == 0 and len(named) == 1, "control-sequence name: %d %r" % (status, lines))
    check(not any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for l in lines for c in l),
          "a control character reached the report: %r" % lines)
    check("quorvane-session-\\x1b[2K\\x0d\\x9b" in named[0], "the name is not escaped: %r" % named)
    os.rmdir(sneaky)

    # Leftover links that no program holds: the next session would refuse
    # them, so recovery names each and ends with status 1.
    for link in ("quorvane0", "quorvane-vpn"):
        qvlab.run("ip", "tuntap", "add", "dev", link, "mode", "tun")
        status, lines, _ = recover(lab)
        check(status == 1 and any(link in l and "ip link delete " + link in l for l in lines),
              "leftover link %s: %d %r" % (link, status, lines))
        qvlab.run("ip", "link", "delete", link)

    # The lock file replaced by a symbolic link: nothing is done.
    qvlab.run(NFT, "-f", "-", input=qvlab.OWN_RULESET.encode())
    if os.path.lexists(qvlab.LOCK):
        os.unlink(qvlab.LOCK)
    os.symlink("/etc/hostname", qvlab.LOCK)
    status, lines, _ = recover(lab)
    check(status == 1 and lab.table_exists(), "lock link: %d %r" % (status, lines))
    os.unlink(qvlab.LOCK)


if __name__ == "__main__":
    qvlab.run_scenario(SCENARIOS)
