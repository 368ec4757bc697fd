"""Tests of bissblock: layout agreement with bisshost, control-field rules,
and a block that the running process writes and is stopped through."""

import json
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bissblock  # noqa: E402

BIN = os.environ.get("BISS_BIN_DIR", "")
BISSHOST = os.path.join(BIN, "bisshost")
BISSACQ = os.path.join(BIN, "bissacq")
RTSIM = os.path.join(BIN, "rtsim")

_counter = [0]


def unique(prefix="pytest"):
    _counter[0] += 1
    return "%s-%d-%d" % (prefix, os.getpid(), _counter[0])


def shm(name):
    return os.path.join("/dev/shm", name)


class BlockFixture(unittest.TestCase):
    def setUp(self):
        self.name = unique()
        self.block = bissblock.Block.create(self.name)

    def tearDown(self):
        self.block.close()
        if os.path.exists(shm(self.name)):
            os.unlink(shm(self.name))

    def raw(self):
        with open(shm(self.name), "rb") as f:
            return f.read()


@unittest.skipUnless(os.access(BISSHOST, os.X_OK), "bisshost not built")
class AgreesWithBisshost(BlockFixture):
    def test_every_field_reads_the_same_as_bisshost(self):
        # Distinct values in every slot, written as raw bytes behind the module's back.
        with open(shm(self.name), "r+b") as f:
            f.seek(0)
            f.write(struct.pack("<I", 0xDEADBEEF))
            f.write(struct.pack("<I", 0x11111111))  # reserved gap
            f.write(struct.pack("<10d", *[10.5 + i for i in range(10)]))
            f.write(struct.pack("<10d", *[0.01 * (i + 1) for i in range(10)]))
            f.write(struct.pack("<5i", 0, 1, 0, 1, 1))
            f.write(struct.pack("<ii", -7, 0x7FFFFFFF))
        s = self.block.read()
        out = subprocess.run([BISSHOST, "show", self.name, "--json"], capture_output=True,
                             text=True, check=True).stdout
        theirs = json.loads(out)
        self.assertEqual(theirs["dwStopFlag"], s.dwStopFlag)
        self.assertEqual(theirs["dAngle"], [list(r) for r in s.dAngle])
        self.assertEqual(theirs["dTime"], [list(r) for r in s.dTime])
        self.assertEqual(theirs["nChannelError"], list(s.nChannelError))
        self.assertEqual(theirs["nDisplayTimes"], s.nDisplayTimes)
        self.assertEqual(theirs["nErrorCheck"], s.nErrorCheck)
        self.assertEqual(s.dAngle[1][2], 10.5 + 7)
        self.assertEqual(s.dTime[0][4], 0.01 * 5)
        self.assertEqual(self.block.get("dAngle[1][2]"), 17.5)
        self.assertEqual(self.block.get("nChannelError[3]"), 1)

    def test_a_value_set_here_is_what_bisshost_gets(self):
        cases = [("dwStopFlag", 0xFFFFFFFF, "4294967295"), ("nDisplayTimes", -5, "-5"),
                 ("nErrorCheck", 0x80000000, "-2147483648"), ("nErrorCheck", -1, "-1")]
        for field, value, shown in cases:
            with self.subTest(field=field, value=value):
                self.block.set(field, value)
                out = subprocess.run([BISSHOST, "get", self.name, field], capture_output=True,
                                     text=True, check=True).stdout.strip()
                self.assertEqual(out, shown)

    def test_a_value_bisshost_sets_is_read_here(self):
        subprocess.run([BISSHOST, "set", self.name, "nDisplayTimes", "3"], check=True)
        subprocess.run([BISSHOST, "stop", self.name], check=True, capture_output=True)
        s = self.block.read()
        self.assertEqual((s.nDisplayTimes, s.dwStopFlag), (3, 1))


