"""Starting and stopping the real program for the benches driven from Python."""

import os
import subprocess

HOST = "127.0.0.1"


def server_command(program, folder, port):
    """kestu-server on loopback, its data folder and settings file in `folder`, no browser."""
    return [program, "--port", str(port), "--bind", HOST, "--data", os.path.join(folder, "data"),
            "--config", os.path.join(folder, "kestu.toml"), "--no-browser"]


def server_env(**extra):
    """The environment for it: plain, quiet logs, and `extra`."""
    return dict(os.environ, NO_COLOR="1", SPDLOG_LEVEL="warn", **extra)


def stop(*processes):
    """Asks every process to end at once, then gives each 30 s before killing it."""
    for process in processes:
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
