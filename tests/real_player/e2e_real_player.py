#!/usr/bin/env python3
"""The whole road with nothing faked but the cloud.

speakd is configured for speech-cloud-standin (real MP3 from espeak-ng and lame) and plays through
Debian's real mplayer, found through PATH. There is no sound card in CI, so mplayer is pointed at a
file without touching speakd's command line: MPLAYER_HOME names a folder whose config holds
ao=pcm:file=<wav> and really-quiet=yes. mplayer exits 0 even for a missing or broken file, so the
WAV is the proof: it must exist and last as long as the MP3 (sox's soxi), within 0.1 s.
One more test points mplayer at an ALSA device that does not exist: mplayer then exits 0 having
played nothing, and speakd must answer 500 with mplayer's own words for it. And the example
program speechsdk-asr, given the stand-in's settings, must print what pocketsphinx hears in
Debian's recording of "go forward ten meters". The chime the build wrote (the one the package
installs) must play whole in mplayer, and a speakd with SPEAKD_CHIME must play it whole before the
text. With SPEAKD_SPLIT=sentences, a text of three sentences must play whole, piece by piece.

Usage: e2e_real_player.py --speakd PATH --standin PATH --asr PATH --chime PATH [--emulator PATH]
       [unittest arguments]
(--emulator: run the programs through it, e.g. qemu-arm for a cross build; empty: directly)
Every tool it needs must be installed (scripts/install-deps --tests does it): a missing one fails the test.
"""

import argparse
import json
import os
import re
import secrets
import select
import selectors
import shutil
import signal
import socket
import ssl
import string
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from environment import clean_environment, free_port  # noqa: E402

SPEAKD = []  # the command that starts speakd, emulator first if any
STANDIN = []
ASR = []
CHIME = ""  # the built chime.wav
CHIME_SECONDS = 0.6
RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"  # pocketsphinx-testdata
STARTUP_SECONDS = 20
REQUEST_SECONDS = 90
TOLERANCE_SECONDS = 0.1


def random_key(length):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(length))


def duration(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"soxi -D {path} failed: {out.stderr.strip()}")
    return float(out.stdout)


TEMPORARY_AUDIO = re.compile(r"^[0-9a-f]{32}\.mp3$")


def temporary_audio_files():
    """The files in /tmp named like speakd's temporary audio: 32 hexadecimal digits and .mp3."""
    return {name for name in os.listdir("/tmp") if TEMPORARY_AUDIO.match(name)}


def left_behind(before):
    """Files of that kind that appeared since `before` and are still there a while later (another
    test running at the same time may have one in flight for a moment)."""
    deadline = time.monotonic() + 5
    new = temporary_audio_files() - before
    while new and time.monotonic() < deadline:
        time.sleep(0.1)
        new &= temporary_audio_files()
    return sorted(new)


class RealPlayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("mplayer", "soxi", "espeak-ng", "lame",
                                     "pocketsphinx_continuous") if shutil.which(tool) is None]
        if not os.path.exists(RECORDING):
            missing.append(RECORDING)
        if missing:
            raise AssertionError("not installed (run scripts/install-deps --tests): " + " ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="speakd-real-player-")
        cls.api_key = random_key(24)
        cls.secret_key = random_key(32)
        cls.standin = None
        cls.speakd = None
        try:
            cls.start_standin()
            cls.start_speakd()
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def start_standin(cls):
        env = clean_environment()
        env.update(SPEAKD_API_KEY=cls.api_key, SPEAKD_SECRET_KEY=cls.secret_key)
        cls.standin_log = open(os.path.join(cls.dir, "standin.log"), "wb")
        cls.standin = subprocess.Popen(
            STANDIN + ["--listen", "127.0.0.1:0", "--state-dir", os.path.join(cls.dir, "state")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=cls.standin_log,
            bufsize=0)
        # Its settings lines come once it listens: NAME=value, the CA file last, and nothing else
        # on standard output. Unbuffered, so that a line read leaves nothing behind that the
        # selector would not see.
        cls.settings = {}
        selector = selectors.DefaultSelector()
        selector.register(cls.standin.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + STARTUP_SECONDS
        while "SPEAKD_CA_FILE" not in cls.settings:
            if time.monotonic() > deadline or not selector.select(deadline - time.monotonic()):
                raise AssertionError("the stand-in printed no settings in time")
            line = cls.standin.stdout.readline().decode()
            if not line:
                raise AssertionError("the stand-in ended: " + cls.log("standin.log"))
            name, sep, value = line.rstrip("\n").partition("=")
            if not (sep and re.fullmatch(r"SPEAKD_[A-Z_]+", name)):
                raise AssertionError(f"the stand-in printed {line!r}, not a NAME=value setting")
            cls.settings[name] = value
        selector.close()
        cls.base_url = cls.settings["SPEAKD_TTS_BASE_URL"]

    @classmethod
    def start_speakd(cls):
        cls.mplayer_home = os.path.join(cls.dir, "mplayer")
        os.mkdir(cls.mplayer_home)
        cls.speakd, cls.port = cls.spawn_speakd({}, "speakd.log")

    @classmethod
    def spawn_speakd(cls, settings, log_name):
        """A speakd for the stand-in with these settings besides, its output in log_name, once it
        accepts connections: (process, port)."""
        env = clean_environment()
        env.update(cls.settings)
        env.update(SPEAKD_API_KEY=cls.api_key, SPEAKD_SECRET_KEY=cls.secret_key,
                   SPEAKD_MODE="release", MPLAYER_HOME=cls.mplayer_home)
        env.update(settings)
        # The free port may be taken between the probe and speakd's listen: try a few.
        for _ in range(3):
            port = free_port()
            log = open(os.path.join(cls.dir, log_name), "wb")
            process = subprocess.Popen(SPEAKD + ["-addr", f"127.0.0.1:{port}"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT)
            log.close()
            deadline = time.monotonic() + STARTUP_SECONDS
            while time.monotonic() < deadline and process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return process, port
                except OSError:
                    time.sleep(0.05)
            cls.stop(process, signal.SIGTERM)
        raise AssertionError("speakd did not start: " + cls.log(log_name))

    @classmethod
    def stop(cls, process, sig):
        if process is None or process.poll() is not None:
            return
        process.send_signal(sig)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=15)

    @classmethod
    def stop_all(cls):
        cls.stop(cls.speakd, signal.SIGTERM)
        cls.stop(cls.standin, signal.SIGINT)
        if cls.standin is not None:
            cls.standin.stdout.close()

    @classmethod
    def log(cls, name):
        with open(os.path.join(cls.dir, name), "rb") as f:
            return f.read().decode(errors="replace")

    def cloud_mp3(self, text):
        """The stand-in's MP3 for text, asked for the way the speech client asks."""
        context = ssl.create_default_context(cafile=self.settings["SPEAKD_CA_FILE"])
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))

        def post(path, fields):
            data = urllib.parse.urlencode(fields).encode()
            with opener.open(self.base_url + path, data=data, timeout=REQUEST_SECONDS) as answer:
                return answer.headers.get("Content-Type"), answer.read()

        _, token = post("/oauth/2.0/token", {"grant_type": "client_credentials",
                                             "client_id": self.api_key,
                                             "client_secret": self.secret_key})
        kind, audio = post("/text2audio", {
            "tex": text, "tok": json.loads(token)["access_token"], "cuid": "", "ctp": 1,
            "lan": "zh", "spd": 5, "pit": 5, "vol": 5, "per": 0})
        self.assertEqual(kind, "audio/mp3", audio[:200])
        return audio

    def configure_mplayer(self, lines):
        with open(os.path.join(self.mplayer_home, "config"), "w") as config:
            config.write("".join(line + "\n" for line in lines))

    def ask(self, text, port=None):
        """speakd's answer to GET /?q=text: (status, body)."""
        url = f"http://127.0.0.1:{port or self.port}/?q=" + urllib.parse.quote(text)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(url, timeout=REQUEST_SECONDS) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(errors="replace")

    def speak(self, name, text):
        wav = os.path.join(self.dir, name + ".wav")
        self.configure_mplayer([f"ao=pcm:file={wav}", "really-quiet=yes"])

        before = temporary_audio_files()
        self.assertEqual(self.ask(text), (200, "ok"), self.log("speakd.log"))

        self.assertTrue(os.path.isfile(wav), "mplayer wrote no WAV")
        mp3 = os.path.join(self.dir, name + ".mp3")
        with open(mp3, "wb") as f:
            f.write(self.cloud_mp3(text))
        played, synthesised = duration(wav), duration(mp3)
        print(f"\n{name}: WAV {played:.3f} s, MP3 {synthesised:.3f} s", file=sys.stderr)
        self.assertGreater(synthesised, 0.5, "the MP3 is too short to be speech")
        self.assertLessEqual(abs(played - synthesised), TOLERANCE_SECONDS,
                             f"WAV {played} s, MP3 {synthesised} s")

        self.assertEqual(left_behind(before), [], "speakd left its temporary file behind")

    def test_1_english(self):
        self.speak("english", "Hello from speakd. This text went through the whole road.")

    def test_2_chinese(self):
        self.speak("chinese", "你好，这是语音服务的测试。")

    def test_3_no_audio_device_is_a_failure(self):
        # No card 99 here. (With really-quiet=yes mplayer would not say why, so it is left out.)
        self.configure_mplayer(["ao=alsa:device=hw=99.0"])
        before = temporary_audio_files()
        status, body = self.ask("Nobody hears this.")
        self.assertEqual((status, body),
                         (500, "mplayer: Could not open/initialize audio device -> no sound.\n"),
                         self.log("speakd.log"))
        self.assertIn('msg="play error: mplayer: Could not open/initialize audio device -> no '
                      'sound."', self.log("speakd.log"))
        self.assertEqual(left_behind(before), [], "speakd left its temporary file behind")

    def test_3a_speechsdk_asr_hears_a_recording(self):
        env = clean_environment()
        env.update(self.settings)
        env.update(SPEAKD_API_KEY=self.api_key, SPEAKD_SECRET_KEY=self.secret_key)
        out = subprocess.run(ASR + [RECORDING], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=REQUEST_SECONDS)
        self.assertEqual((out.returncode, out.stdout.decode(errors="replace")),
                         (0, "go forward ten meters\n"),
                         out.stderr.decode(errors="replace") + self.log("standin.log"))
        self.assertIn("POST /server_api -> 200 application/json", self.log("standin.log"))
        self.assertIn("(recognised as English)", self.log("standin.log"))

    def test_3b_the_packaged_chime_plays(self):
        # Played as speakd plays a file: "mplayer FILE", its settings from MPLAYER_HOME.
        wav = os.path.join(self.dir, "chime-played.wav")
        self.configure_mplayer([f"ao=pcm:file={wav}", "really-quiet=yes"])
        env = clean_environment()
        env.update(MPLAYER_HOME=self.mplayer_home)
        out = subprocess.run(["mplayer", CHIME], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=REQUEST_SECONDS)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        self.assertTrue(os.path.isfile(wav), "mplayer wrote no WAV")
        self.assertLessEqual(abs(duration(wav) - CHIME_SECONDS), TOLERANCE_SECONDS)
        self.assertLessEqual(abs(duration(CHIME) - CHIME_SECONDS), 0.001)

    def test_3c_the_chime_plays_then_the_text(self):
        # mplayer takes the settings of a file named chime.wav from chime.wav.conf in its home:
        # the chime's sound goes to a WAV of its own, the text's to another.
        chime_wav = os.path.join(self.dir, "chime-before.wav")
        text_wav = os.path.join(self.dir, "after-chime.wav")
        self.configure_mplayer([f"ao=pcm:file={text_wav}", "really-quiet=yes"])
        conf = os.path.join(self.mplayer_home, os.path.basename(CHIME) + ".conf")
        with open(conf, "w") as f:
            f.write(f"ao=pcm:file={chime_wav}\n")
        speakd, port = self.spawn_speakd({"SPEAKD_CHIME": CHIME}, "speakd-chime.log")
        try:
            text = "The chime went first."
            self.assertEqual(self.ask(text, port), (200, "ok"), self.log("speakd-chime.log"))
        finally:
            self.stop(speakd, signal.SIGTERM)
            os.remove(conf)
        self.assertNotIn("chime error", self.log("speakd-chime.log"))
        self.assertTrue(os.path.isfile(chime_wav), "mplayer wrote no WAV of the chime")
        self.assertLessEqual(abs(duration(chime_wav) - CHIME_SECONDS), TOLERANCE_SECONDS)
        mp3 = os.path.join(self.dir, "after-chime.mp3")
        with open(mp3, "wb") as f:
            f.write(self.cloud_mp3(text))
        self.assertLessEqual(abs(duration(text_wav) - duration(mp3)), TOLERANCE_SECONDS)
        # The chime's player had ended (its WAV complete) before the text's began.
        self.assertLessEqual(os.stat(chime_wav).st_mtime_ns, os.stat(text_wav).st_mtime_ns)

    def test_3d_a_text_in_pieces_plays_whole(self):
        # Each piece has a player of its own. Their sound goes, one after the other, into a pipe
        # that the test holds open and reads (raw PCM, no WAV header to be rewritten), and must be
        # as long as the pieces' MP3s decoded alone by the same mplayer.
        pieces = ["The first sentence is here. ", "Then a second one follows it. ",
                  "And the third one ends the text."]
        fifo = os.path.join(self.dir, "pieces.pcm")
        os.mkfifo(fifo)
        self.configure_mplayer([f"ao=pcm:nowaveheader:file={fifo}", "really-quiet=yes"])
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        holder = os.open(fifo, os.O_WRONLY)  # no end of the stream between two players
        heard = bytearray()
        done = threading.Event()

        def read():
            while True:
                try:
                    chunk = os.read(reader, 1 << 16)
                except BlockingIOError:
                    if done.is_set():
                        return
                    select.select([reader], [], [], 0.1)
                    continue
                heard.extend(chunk)

        thread = threading.Thread(target=read)
        thread.start()
        before = temporary_audio_files()
        speakd, port = None, None
        try:
            speakd, port = self.spawn_speakd({"SPEAKD_SPLIT": "sentences"}, "speakd-pieces.log")
            answer = self.ask("".join(pieces), port)
        finally:
            self.stop(speakd, signal.SIGTERM)
            done.set()
            thread.join(timeout=REQUEST_SECONDS)
            os.close(holder)
            os.close(reader)
        log = self.log("speakd-pieces.log")
        self.assertEqual(answer, (200, "ok"), log)
        self.assertEqual(log.count("tts content:"), 1, log)
        self.assertEqual(left_behind(before), [], "speakd left a temporary file behind")

        alone = 0
        for n, piece in enumerate(pieces):
            mp3 = os.path.join(self.dir, f"piece-{n}.mp3")
            pcm = os.path.join(self.dir, f"piece-{n}.pcm")
            with open(mp3, "wb") as f:
                f.write(self.cloud_mp3(piece))
            self.configure_mplayer([f"ao=pcm:nowaveheader:file={pcm}", "really-quiet=yes"])
            env = clean_environment()
            env.update(MPLAYER_HOME=self.mplayer_home)
            out = subprocess.run(["mplayer", mp3], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=REQUEST_SECONDS)
            self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
            alone += os.path.getsize(pcm)
        print(f"\npieces: {len(heard)} bytes of PCM heard, {alone} alone", file=sys.stderr)
        self.assertGreater(alone, 0)
        self.assertLessEqual(abs(len(heard) - alone), alone * 0.02)

    def test_4_standin_stops_cleanly_on_interrupt(self):
        self.stop(self.standin, signal.SIGINT)
        self.assertEqual(self.standin.returncode, 0, self.log("standin.log"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--speakd", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--asr", required=True)
    parser.add_argument("--chime", required=True)
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    emulator = [args.emulator] if args.emulator else []
    SPEAKD = emulator + [os.path.abspath(args.speakd)]
    STANDIN = emulator + [os.path.abspath(args.standin)]
    ASR = emulator + [os.path.abspath(args.asr)]
    CHIME = os.path.abspath(args.chime)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