class BadUse(BlockFixture):
    def test_refused_settings_change_nothing(self):
        before = self.raw()
        cases = [("dAngle", 1), ("nChannelError", 0), ("dwReserved", 0), ("dwStopFlag", -1),
                 ("dwStopFlag", 1 << 32), ("nDisplayTimes", 1 << 31), ("nErrorCheck", -(1 << 31) - 1),
                 ("nDisplayTimes", 1.5), ("nDisplayTimes", "3"), ("dwStopFlag", True)]
        for field, value in cases:
            with self.subTest(field=field, value=value):
                with self.assertRaises(bissblock.BlockError):
                    self.block.set(field, value)
        self.assertEqual(self.raw(), before)

    def test_missing_and_too_small_blocks_are_refused(self):
        with self.assertRaisesRegex(bissblock.BlockError, "no block"):
            bissblock.Block.open(unique("missing"))
        small = unique("small")
        with open(shm(small), "wb") as f:
            f.write(b"\0" * (bissblock.EXTENT - 1))
        try:
            with self.assertRaisesRegex(bissblock.BlockError, "smaller"):
                bissblock.Block.open(small)
        finally:
            os.unlink(shm(small))

    def test_second_create_is_refused_and_keeps_the_block(self):
        self.block.set("nDisplayTimes", 42)
        with self.assertRaisesRegex(bissblock.BlockError, "already exists"):
            bissblock.Block.create(self.name)
        self.assertEqual(self.block.read().nDisplayTimes, 42)
        self.assertEqual(os.stat(shm(self.name)).st_size, bissblock.NEW_BLOCK_SIZE)

    def test_created_block_is_private_and_zeroed(self):
        st = os.stat(shm(self.name))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(self.raw(), b"\0" * bissblock.NEW_BLOCK_SIZE)

    def test_malformed_field_names_are_block_errors(self):
        for field in ["dAngle[a][b]", "dAngle[0][0", "dAngle[0]]", "dAngle[0][0]x", "dAngle[2][0]",
                      "dTime[0][5]", "dAngle[0]", "nChannelError[5]", "nChannelError[0][0]",
                      "dwStopFlag[0]", "dwReserved", "", "dAngle[-1][0]", None, 3]:
            with self.subTest(field=field):
                with self.assertRaises(bissblock.BlockError):
                    self.block.get(field)
        self.assertEqual(self.block.get("dAngle[1][4]"), 0.0)

    def test_names_that_leave_the_folder_are_refused(self):
        for name in ["", "a/b", "..", "x" * 300]:
            with self.subTest(name=name):
                with self.assertRaises(bissblock.BlockError):
                    bissblock.Block.open(name)

    def test_read_only_block_reads_but_cannot_be_set(self):
        self.block.set("nDisplayTimes", 9)
        with bissblock.Block.open(self.name, writable=False) as ro:
            self.assertEqual(ro.read().nDisplayTimes, 9)
            with self.assertRaises(bissblock.BlockError):
                ro.stop()
        self.assertEqual(self.block.read().dwStopFlag, 0)


