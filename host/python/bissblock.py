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

A block is opened only if the process would accept it: a regular file (never
through a symbolic link; a FIFO never blocks the open), writable by its owner
alone, at least EXTENT bytes, and not a simulated machine's segment. A block
truncated while it is open raises BlockError instead of killing the
interpreter (see _LostPageGuard).
"""

import mmap
import os
import platform
import re
import stat
import struct
import time

CARDS = 2
CHANNELS = 5
EXTENT = 0xC4          # bytes the process uses; a block must be at least this long
NEW_BLOCK_SIZE = 200   # what `create` makes (the C++ struct's size)
MAX_PASSES = 1000      # passes a coherent read makes at most
PASS_SPACING = 20e-6   # seconds at least between two passes (as bisshost)

# Simulated machines' segments, which are never blocks: their names begin
# with this prefix; their first 4 bytes are the magic, and they are at least
# MACHINE_SEGMENT_SIZE bytes long (sizeof(rtmachine::Segment); a test keeps
# the two equal).
MACHINE_SEGMENT_PREFIX = "rtsim-machine."
MACHINE_SEGMENT_MAGIC = 0x4d495352
MACHINE_SEGMENT_SIZE = 4325424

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

_FIELD = re.compile(r"([A-Za-z]+)(?:\[([0-9])\])?(?:\[([0-9])\])?")

_SHM_DIR = "/dev/shm"


class BlockError(Exception):
    """A block that is missing, not a block, too small, lost or misused;
    nothing was changed."""


def _path(name):
    if not isinstance(name, str) or not name:
        raise BlockError("a block name must be a nonempty string")
    if "/" in name or name in (".", "..") or "\0" in name:
        raise BlockError("block name %r is not allowed" % name)
    if len(name.encode()) > 254:
        raise BlockError("block name is longer than 254 bytes")
    if name.startswith(MACHINE_SEGMENT_PREFIX):
        raise BlockError("'%s' is a simulated machine's segment name (prefix %s), not a block name"
                         % (name, MACHINE_SEGMENT_PREFIX))
    return os.path.join(_SHM_DIR, name)


def _kind(mode):
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a directory"),
                       (stat.S_ISLNK, "a symbolic link"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "of an unknown kind"


def _not_regular(name, mode):
    return BlockError("'%s' is not a regular file (%s): not a shared data block" % (name, _kind(mode)))


def _open_object(name, path, access):
    """The object of an existing block, never through a symbolic link and
    never waiting (a FIFO would block the open until a writer came)."""
    try:
        return os.open(path, access | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise BlockError("no block named '%s'" % name) from None
    except OSError as e:
        # A symbolic link (ELOOP), a directory opened for writing (EISDIR),
        # a socket (ENXIO): say what the object is.
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            mode = stat.S_IFREG
        if not stat.S_ISREG(mode):
            raise _not_regular(name, mode) from None
        raise BlockError("cannot open block '%s': %s" % (name, e.strerror)) from None


def _check_object(name, fd):
    """Refuses what the process would refuse; returns the object's size."""
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        raise _not_regular(name, st.st_mode)
    if st.st_size >= MACHINE_SEGMENT_SIZE and \
            os.pread(fd, 4, 0) == struct.pack("<I", MACHINE_SEGMENT_MAGIC):
        raise BlockError("'%s' is a simulated machine's segment, not a block" % name)
    # Whoever else may write the block could stop the process or fake its
    # values; the process refuses such a block, and so does this module.
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise BlockError("block '%s' is writable by group or others (mode %04o); bissacq refuses such "
                         "a block (chmod go-w, or make one with bisshost create)"
                         % (name, stat.S_IMODE(st.st_mode)))
    if st.st_size < EXTENT:
        raise BlockError("block '%s' is %d bytes, smaller than the %d bytes the process uses"
                         % (name, st.st_size, EXTENT))
    return st.st_size


