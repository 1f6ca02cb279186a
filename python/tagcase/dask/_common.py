"""What the client and the workers share: the run's constants, a file and a
batch as the client plans them, temporary names, and reasons in words."""

from __future__ import annotations

import errno
import fcntl
import hashlib
import os
import re
from typing import Any, Iterator, NamedTuple, Tuple, Union

#: The size of the ranges a large file is cut into.
RANGE_SIZE = 64 << 20
#: Files larger than this are cut into ranges.
SPLIT_ABOVE = 256 << 20
#: The suffix of the temporary names that output is written under.
PART_SUFFIX = ".tagcase-part"
#: About how long the work of one task on small files takes, in seconds.
BATCH_SECONDS = 0.1

# Into a destination, the mode bits kept: the permission bits and the sticky
# bit, as cp -p keeps them; not set-user-ID and set-group-ID, which would
# give the output's owner (whoever runs the worker) to those who run it.
_KEPT_MODE = 0o1777

# A temporary name of some run: ".NAME.RUN.CHECK.tagcase-part", CHECK being
# made from NAME and RUN (_check): a file that a user named so by hand does
# not carry it, and is an ordinary file, never removed.
_PART_NAME = re.compile(r"\.(.*)\.([0-9a-f]{32})\.([0-9a-f]{8})" + re.escape(PART_SUFFIX), re.DOTALL)

Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A file as planned on the client: its source prefix (a folder and its
# separator, or a URL's part before the name), its target folder's prefix
# (or, before the destination is known, the prefix relative to it), name,
# size, modification time (ns) and inode.
_File = Tuple[str, str, str, int, int, int]

# A run's marker in its destination folder, which every worker that writes
# there must see: its path and inode (which NFS keeps across machines, where
# the device number is each machine's own); None in place.
_Marker = Union[Tuple[str, int], None]
#: The start of a run's marker's name, followed by the run's id.
_MARKER_PREFIX = ".tagcase-run."
_MARKER_NAME = re.compile(re.escape(_MARKER_PREFIX) + "[0-9a-f]{32}")

# What a task said it did: files handled (converted or failed, in order),
# the failures by their place in the task, and whether it has ended.
_Outcome = Tuple[int, "dict[int, str]", bool]


class _Job(NamedTuple):
    """One file to convert on its own (a large one, or from elsewhere than
    the local file system), as the client found it."""

    source: str  # a path, or a URL elsewhere than the local file system
    target: str  # a path
    run_id: str
    size: int
    mtime_ns: int
    inode: int
    in_place: bool
    marker: _Marker = None  # the destination's, which the worker must see
    dead_runs: tuple[str, ...] = ()  # killed runs into the destination, whose temporary files go

    @property
    def part(self) -> str:
        """The temporary name of the output."""
        folder, name = os.path.split(self.target)
        return _part_name(folder + os.sep, name, self.run_id)


class _Batch:
    """The small files of one task, in a form quick to send and to read:
    per folder its source and target prefixes and how many names follow,
    the names, and each file's size, modification time and inode in one
    flat list. (A plain object: Dask searches lists and tuples in a task's
    arguments for futures, which takes long with thousands of files.)"""

    __slots__ = ("run_id", "slot", "in_place", "marker", "dead_runs", "folders", "names", "numbers")

    def __init__(
        self, run_id: str, slot: int, in_place: bool, marker: _Marker = None, dead_runs: tuple[str, ...] = ()
    ) -> None:
        self.run_id = run_id
        #: The task's number in its run, for what it did (_Receipt).
        self.slot = slot
        self.in_place = in_place
        #: The destination's marker, which the task's worker must see.
        self.marker = marker
        #: Runs into the destination whose client was killed: their
        #: temporary files for these files are removed.
        self.dead_runs = dead_runs
        self.folders: list[tuple[str, str, int]] = []
        self.names: list[str] = []
        self.numbers: list[int] = []

    def add(self, file: _File) -> None:
        source, target, name, size, mtime_ns, inode = file
        if self.folders and self.folders[-1][0] == source and self.folders[-1][1] == target:
            self.folders[-1] = (source, target, self.folders[-1][2] + 1)
        else:
            self.folders.append((source, target, 1))
        self.names.append(name)
        self.numbers += (size, mtime_ns, inode)

    def __len__(self) -> int:
        return len(self.names)

    def files(self) -> Iterator[_File]:
        index = 0
        numbers = self.numbers
        for source, target, count in self.folders:
            for name in self.names[index : index + count]:
                yield source, target, name, numbers[3 * index], numbers[3 * index + 1], numbers[3 * index + 2]
                index += 1

    def __getstate__(self) -> tuple[Any, ...]:
        return self.run_id, self.slot, self.in_place, self.marker, self.dead_runs, self.folders, self.names, self.numbers

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        (self.run_id, self.slot, self.in_place, self.marker, self.dead_runs, self.folders, self.names, self.numbers) = state


def _part_name(folder: str, name: str, run_id: str) -> str:
    """The temporary name for ``name`` in the folder ``folder`` (a prefix,
    ending in a separator) in this run: hidden, beside it."""
    if len(name) > 45 and len(encoded := os.fsencode(name)) > 180:  # 45 characters: 180 bytes at most
        # Cut to leave room for the rest within a name's 255 bytes; names
        # that share their start must still differ: a digest of the whole.
        digest = hashlib.sha256(encoded).hexdigest()[:16]
        name = os.fsdecode(encoded[:160]) + "~" + digest
    return f"{folder}.{name}.{run_id}.{_check(name, run_id)}{PART_SUFFIX}"


def _check(name: str, run_id: str) -> str:
    """What a temporary name carries to show that a run made it."""
    return hashlib.sha256(os.fsencode(f"tagcase-part/{run_id}/{name}")).hexdigest()[:8]


def _is_part(name: str) -> bool:
    """Whether ``name`` is a temporary name that a run made (not one that
    only looks like one)."""
    if not name.endswith(PART_SUFFIX):
        return False
    found = _PART_NAME.fullmatch(name)
    return found is not None and _check(found[1], found[2]) == found[3]


def _cannot_import(error: BaseException | str) -> bool:
    """Whether ``error`` (or its text, as ``client.run`` gives it) is a
    worker's failure to import this package."""
    if isinstance(error, ImportError):
        return (error.name or "").split(".")[0] == "tagcase"
    return "No module named 'tagcase" in str(error)


def _reason(error: BaseException) -> str:
    if isinstance(error, (_Changed, _Stopped, _Blind)):
        return str(error)
    if _cannot_import(error):
        return f"a worker cannot import tagcase ({error}): install tagcase on every worker"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, FileNotFoundError):  # fsspec's say only which file
        return os.strerror(errno.ENOENT)
    return f"{type(error).__name__}: {error}"


