#!/usr/bin/env python3
"""Scenarios of the block (kill switch), the watch of a connected path and
its rebuild inside the session, with the real quorvane-helper.

    sandbox python3 block_test.py SCENARIO

Each scenario runs in a fresh sandbox (see qvlab.py). The client's settings
reach the helper as the profile line's "options"; what is asserted is seen
from outside the helper: its events, its exit, the nftables tables, the
resolver file, its processes and their programs.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvlab  # noqa: E402
from qvlab import NFT, ROOT, Failure, check, observed, wait_until  # noqa: E402

SCENARIOS = {}
REBUILDING = "Переподключение…"
BLOCK_ON = {"block": True, "local_network": True, "reconnect": False}
REBUILD_ON = {"block": True, "local_network": True, "reconnect": True}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def block_listing():
    return subprocess.run([NFT, "list", "table", "inet", "quorvane_block"], capture_output=True,
                          text=True).stdout


def recover(lab, *args):
    p = subprocess.run([qvlab.env("QV_RECOVER"), *args], env={"PATH": lab.path}, capture_output=True,
                       text=True, timeout=60)
    return p.returncode, p.stdout


def program(lab, word):
    """The one running process of a program placed beside the helper."""
    found = [pid for pid, cmd in lab.program_processes() if word in cmd]
    check(len(found) == 1, "processes with %r: %r" % (word, lab.program_processes()))
    return found[0]


def helper_alive(h):
    return h.proc.poll() is None


@scenario
def block_installed_and_removed(lab):
    """The block goes in before anything else, holds while connected, and
    the user's disconnect takes it away with everything else."""
    lab.wrap_nft()
    h = lab.helper(lab.profile(options=BLOCK_ON))
    h.expect_connected()
    # The expected listings are made in a namespace of nft's own ("-i"),
    # and every listing is stateless ("-s": the counters are no part of the
    # comparison) and terse ("-t": nor are the sign-in window's elements).
    calls = [o.split(" dns=")[0] for o in observed("nft ") if not o.startswith(("nft -i", "nft -s -t -i"))]
    # The load that creates the table is the first call: it is refused as a
    # whole when a table of that name is there.
    check(calls[:4] == ["nft -f -", "nft -s -t list table inet quorvane_block", "nft -s -t list table bridge quorvane_block",
                        "nft list table inet quorvane_client"],
          "the block is not the first change: %r" % calls)
    check(lab.block_exists() and "239.255.255.250" in block_listing(), "no block with the local network")
    h.close_channel()
    h.finish(0, stderr="")
    check(not h.blocked, "\"blocked\" after the user's disconnect")
    lab.assert_clean()


@scenario
def block_sigterm_removes(lab):
    """A stop signal counts as the user's disconnect: "stopped" without
    "blocked", and the block is gone."""
    h = lab.helper(lab.profile(options={"block": True}))
    h.expect_connected()
    check("239.255.255.250" not in block_listing(), "the local network is open although not asked for")
    h.signal(signal.SIGTERM)
    h.expect("stopped", "Отключено")
    h.expect_end()
    h.finish(0, stderr="")
    check(not h.blocked, "\"blocked\" after SIGTERM")
    lab.assert_clean()


@scenario
def block_foreign_left(lab):
    """A table of the block's name that the helper did not install is named
    and left, and the session changes nothing at all."""
    qvlab.run(NFT, "add table inet quorvane_block")
    qvlab.run(NFT, "add chain inet quorvane_block admin")
    before = block_listing()
    message = ("таблица inet quorvane_block установлена не Quorvane и оставлена; посмотрите её: "
               "nft list table inet quorvane_block")
    h = lab.helper(lab.profile(options=BLOCK_ON))
    h.expect("error", message)
    h.expect_end()
    h.finish(1, stderr=message + "\n")
    check(block_listing() == before, "the foreign table changed")
    check(not h.blocked, "\"blocked\" for a table the helper does not own")
    check(lab.resolver_untouched(), "the resolver file was touched")
    check(not lab.table_exists(), "the guard table was installed")
    status, out = recover(lab)
    check(status == 1 and "quorvane_block содержит не те правила" in out and block_listing() == before,
          "recovery and the foreign table (%d): %s" % (status, out))