class _LostPageGuard:
    """Keeps a block truncated under its mapping from killing the interpreter.

    A load or store into a shared mapping whose object was truncated raises
    SIGBUS, which Python cannot catch. Every pass therefore checks the
    object's size first; the guard covers the window between that check and
    the loads: a SIGBUS handler (installed through ctypes, on Linux x86-64
    and aarch64) replaces the whole mapping with private zero pages, marks
    the block lost and returns, so that the access is retried on a zero page
    and the module raises BlockError once the pass is done. Nothing it reads
    is then taken for the block's, and nothing it writes reaches anything.

    The handler runs Python code: it is entered only from a load or store of
    this module's memory views (never from inside the allocator or a lock),
    on the thread that holds the interpreter lock, so the interpreter is in
    a state where calling back into Python is safe. A SIGBUS at any other
    address gets the action installed before. Where ctypes or the layout of
    the system's sigaction is not known, the guard is off and only the size
    check stands (the window then remains).
    """

    def __init__(self):
        self.regions = {}   # start -> (end, state); state[0] is True once lost
        self.available = False
        try:
            self._install()
            self.available = True
        except Exception:  # noqa: BLE001 - any failure leaves the guard off
            self.available = False

    def _install(self):
        import ctypes
        if platform.system() != "Linux" or platform.machine() not in ("x86_64", "aarch64") or \
                ctypes.sizeof(ctypes.c_void_p) != 8:
            raise OSError("no guard on this system")
        libc = ctypes.CDLL(None, use_errno=True)

        class SigAction(ctypes.Structure):
            # glibc's struct sigaction on x86-64 and aarch64.
            _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16),
                        ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]

        class PyBuffer(ctypes.Structure):
            _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                        ("rest", ctypes.c_char * 64)]

        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.sigaction.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
        get_buffer = ctypes.pythonapi.PyObject_GetBuffer
        get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
        release_buffer = ctypes.pythonapi.PyBuffer_Release
        release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
        sigbus = 7
        sa_siginfo = 4
        prot_rw = 0x3
        map_private_anonymous_fixed = 0x02 | 0x20 | 0x10
        map_failed = ctypes.c_void_p(-1).value
        previous = SigAction()
        regions = self.regions

        def on_sigbus(sig, info, _context):
            code = ctypes.c_int.from_address(info + 8).value
            address = ctypes.c_void_p.from_address(info + 16).value or 0
            for start, (end, state) in tuple(regions.items()):
                if start <= address < end:
                    # Marked before the pages change: a pass that reads a
                    # zero page finds the block lost when it looks afterwards.
                    state[0] = True
                    if libc.mmap(start, end - start, prot_rw, map_private_anonymous_fixed,
                                 -1, 0) != map_failed:
                        return
                    break
            libc.sigaction(sigbus, ctypes.byref(previous), None)
            if code <= 0:
                os.kill(os.getpid(), sig)

        def address_of(buffer):
            view = PyBuffer()
            if get_buffer(buffer, ctypes.byref(view), 0) != 0:
                raise OSError("no buffer")
            try:
                return view.buf
            finally:
                release_buffer(ctypes.byref(view))

        handler = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(on_sigbus)
        action = SigAction()
        action.handler = ctypes.cast(handler, ctypes.c_void_p)
        action.flags = sa_siginfo
        if libc.sigaction(sigbus, ctypes.byref(action), ctypes.byref(previous)) != 0:
            raise OSError(ctypes.get_errno(), "sigaction")
        # Kept for the life of the process: the handler must never be freed.
        self._keep = (libc, handler, action, previous, on_sigbus)
        self._address_of = address_of
        self._page = mmap.PAGESIZE

    def add(self, mapping, size):
        """Guards a mapping; returns its state (state[0]: lost)."""
        state = [False]
        if self.available:
            start = self._address_of(mapping)
            end = start + (size + self._page - 1) // self._page * self._page
            self.regions[start] = (end, state)
            state.append(start)
        return state

    def remove(self, state):
        if len(state) > 1:
            self.regions.pop(state[1], None)


_guard = None


