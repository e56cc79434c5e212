#!/usr/bin/env python3
"""Scenarios of the real quorvane-helper bringing a connection up and down.

    sandbox python3 session_test.py SCENARIO

Each scenario runs in a fresh sandbox (see qvlab.py) with the real yggdrasil,
the real sing-box, the real nft, tinyproxy and the HTTPS exit-check
stand-in, or scripted doubles where a failure has to be forced. What is
asserted is observed from outside the helper: the events on the control
channel, its exit status and standard error, the nftables table, the
resolver file, the lock, the processes, and snapshots that wrappers of the
outside programs record at the moment they are signalled.
"""

import json
import os
import pty
import re
import resource
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvlab  # noqa: E402
from qvlab import write_script  # noqa: E402
from qvlab import (BACKUP, RESOLV, STATUS_PROBE, STATUS_VPN, STATUS_YGG, Failure,  # noqa: E402
                   check, observed, wait_until)

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def assert_connected_state(lab):
    check(lab.table_exists(), "no nftables table while connected")
    check(lab.link_exists("quorvane0"), "no quorvane0 while connected")
    check(lab.link_exists("quorvane-vpn"), "no quorvane-vpn while connected")
    check(not lab.lock_free(), "the lock is free while connected")
    lab.assert_redirected()


def full_road(lab, how):
    h = lab.helper()
    h.expect_connected()
    assert_connected_state(lab)
    session_dirs = os.listdir(lab.tmp)
    check(len(session_dirs) == 1 and session_dirs[0].startswith("quorvane-session-"),
          "session directory: %r" % session_dirs)
    if how == "close":
        h.close_channel()
        h.finish(0, stderr="")
    else:
        h.signal(signal.SIGTERM)
        h.expect("stopped", "Отключено")
        h.expect_end()
        h.finish(0, stderr="")
    lab.assert_clean()


# A resolvectl of systemd-resolved that answers the presence check, lists the
# servers of the physical link, and keeps what the helper sets on its own.
DIRECT_RESOLVECTL = r"""#!/bin/bash
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "$*" >> /run/qvlab/resolvectl.calls
case "$1" in
  status) exit 0 ;;
  dns) if [ -z "$2" ]; then
         echo "Global:"
         echo "Link 2 (eth0): 198.51.100.53"
         grep -q "quorvane-vpn" /run/qvlab/resolvectl.calls && echo "Link 9 (quorvane-vpn): 172.30.255.2"
       fi ;;
  domain|default-route|revert) ;;
  *) exit 1 ;;
esac
exit 0
"""


def direct_road(lab, server, log_line=False):
    """A connection with sites that go around the VPN: the document that
    sing-box checked and runs holds the direct rules, and the names' DNS
    server is the machine's own from before the redirection."""
    direct = {"domain_suffix": ["Gosuslugi.RU."], "domain": ["www.example.org"], "ip_cidr": ["198.51.100.0/24"]}
    h = lab.helper(profile=lab.profile(direct=direct))
    h.expect_connected()
    [session] = os.listdir(lab.tmp)
    with open(os.path.join(lab.tmp, session, "tun.json")) as f:
        doc = json.load(f)
    rules = doc["route"]["rules"]
    check([r.get("action") for r in rules] == ["hijack-dns", "route", "reject"], "route rules: %r" % rules)
    check(rules[1] == {"action": "route", "outbound": "direct", "domain_suffix": ["gosuslugi.ru"],
                       "domain": ["www.example.org"], "ip_cidr": ["198.51.100.0/24"]},
          "direct rule: %r" % rules[1])
    servers = [s for s in doc["dns"]["servers"] if s["tag"] == "direct-dns"]
    # The names are answered with the router's stand-in addresses, which it
    # dials by the name itself.
    fake = doc["dns"]["rules"][0]
    check(fake["server"] == "direct-names" and fake["domain_suffix"] == ["gosuslugi.ru"], "names: %r" % fake)
    if server:
        check(servers == [{"server": server, "server_port": 53, "tag": "direct-dns", "type": "udp"}],
              "the names' DNS server: %r" % doc["dns"]["servers"])
        check(doc["route"]["default_domain_resolver"] == "direct-dns", "the router's resolver: %r" % doc["route"])
    else:
        check(servers == [] and len(doc["dns"]["rules"]) == 1, "a direct DNS server without one known: %r" % doc["dns"])
        check(doc["route"]["default_domain_resolver"] == "secure-dns", "the router's resolver: %r" % doc["route"])
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()
    return h


