#!/usr/bin/env python3
"""The README's installation as a service, end to end, as root on this machine.

    service_install_test.py BUILD_DIR SOURCE_DIR

Runs the commands of the README block marked "<!-- service-install: commands -->" as a reader
would, each line as it stands but pointed at this test: the tree installed is BUILD_DIR, into a
DESTDIR under $KORVALD_TEST_ROOT; the service account is a fresh system account with a name of
its own and its main folder under the same test folder, and both are removed at the end. systemd
does not run here, so the lines that call systemctl are left out, and the installed binary is
started as the installed unit would start it: as its account, in its working folder, with its
descriptor limit and without new privileges. The test then logs in over HTTP with the password it
typed into korvald-adduser, stops the server with SIGTERM and expects status 0. The installed unit
is checked with `systemd-analyze verify` where that command works on this machine.

Exits 0 when every step passed, 1 on a failure, 77 (skipped) when not run as root or when
useradd is missing.
"""
import grp
import hashlib
import json
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from ports import accepts, free_ports

SKIP = 77
COMMANDS = "<!-- service-install: commands -->"
BLOCK = re.compile(r"^```[a-z]*\n(.*?)^```$", re.S | re.M)
# What the README names, as the unit and the tool are configured by default.
README_ACCOUNT = "korvald"
README_HOME = "/home/korvald"
README_PREFIX = "/usr/local"


def exists(lookup, name):
    try:
        lookup(name)
        return True
    except KeyError:
        return False


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def readme_commands(source):
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    at = readme.find(COMMANDS)
    block = BLOCK.search(readme, at) if at >= 0 else None
    if not block:
        fail("README: no block marked %s" % COMMANDS)
    return [line for line in block.group(1).splitlines() if line.strip()]


def pointed(line, build, dest, user, home):
    """One README line pointed at this test's tree, DESTDIR, account and main folder."""
    if line.startswith("cmake --install "):
        return "DESTDIR=%s cmake --install %s --prefix %s" % (dest, build, README_PREFIX)
    line = line.replace(README_HOME, "@HOME@").replace(README_PREFIX + "/", "@PREFIX@/")
    line = re.sub(r"^korvald-adduser\b", "@PREFIX@/bin/korvald-adduser", line)
    line = re.sub(r"(?<![\w/.@-])%s(?![\w/.@-])" % README_ACCOUNT, user, line)
    return line.replace("@HOME@", home).replace("@PREFIX@", dest + README_PREFIX)


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings[key] = value
    return settings


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def http_login(port, login, password):
    """The session uid of a login over HTTP, or None."""
    base = "http://127.0.0.1:%d/login?login=%s" % (port, login)
    challenge = json.loads(urllib.request.urlopen(base, timeout=10).read())
    answer = md5(md5(password + challenge["salt"]) + challenge["key"])
    reply = json.loads(urllib.request.urlopen(base + "&pass=" + answer, timeout=10).read())
    return reply.get("session-uid") if reply.get("status") == "ok" else None


