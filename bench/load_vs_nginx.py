#!/usr/bin/env python3
"""Static-file load: the real program against nginx, same files, loopback only.

Starts kestu-server (its web root pointed at a temporary folder) and nginx on 127.0.0.1,
then runs wrk against both, alternating servers, for index.html (969 bytes), a 1 MB and a
20 MB file and a client-side page (a path naming no file, answered with index.html), and prints requests per second, p50/p99 latency and the ratios (medians of the
rounds). Every run is bounded by --duration; nothing listens beyond loopback.

    bench/load_vs_nginx.py build/src/server/kestu-server [--duration 15] [--rounds 3]

Needs wrk and nginx (Debian packages wrk and nginx-light).
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from kestu_process import HOST, server_command, server_env, stop


# A path naming no file: both servers answer it with index.html.
CLIENT_PAGE = "/scenes/no-such-page"


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def make_files(root):
    os.makedirs(root)
    index = ("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kestu</title>"
             "<link rel=\"stylesheet\" href=\"/static/app.css\"></head>\n<body><main id=\"app\"></main>"
             "<script type=\"module\" src=\"/static/app.js\"></script></body></html>\n")
    index = index + "<!--" + "x" * (969 - len(index) - 8) + "-->\n"
    assert len(index.encode()) == 969, len(index.encode())
    with open(os.path.join(root, "index.html"), "w") as page:
        page.write(index)
    for name, size in (("one.bin", 1_000_000), ("twenty.bin", 20_000_000)):
        with open(os.path.join(root, name), "wb") as blob:
            blob.write(os.urandom(size))
    os.chmod(root, 0o755)


def wait_for_port(port, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} exited with {process.returncode}")
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start_kestu(program, folder, web):
    port = free_port()
    process = subprocess.Popen(server_command(program, folder, port), env=server_env(KESTU_WEB_ROOT=web),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process, port


def start_nginx(folder, web):
    port = free_port()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as text:
        text.write(f"""
daemon off;
worker_processes auto;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {folder}/nginx-body;
  proxy_temp_path {folder}/nginx-proxy;
  fastcgi_temp_path {folder}/nginx-fastcgi;
  uwsgi_temp_path {folder}/nginx-uwsgi;
  scgi_temp_path {folder}/nginx-scgi;
  types {{ text/html html; application/octet-stream bin; }}
  server {{
    listen {HOST}:{port};
    root {web};
    add_header cache-control no-cache;
    location / {{ try_files $uri /index.html; }}
  }}
}}
""")
    process = subprocess.Popen(["nginx", "-c", conf, "-p", folder], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process, port


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, path, args):
    command = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s",
               f"--timeout", "10s", "--latency", f"http://{HOST}:{port}{path}"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=args.duration + 60).stdout
    if "Latency Distribution" not in out:
        raise RuntimeError(f"wrk gave no figures for port {port}, {path}:\n{out}")
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s*50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s*99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{errors.group(1)} failed answers from port {port} for {path}")
    return rate, p50, p99


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="path to kestu-server")
    parser.add_argument("--duration", type=int, default=15, help="seconds per wrk run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install wrk nginx-light")

    folder = tempfile.mkdtemp(prefix="kestu-load-")
    os.chmod(folder, 0o755)
    web = os.path.join(folder, "web")
    make_files(web)
    kestu, kestu_port = start_kestu(os.path.abspath(args.program), folder, web)
    nginx, nginx_port = start_nginx(folder, web)
    try:
        print(f"wrk {args.threads} threads x {args.connections} connections, {args.rounds} x {args.duration} s, "
              f"alternating servers")
        print(f"{'file':<12} {'kestu req/s':>12} {'p50 ms':>8} {'p99 ms':>8} {'nginx req/s':>12} {'p50 ms':>8} "
              f"{'p99 ms':>8} {'ratio':>7}")
        for label, path in (("index.html", "/index.html"), ("1 MB", "/one.bin"), ("20 MB", "/twenty.bin"),
                            ("fallback", CLIENT_PAGE)):
            results = {"kestu": [], "nginx": []}
            for _ in range(args.rounds):
                results["kestu"].append(run_wrk(kestu_port, path, args))
                results["nginx"].append(run_wrk(nginx_port, path, args))
            mine = [statistics.median(column) for column in zip(*results["kestu"])]
            theirs = [statistics.median(column) for column in zip(*results["nginx"])]
            print(f"{label:<12} {mine[0]:>12,.0f} {mine[1]:>8.2f} {mine[2]:>8.2f} {theirs[0]:>12,.0f} "
                  f"{theirs[1]:>8.2f} {theirs[2]:>8.2f} {mine[0] / theirs[0]:>6.2f}x", flush=True)
    finally:
        stop(kestu, nginx)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
