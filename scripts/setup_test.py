#!/usr/bin/env python3
"""scripts/setup asks apt for what building and running need, and with --tests also for the
tests' tools and runs npm ci for the peer tests.

It runs the real script in a copy of its folder, with stand-ins for dpkg-query (nothing is
installed), apt-get and npm that only write down how they were called.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

TEST_ONLY = {"ffmpeg", "nginx-light", "pebble", "wrk", "nghttp2-client", "nodejs", "npm", "sqlite3"}
FOR_THE_BUILD = {"cmake", "ninja-build", "libboost1.81-dev", "libgtest-dev", "libpcre2-dev", "woff2", "fonts-jura", "curl"}


def stand_in(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as script:
        script.write("#!/bin/bash\n" + body + "\n")
    os.chmod(path, stat.S_IRWXU)


def run_setup(arguments):
    """The packages apt-get was asked to install, and whether npm ci ran."""
    with tempfile.TemporaryDirectory(prefix="kestu-setup-test-") as tree:
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(HERE, "setup"), os.path.join(tree, "scripts", "setup"))
        os.makedirs(os.path.join(tree, "tests", "peers"))
        with open(os.path.join(tree, "tests", "peers", "package-lock.json"), "w") as lock:
            lock.write("{}\n")
        tools = os.path.join(tree, "bin")
        os.makedirs(tools)
        # Only the stand-ins and the few real tools the script uses: no node, so apt is asked for it.
        for tool in ("bash", "dirname", "grep", "id"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        calls = os.path.join(tree, "calls")
        stand_in(tools, "dpkg-query", "exit 1")
        stand_in(tools, "apt-get", f'echo "apt-get $*" >> {calls}')
        stand_in(tools, "npm", f'echo "npm $* in ${{PWD##*/}}" >> {calls}')
        stand_in(tools, "sudo", '"$@"')
        env = {"PATH": tools, "HOME": tree}
        subprocess.run(["bash", os.path.join(tree, "scripts", "setup"), *arguments], env=env, check=True)
        with open(calls) as lines:
            called = lines.read().splitlines()
    installs = [line.split()[1:] for line in called if line.startswith("apt-get install")]
    assert len(installs) == 1, called
    packages = {word for word in installs[0] if not word.startswith("-") and word != "install"}
    return packages, any(line.startswith("npm ci ") and line.endswith(" in peers") for line in called)


def main():
    checks = []
    packages, ran_npm = run_setup([])
    checks.append((FOR_THE_BUILD <= packages, f"scripts/setup misses {sorted(FOR_THE_BUILD - packages)}"))
    checks.append((not (TEST_ONLY & packages), f"scripts/setup installs the tests' {sorted(TEST_ONLY & packages)}"))
    checks.append((not ran_npm, "scripts/setup ran npm ci"))

    with_tests, ran_npm = run_setup(["--tests"])
    missing = (packages | TEST_ONLY) - with_tests
    checks.append((not missing, f"scripts/setup --tests misses {sorted(missing)}"))
    checks.append((ran_npm, "scripts/setup --tests did not run npm ci in tests/peers"))

    bad = subprocess.run(["bash", os.path.join(HERE, "setup"), "--test"], capture_output=True, text=True)
    checks.append((bad.returncode == 2 and "usage: scripts/setup [--tests]" in bad.stderr,
                   f"a wrong flag: exit {bad.returncode}, {bad.stderr!r}"))

    failed = [text for ok, text in checks if not ok]
    for text in failed:
        print(text)
    print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