NO_SYSTEM_DNS = ("DNS-серверы системы не найдены: имена сайтов и программ без VPN разрешаются через защищённый DNS, "
                 "как все остальные")


@scenario
def direct_sites_no_system_dns(lab):
    """Only a local forwarder in the resolver file, which would send the
    question back into the tunnel: the names go through the secure DNS, and
    the log says so once."""
    qvlab.ORIGINAL_RESOLV = b"nameserver 127.0.0.53\n"
    lab.set_resolver("file")
    h = direct_road(lab, None)
    check(h.logs.count(NO_SYSTEM_DNS) == 1, "the log lines: %r" % h.logs)


@scenario
def direct_sites_resolver_file_logs_nothing(lab):
    h = direct_road(lab, "192.0.2.53")
    check(NO_SYSTEM_DNS not in h.logs, "the log lines: %r" % h.logs)


@scenario
def direct_sites_resolvectl(lab):
    write_script(os.path.join(lab.path, "resolvectl"), DIRECT_RESOLVECTL)
    direct_road(lab, "198.51.100.53")
    with open("/run/qvlab/resolvectl.calls") as f:
        calls = f.read().splitlines()
    # Learnt before the link was pointed into the tunnel.
    check(calls.index("dns") < calls.index("dns quorvane-vpn 172.30.255.2"), "resolvectl calls: %r" % calls)


@scenario
def full_road_close(lab):
    """Up with the real programs, down by closing the channel; the resolver
    entry is a regular file."""
    full_road(lab, "close")


@scenario
def requests_answered(lab):
    """A profile line that announces requests: the connection comes up as
    ever; each later line is answered by one reply, a name without a row
    refused and logged, a line that is no request refused, and the lines
    after a refused one read as usual. The channel's end still ends the
    session, and nothing is left."""
    h = lab.helper(lab.profile(requests=True))
    h.expect_connected()
    h.request("no-such-request")
    r = h.reply()
    check(r == {"ok": False, "request": "no-such-request", "text": "неизвестный запрос «no-such-request»",
                "type": "reply"}, "the reply to an unknown request: %r" % r)
    check("Quorvane: неизвестный запрос «no-such-request»" in h.logs, "the refusal is not logged")
    h.conn.sendall(b"this is no JSON\n" + b"x" * 70000 + b"\n")
    r = h.reply()
    check(not r["ok"] and r["request"] == "" and r["text"].startswith("запрос отклонён: json"),
          "the reply to a line that is no JSON: %r" % r)
    r = h.reply()
    check(r == {"ok": False, "request": "", "text": "слишком большой запрос", "type": "reply"},
          "the reply to an overlong line: %r" % r)
    h.request("again")
    check(h.reply()["request"] == "again", "the line after the refused ones was not read")
    h.close_channel()
    h.finish(0, stderr="")
    lab.assert_clean()


@scenario
def full_road_sigterm(lab):
    """Up with the real programs, down by SIGTERM; the resolver entry is a
    symbolic link, which must come back as the same link."""
    lab.set_resolver("link")
    full_road(lab, "sigterm")


@scenario
def full_road_sigint_sighup(lab):
    """SIGINT and SIGHUP end a session that is up as SIGTERM does."""
    for sig in (signal.SIGINT, signal.SIGHUP):
        h = lab.helper()
        h.expect_connected()
        h.signal(sig)
        h.expect("stopped", "Отключено")
        h.expect_end()
        h.finish(0, stderr="")
        lab.assert_clean()


