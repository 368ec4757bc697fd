"""Read and control the acquisition process's shared data block from Python.

Standard library only. A block is a POSIX shared-memory object; on Linux it
is the file /dev/shm/NAME. The block has no sequence field, so `read()`
reads every field until two consecutive passes agree; each double is read
with one 8-byte load and each 32-bit field with one 4-byte load, so no value
is ever seen half-written.

    import bissblock
    with bissblock.Block.open("myblock") as block:
        s = block.read()
        print(s.dAngle[0][2], s.dTime[0][2], s.nChannelError[2])
        block.stop()
"""

import mmap
import os
import struct

CARDS = 2
CHANNELS = 5
EXTENT = 0xC4          # bytes the process uses; a block must be at least this long
NEW_BLOCK_SIZE = 200   # what `create` makes (the C++ struct's size)

# Byte offsets of the fields.
_STOP_FLAG = 0x00
_ANGLE = 0x08          # dAngle[card][channel] at 0x08 + 40*card + 8*channel
_TIME = 0x58           # dTime[card][channel] at 0x58 + 40*card + 8*channel
_CHANNEL_ERROR = 0xA8  # nChannelError[channel] at 0xA8 + 4*channel
_DISPLAY_TIMES = 0xBC
_ERROR_CHECK = 0xC0

# Control fields and the values each takes (nErrorCheck: signed or unsigned
# 32-bit, stored as the same bits).
_CONTROL = {
    "dwStopFlag": (0, 0xFFFFFFFF),
    "nDisplayTimes": (-0x80000000, 0x7FFFFFFF),
    "nErrorCheck": (-0x80000000, 0xFFFFFFFF),
}

_SHM_DIR = "/dev/shm"


class BlockError(Exception):
    """A block that is missing, too small or misused; nothing was changed."""


def _path(name):
    if not isinstance(name, str) or not name:
        raise BlockError("a block name must be a nonempty string")
    if "/" in name or name in (".", "..") or "\0" in name:
        raise BlockError("block name %r is not allowed" % name)
    if len(name.encode()) > 254:
        raise BlockError("block name is longer than 254 bytes")
    return os.path.join(_SHM_DIR, name)


def _bits_to_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


class Snapshot:
    """Every field of the block as read at one moment."""

    __slots__ = ("dwStopFlag", "dAngle", "dTime", "nChannelError",
                 "nDisplayTimes", "nErrorCheck", "_bits")

    def __init__(self, bits):
        # bits: the raw words of one pass, compared bit for bit.
        self._bits = bits
        stop, angles, times, errors, display, check = bits
        self.dwStopFlag = stop
        self.dAngle = tuple(tuple(_bits_to_double(angles[c * CHANNELS + k])
                                  for k in range(CHANNELS)) for c in range(CARDS))
        self.dTime = tuple(tuple(_bits_to_double(times[c * CHANNELS + k])
                                 for k in range(CHANNELS)) for c in range(CARDS))
        self.nChannelError = tuple(errors)
        self.nDisplayTimes = display
        self.nErrorCheck = check

    def __eq__(self, other):
        return isinstance(other, Snapshot) and self._bits == other._bits

    def as_dict(self):
        return {name: getattr(self, name) for name in
                ("dwStopFlag", "dAngle", "dTime", "nChannelError", "nDisplayTimes", "nErrorCheck")}

    def __repr__(self):
        return "Snapshot(%r)" % (self.as_dict(),)