class OddObjects(unittest.TestCase):
    """Objects that are not blocks are refused at once (a FIFO used to block
    the open forever), with one message per kind, and nothing is written
    anywhere (a symbolic link used to be followed and written through)."""

    def setUp(self):
        self.name = unique("pyodd")
        self.path = shm(self.name)
        self.target = None
        # A blocking open would hang the whole run: an alarm turns it into a failure.
        self.previous_alarm = signal.signal(signal.SIGALRM, self._timeout)

    def _timeout(self, *_):
        raise TimeoutError("the open blocked")

    def tearDown(self):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self.previous_alarm)
        self._remove()

    def _remove(self):
        for p in (self.path, self.target):
            if p is None:
                continue
            if os.path.isdir(p) and not os.path.islink(p):
                os.rmdir(p)
            elif os.path.lexists(p):
                os.unlink(p)

    def _regular(self, mode, content=b"\0" * bissblock.NEW_BLOCK_SIZE):
        with open(self.path, "wb") as f:
            f.write(content)
        os.chmod(self.path, mode)

    def _symlink_to_file(self):
        self.target = "/tmp/%s.target" % self.name
        with open(self.target, "wb") as f:
            f.write(b"x" * bissblock.NEW_BLOCK_SIZE)
        os.chmod(self.target, 0o600)
        os.symlink(self.target, self.path)

    def _socket(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.path)
        s.close()

    def _segment(self):
        content = struct.pack("<II", bissblock.MACHINE_SEGMENT_MAGIC, 2)
        self._regular(0o600, content.ljust(bissblock.MACHINE_SEGMENT_SIZE, b"\0"))

    def test_each_kind_is_refused_for_reading_and_writing(self):
        kinds = [
            ("fifo", lambda: os.mkfifo(self.path, 0o600), "is not a regular file (a FIFO)"),
            ("directory", lambda: os.mkdir(self.path, 0o700), "is not a regular file (a directory)"),
            ("socket", self._socket, "is not a regular file (a socket)"),
            ("symlink to a file", self._symlink_to_file, "is not a regular file (a symbolic link)"),
            ("dangling symlink", lambda: os.symlink("/nonexistent", self.path),
             "is not a regular file (a symbolic link)"),
            ("others may write", lambda: self._regular(0o606), "writable by group or others (mode 0606)"),
            ("group may write", lambda: self._regular(0o620), "writable by group or others (mode 0620)"),
            ("machine segment", self._segment, "is a simulated machine's segment, not a block"),
        ]
        for what, make, message in kinds:
            with self.subTest(kind=what):
                self._remove()
                self.target = None
                make()
                before = os.lstat(self.path)
                target_before = open(self.target, "rb").read() if self.target else None
                for writable in (True, False):
                    signal.alarm(5)
                    try:
                        with self.assertRaisesRegex(bissblock.BlockError, message.replace("(", r"\(")
                                                    .replace(")", r"\)")):
                            bissblock.Block.open(self.name, writable=writable).stop()
                    finally:
                        signal.alarm(0)
                after = os.lstat(self.path)
                self.assertEqual((after.st_mode, after.st_size, after.st_mtime_ns),
                                 (before.st_mode, before.st_size, before.st_mtime_ns))
                if self.target:
                    self.assertEqual(open(self.target, "rb").read(), target_before)

    def test_machine_segment_names_are_refused(self):
        name = bissblock.MACHINE_SEGMENT_PREFIX + self.name
        for call in (lambda: bissblock.Block.open(name), lambda: bissblock.Block.create(name),
                     lambda: bissblock.remove(name)):
            with self.assertRaisesRegex(bissblock.BlockError, "simulated machine's segment name"):
                call()
        self.assertFalse(os.path.lexists(shm(name)))


class LostBlock(BlockFixture):
    """A block truncated under the module raises BlockError; the interpreter
    used to die of SIGBUS. Each case runs in a child interpreter, so that a
    SIGBUS shows as a failure here instead of ending the test run."""

    def child(self, body):
        code = textwrap.dedent("""
            import os, sys
            sys.path.insert(0, %r)
            import bissblock
            block = bissblock.Block.open(%r)
            os.truncate(%r, 0)
        """) % (os.path.dirname(os.path.abspath(__file__)), self.name, shm(self.name))
        return subprocess.run([sys.executable, "-c", code + textwrap.dedent(body)],
                              capture_output=True, text=True, timeout=60)

    def test_read_set_and_get_raise_block_error(self):
        for call in ("block.read()", "block.stop()", "block.get('dAngle[1][4]')"):
            with self.subTest(call=call):
                with open(shm(self.name), "r+b") as f:
                    f.truncate(bissblock.NEW_BLOCK_SIZE)
                r = self.child("""
                    try:
                        %s
                    except bissblock.BlockError as e:
                        print("BlockError:", e)
                """ % call)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("BlockError: block '%s' was lost" % self.name, r.stdout)

    def test_a_truncation_between_the_check_and_the_loads_is_harmless(self):
        # The pass runs without the size check before it, as when the block
        # is truncated right after the check: the loads fault.
        r = self.child("""
            if not bissblock._the_guard().available:
                print("guard off")
                sys.exit(0)
            print("zeros" if block._pass()[1] == (0,) * 10 else "data")
            try:
                block.read()
            except bissblock.BlockError as e:
                print("BlockError:", e)
            block.close()
        """)
        if "guard off" in r.stdout:
            self.skipTest("no lost-page guard on this system")
        self.assertEqual(r.returncode, 0, "the interpreter died: %d %s" % (r.returncode, r.stderr))
        self.assertIn("zeros", r.stdout)
        self.assertIn("BlockError: block '%s' was lost" % self.name, r.stdout)