@scenario
def teardown_order(lab):
    """DNS, sing-box, yggdrasil, table, lock, in this order, and "stopped"
    only after all of them."""
    lab.wrap_programs()
    h = lab.helper()
    h.expect_connected()
    starts = [o.split()[0] for o in qvlab.observations() if "-start" in o or o.startswith("nft")]
    check(starts == ["nft", "nft", "yggdrasil-start", "sing-box-start"],
          "start order: %r" % qvlab.observations())
    h.signal(signal.SIGTERM)
    h.expect("stopped", "Отключено")
    # "stopped" is written after the teardown: everything is back already.
    check(lab.lock_free(), "the lock is still held when \"stopped\" arrives")
    check(not lab.table_exists(), "the table is still there when \"stopped\" arrives")
    lab.assert_restored()
    check(not lab.program_processes(), "programs still run when \"stopped\" arrives")
    h.expect_end()
    h.finish(0, stderr="")

    sb = observed("sing-box-sigterm")
    ygg = observed("yggdrasil-sigterm")
    delete = observed("nft delete table inet quorvane_client")
    check(len(sb) == 1 and len(ygg) == 1 and len(delete) == 1,
          "each teardown step once: %r" % qvlab.observations())
    # When sing-box is told to stop, DNS is back and everything else holds.
    check(sb[0].split(" ", 1)[1] == "dns=original singbox=running yggdrasil=running table=present lock=held",
          "at sing-box's SIGTERM: " + sb[0])
    check(ygg[0].split(" ", 1)[1] == "dns=original singbox=gone yggdrasil=running table=present lock=held",
          "at yggdrasil's SIGTERM: " + ygg[0])
    check(delete[0].endswith("dns=original singbox=gone yggdrasil=gone table=present lock=held"),
          "at the table's deletion: " + delete[0])
    lab.assert_clean()


@scenario
def second_helper(lab):
    """A second helper while one runs: refused at the lock before it makes a
    session directory, writes nothing, starts nothing, and the first session
    goes on undisturbed."""
    lab.wrap_programs()
    first = lab.helper()
    first.expect_connected()
    before = qvlab.observations()
    tmp2 = os.path.join(qvlab.ROOT, "tmp2")
    os.makedirs(tmp2)
    second = lab.helper(strace=True, tmpdir=tmp2)
    second.expect("error", "другое подключение Quorvane уже работает")
    second.expect_end()
    second.finish(1, stderr="другое подключение Quorvane уже работает\n")

    trace = second.strace_lines()
    execs = [l for l in trace if re.search(r"execve(at)?\(", l) and "= 0" in l]
    check(len(execs) == 1, "the second helper started programs: %r" % execs)
    mkdirs = [l for l in trace if re.search(r"mkdir(at)?\(.*quorvane-session-", l)]
    check(not mkdirs, "session directory creation: %r" % mkdirs)
    writes = [l for l in trace if tmp2 in l and re.search(r"O_CREAT|O_WRONLY|O_RDWR|creat\(|rename", l)]
    check(not writes, "the second helper wrote into its session directory: %r" % writes)
    check(not os.listdir(tmp2), "the second helper left %r" % os.listdir(tmp2))
    check(qvlab.observations() == before, "the second helper touched nft or the programs: %r"
          % qvlab.observations()[len(before):])

    first.no_event_for(0.5)
    check(first.proc.poll() is None, "the first helper ended")
    assert_connected_state(lab)
    first.signal(signal.SIGTERM)
    first.expect("stopped", "Отключено")
    first.finish(0, stderr="")
    lab.assert_clean()