class Block:
    """A mapped block. Use `Block.open` or `Block.create`; close when done."""

    def __init__(self, name, fd, size, writable):
        self.name = name
        self.size = size
        self.writable = writable
        access = mmap.ACCESS_WRITE if writable else mmap.ACCESS_READ
        self._map = mmap.mmap(fd, size, access=access)
        view = memoryview(self._map)
        # Typed views: item access is one load or store of the item's width.
        self._stop = view[_STOP_FLAG:_STOP_FLAG + 4].cast("I")
        self._angle = view[_ANGLE:_ANGLE + 80].cast("Q")
        self._time = view[_TIME:_TIME + 80].cast("Q")
        self._ints = view[_CHANNEL_ERROR:_ERROR_CHECK + 4].cast("i")
        self._views = [view, self._stop, self._angle, self._time, self._ints]

    @classmethod
    def open(cls, name, writable=True):
        """Opens an existing block; BlockError if missing or too small."""
        path = _path(name)
        try:
            fd = os.open(path, os.O_RDWR if writable else os.O_RDONLY)
        except FileNotFoundError:
            raise BlockError("no block named %r" % name) from None
        except OSError as e:
            raise BlockError("cannot open block %r: %s" % (name, e.strerror)) from None
        try:
            size = os.fstat(fd).st_size
            if size < EXTENT:
                raise BlockError("block %r is %d bytes, smaller than the %d bytes the process uses"
                                 % (name, size, EXTENT))
            return cls(name, fd, size, writable)
        finally:
            os.close(fd)

    @classmethod
    def create(cls, name, size=NEW_BLOCK_SIZE):
        """Creates a new block exclusively (mode 0600, zeroed) and opens it."""
        if size < EXTENT:
            raise BlockError("a block needs at least %d bytes" % EXTENT)
        path = _path(name)
        old = os.umask(0o077)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            raise BlockError("block %r already exists; nothing was changed" % name) from None
        except OSError as e:
            raise BlockError("cannot create block %r: %s" % (name, e.strerror)) from None
        finally:
            os.umask(old)
        try:
            os.ftruncate(fd, size)
            return cls(name, fd, size, True)
        except BaseException:
            os.unlink(path)
            raise
        finally:
            os.close(fd)

    def close(self):
        if self._map is None:
            return
        for v in reversed(self._views):
            v.release()
        self._views = []
        self._map.close()
        self._map = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _pass(self):
        ints = self._ints
        return (self._stop[0], tuple(self._angle), tuple(self._time),
                tuple(ints[0:CHANNELS]), ints[5], ints[6])

    def read(self, max_passes=1000):
        """All fields, read until two consecutive passes agree."""
        previous = self._pass()
        for _ in range(max_passes - 1):
            current = self._pass()
            if current == previous:
                break
            previous = current
        return Snapshot(previous)

    def get(self, field):
        """One field by name: 'dwStopFlag', 'dAngle[1][3]', 'nChannelError[2]', 'dTime', ..."""
        s = self.read()
        base, _, rest = field.partition("[")
        indices = [int(i) for i in rest.rstrip("]").split("][")] if rest else []
        if base in ("dwStopFlag", "nDisplayTimes", "nErrorCheck") and not indices:
            return getattr(s, base)
        if base in ("dAngle", "dTime") and len(indices) in (0, 2):
            values = getattr(s, base)
            if not indices:
                return values
            card, channel = indices
            if 0 <= card < CARDS and 0 <= channel < CHANNELS:
                return values[card][channel]
        if base == "nChannelError" and len(indices) in (0, 1):
            if not indices:
                return s.nChannelError
            if 0 <= indices[0] < CHANNELS:
                return s.nChannelError[indices[0]]
        raise BlockError("unknown field %r" % field)

    def set(self, field, value):
        """Sets a control field with one 4-byte store; BlockError, and nothing
        written, for another field or a value out of range."""
        if field not in _CONTROL:
            raise BlockError("only the control fields dwStopFlag, nDisplayTimes and nErrorCheck can be set")
        low, high = _CONTROL[field]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise BlockError("value %r is not valid for %s: an integer from %d to %d is needed"
                             % (value, field, low, high))
        if not self.writable:
            raise BlockError("block %r was opened read-only" % self.name)
        bits = value & 0xFFFFFFFF
        if field == "dwStopFlag":
            self._stop[0] = bits
        else:
            signed = bits - (1 << 32) if bits & 0x80000000 else bits
            self._ints[5 if field == "nDisplayTimes" else 6] = signed

    def stop(self):
        """Asks the process to stop at its next tick."""
        self.set("dwStopFlag", 1)


def remove(name):
    """Removes a block by name; BlockError if there is none."""
    try:
        os.unlink(_path(name))
    except FileNotFoundError:
        raise BlockError("no block named %r" % name) from None
