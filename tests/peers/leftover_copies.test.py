"""A start of the real program clears what a killed Foundry import left in the temporary
folder: its private copy of the world's document store, named after the process that made it."""

import os
import shutil
import subprocess
import tempfile
import unittest

from kestu_program import Program


class LeftoverCopies(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestu-leftover-peer-")
        self.temp = os.path.join(self.folder, "tmp")
        os.makedirs(self.temp)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_start_removes_the_copies_of_ended_processes(self):
        # An import that was killed: its process is gone, its copy of the store is not.
        killed = subprocess.Popen(["sleep", "600"])
        killed.kill()
        killed.wait()
        leftover = os.path.join(self.temp, f"kestu-foundry-{killed.pid}-0")
        os.makedirs(os.path.join(leftover, "db"))
        with open(os.path.join(leftover, "db", "000005.ldb"), "wb") as table:
            table.write(b"\0" * (1 << 20))
        # A copy of a process that still runs (this test) is in use and stays.
        running = os.path.join(self.temp, f"kestu-foundry-{os.getpid()}-0")
        os.makedirs(running)

        program = Program(os.path.join(self.folder, "data"), os.path.join(self.folder, "kestu.toml"),
                          dict(os.environ, NO_COLOR="1", TMPDIR=self.temp), os.path.join(self.folder, "output.log"))
        try:
            self.assertFalse(os.path.exists(leftover), program.output())
            self.assertTrue(os.path.isdir(running))
        finally:
            program.stop()


if __name__ == "__main__":
    unittest.main()