@scenario
def programs_swapped_after_opening(lab):
    """Programs renamed over yggdrasil and sing-box after the session opened
    them (here by the configuration check, the moment of the attack that a
    program of the user carried out) never run: the session runs the files
    it opened, and the connection comes up with them."""
    real = os.path.join(qvlab.ROOT, "sing-box.real")
    shutil.copy2(lab.sing_box, real)
    for name, then in (("yggdrasil", lab.yggdrasil), ("sing-box", real)):
        qvlab.write_script(os.path.join(qvlab.ROOT, "impostor-" + name),
                           "#!/bin/sh\n/usr/bin/touch /run/qvlab/swapped-in-ran\nexec %s \"$@\"\n" % then)
    lab.place("sing-box", "#!/bin/sh\n"
              "if [ \"$1\" = check ]; then\n"
              "  /bin/mv /run/qvlab/impostor-yggdrasil /run/qvlab/bin/yggdrasil\n"
              "  /bin/mv /run/qvlab/impostor-sing-box /run/qvlab/bin/sing-box\n"
              "fi\n"
              "exec %s \"$@\"\n" % real)
    h = lab.helper()
    h.expect_connected()
    left = [n for n in os.listdir(qvlab.ROOT) if n.startswith("impostor-")]
    check(not left, "not swapped: %r" % left)
    assert_connected_state(lab)
    h.close_channel()
    h.finish(0, stderr="")
    check(not os.path.exists("/run/qvlab/swapped-in-ran"), "a swapped-in program ran")
    lab.assert_clean()


def refused_early(lab, message):
    """The helper refuses before it touches anything of the system."""
    lab.wrap_nft()
    lab.place("yggdrasil", "#!/bin/sh\necho started >> /run/qvlab/yggdrasil.started\nexec sleep 1000\n")
    h = lab.helper(strace=True)
    h.expect("error", message)
    h.expect_end()
    h.finish(1, stderr=message + "\n")
    check(qvlab.observations() == [], "nft was called: %r" % qvlab.observations())
    check(not os.path.exists("/run/qvlab/yggdrasil.started"), "yggdrasil was started")
    check(not lab.table_exists(), "a table was created")
    check(lab.resolver_untouched(), "the resolver file was touched")
    check(lab.lock_free(), "the lock is held after the helper ended")
    return h


@scenario
def leftover_interface(lab):
    """A "quorvane0" that exists before the session: refused before any
    file is written."""
    # A persistent TUN link, as a yggdrasil of some other session leaves it.
    qvlab.run("ip", "tuntap", "add", "dev", "quorvane0", "mode", "tun")
    h = refused_early(lab, "интерфейс quorvane0 уже существует")
    writes = [l for l in h.strace_lines() if lab.tmp in l and re.search(r"O_CREAT|O_WRONLY|creat\(", l)]
    check(not writes, "files were written: %r" % writes)
    execs = [l for l in h.strace_lines() if re.search(r"execve(at)?\(", l) and "= 0" in l]
    check(len(execs) == 1, "programs were started: %r" % execs)
    check(lab.link_exists("quorvane0"), "the foreign quorvane0 was removed")


@scenario
def check_rejected(lab):
    """A tun.json that the check rejects: the check's output and status in
    the message, no table, no program started."""
    lab.place("sing-box", "#!/bin/sh\n"
              "[ \"$1\" = check ] && [ \"$2\" = -c ] && [ -f \"$3\" ] || exit 9\n"
              "printf OUTPUT\nexit 1\n")
    refused_early(lab, "конфигурация sing-box: OUTPUT: exit status 1")


@scenario
def overlay_deadline(lab):
    """yggdrasil that never brings the interface up: the deadline message
    100 s after its start; yggdrasil is stopped and the table deleted."""
    lab.wrap_nft()
    lab.place("yggdrasil", "#!/bin/bash\n"
              ". /run/qvlab/observe.sh\n"
              "echo $$ > /run/qvlab/pids/yggdrasil\n"
              "sleep 1000 & s=$!\n"
              "trap 'snapshot yggdrasil-sigterm; kill $s; exit 0' TERM\n"
              "wait $s\n")
    h = lab.helper()
    started = h.expect("status", STATUS_YGG)
    h.expect("error", "Yggdrasil не создал интерфейс: context deadline exceeded", timeout=130)
    elapsed = time.monotonic() - started
    check(99 <= elapsed <= 110, "the deadline came after %.1f s" % elapsed)
    h.expect_end()
    h.finish(1, stderr="Yggdrasil не создал интерфейс: context deadline exceeded\n")
    ygg = observed("yggdrasil-sigterm")
    check(len(ygg) == 1 and ygg[0].endswith("table=present lock=held"), "yggdrasil's stop: %r" % ygg)
    lab.assert_clean()