def _hold(descriptor: int) -> None:
    """Marks a temporary file as being written (a lock shared with the
    run's other writers), so that a later run tells it from one a killed
    writer left: the lock goes with its process."""
    fcntl.flock(descriptor, fcntl.LOCK_SH)


def _remove_if_dead(part: str) -> bool:
    """Removes a temporary file that no one writes (no process holds its
    lock: its writer was killed, or its run ended without removing it);
    whether it did."""
    try:
        descriptor = os.open(part, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.unlink(part)
        return True
    except OSError:
        return False  # written by a run going on (or not ours to remove)
    finally:
        os.close(descriptor)


def _remove_part(part: str) -> None:
    try:
        os.unlink(part)
    except FileNotFoundError:
        pass
    except OSError:
        pass  # a folder the client cannot write: the file stays, named as the run's


class _Changed(Exception):
    def __str__(self) -> str:
        return "changed during the run: left as it is"


class _Stopped(Exception):
    """The run was cancelled: the task does nothing more."""

    def __str__(self) -> str:
        return "cancelled"


class _Blind(Exception):
    """The task's worker does not see the destination the client checked
    (another machine's folder of the same name, a mount of its own)."""

    def __init__(self, worker: str = "") -> None:
        super().__init__(worker)
        self.worker = worker

    def __str__(self) -> str:
        return "this worker does not see the destination"