class CoherentRead(BlockFixture):
    def test_read_waits_for_two_agreeing_passes(self):
        base = self.block._pass()
        changed = (base[0] + 1,) + base[1:]
        passes = iter([base, changed, changed, base])
        calls = []

        def fake():
            calls.append(1)
            return next(passes)

        self.block._pass = fake
        s = self.block.read()
        self.assertEqual(len(calls), 3)
        self.assertEqual(s.dwStopFlag, 1)

    def test_a_read_that_never_settles_raises(self):
        # A writer storing all ten angles in a tight loop: no two passes agree.
        base = self.block._pass()
        other = (base[0],) + ((1,) * 10,) + base[2:]
        calls = []

        def fake():
            calls.append(1)
            return base if len(calls) % 2 else other

        self.block._pass = fake
        with self.assertRaisesRegex(bissblock.BlockError, "did not settle"):
            self.block.read(max_passes=50)
        self.assertEqual(len(calls), 50)

    def test_nan_bits_compare_equal(self):
        # A block the process never wrote may hold NaNs; two passes must still agree.
        with open(shm(self.name), "r+b") as f:
            f.seek(0x08)
            f.write(struct.pack("<Q", 0x7FF8000000000001))
        calls = []
        real = self.block._pass

        def counting():
            calls.append(1)
            return real()

        self.block._pass = counting
        s = self.block.read()
        self.assertEqual(len(calls), 2)
        self.assertNotEqual(s.dAngle[0][0], s.dAngle[0][0])


@unittest.skipUnless(os.access(RTSIM, os.X_OK) and os.access(BISSACQ, os.X_OK),
                     "rtsim or bissacq not built")
class WithTheProcess(unittest.TestCase):
    def test_reads_what_the_process_publishes_and_stops_it(self):
        machine = unique("pymachine")
        name = unique("pyblock")
        subprocess.run([RTSIM, "start", "--name", machine], check=True, timeout=30)
        proc = None
        try:
            block = bissblock.Block.create(name)
            env = dict(os.environ, RTSIM_MACHINE=machine)
            proc = subprocess.Popen([BISSACQ, name], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            # The default machine's encoders move: card 0's times change tick by tick.
            first = block.read()
            deadline = time.monotonic() + 10
            seen = set()
            while time.monotonic() < deadline and len(seen) < 5:
                seen.add(block.read().dTime[0])
                time.sleep(0.003)
            self.assertGreaterEqual(len(seen), 5, "the published times did not change")
            s = block.read()
            for card in range(2):
                for ch in range(5):
                    self.assertTrue(0.0 <= s.dAngle[card][ch] <= 360.0)
                    self.assertTrue(0.0 <= s.dTime[card][ch] <= 655.35)
            self.assertIsNone(proc.poll())
            self.assertNotEqual(first, s)
            block.stop()
            out, _ = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 0, out)
            after = block.read()
            time.sleep(0.01)
            self.assertEqual(after, block.read(), "the block changed after the process ended")
            self.assertEqual(after.dwStopFlag, 1)
            block.close()
        finally:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            subprocess.run([RTSIM, "stop", "--name", machine], timeout=30)
            if os.path.exists(shm(name)):
                os.unlink(shm(name))


if __name__ == "__main__":
    unittest.main()