@scenario
def singbox_exits_in_grace(lab):
    """sing-box ending within the grace period: its exit status in the
    message, DNS never touched. Had the grace wait not watched sing-box, the
    session would have gone on to "connected"."""
    lab.place("sing-box", "#!/bin/sh\n[ \"$1\" = check ] && exit 0\nexit 3\n")
    h = lab.helper()
    h.expect("status", STATUS_YGG)
    h.expect("status", STATUS_PROBE)
    h.expect("status", STATUS_VPN)
    h.expect("error", "sing-box остановлен: exit status 3", timeout=5)
    h.expect_end()
    h.finish(1, stderr="sing-box остановлен: exit status 3\n")
    check(lab.resolver_untouched(), "the resolver file was touched")
    lab.assert_clean()


@scenario
def disconnect_in_grace(lab):
    """A disconnect within the grace period ends the session without error,
    before DNS is touched. sing-box itself sends the helper SIGTERM as soon
    as it runs: a cancellation before its start would be a failure to start
    it, and the grace period begins only then."""
    lab.place("sing-box", "#!/bin/bash\n"
              "[ \"$1\" = check ] && exit 0\n"
              "echo $$ > /run/qvlab/pids/sing-box\n"
              "trap 'exit 0' TERM\n"
              "kill -TERM $PPID\n"
              "while :; do sleep 0.05; done\n")
    h = lab.helper()
    h.expect("status", STATUS_YGG)
    h.expect("status", STATUS_PROBE)
    h.expect("status", STATUS_VPN)
    h.expect("stopped", "Отключено", timeout=10)
    h.expect_end()
    h.finish(0, stderr="")
    check(lab.resolver_untouched(), "the resolver file was touched")
    lab.assert_clean()


@scenario
def singbox_ends_connected(lab):
    """sing-box ending with status 0 while connected: "<nil>" in the message,
    and everything is put back."""
    lab.place("sing-box", "#!/bin/bash\n"
              "[ \"$1\" = check ] && exit 0\n"
              "echo $$ > /run/qvlab/pids/sing-box\n"
              "trap 'exit 0' USR1\n"
              "while :; do sleep 0.05; done\n")
    h = lab.helper()
    h.expect_connected()
    lab.assert_redirected()
    with open("/run/qvlab/pids/sing-box") as f:
        os.kill(int(f.read()), signal.SIGUSR1)
    h.expect("error", "sing-box остановлен: <nil>", timeout=10)
    h.expect_end()
    h.finish(1, stderr="sing-box остановлен: <nil>\n")
    lab.assert_clean()


@scenario
def yggdrasil_killed(lab):
    """yggdrasil killed while connected: "signal: killed" in the message."""
    h = lab.helper()
    h.expect_connected()
    ygg = [pid for pid, cmd in lab.program_processes() if "-useconffile" in cmd]
    check(len(ygg) == 1, "yggdrasil processes: %r" % lab.program_processes())
    os.kill(ygg[0], signal.SIGKILL)
    h.expect("error", "Yggdrasil остановлен: signal: killed", timeout=10)
    h.expect_end()
    h.finish(1, stderr="Yggdrasil остановлен: signal: killed\n")
    lab.assert_clean()


@scenario
def probe_retry_disconnect(lab):
    """A disconnect while the probe retries (the exit-check service answers
    503): the probe's message with "context canceled" as its cause. Once by
    SIGTERM, where the event reaches the client, once by closing the channel,
    where only standard error tells."""
    lab.exit_check.kill()
    lab.exit_check.wait()
    lab.start_exit_check("--status", "503")
    message = "нет ответа через прокси: <nil> (context canceled)"
    for how in ("sigterm", "close"):
        seen = lab.exit_check_requests()
        h = lab.helper()
        h.expect("status", STATUS_YGG)
        h.expect("status", STATUS_PROBE)
        wait_until(lambda: lab.exit_check_requests() >= seen + 2, 10, "a retried probe")
        if how == "sigterm":
            h.signal(signal.SIGTERM)
            h.expect("error", message)
            h.expect_end()
        else:
            h.close_channel()
        h.finish(1, stderr=message + "\n")
        lab.assert_clean()


