"""A stand-in for Debian's archive at deb.debian.org, for the package's
journey: the README's install block is pasted into a sandbox that reaches
no network, and finds there the archive that a Debian 12 machine finds.

Only what the block's outcome depends on is served, as Debian serves it:

  - the suite bookworm, with Debian 12's own yggdrasil 0.4.7, the version
    that apt picks unless told otherwise (a package of that name and
    version that holds no files: it must never be installed);
  - the suite bookworm-backports, with the yggdrasil of this machine, put
    back together from its installed files by dpkg-repack, and marked as
    Debian marks its backports (NotAutomatic with ButAutomaticUpgrades),
    which gives it apt's priority 100 against the 500 of bookworm;
  - both signed by a throw-away key that only the sandbox's /etc trusts.

Everything else the package depends on is installed already, as on the
machines this suite runs on. deb.debian.org is the sandbox's loopback
through its private /etc/hosts, where a plain HTTP server answers.
"""

import gzip
import hashlib
import os
import shutil
import socket
import subprocess
import time

SUITES = {
    # suite: the Release file's own fields
    "bookworm": {"Origin": "Debian", "Label": "Debian", "Suite": "stable", "Codename": "bookworm",
                 "Version": "12.8"},
    "bookworm-backports": {"Origin": "Debian Backports", "Label": "Debian Backports",
                           "Suite": "bookworm-backports", "Codename": "bookworm-backports",
                           "NotAutomatic": "yes", "ButAutomaticUpgrades": "yes"},
}
DEBIAN12_YGGDRASIL = "0.4.7-1+b5"
KEY = "/etc/apt/trusted.gpg.d/qv-e2e-archive.asc"


def _run(*args, **kw):
    kw.setdefault("check", True)
    return subprocess.run(list(args), **kw)


def _out(*args, cwd=None):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, text=True, cwd=cwd).stdout


def _old_yggdrasil(directory):
    """Debian 12's own yggdrasil by its name, version and dependencies, with
    no files of its own."""
    root = os.path.join(directory, "yggdrasil-0.4")
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: yggdrasil\nVersion: %s\nArchitecture: %s\nMaintainer: Quorvane tests <tests@invalid>\n"
                "Depends: libc6 (>= 2.34), adduser\nSection: net\nPriority: optional\n"
                "Description: stand-in of Debian 12's yggdrasil 0.4.7 for the package test\n"
                " It holds no files and is never installed.\n"
                % (DEBIAN12_YGGDRASIL, _out("dpkg", "--print-architecture").strip()))
    deb = os.path.join(directory, "yggdrasil_%s.deb" % DEBIAN12_YGGDRASIL)
    _run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb, stdout=subprocess.DEVNULL)
    shutil.rmtree(root)
    return deb


def _installed_yggdrasil(directory):
    """The installed yggdrasil as a package again, with its control data and
    maintainer scripts."""
    _run("dpkg-repack", "--tag=none", "--deb-option=-Zgzip", "--deb-option=-z1", "yggdrasil",
         cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    debs = [n for n in os.listdir(directory) if n.startswith("yggdrasil_") and n.endswith(".deb")
            and DEBIAN12_YGGDRASIL not in n]
    if len(debs) != 1:
        raise RuntimeError("dpkg-repack made %r" % debs)
    return os.path.join(directory, debs[0])


class Archive:
    """Builds the archive in directory and, with serve(), answers for
    deb.debian.org until stop()."""

    def __init__(self, directory, log):
        self.root = directory
        self.log = log
        self.server = None
        work = os.path.join(directory, "work")
        os.makedirs(work)
        self.gnupg = os.path.join(directory, "gnupg")
        os.makedirs(self.gnupg, mode=0o700)
        self.installed_version = _out("dpkg-query", "-W", "-f=${Version}", "yggdrasil")
        packages = {"bookworm": _old_yggdrasil(work), "bookworm-backports": _installed_yggdrasil(work)}
        self._key()
        for suite, deb in packages.items():
            self._suite(suite, deb)
        shutil.rmtree(work)

    def _gpg(self, *args, **kw):
        return _run("gpg", "--homedir", self.gnupg, "--batch", "--quiet", "--pinentry-mode", "loopback",
                    "--passphrase", "", *args, stdout=kw.pop("stdout", subprocess.DEVNULL),
                    stderr=subprocess.DEVNULL, **kw)

    def _key(self):
        self._gpg("--quick-gen-key", "Quorvane test archive <tests@invalid>", "ed25519", "sign", "never")
        armored = self._gpg("--armor", "--export", stdout=subprocess.PIPE).stdout
        with open(KEY, "wb") as f:
            f.write(armored)
        os.chmod(KEY, 0o644)

    def _suite(self, suite, deb):
        pool = os.path.join("pool", suite, "main", "y", "yggdrasil")
        os.makedirs(os.path.join(self.root, pool))
        shutil.copy(deb, os.path.join(self.root, pool))
        index = _out("dpkg-scanpackages", "--multiversion", os.path.join("pool", suite), "/dev/null", cwd=self.root)
        dist = os.path.join(self.root, "debian", "dists", suite)
        binary = os.path.join(dist, "main", "binary-amd64")
        os.makedirs(binary)
        files = {"main/binary-amd64/Packages": index.encode(),
                 "main/binary-amd64/Packages.gz": gzip.compress(index.encode(), mtime=0)}
        for name, data in files.items():
            with open(os.path.join(dist, name), "wb") as f:
                f.write(data)
        release = "".join("%s: %s\n" % kv for kv in SUITES[suite].items())
        release += "Date: %s\nArchitectures: amd64\nComponents: main\n" % time.strftime(
            "%a, %d %b %Y %H:%M:%S UTC", time.gmtime())
        release += "SHA256:\n" + "".join(" %s %d %s\n" % (hashlib.sha256(d).hexdigest(), len(d), n)
                                         for n, d in sorted(files.items()))
        with open(os.path.join(dist, "Release"), "w") as f:
            f.write(release)
        self._gpg("--clearsign", "--output", os.path.join(dist, "InRelease"), os.path.join(dist, "Release"))
        # The pool sits beside dists under the archive's path, as Debian's.
        target = os.path.join(self.root, "debian", "pool")
        if not os.path.exists(target):
            os.symlink(os.path.join(self.root, "pool"), target)

    def serve(self):
        """deb.debian.org on the sandbox's loopback, port 80."""
        with open("/etc/hosts", "a") as f:
            f.write("\n127.0.0.1 deb.debian.org\n")
        self.server = subprocess.Popen(
            ["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.root, "80"],
            stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 80), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the archive's HTTP server did not start")

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(10)


def fresh_debian12_sources():
    """The sources of a Debian 12 desktop as its installer leaves them, the
    stable suite alone, and no package lists yet: what apt knew of the
    machine it runs on is not the sandbox's."""
    for name in os.listdir("/etc/apt/sources.list.d"):
        os.unlink(os.path.join("/etc/apt/sources.list.d", name))
    with open("/etc/apt/sources.list", "w") as f:
        f.write("deb http://deb.debian.org/debian bookworm main\n")
    lists = "/var/lib/apt/lists"
    for name in os.listdir(lists):
        path = os.path.join(lists, name)
        if os.path.isfile(path) and name != "lock":
            os.unlink(path)