@scenario
def block_load_fails(lab):
    """nft refusing the block: a plain message before anything else changes,
    and no connection without the block."""
    # The search path holds a link to the real nft: it goes first, so that
    # the script takes its place instead of being written through it.
    os.unlink(os.path.join(lab.path, "nft"))
    # The block is the session's first load: that one is refused.
    qvlab.write_script(os.path.join(lab.path, "nft"), "#!/bin/bash\n"
                       "if [ \"$1\" = -f ] && /bin/mkdir /run/qvlab/refused 2>/dev/null; then\n"
                       "  echo 'Error: Could not process rule: No such file or directory' >&2; exit 1; fi\n"
                       "exec " + NFT + " \"$@\"\n")
    h = lab.helper(lab.profile(options={"block": True}))
    ev = h.event(30)
    check(ev[0] == "error" and ev[1].startswith(
        "не удалось включить блокировку интернета без VPN: Error: Could not process rule"), "got %r" % (ev,))
    h.expect_end()
    h.finish(1)
    check(lab.resolver_untouched(), "the resolver file was touched")
    check(not lab.table_exists() and not lab.block_exists(), "a table was left")
    check(not lab.program_processes(), "a program was started")


@scenario
def block_first_failure_removes(lab):
    """A first connection that fails before it was ever connected takes the
    block away with everything else: the user is never locked out by a
    connection that never worked."""
    lab.place("sing-box", "#!/bin/sh\n[ \"$1\" = check ] && exit 0\nexit 3\n")
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect("status", qvlab.STATUS_YGG)
    h.expect("status", qvlab.STATUS_PROBE)
    h.expect("status", qvlab.STATUS_VPN)
    h.expect("error", "sing-box остановлен: exit status 3", timeout=5)
    h.expect_end()
    h.finish(1)
    check(not h.blocked, "\"blocked\" after a connection that never worked")
    lab.assert_clean()


@scenario
def block_kept_after_drop(lab):
    """With reconnecting off, a drop ends the session as before, but the
    block stays and the final event says so; recovery --keep-block leaves it,
    plain recovery removes it."""
    h = lab.helper(lab.profile(options=BLOCK_ON))
    h.expect_connected()
    os.kill(program(lab, " run -c "), signal.SIGKILL)
    h.expect("error", "sing-box остановлен: signal: killed", timeout=10)
    h.expect_end()
    h.finish(1, stderr="sing-box остановлен: signal: killed\n")
    check(h.blocked, "the final event does not say \"blocked\"")
    lab.assert_clean(block=True)
    status, out = recover(lab, "--keep-block")
    check(status == 0 and lab.block_exists(), "recovery --keep-block (%d): %s" % (status, out))
    check("оставлена (--keep-block)" in out, "recovery does not name the kept block: %r" % out)
    status, out = recover(lab)
    check(status == 0 and not lab.block_exists(), "recovery left the block (%d): %s" % (status, out))
    check("блокировка интернета без VPN снята" in out, "recovery does not say so: %r" % out)
    # The next session of a machine left blocked adopts the table.
    h = lab.helper(lab.profile(options=BLOCK_ON))
    h.expect_connected()
    h.close_channel()
    h.finish(0)
    lab.assert_clean()


@scenario
def block_adopted_after_killed_helper(lab):
    """A helper killed outright leaves the block (kernel state); recovery
    with --keep-block undoes the rest, and the next connection adopts the
    block, which therefore never lapses: not even when that connection
    fails before it was connected, since the user never asked to open the
    machine."""
    # In /tmp, where recovery looks for the directories of dead sessions.
    h = lab.helper(lab.profile(options=REBUILD_ON), tmpdir="/tmp")
    h.expect_connected()
    os.kill(h.pid, signal.SIGKILL)
    h.wait()
    check(lab.block_exists(), "the block went with the helper")
    status, out = recover(lab, "--keep-block")
    check(status == 0 and lab.block_exists() and not lab.table_exists(),
          "recovery --keep-block (%d): %s" % (status, out))
    lab.place("sing-box", "#!/bin/sh\n[ \"$1\" = check ] && exit 0\nexit 3\n")
    h = lab.helper(lab.profile(options=REBUILD_ON))
    for status in (qvlab.STATUS_YGG, qvlab.STATUS_PROBE, qvlab.STATUS_VPN):
        h.expect("status", status)
    h.expect("error", "sing-box остановлен: exit status 3", timeout=5)
    h.expect_end()
    h.finish(1)
    check(h.blocked, "the final event of a failed first attempt under an adopted block lacks \"blocked\"")
    lab.assert_clean(block=True)
    lab.place("sing-box")
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect_connected()
    h.signal(signal.SIGTERM)
    h.expect("stopped", "Отключено")
    h.finish(0)
    lab.assert_clean()


@scenario
def block_kept_after_silent_drop(lab):
    """With the block on and reconnecting off, the connected path is still
    watched: a proxy that stops answering while every link stays up ends the
    session, and the block stays."""
    h = lab.helper(lab.profile(options=BLOCK_ON))
    h.expect_connected()
    proxy = lab.services.pop()
    proxy.kill()
    proxy.wait()
    ev = h.event(25)
    check(ev is not None and ev[0] == "error" and ev[1].startswith("прокси не отвечает через Yggdrasil: "),
          "the session's end: %r" % (ev,))
    h.expect_end()
    h.finish(1)
    check(h.blocked, "the final event does not say \"blocked\"")
    lab.assert_clean(block=True)


