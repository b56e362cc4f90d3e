#!/usr/bin/env python3
"""Installing a 500 MB Dungeondraft pack through the upload route of the real program.

Writes a pack file (Godot PCK, pack format 1) of --mb megabytes made of pictures of --entry-mb
each, starts kestu-server on a loopback port with a fresh data folder, signs in as its first
administrator and uploads the pack with curl (streamed from the file, no multipart). Prints the
upload's MB/s beside `cp` of the same file on the same file system, as a ratio, and the
server's peak resident memory (VmHWM) before and after the upload beside the largest entry:
the upload must never hold the pack in memory. Every run is bounded by --timeout.

    bench/ddpack_upload.py build/src/server/kestu-server [--mb 500] [--entry-mb 2] [--rounds 3]

Needs curl (Debian package curl).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from kestu_process import HOST, server_command, server_env, stop


def write_pack(path, total_mb, entry_mb):
    """A pack of PNG-signed pictures, written in the public PCK layout (format 1)."""
    entry = entry_mb * 1024 * 1024
    count = max(1, total_mb // entry_mb)
    files = [("res://packs/bench.json", json.dumps({"id": "bench", "name": "Bench"}).encode(), None)]
    for i in range(count):
        files.append((f"res://packs/bench/textures/objects/p{i}.png", None, entry))
    header = b"GDPC" + struct.pack("<IIII", 1, 3, 5, 0) + b"\0" * 64 + struct.pack("<I", len(files))
    table_size = sum(4 + (len(p.encode()) + 3) // 4 * 4 + 8 + 8 + 16 for p, _, _ in files)
    offset = len(header) + table_size
    table = b""
    for name, data, size in files:
        encoded = name.encode()
        padded = encoded + b"\0" * ((len(encoded) + 3) // 4 * 4 - len(encoded))
        size = len(data) if data is not None else size
        table += struct.pack("<I", len(padded)) + padded + struct.pack("<QQ", offset, size) + b"\0" * 16
        offset += size
    block = b"\x89PNG\r\n\x1a\n" + os.urandom(entry - 8)
    with open(path, "wb") as out:
        out.write(header + table)
        for _, data, _ in files:
            out.write(data if data is not None else block)
    return os.path.getsize(path), entry


def start_server(program, folder):
    process = subprocess.Popen(server_command(program, folder, 0), env=server_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    port = token = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and token is None:
        line = process.stdout.readline()
        if not line:
            raise RuntimeError("the server ended before its banner")
        found = re.search(r"On this computer: +http://localhost:(\d+)", line)
        if found:
            port = int(found.group(1))
        found = re.search(r"/join/([0-9a-f]{64})", line)
        if found:
            token = found.group(1)
    if port is None or token is None:
        raise RuntimeError("no banner with a first-run link")
    threading.Thread(target=process.stdout.read, daemon=True).start()
    return process, port, token


def sign_in(port, token):
    request = urllib.request.Request(f"http://{HOST}:{port}/api/join", method="POST",
                                     data=json.dumps({"token": token, "password": "bench-password-1"}).encode(),
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.headers["set-cookie"].split(";")[0]


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))


def timed(command, timeout):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {result.stderr}")
    return elapsed, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="path to kestu-server")
    parser.add_argument("--mb", type=int, default=500)
    parser.add_argument("--entry-mb", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=600, help="seconds for one upload at most")
    args = parser.parse_args()
    if not shutil.which("curl"):
        sys.exit("curl is missing: apt-get install curl")

    folder = tempfile.mkdtemp(prefix="kestu-ddpack-bench-")
    process = None
    try:
        pack = os.path.join(folder, "bench.dungeondraft_pack")
        size, entry = write_pack(pack, args.mb, args.entry_mb)
        megabytes = size / 1e6
        process, port, token = start_server(args.program, folder)
        cookie = sign_in(port, token)
        before = peak_kib(process.pid)

        upload_rates, copy_rates = [], []
        for _ in range(args.rounds):
            copy = os.path.join(folder, "copy.dungeondraft_pack")
            elapsed, _ = timed(["cp", pack, copy], args.timeout)
            os.remove(copy)
            copy_rates.append(megabytes / elapsed)
            elapsed, out = timed(
                ["curl", "-sS", "--fail-with-body", "-X", "POST", "-T", pack, "-H", f"cookie: {cookie}",
                 "-H", "content-type: application/octet-stream",
                 f"http://{HOST}:{port}/api/ddpacks/upload?name=bench.dungeondraft_pack"], args.timeout)
            if '"imported":["Bench"]' not in out:
                raise RuntimeError(f"the upload did not install the pack: {out[:300]}")
            upload_rates.append(megabytes / elapsed)
        after = peak_kib(process.pid)

        upload, copy = statistics.median(upload_rates), statistics.median(copy_rates)
        print(f"pack {megabytes:.0f} MB in {size // entry} entries of {entry / 1e6:.1f} MB, {args.rounds} rounds (medians)")
        print(f"upload and install: {upload:8.1f} MB/s")
        print(f"cp of the same file: {copy:8.1f} MB/s")
        print(f"ratio upload / cp:   {upload / copy:8.3f}")
        print(f"server peak RSS: {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after "
              f"(+{(after - before) / 1024:.1f} MiB; largest entry {entry / 1048576:.1f} MiB, "
              f"pack {size / 1048576:.0f} MiB)")
    finally:
        if process:
            stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