def _the_guard():
    global _guard
    if _guard is None:
        _guard = _LostPageGuard()
    return _guard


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
        self._fd = fd
        try:
            self._map = mmap.mmap(fd, size, access=access)
        except (ValueError, OSError) as e:
            # Truncated since it was checked, or not mappable at all.
            raise BlockError("cannot map block '%s': %s" % (name, e)) from None
        self._lost = _the_guard().add(self._map, size)
        view = memoryview(self._map)
        # Typed views: item access is one load or store of the item's width.
        self._stop = view[_STOP_FLAG:_STOP_FLAG + 4].cast("I")
        self._angle = view[_ANGLE:_ANGLE + 80].cast("Q")
        self._time = view[_TIME:_TIME + 80].cast("Q")
        self._ints = view[_CHANNEL_ERROR:_ERROR_CHECK + 4].cast("i")
        self._views = [view, self._stop, self._angle, self._time, self._ints]

    @classmethod
    def open(cls, name, writable=True):
        """Opens an existing block; BlockError if it is missing, not a
        regular file, writable by group or others, too small or a machine's
        segment."""
        path = _path(name)
        fd = _open_object(name, path, os.O_RDWR if writable else os.O_RDONLY)
        try:
            return cls(name, fd, _check_object(name, fd), writable)
        except BaseException:
            os.close(fd)
            raise

    @classmethod
    def create(cls, name, size=NEW_BLOCK_SIZE):
        """Creates a new block exclusively (mode 0600, zeroed) and opens it."""
        if size < EXTENT:
            raise BlockError("a block needs at least %d bytes" % EXTENT)
        path = _path(name)
        old = os.umask(0o077)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            raise BlockError("block '%s' already exists; nothing was changed" % name) from None
        except OSError as e:
            raise BlockError("cannot create block '%s': %s" % (name, e.strerror)) from None
        finally:
            os.umask(old)
        try:
            os.ftruncate(fd, size)
            return cls(name, fd, size, True)
        except BaseException:
            os.close(fd)
            os.unlink(path)
            raise

    def close(self):
        if self._map is None:
            return
        _the_guard().remove(self._lost)
        for v in reversed(self._views):
            v.release()
        self._views = []
        self._map.close()
        self._map = None
        os.close(self._fd)
        self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _usable(self):
        """Checks, before the mapping is touched, that it can be: the block
        is open, not lost and still at least the extent long."""
        if self._map is None:
            raise BlockError("block '%s' is closed" % self.name)
        size = os.fstat(self._fd).st_size
        if self._lost[0] or size < EXTENT:
            self._lost[0] = True
            raise BlockError("block '%s' was lost: it was truncated (now %d bytes)" % (self.name, size))

    def _not_lost(self):
        if self._lost[0]:
            raise BlockError("block '%s' was lost: it was truncated while it was in use" % self.name)

    def _pass(self):
        ints = self._ints
        return (self._stop[0], tuple(self._angle), tuple(self._time),
                tuple(ints[0:CHANNELS]), ints[5], ints[6])

    def read(self, max_passes=MAX_PASSES):
        """All fields, read until two consecutive passes (PASS_SPACING apart)
        agree. BlockError
        when no two of `max_passes` passes agreed (the values never settled)
        or the block was lost."""
        self._usable()
        previous = self._pass()
        settled = False
        for _ in range(max_passes - 1):
            # Passes back to back can agree on a mix of two ticks while the
            # writer is held up between two of its stores; 20 us later a
            # writer that makes a tick's stores within microseconds is done.
            time.sleep(PASS_SPACING)
            current = self._pass()
            settled = current == previous
            previous = current
            if settled:
                break
        self._not_lost()
        if not settled:
            raise BlockError("block '%s' did not settle: its values changed between every two of %d "
                             "passes, so no coherent read was made" % (self.name, max_passes))
        return Snapshot(previous)

    def get(self, field):
        """One field by name: 'dwStopFlag', 'dAngle[1][3]', 'nChannelError[2]', 'dTime', ..."""
        match = _FIELD.fullmatch(field) if isinstance(field, str) else None
        if match is None:
            raise BlockError("unknown field %r" % (field,))
        base = match.group(1)
        indices = [int(i) for i in match.groups()[1:] if i is not None]
        if base in ("dwStopFlag", "nDisplayTimes", "nErrorCheck") and not indices:
            return getattr(self.read(), base)
        if base in ("dAngle", "dTime") and len(indices) in (0, 2):
            if not indices:
                return getattr(self.read(), base)
            card, channel = indices
            if card < CARDS and channel < CHANNELS:
                return getattr(self.read(), base)[card][channel]
        if base == "nChannelError" and len(indices) in (0, 1):
            if not indices:
                return self.read().nChannelError
            if indices[0] < CHANNELS:
                return self.read().nChannelError[indices[0]]
        raise BlockError("unknown field %r" % (field,))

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
            raise BlockError("block '%s' was opened read-only" % self.name)
        self._usable()
        bits = value & 0xFFFFFFFF
        if field == "dwStopFlag":
            self._stop[0] = bits
        else:
            signed = bits - (1 << 32) if bits & 0x80000000 else bits
            self._ints[5 if field == "nDisplayTimes" else 6] = signed
        self._not_lost()

    def stop(self):
        """Asks the process to stop at its next tick."""
        self.set("dwStopFlag", 1)


def remove(name):
    """Removes a block by name; BlockError if there is none."""
    try:
        os.unlink(_path(name))
    except FileNotFoundError:
        raise BlockError("no block named '%s'" % name) from None