def rebuilt(lab, h, kill, cause):
    """Kills a program of the connected session and expects the path back
    with the same helper process."""
    pid = h.pid
    kill()
    h.expect("status", REBUILDING, timeout=10)
    h.expect("connected", "Подключено", timeout=60)
    check(helper_alive(h) and h.pid == pid and lab.helper_pids() == [pid], "not the same helper")
    check(any(cause in line for line in h.logs), "the log does not name the cause %r: %r" % (cause, h.logs))
    check(any("попытка восстановления 1" in line for line in h.logs), "the log names no attempt")
    check(lab.block_exists() and lab.table_exists(), "block or guard table gone while rebuilding")
    lab.assert_redirected()


@scenario
def rebuild_singbox_killed(lab):
    """A killed sing-box is started again inside the session."""
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect_connected()
    rebuilt(lab, h, lambda: os.kill(program(lab, " run -c "), signal.SIGKILL),
            "sing-box остановлен: signal: killed")
    program(lab, " run -c ")
    # And again: the session watches the new programs.
    rebuilt(lab, h, lambda: os.kill(program(lab, "-useconffile"), signal.SIGKILL),
            "Yggdrasil остановлен: signal: killed")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def rebuild_proxy_restarted(lab):
    """The proxy stops answering while every link stays up: noticed by the
    periodic check, and the path is back once the proxy is."""
    h = lab.helper(lab.profile(options={"reconnect": True}))
    h.expect_connected()
    proxy = lab.services.pop()
    proxy.kill()
    proxy.wait()
    t0 = time.monotonic()
    h.expect("status", REBUILDING, timeout=25)
    check(time.monotonic() - t0 < 20, "the silent drop took %.1f s to notice" % (time.monotonic() - t0))
    check(any("прокси не отвечает через Yggdrasil" in line for line in h.logs), "cause: %r" % h.logs)
    check(not lab.block_exists(), "a block without the setting")
    time.sleep(2)
    lab._proxy()
    h.expect("connected", "Подключено", timeout=45)
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


@scenario
def rebuild_on_resume(lab):
    """logind's PrepareForSleep(false) on the system bus starts a rebuild at
    once; the bus and logind are stand-ins inside the sandbox."""
    os.makedirs("/run/dbus", exist_ok=True)
    conf = os.path.join(ROOT, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONF)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(ROOT, "bus.log"), "w"))
    lab.services.append(bus)
    wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10, "the bus")
    logind = subprocess.Popen([qvlab.env("QV_LOGIND"), "unix:path=/run/dbus/system_bus_socket"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lab.services.append(logind)
    check(logind.stdout.readline().strip() == "ready", "logind stand-in did not start")
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect_connected()
    time.sleep(1)  # the watch subscribes right after "connected"
    ygg = program(lab, "-useconffile")
    logind.stdin.write("sleep\nwake\n")
    logind.stdin.flush()
    h.expect("status", REBUILDING, timeout=5)
    h.expect("connected", "Подключено", timeout=60)
    check(any("система вышла из сна" in line for line in h.logs), "cause: %r" % h.logs)
    check(program(lab, "-useconffile") != ygg, "yggdrasil was not started afresh")
    check(not any("выход из сна не отслеживается" in line for line in h.logs), "the bus was not used")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


# Root may own logind's name on the distribution's system bus through the
# policy that systemd installs beside it; a machine without systemd's files
# gets the same stanza in the sandbox's /etc.
LOGIND_POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own="org.freedesktop.login1"/>
    <allow send_destination="org.freedesktop.login1"/>
  </policy>
</busconfig>
"""


def system_bus(lab):
    """dbus-daemon --system with Debian's own policy (system.conf), its
    socket in the sandbox's /run, and the logind stand-in on it."""
    if not os.path.exists("/usr/share/dbus-1/system.d/org.freedesktop.login1.conf"):
        os.makedirs("/etc/dbus-1/system.d", exist_ok=True)
        with open("/etc/dbus-1/system.d/org.freedesktop.login1.conf", "w") as f:
            f.write(LOGIND_POLICY)
    os.makedirs("/run/dbus", exist_ok=True)
    bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(ROOT, "bus.log"), "w"))
    lab.services.append(bus)
    wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10, "the system bus")
    return start_logind(lab)


