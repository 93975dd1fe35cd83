#!/usr/bin/env python3
"""The README's first steps, run against a freshly started server.

    first_steps_test.py KORVALD KORVALD_ADDUSER SOURCE_DIR

Starts korvald in a fresh main folder under $KORVALD_TEST_ROOT, set up as scripts/run.sh sets up
its own (the default configuration, the account "admin" with a generated password in
admin.password), on free ports. Then runs the README's commands, as a reader would in one shell
from the checkout, and compares what each block prints with the output the README shows after
it. The commands and the output are the README's blocks marked "<!-- first-steps: commands -->"
and "<!-- first-steps: output -->"; the README stays the one place where they are written.

The README's commands name the default ports and the password file of "run/"; they are pointed at
this server. Parts that differ from run to run (salts, session uids and keys, base uids, the main
folder) are masked on both sides before the comparison. Exits 1 with a diff when a block differs.
"""
import base64
import difflib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from ports import accepts, free_ports

COMMANDS = "<!-- first-steps: commands -->"
OUTPUT = "<!-- first-steps: output -->"
BLOCK = re.compile(r"^```[a-z]*\n(.*?)^```$", re.S | re.M)

# What differs between the README's run and this one.
MASKS = [
    (re.compile(r'"salt":"[^"]*"'), '"salt":"<salt>"'),
    (re.compile(r"\bsalt [^,\s]+"), "salt <salt>"),
    (re.compile(r'"key":"[0-9a-f]{32}"'), '"key":"<one-time key>"'),
    (re.compile(r"\bkey [0-9a-f]{32}\b"), "key <one-time key>"),
    (re.compile(r"\bf[0-9a-f]{32}\b"), "<session uid>"),
    (re.compile(r"\bq[0-9a-f]{19}\b"), "<session key>"),
    (re.compile(r'"uid":"[^"]*"'), '"uid":"<base uid>"'),
    (re.compile(r'"path":"[^"]*/data/'), '"path":"<main folder>/data/'),
]


def masked(text):
    for pattern, stand_in in MASKS:
        text = pattern.sub(stand_in, text)
    return text


def readme_steps(readme):
    """The (commands, output) pairs of the README, in order."""
    steps = []
    pos = 0
    while True:
        at = readme.find(COMMANDS, pos)
        if at < 0:
            return steps
        commands = BLOCK.search(readme, at)
        out_at = readme.find(OUTPUT, commands.end()) if commands else -1
        if out_at < 0 or readme.find(COMMANDS, commands.end(), out_at) >= 0:
            sys.exit("README: the commands at offset %d have no output block" % at)
        output = BLOCK.search(readme, out_at)
        steps.append((commands.group(1), output.group(1)))
        pos = output.end()


def start_server(korvald, adduser, source, main, tcp, web):
    # The configuration scripts/run.sh writes, on this run's ports.
    with open(os.path.join(source, "scripts", "config.db.json")) as f:
        config = json.load(f)
    config["port"] = tcp
    config["web_client_api"]["port"] = web
    with open(os.path.join(main, "config.db.json"), "w") as f:
        json.dump(config, f, indent=3)
    password = base64.b64encode(os.urandom(18)).decode().translate({ord(c): None for c in "/+="})
    path = os.path.join(main, "admin.password")
    with open(path, "w") as f:
        f.write(password)
    os.chmod(path, 0o600)
    with open(path) as f:
        subprocess.run([adduser, main, "admin"], stdin=f, stdout=subprocess.DEVNULL, check=True)
    log = open(os.path.join(main, "server.out"), "w")
    server = subprocess.Popen([korvald], cwd=main, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while not (accepts(tcp) and accepts(web)):
        if server.poll() is not None or time.time() > deadline:
            server.kill()
            sys.exit("the server did not start in %s:\n%s" % (main, open(log.name).read()))
        time.sleep(0.1)
    return server, log.name


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    korvald, adduser, source = (os.path.abspath(a) for a in sys.argv[1:])
    with open(os.path.join(source, "README.md")) as f:
        steps = readme_steps(f.read())
    if len(steps) < 3:
        sys.exit("README: expected the first steps' blocks, found %d" % len(steps))

    root = os.environ.get("KORVALD_TEST_ROOT", "/mnt/korvald-tests")
    os.makedirs(root, exist_ok=True)
    main_folder = tempfile.mkdtemp(prefix="first_steps_", dir=root)
    tcp, web = free_ports(2)
    server, log = start_server(korvald, adduser, source, main_folder, tcp, web)
    ok = False
    try:
        # One shell for every block, as a reader keeps one terminal; a line between blocks
        # tells their outputs apart.
        separator = "@@ next block @@"
        script = ""
        for commands, _ in steps:
            commands = (commands.replace("127.0.0.1:7779", "127.0.0.1:%d" % web)
                        .replace("127.0.0.1:7777", "127.0.0.1:%d" % tcp)
                        .replace("run/admin.password", main_folder + "/admin.password"))
            script += commands + "echo '%s'\n" % separator
        run = subprocess.run(["bash", "-c", script], cwd=source, capture_output=True, text=True,
                             timeout=240)
        outputs = run.stdout.split(separator + "\n")[:len(steps)]
        ok = len(outputs) == len(steps)
        for i, ((commands, shown), got) in enumerate(zip(steps, outputs)):
            if masked(got) != masked(shown):
                ok = False
                print("README block %d prints something else than the README shows:" % (i + 1))
                print(commands)
                sys.stdout.writelines(difflib.unified_diff(
                    masked(shown).splitlines(True), masked(got).splitlines(True),
                    "README", "this run"))
        if not ok:
            print("standard error of the commands:\n" + run.stderr)
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            status = "killed after 60 s"
        if status != 0:
            ok = False
            print("the server ended with status %s:\n%s" % (status, open(log).read()))
    if not ok:
        print("main folder kept: " + main_folder)
        sys.exit(1)
    shutil.rmtree(main_folder)
    print("%d README blocks print what the README shows" % len(steps))


if __name__ == "__main__":
    main()