@scenario
def helper_killed(lab):
    """The helper killed with SIGKILL while connected: the kernel ends both
    programs; the table and the resolver backup remain, and the next helper
    refuses with the leftover messages, the table first."""
    lab.wrap_programs()
    h = lab.helper()
    h.expect_connected()
    h.signal(signal.SIGKILL)
    check(h.wait() == -signal.SIGKILL, "the helper was not killed")
    wait_until(lambda: observed("sing-box-end") and observed("yggdrasil-end"), 8, "both programs to end")
    # The kernel sends the parent-death signal each time a thread of the dead
    # helper that the child was handed to exits, so it may arrive more than once.
    check(observed("sing-box-sigterm") and observed("yggdrasil-sigterm"),
          "a program did not receive SIGTERM: %r" % qvlab.observations())
    wait_until(lambda: not lab.program_processes(), 8, "the programs to end")
    check(lab.table_exists(), "the table went with the helper")
    lab.assert_redirected()
    check(lab.lock_free(), "the lock outlived the helper")

    lab.use_real_programs()
    again = lab.helper()
    table_message = "осталась таблица quorvane_client; проверьте предыдущий сеанс перед повторным подключением"
    again.expect("error", table_message)
    again.finish(1, stderr=table_message + "\n")
    check(lab.table_exists(), "the leftover table was removed by the refusing helper")

    # The recovery of the README, one step at a time: with the table gone,
    # the backup still stops the next session, at DNS.
    qvlab.run(qvlab.NFT, "delete", "table", "inet", "quorvane_client")
    third = lab.helper()
    backup_message = ("не удалось направить системный DNS в VPN: обнаружена резервная копия "
                      "resolv.conf от прерванного сеанса; восстановите DNS по README")
    for text in (STATUS_YGG, STATUS_PROBE, STATUS_VPN):
        third.expect("status", text)
    third.expect("error", backup_message, timeout=10)
    third.finish(1, stderr=backup_message + "\n")
    check(not lab.table_exists(), "the third helper left its table")
    os.rename(BACKUP, RESOLV)
    lab.assert_restored()


@scenario
def client_never_reads(lab):
    """A client that stays connected but stops reading, while sing-box
    prints without pause: SIGTERM still ends the helper within a few
    seconds, with everything undone."""
    lab.place("sing-box", "#!/bin/bash\n"
              "[ \"$1\" = check ] && exit 0\n"
              "echo $$ > /run/qvlab/pids/sing-box\n"
              "printf -v line '%*s' 3000 ''\n"
              "exec /usr/bin/yes \"${line// /x}\"\n")
    h = lab.helper()
    h.expect_connected()
    # From here on nothing is read: the socket's buffers fill up.
    time.sleep(2)
    check(h.proc.poll() is None, "the helper ended")
    check(lab.table_exists() and not lab.lock_free(), "the session is not up")
    lab.assert_redirected()
    started = h.signal(signal.SIGTERM)
    code = h.wait(30)
    took = time.monotonic() - started
    check(took < 8, "the helper took %.1f s to end after SIGTERM" % took)
    check(code == 0, "exit status %d; stderr %r" % (code, h.stderr()))
    lab.assert_clean()


@scenario
def table_not_removed(lab):
    """An nft that cannot delete the table at teardown: the final event is
    an "error" naming the table and the way to recovery, the exit status is
    1, and the rest of the undo ran (the resolver is back, the programs have
    ended, the lock is free)."""
    nft = os.path.join(lab.path, "nft")
    os.unlink(nft)
    qvlab.write_script(nft, "#!/bin/sh\n"
                       "if [ \"$1\" = delete ]; then echo 'Error: Could not process rule' >&2; exit 1; fi\n"
                       "exec %s \"$@\"\n" % qvlab.NFT)
    h = lab.helper()
    h.expect_connected()
    h.signal(signal.SIGTERM)
    message = ("не удалось вернуть систему в прежнее состояние: не удалена таблица quorvane_client: "
               "exit status 1; восстановите систему командой quorvane-recover или по разделу README "
               "«Восстановление после прерванного сеанса»")
    h.expect("error", message)
    h.expect_end()
    h.finish(1, stderr=message + "\n")
    check(lab.table_exists(), "the table is gone although nft could not delete it")
    lab.assert_restored()
    qvlab.run(qvlab.NFT, "delete", "table", "inet", "quorvane_client")
    lab.assert_clean()