def start_logind(lab):
    logind = subprocess.Popen([qvlab.env("QV_LOGIND"), "unix:path=/run/dbus/system_bus_socket"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lab.services.append(logind)
    check(logind.stdout.readline().strip() == "ready", "logind stand-in did not start")
    return logind


def bus_call(member, *args):
    r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus." + member, *args],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def bus_name_of(pid):
    """The unique bus name of the connection that process `pid` holds."""
    for word in bus_call("ListNames").split():
        name = word.strip('"')
        if name.startswith(":") and "uint32 %d" % pid in bus_call("GetConnectionUnixProcessID", "string:" + name):
            return name
    return None


def forge_resume(dest=None):
    """PrepareForSleep(false) from an unprivileged user, as anybody may send
    a signal on the system bus; addressed to `dest`, or to everyone."""
    argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send", "--system", "--type=signal"]
    if dest:
        argv.append("--dest=" + dest)
    argv += ["/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:false"]
    r = subprocess.run(argv, capture_output=True, text=True)
    check(r.returncode == 0, "the bus refused the forged signal: %s" % r.stderr)


def resume(logind):
    logind.stdin.write("sleep\nwake\n")
    logind.stdin.flush()
    for _ in range(2):
        check(logind.stdout.readline().strip() == "sent", "the logind stand-in did not send")


@scenario
def forged_resume_ignored(lab):
    """On the distribution's system bus, another user's PrepareForSleep,
    addressed to the helper's own connection or to everyone, is no resume:
    nothing is rebuilt, and the log says so once. logind's own signal still
    is one, and so is that of a logind started anew under another unique
    name."""
    logind = system_bus(lab)
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect_connected()
    name = wait_until(lambda: bus_name_of(h.pid), 10, "the helper's connection to the system bus")
    ygg = program(lab, "-useconffile")
    for _ in range(5):
        forge_resume(name)
    forge_resume()
    h.no_event_for(3)
    forged = [line for line in h.logs if "сигнал выхода из сна не от logind отброшен" in line]
    check(len(forged) == 1, "the forged signals were told of %d times: %r" % (len(forged), h.logs))
    check(program(lab, "-useconffile") == ygg, "yggdrasil was restarted by a forged signal")
    resume(logind)
    h.expect("status", REBUILDING, timeout=5)
    h.expect("connected", "Подключено", timeout=60)
    logind.kill()
    logind.wait()
    logind = start_logind(lab)
    time.sleep(0.5)
    resume(logind)
    h.expect("status", REBUILDING, timeout=5)
    h.expect("connected", "Подключено", timeout=60)
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def rebuild_change_burst(lab):
    """A network that keeps changing while the path is rebuilt: every change
    is heard, but only three a minute cut an attempt short, and the log says
    once that the rest do not."""
    h = lab.helper(lab.profile(options=REBUILD_ON))
    h.expect_connected()
    lab.proxy.send_signal(signal.SIGKILL)
    lab.proxy.wait()
    lab.services.remove(lab.proxy)
    h.expect("status", REBUILDING, timeout=25)
    end = time.monotonic() + 6
    n = 0
    while time.monotonic() < end:
        qvlab.run("ip", "link", "add", "burst%d" % n, "type", "bridge")
        qvlab.run("ip", "link", "del", "burst%d" % n)
        n += 1
        time.sleep(0.1)
    lab._proxy()
    h.expect("connected", "Подключено", timeout=60)
    cuts = [line for line in h.logs if "прервана: сеть изменилась" in line]
    check(len(cuts) <= 3, "%d changes cut %d attempts short: %r" % (n, len(cuts), cuts))
    bounded = [line for line in h.logs if "сеть меняется слишком часто" in line]
    check(len(bounded) == 1, "the bound was told of %d times: %r" % (len(bounded), h.logs))
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def options_all_off_unchanged(lab):
    """Options that are all off, like a line without them: the specified
    events, no block, no watch, and a drop ends the session as before."""
    lab.wrap_nft()
    h = lab.helper(lab.profile(options={"block": False, "local_network": False, "reconnect": False}))
    h.expect_connected()
    check(not any("quorvane_block" in o for o in qvlab.observations()), "the block was looked at")
    os.kill(program(lab, "-useconffile"), signal.SIGKILL)
    h.expect("error", "Yggdrasil остановлен: signal: killed", timeout=10)
    h.expect_end()
    h.finish(1, stderr="Yggdrasil остановлен: signal: killed\n")
    check(not h.blocked, "\"blocked\" without the block")
    check(not any(line.startswith("Quorvane:") for line in h.logs), "own log lines: %r" % h.logs)
    lab.assert_clean()


@scenario
def options_refused(lab):
    """A mistyped setting is refused before anything starts."""
    h = lab.helper(lab.profile(options={"block": "yes"}))
    h.expect_end()
    h.finish(1, stderr="неверные параметры подключения: «block» должен быть true или false\n")
    check(lab.resolver_untouched() and not lab.block_exists(), "something changed")


if __name__ == "__main__":
    qvlab.run_scenario(SCENARIOS)
