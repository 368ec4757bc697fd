"""Tests of bissblock: layout agreement with bisshost, control-field rules,
and a block that the running process writes and is stopped through."""

import json
import os
import struct
import subprocess
import sys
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