def proc_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        return {line[:26].strip(): line[26:].split()[:2] for line in f.readlines()[1:]}


def lower_limits():
    """What a hostile invoker leaves the helper: a file size limit smaller
    than its configuration files, few descriptors, unlimited core files.
    Only soft limits, which the helper can raise again without
    CAP_SYS_RESOURCE."""
    for res, value in ((resource.RLIMIT_FSIZE, 64), (resource.RLIMIT_NOFILE, 16)):
        hard = resource.getrlimit(res)[1]
        resource.setrlimit(res, (value, hard))
    resource.setrlimit(resource.RLIMIT_CORE, (resource.getrlimit(resource.RLIMIT_CORE)[1],) * 2)


@scenario
def terminal_keys(lab):
    """^Z and ^\\ typed into the terminal that started the helper, while
    connected. Beside a client in the terminal's foreground process group,
    the helper has left that group: the keys stop and kill the client's
    stand-in, not the helper, whose session carries on. Started by hand as
    the terminal's session leader, the helper cannot leave: ^Z is ignored and
    ^\\ ends the session like SIGTERM. Either way, SIGQUIT ends it with the
    full teardown. Limits lowered by the invoker are reset, no core file."""
    setsid = shutil.which("setsid", path="/usr/bin:/bin")
    for as_leader in (False, True):
        master, slave = pty.openpty()
        if as_leader:
            prefix = [setsid, "--ctty"]
        else:
            prefix = [setsid, "--ctty", "/bin/sh", "-c", '"$@"; exit $?', "sh"]
        h = lab.helper(prefix=prefix, stdin=slave, stdout=slave, preexec_fn=lower_limits)
        os.close(slave)
        h.expect_connected()
        pids = lab.helper_pids()
        check(len(pids) == 1, "helper processes: %r" % pids)
        pid = pids[0]
        lim = limits(pid)
        check(lim["Max core file size"] == ["0", "0"], "core limit %r" % lim["Max core file size"])
        check(lim["Max file size"][0] == "unlimited", "file size limit %r" % lim["Max file size"])
        check(int(lim["Max open files"][0]) >= 1024, "descriptor limit %r" % lim["Max open files"])
        check(os.getsid(pid) == pid, "the helper is not in a session of its own")

        os.write(master, b"\x1a")
        time.sleep(0.5)
        check(proc_state(pid) not in ("T", "t", None, "Z"), "the helper stopped on ^Z: %r" % proc_state(pid))
        h.no_event_for(0.5)
        assert_connected_state(lab)

        os.write(master, b"\x1c")
        if as_leader:
            h.expect("stopped", "Отключено")
            h.expect_end()
            h.finish(0, stderr="")
        else:
            # The stand-in of the client dies of its ^\\; the helper does not.
            wait_until(lambda: h.proc.poll() is not None, 5, "the client's stand-in to end on ^\\")
            check(h.proc.returncode == -signal.SIGQUIT, "the stand-in ended with %r" % h.proc.returncode)
            h.no_event_for(0.5)
            check(proc_state(pid) not in (None, "Z"), "the helper ended with the client's stand-in")
            assert_connected_state(lab)
            os.kill(pid, signal.SIGQUIT)
            h.expect("stopped", "Отключено")
            h.expect_end()
            wait_until(lambda: proc_state(pid) in (None, "Z"), 20, "the helper to exit")
        os.close(master)
        lab.assert_clean()
        check(not [n for n in os.listdir("/") if n.startswith("core")], "a core file was written")


if __name__ == "__main__":
    qvlab.run_scenario(SCENARIOS)
