#!/usr/bin/env python3
"""scripts/run, the main command, with the programs of an existing build.

SPEAKD_RUN_NO_BUILD=1 keeps it from installing packages or building, so it starts the stand-in
(real MP3 from espeak-ng and lame) and speakd of the given build directory at once. The player is
the tests' fake one, first in PATH as mplayer, recording each play in FAKE_PLAYER_DIR.

Usage: run_script_test.py --source DIR --build DIR --fake-player PATH [unittest arguments]
"""

import argparse
import glob
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from environment import clean_environment, free_port  # noqa: E402

SOURCE = ""
BUILD = ""
FAKE_PLAYER = ""
START_SECONDS = 60  # the script's own waits are ten seconds each; this bounds the whole run


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="speakd-run-test-")
        bin_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(bin_dir)
        os.symlink(FAKE_PLAYER, os.path.join(bin_dir, "mplayer"))
        self.plays = os.path.join(self.dir.name, "plays")
        os.mkdir(self.plays)
        self.env = clean_environment()
        self.env.update(PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                        SPEAKD_RUN_NO_BUILD="1",
                        SPEAKD_BUILD_DIR=BUILD, FAKE_PLAYER_DIR=self.plays,
                        TMPDIR=self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def start(self, args, **env):
        return subprocess.Popen([os.path.join(SOURCE, "scripts", "run")] + args,
                                env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def finish(self, process, sig=None):
        """Its exit status and whole output; SIGKILL for the group if it outlives the bound."""
        if sig is not None:
            process.send_signal(sig)
        try:
            out, _ = process.communicate(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate(timeout=START_SECONDS)
            self.fail("scripts/run did not end in time: " + out.decode(errors="replace"))
        return process.returncode, out.decode(errors="replace")

    def interrupt_once_read(self, process, also):
        """Its whole output and SIGINT's end, once "Ctrl-C stops it." and ALSO have been shown."""
        out = b""
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + START_SECONDS
        while not (b"Ctrl-C stops it." in out and also in out):
            if time.monotonic() > deadline or not selector.select(deadline - time.monotonic()):
                break
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        selector.close()
        status, rest = self.finish(process, signal.SIGINT)
        text = out.decode(errors="replace") + rest
        self.assertEqual(status, 0, text)
        return text

    def test_a_taken_address_is_named_in_one_line_and_nothing_is_spoken(self):
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            other.setblocking(False)
            port = other.getsockname()[1]
            address = f"127.0.0.1:{port}"
            for args, env in (
                    (["--addr", address], {}),
                    ([f"--port={port}"], {}),
                    ([], {"SPEAKD_RUN_ADDR": address}),
                    (["--port", str(port), "a sample"], {"MPLAYER_HOME": self.dir.name})):
                with self.subTest(args=args, env=env):
                    status, out = self.finish(self.start(args, **env))
                    self.assertEqual(status, 1, out)
                    self.assertEqual(
                        out, f"run: {address} is taken by another program; choose another "
                        f"address with --addr 127.0.0.1:{port + 1} "
                        f"(or SPEAKD_RUN_ADDR=127.0.0.1:{port + 1})\n")
            # Not a connection reached the other program, and the player never ran.
            with self.assertRaises(BlockingIOError):
                other.accept()
        self.assertEqual(os.listdir(self.plays), [])
        self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith("speakd-run.")],
                         [], "the run's files were left behind")

    def test_a_bad_address_is_refused_before_anything_starts(self):
        for args in (["--port", "0"], ["--addr", "localhost"], ["--port", "65536"], ["--bogus"]):
            with self.subTest(args=args):
                status, out = self.finish(self.start(args))
                self.assertEqual(status, 2, out)
                self.assertTrue(out.startswith("run: "), out)
                self.assertEqual(out.count("\n"), 1, out)

    def test_on_a_free_address_it_speaks_once_and_serves_until_interrupted(self):
        port = free_port()
        process = self.start(["--port", str(port), "Testing scripts run"],
                             MPLAYER_HOME=self.dir.name)
        # Until it says how to stop it and speakd's request log has shown the sample.
        text = self.interrupt_once_read(process, b'GET     "/?q=')
        self.assertIn("run: speakd answered: ok\n", text)
        self.assertIn(f"speakd is serving on http://127.0.0.1:{port}/", text)
        self.assertIn('GET     "/?q=Testing+scripts+run"', text)
        # Its probe is no request: the sample is the one line of speakd's request log.
        self.assertEqual(text.count("[SPEAKD]"), 1, text)
        self.assertEqual(len(os.listdir(self.plays)), 1, text)
        self.assertIn("run: stopping\n", text)

    def test_without_a_sound_device_it_tells_how_to_record_and_nothing_of_sending(self):
        if glob.glob("/dev/snd/pcmC*") or os.path.exists("/proc/asound/cards"):
            self.skipTest("this machine has a sound device")
        for name in ("PULSE_SERVER", "XDG_RUNTIME_DIR"):
            self.env.pop(name, None)
        port = free_port()
        text = self.interrupt_once_read(self.start(["--port", str(port)]), b"no sound device")
        self.assertIn("run: no sound device was found", text)
        # The recipe leaves mplayer's messages on: its no-sound line is how speakd learns of it.
        recipe = next(line for line in text.splitlines() if "ao=pcm:file=" in line)
        self.assertNotIn("quiet", recipe)
        self.assertIn(f"speakd is serving on http://127.0.0.1:{port}/ (the local stand-in). "
                      "Ctrl-C stops it.\n", text)
        self.assertNotIn("texts", text)
        self.assertNotIn("curl", text)
        self.assertNotIn("[SPEAKD]", text)
        self.assertEqual(os.listdir(self.plays), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--fake-player", required=True)
    args, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    BUILD = os.path.abspath(args.build)
    FAKE_PLAYER = os.path.abspath(args.fake_player)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
