"""The real program for the Python peer tests: started on port 0 of loopback with its output in
a log file, and stopped."""

import os
import re
import subprocess
import time

PROGRAM = os.environ["KESTU_SERVER"]
HOST = "127.0.0.1"


class LoggedProcess:
    """A process whose output (both streams) goes to the file `log_path`."""

    def __init__(self, command, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def wait_for_output(self, text, seconds=60):
        """The output once it holds `text`: lines are written when their moment comes, which
        may be after the event a test saw."""
        deadline = time.monotonic() + seconds
        while True:
            output = self.output()
            if text in output:
                return output
            if time.monotonic() >= deadline:
                raise AssertionError(f"{text!r} not in the output within {seconds} s:\n{output}")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


class Program(LoggedProcess):
    """kestu-server with its data folder `data` and settings file `config`. Waits a minute at most
    for the banner (with `wait_for_join`, for the first-run link as well): `port` is the HTTP port
    it printed, `join_token` the first-run token or None."""

    def __init__(self, data, config, env, log_path, wait_for_join=False):
        super().__init__([PROGRAM, "--port", "0", "--bind", HOST, "--data", data, "--config", config, "--no-browser"],
                         env, log_path)
        self.port = None
        self.join_token = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (self.port and (self.join_token or not wait_for_join)):
            text = self.output()
            if match := re.search(r"On this computer: +http://localhost:(\d+)", text):
                self.port = int(match.group(1))
            if match := re.search(r"/join/([0-9a-f]{64}) to set", text):
                self.join_token = match.group(1)
            if self.process.poll() is not None:
                raise RuntimeError("the program exited:\n" + text)
            time.sleep(0.05)
        if not self.port:
            raise RuntimeError("no banner in time:\n" + self.output())
        if not self.join_token:
            # The first-run block follows the banner at once.
            if match := re.search(r"/join/([0-9a-f]{64}) to set", self.output()):
                self.join_token = match.group(1)
