"""An empty /tmp of a test's own, inside the test sandbox's mount namespace.

The repository and its build tree may themselves lie below /tmp (a fresh
clone, say). Each top directory of /tmp that holds one of the paths a test
relies on is bound back at its own path on top of the private /tmp, so that
every path the build recorded (programs, install rules, test services) still
holds.
"""

import os
import subprocess


def mount_private_tmp(paths, holder):
    """Mounts an empty tmpfs on /tmp, keeping the top directories of /tmp
    that `paths` lie in. `holder` names a directory to be made outside /tmp
    that holds the old /tmp during the switch. Returns the names kept."""
    keep = set()
    for path in paths:
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp" and parts[2]:
            keep.add(parts[2])
    os.makedirs(holder)
    subprocess.run(["mount", "--bind", "/tmp", holder], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for name in sorted(keep):
        os.makedirs(os.path.join("/tmp", name))
        subprocess.run(["mount", "--bind", os.path.join(holder, name), os.path.join("/tmp", name)], check=True)
    subprocess.run(["umount", holder], check=True)
    os.rmdir(holder)
    return keep
