"""The new file beside a destination that takes its place once complete:
its name, found free among those that killed calls left; its lock while it
is written; the old file's owner, mode and extended attributes; and its
flush to disk, with the folder's after the rename."""

from __future__ import annotations

import errno
import hashlib
import os
import stat
import threading
from typing import Callable

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

import tagcase  # the sizes, read at each call: a change to them is seen


_PART_SUFFIX = ".tagcase-part"
# A call writes to the first free name beside the destination of the form
# ".NAME.SLOT.CHECK.tagcase-part", SLOT 0, 1, 2, ..., CHECK made from NAME
# and SLOT (_part_path): a file that a user named like a part file does not
# carry it, and is an ordinary file, never removed. A call looks at the
# names in turn until it has taken one and then seen this many free in a
# row, removing on the way the part files that killed calls left: they are
# found without listing the folder (which, call after call into a large
# folder, would cost more than the conversion). A killed call's part file
# beyond a run of this many free names is not seen.
_PART_SLOTS = 8
# The bytes of NAME kept in a part file's name: with the rest, well within
# any system's limit of 255 bytes for a name.
_STEM_BYTES = 128


def _status(path: str, how: Callable[[str], os.stat_result]) -> os.stat_result | None:
    try:
        return how(path)
    except FileNotFoundError:
        return None


def _open_part(directory: str, name: str, permissions: int) -> tuple[str, int]:
    """A new file beside ``name`` to write its replacement in, locked while
    it is written so that later calls tell it from a part file that a killed
    call left, which they remove."""
    taken = None
    free_in_a_row = 0
    slot = 0
    while taken is None or free_in_a_row < _PART_SLOTS:
        path = _part_path(directory, name, slot)
        slot += 1
        found = _free(path)
        # Only a name where nothing was counts toward the run: where a part
        # file was, killed or live, there may be more beyond.
        free_in_a_row = free_in_a_row + 1 if found is None else 0
        if found is False:
            continue
        if taken is None:
            descriptor = _create_locked(path, permissions)
            if descriptor is not None:
                taken = path, descriptor
                free_in_a_row = 0
    return taken


def _part_path(directory: str, name: str, slot: int) -> str:
    """The part file's name of number ``slot`` beside ``name``. Its check
    is made from the whole name, so that names cut to the same stem still
    get part files of their own."""
    encoded = os.fsencode(name)
    stem = os.fsdecode(encoded[:_STEM_BYTES])
    check = hashlib.sha256(b"tagcase-part/%d/%s" % (slot, encoded)).hexdigest()[:8]
    return os.path.join(directory, f".{stem}.{slot}.{check}{_PART_SUFFIX}")


def _create_locked(path: str, permissions: int) -> int | None:
    """A new file at ``path``, locked; None if the name is taken."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(path, flags, permissions)
    except FileExistsError:
        return None
    if fcntl is not None:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        if not os.fstat(descriptor).st_nlink:
            # Taken for a killed call's and removed before the lock was held.
            os.close(descriptor)
            return None
    return descriptor


def _free(path: str) -> bool | None:
    """Whether ``path`` is free for a new part file: None if nothing was
    there, True once a part file that nobody holds the lock of (a killed
    call's) is removed, False if one held by a live call, or a file not ours
    to judge, is there."""
    if fcntl is None:
        return False if os.path.lexists(path) else None
    try:
        part = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None
    except OSError:  # a link, or not ours to read
        return False
    try:
        if not stat.S_ISREG(os.fstat(part).st_mode):
            return False
        try:
            fcntl.flock(part, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False  # a live call's
        # The name may have moved on since it was opened: renamed into place
        # by the call that wrote it, then perhaps taken by a new call (whose
        # lock may not be held yet). Only the file locked here is removed.
        held = os.fstat(part)
        now = _status(path, os.lstat)
        if now is None:
            return None
        if (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino):
            return False
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        except OSError:  # not ours to remove (a sticky folder)
            return False
        return True
    finally:
        os.close(part)


def _keep_attributes(descriptor: int, part: str, target: str, status: os.stat_result) -> None:
    """Gives the new file the old one's owner and group (as far as the
    caller may: as sed -i, a group or owner it may not give is left as the
    caller's), then its mode bits (which a change of owner may clear), then
    its extended attributes, ACLs among them."""
    mode = stat.S_IMODE(status.st_mode)
    if hasattr(os, "fchown"):
        try:
            os.fchown(descriptor, status.st_uid, status.st_gid)
        except PermissionError:
            try:
                os.fchown(descriptor, -1, status.st_gid)
            except PermissionError:
                pass
    if hasattr(os, "fchmod"):
        os.fchmod(descriptor, mode)
    else:  # Windows: only the read-only bit, by name
        os.chmod(part, mode)
    if not hasattr(os, "listxattr"):
        return
    try:
        names = os.listxattr(target)
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return
        raise
    for attribute in names:
        try:
            os.setxattr(descriptor, attribute, os.getxattr(target, attribute))
        except PermissionError:
            # Namespaces the caller may read but not write (trusted.*,
            # security.* without the privilege): left out, as cp -a leaves them.
            pass


def _flush_to_disk(descriptor: int) -> None:
    """``os.fsync``, with Ctrl+C answered while it waits: the system call
    takes no signal, and flushing a large file can take seconds. A large
    file is flushed in a thread of its own, through a duplicate of the
    descriptor that the thread closes; stopped, the call leaves that thread
    to finish on its own, the part file already removed."""
    if os.fstat(descriptor).st_size < tagcase.FLUSH_IN_THREAD_FROM:
        os.fsync(descriptor)
        return
    duplicate = os.dup(descriptor)
    failure: list[BaseException] = []

    def flush() -> None:
        try:
            os.fsync(duplicate)
        except BaseException as error:  # noqa: BLE001 - raised in the caller's thread
            failure.append(error)
        finally:
            os.close(duplicate)

    flusher = threading.Thread(target=flush, name="tagcase fsync", daemon=True)
    flusher.start()
    flusher.join()  # a signal's handler runs, and may raise, while it waits
    if failure:
        raise failure[0]


def _sync_folder(directory: str) -> None:
    """Flushes the folder to disk, so that the rename survives a crash."""
    try:
        folder = os.open(directory or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:  # Windows opens no folders
        return
    try:
        os.fsync(folder)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):  # a folder that cannot be synced
            raise
    finally:
        os.close(folder)