def verify_unit(work, unit, dest):
    """systemd-analyze verify on the installed unit, where the command works here."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("skipped: systemd-analyze verify (systemd-analyze is not installed)")
        return
    probe = os.path.join(work, "probe.service")
    with open(probe, "w") as f:
        f.write("[Service]\nExecStart=/bin/true\n")
    run = subprocess.run([analyze, "verify", probe], capture_output=True, text=True)
    if run.returncode != 0 or run.stdout or run.stderr:
        print("skipped: systemd-analyze verify (it fails on a trivial unit here: %s)"
              % (run.stdout + run.stderr).strip())
        return
    # The one path of the unit that differs from a real install: the binary lies under DESTDIR.
    copy = os.path.join(work, "korvald.service")
    with open(unit) as f:
        text = f.read()
    with open(copy, "w") as f:
        f.write(re.sub(r"^ExecStart=/", "ExecStart=%s/" % dest, text, flags=re.M))
    run = subprocess.run([analyze, "verify", copy], capture_output=True, text=True)
    if run.returncode != 0 or run.stdout or run.stderr:
        fail("systemd-analyze verify of the installed unit:\n" + run.stdout + run.stderr)
    print("systemd-analyze verify: clean")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, source = (os.path.abspath(a) for a in sys.argv[1:])
    if os.geteuid() != 0:
        print("skipped: the service account is made with useradd, which needs root")
        sys.exit(SKIP)
    if not shutil.which("useradd") or not shutil.which("userdel"):
        print("skipped: useradd or userdel is missing")
        sys.exit(SKIP)
    commands = readme_commands(source)
    started = time.time()

    root = os.environ.get("KORVALD_TEST_ROOT", "/mnt/korvald-tests")
    os.makedirs(root, exist_ok=True)
    work = tempfile.mkdtemp(prefix="service_install_", dir=root)
    os.chmod(work, 0o755)  # the service account walks through it to its folder and the binary
    dest = os.path.join(work, "dest")
    home = os.path.join(work, "home")
    user = next(name for name in ("kvt%d%s" % (os.getpid(), "x%d" % n if n else "")
                                  for n in range(100))
                if not exists(pwd.getpwnam, name) and not exists(grp.getgrnam, name))
    server = None
    ok = False
    try:
        # The README's lines, systemctl aside; the password is typed into korvald-adduser.
        password = md5(str(time.time()))[:16]
        lines = [pointed(l, build, dest, user, home) for l in commands
                 if not l.startswith("systemctl ")]
        if not any(l.startswith("useradd ") for l in lines):
            fail("README: the block makes no service account")
        script = "set -e\n" + "\n".join(lines) + "\n"
        run = subprocess.run(["bash", "-x", "-c", script], input=password + "\n", text=True,
                             capture_output=True, timeout=120)
        if run.returncode != 0:
            fail("the README's commands failed:\n" + run.stdout + run.stderr)
        print("README commands ran (%d lines, systemctl left out)" % len(lines))

        units = [os.path.join(d, f) for d, _, fs in os.walk(dest) for f in fs
                 if f == "korvald.service"]
        if len(units) != 1:
            fail("expected one installed korvald.service under %s, found %s" % (dest, units))
        unit = unit_settings(units[0])
        if unit.get("User") != README_ACCOUNT or unit.get("WorkingDirectory") != README_HOME:
            fail("the unit runs as %s in %s; the README makes %s in %s"
                 % (unit.get("User"), unit.get("WorkingDirectory"), README_ACCOUNT, README_HOME))
        for key, want in [("LimitNOFILE", "65536"), ("NoNewPrivileges", "yes"),
                          ("ProtectSystem", "strict"), ("ReadWritePaths", README_HOME),
                          ("PrivateTmp", "yes"), ("ProtectHome", "read-only"),
                          ("UMask", "0027")]:
            if unit.get(key) != want:
                fail("the unit's %s is %r, not %r" % (key, unit.get(key), want))
        binary = dest + unit["ExecStart"].split()[0]
        if not os.access(binary, os.X_OK):
            fail("the unit's ExecStart %s is not installed" % unit["ExecStart"])
        config = os.path.join(home, "config.db.json")
        if not os.path.isfile(config):
            fail("the README's steps leave no config.db.json in the main folder")
        if not os.path.isfile(os.path.join(home, "db.udl")):
            fail("korvald-adduser wrote no db.udl into the main folder")
        # The account's own home is not the main folder: nothing of /etc/skel lands there.
        skel = set(os.listdir("/etc/skel")) if os.path.isdir("/etc/skel") else set()
        copied = sorted(skel & set(os.listdir(home)))
        if copied:
            fail("the account's creation left %s in the main folder" % copied)

        # Free ports for this run; the file keeps its owner and mode.
        tcp, web = free_ports(2)
        with open(config) as f:
            cfg = json.load(f)
        cfg["port"] = tcp
        cfg["web_client_api"]["port"] = web
        with open(config, "w") as f:
            json.dump(cfg, f, indent=3)

        # The unit's descriptor limit, as far as this machine lets root raise it (a container
        # without CAP_SYS_RESOURCE keeps its hard limit).
        limit = int(unit["LimitNOFILE"])
        probe = "import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))"
        if subprocess.run([sys.executable, "-c", probe % (limit, limit)],
                          capture_output=True).returncode != 0:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            print("descriptor limit %d, not the unit's %d: this machine does not let root raise it"
                  % (hard, limit))
            limit = min(limit, hard)
        as_account = ["setpriv", "--reuid", user, "--regid", user, "--init-groups",
                      "--no-new-privs"]
        if not shutil.which("setpriv"):
            as_account = ["runuser", "-u", user, "--"]
        umask = int(unit["UMask"], 8)

        def as_unit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            os.umask(umask)

        log_path = os.path.join(work, "server.out")
        log = open(log_path, "w")
        server = subprocess.Popen(as_account + [binary], cwd=home, stdout=log,
                                  stderr=subprocess.STDOUT, preexec_fn=as_unit)
        deadline = time.time() + 60
        while not (accepts(tcp) and accepts(web)):
            if server.poll() is not None or time.time() > deadline:
                fail("the installed server did not start as %s (status %s):\n%s"
                     % (user, server.poll(), open(log_path).read()))
            time.sleep(0.1)
        if not http_login(web, "admin", password):
            fail("the login of admin was refused:\n" + open(log_path).read())
        print("the installed server runs as the service account; admin logged in")
        if os.path.exists(os.path.join(home, "db.udl")):
            fail("the server did not import and delete db.udl")
        key = os.stat(os.path.join(home, "account.key"))
        if key.st_uid != pwd.getpwnam(user).pw_uid:
            fail("account.key is not the service account's")

        server.send_signal(signal.SIGTERM)
        status = server.wait(timeout=60)
        server = None
        out = open(log_path).read()
        if status != 0 or "normal exit" not in out:
            fail("the server ended with status %s:\n%s" % (status, out))
        if "Permission denied" in out:
            fail("the server met a permission it lacks:\n" + out)
        # Under the unit's umask no file or folder the server made is open to other accounts.
        for d, dirs, files in os.walk(home):
            for name in dirs + files:
                path = os.path.join(d, name)
                if os.lstat(path).st_mode & 0o007:
                    fail("%s is open to other accounts (mode %o)"
                         % (path, os.lstat(path).st_mode & 0o777))
        print("SIGTERM: status 0")

        verify_unit(work, units[0], dest)
        ok = True
    finally:
        if server is not None:
            server.kill()
            server.wait()
        if exists(pwd.getpwnam, user):
            subprocess.run(["userdel", user], capture_output=True)
        if exists(grp.getgrnam, user):
            subprocess.run(["groupdel", user], capture_output=True)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("test folder kept: " + work)
    print("service install end to end in %.1f s" % (time.time() - started))


if __name__ == "__main__":
    main()
