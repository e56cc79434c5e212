#!/usr/bin/env python3
"""check_policy.py POLICY LIBEXEC_DIR

Checks an installed polkit file of Quorvane: it is valid against polkit's
DTD, and each action names its program in LIBEXEC_DIR exactly (and the helper's
small action its first argument), asks an
active user for the administrator's password once for a few minutes and
nobody else, and speaks Russian and English."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

LANG = "{http://www.w3.org/XML/1998/namespace}lang"
ACTIONS = {
    "org.quorvane.Quorvane.helper": "quorvane-helper",
    "org.quorvane.Quorvane.unblock": "quorvane-helper",
    "org.quorvane.Quorvane.recover": "quorvane-recover",
}
# The first argument that makes pkexec choose an action of the same
# program instead of the program's plain one.
ARGV1 = {"org.quorvane.Quorvane.unblock": ["--unblock"]}
DEFAULTS = {"allow_any": "no", "allow_inactive": "no", "allow_active": "auth_admin_keep"}
DTD = "/usr/share/polkit-1/policyconfig-1.dtd"


def main(policy, libexec):
    problems = []
    if os.path.exists(DTD):
        r = subprocess.run(["xmllint", "--noout", "--dtdvalid", DTD, policy],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            problems.append("not valid against polkit's DTD:\n" + r.stdout)
    root = ET.parse(policy).getroot()
    found = {a.get("id"): a for a in root.findall("action")}
    if set(found) != set(ACTIONS):
        problems.append("actions %s, expected %s" % (sorted(found), sorted(ACTIONS)))
    for action_id, program in ACTIONS.items():
        action = found.get(action_id)
        if action is None:
            continue
        paths = [a.text for a in action.findall("annotate")
                 if a.get("key") == "org.freedesktop.policykit.exec.path"]
        if paths != [os.path.join(libexec, program)]:
            problems.append("%s: exec.path %r, expected %r" % (action_id, paths, os.path.join(libexec, program)))
        argv1 = [a.text for a in action.findall("annotate") if a.get("key") == "org.freedesktop.policykit.exec.argv1"]
        if argv1 != ARGV1.get(action_id, []):
            problems.append("%s: exec.argv1 %r, expected %r" % (action_id, argv1, ARGV1.get(action_id, [])))
        for key, value in DEFAULTS.items():
            got = action.findtext("defaults/" + key)
            if got != value:
                problems.append("%s: %s is %r, expected %r" % (action_id, key, got, value))
        for tag in ("description", "message"):
            langs = sorted((e.get(LANG) or "") for e in action.findall(tag) if (e.text or "").strip())
            if langs != ["", "ru"]:
                problems.append("%s: %s in languages %r, expected English and ru" % (action_id, tag, langs))
        if "Quorvane" not in (action.findtext("message") or ""):
            problems.append("%s: the prompt does not name Quorvane" % action_id)
    # From the recovery question to a working connection, one password.
    recover = found.get("org.quorvane.Quorvane.recover")
    if recover is not None:
        implied = [a.text for a in recover.findall("annotate") if a.get("key") == "org.freedesktop.policykit.imply"]
        if implied != ["org.quorvane.Quorvane.helper"]:
            problems.append("the recovery's authorisation does not imply the helper's: %r" % implied)
    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print("polkit file ok: %s" % policy)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.splitlines()[0])
    sys.exit(main(sys.argv[1], sys.argv[2]))
