"""Converting one file into another, or in place: :func:`convert_file`,
with the destination's kinds (a regular file replaced by a part file, a
descriptor's link, a device or FIFO written as it stands)."""

from __future__ import annotations

import errno
import io
import os
import re
import stat
from typing import TYPE_CHECKING

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

import tagcase  # the sizes, read at each call: a change to them is seen

from ._part_files import _flush_to_disk, _keep_attributes, _open_part, _status, _sync_folder
from ._tagcase import Converter

if TYPE_CHECKING:
    from _typeshed import StrOrBytesPath


def convert_file(source: StrOrBytesPath, destination: StrOrBytesPath | None = None) -> None:
    """Converts the file ``source`` into ``destination``, or in place.

    Both are paths; memory stays that of one piece of ``CHUNK_SIZE``. A
    destination that is a regular file, or none yet, gets a new file beside
    it, which takes its place only when complete, flushed to disk, with the
    destination's owner and group (where the caller may give them), mode
    bits, extended attributes and ACLs; if anything fails it is removed, so
    the destination is either as it was or wholly converted. A symbolic link
    stays a link, and its target is replaced; a dangling link, and a file
    the caller may not write, are refused with the system's error. In a
    folder that takes no new file from the caller, a file the caller may
    write is truncated and written where it stands, as ``cp`` writes it
    (not atomically). Other
    hard links to the destination keep the old content (the name is given a
    new file, as ``sed -i`` does). A destination that is not a regular file
    (a device, a FIFO, a socket), or a descriptor's link
    (``/dev/stdout``, ``/proc/self/fd/N``), is written as it stands: a
    regular file behind a descriptor's link is opened anew and truncated,
    as by ``cp``, unless this process's descriptor appends to it. Without
    ``destination``, or with the same file (by another name, or the source
    itself behind a descriptor's link), each piece is written back where
    it was read, so that nothing is overwritten before it is read; a run cut
    short leaves the file's front converted and the rest as it was, and
    converting it again completes it.
    """
    if destination is None:
        _convert_in_place(source)
        return
    try:
        _convert_into(source, destination)
    except OSError as error:
        # Named as the caller named the destination: not by the part file
        # written beside it, nor by the path that its links lead to.
        given = {os.fspath(source), os.fspath(destination)}
        if error.filename is None or error.filename in given or error.errno is None:
            raise
        # (OSError makes the subclass that the error number calls for.)
        raise OSError(error.errno, error.strerror, os.fspath(destination)) from None


def _convert_into(source: StrOrBytesPath, destination: StrOrBytesPath) -> None:
    with io.open(source, "rb", buffering=0) as reader:
        target = os.fsdecode(destination)
        read = os.fstat(reader.fileno())
        status = _status(target, os.stat)
        same_file = status is not None and (status.st_dev, status.st_ino) == (read.st_dev, read.st_ino)
        descriptor = _descriptor_behind(target)
        if descriptor is not None and not same_file:
            # (The source itself behind a descriptor is converted in place
            # below: truncated, it would be lost; appended to, it would
            # grow for ever.)
            _write_through_descriptor(reader, target, descriptor)
            return
        if status is None:
            if _status(target, os.lstat) is not None:
                # A dangling link: cp refuses to create its target too.
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), target)
            _replace_converted(reader, target, None)
            return
        if not stat.S_ISREG(status.st_mode):
            with io.open(target, "wb", buffering=0) as writer:
                _copy_converted(reader, writer.fileno())
            return
        if not same_file:
            # A link's target is replaced, and the link stays.
            target = os.path.realpath(target)
            _check_writable(target)
            _replace_converted(reader, target, status)
            return
    _convert_in_place(source)  # the same file, by another name or behind a descriptor


# A descriptor's link, once the folders on the way are resolved: the kernel
# gives the open file behind it, which may have no name (a pipe, a socket,
# a deleted file) or one that is not the file's place to replace (a file
# opened for appending).
_DESCRIPTOR_LINK = re.compile(r"/proc/(\d+)(?:/task/\d+)?/fd/(\d+)")


def _descriptor_behind(path: str) -> tuple[int, int] | None:
    """(process id, descriptor) if ``path`` leads, through symbolic links,
    to a descriptor's link in /proc, such as /dev/stdout or /dev/fd/3."""
    for _ in range(40):  # the system's own limit on links in a row
        folder, name = os.path.split(os.path.abspath(path))
        path = os.path.join(os.path.realpath(folder), name)
        found = _DESCRIPTOR_LINK.fullmatch(path)
        if found:
            return int(found[1]), int(found[2])
        try:
            link = os.readlink(path)
        except OSError:  # not a link, or not there
            return None
        path = os.path.join(os.path.dirname(path), link)
    return None


def _write_through_descriptor(reader: io.FileIO, path: str, behind: tuple[int, int]) -> None:
    """Writes into the open file behind a descriptor's link. A regular file
    (a deleted one too) is opened anew through the link and truncated, as
    cp does, whatever the descriptor's own access and offset; but one that
    this process's descriptor appends to (a ``>>`` redirection) is appended
    to, as a print to it would be. This process's own pipe, socket or
    terminal is written through a duplicate (a socket cannot be opened by
    its link at all), another process's is opened through the link."""
    process, descriptor = behind
    own = process == os.getpid()
    if own and not stat.S_ISREG(os.fstat(descriptor).st_mode):
        duplicate = os.dup(descriptor)
    else:
        flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
        if stat.S_ISREG(os.stat(path).st_mode):
            appends = own and fcntl is not None and fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_APPEND
            flags |= os.O_APPEND if appends else os.O_TRUNC
        duplicate = os.open(path, flags)
    try:
        _copy_converted(reader, duplicate)
    finally:
        os.close(duplicate)


def _check_writable(path: str) -> None:
    """Refuses, with the system's error, a file the caller may not write
    (cp does): opening it for writing, which truncates nothing."""
    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)))


def _replace_converted(reader: io.FileIO, target: str, status: os.stat_result | None) -> None:
    """Writes ``reader`` converted to a new file beside ``target``, then
    renames it there. ``status``: the file it replaces, whose owner, mode and
    extended attributes it gets (None: a new file's, after the umask)."""
    directory, name = os.path.split(target)
    mode = None if status is None else stat.S_IMODE(status.st_mode)
    # Never more open than the destination while it is written: its mode
    # bits, or a new file's, less the umask's.
    try:
        part, descriptor = _open_part(directory, name, 0o666 if mode is None else mode & 0o777)
    except PermissionError as error:
        if status is None:
            # Refused as cp refuses it: naming the destination, not the part.
            raise PermissionError(error.errno, error.strerror, target) from None
        # A folder that takes no new file, holding a file the caller may
        # write: written where it stands, as cp writes it (not atomically).
        _write_in_place(reader, target)
        return
    try:
        try:
            _copy_converted(reader, descriptor)
            if status is not None:
                _keep_attributes(descriptor, part, target, status)
            _flush_to_disk(descriptor)
            # Renamed while its lock is held: released before, the part
            # file would look like a killed call's to another call, which
            # would remove it and write its own under the same name.
            os.replace(part, target)
        except BaseException:
            try:
                os.remove(part)
            except FileNotFoundError:
                pass
            raise
    finally:
        os.close(descriptor)
    _sync_folder(directory)


def _write_in_place(reader: io.FileIO, target: str) -> None:
    """Truncates ``target`` and writes ``reader`` converted into it."""
    descriptor = os.open(target, os.O_WRONLY | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        _copy_converted(reader, descriptor)
        _flush_to_disk(descriptor)
    finally:
        os.close(descriptor)


def _copy_converted(reader: io.FileIO, descriptor: int) -> None:
    """Reads ``reader`` to its end, a piece at a time into one buffer,
    converted there and written to ``descriptor``."""
    converter = Converter()
    buffer = _buffer_for(reader)
    with memoryview(buffer) as view:
        while count := reader.readinto(buffer):
            converter.convert_in_place(view[:count])
            done = 0
            while done < count:
                done += os.write(descriptor, view[done:count])


def _buffer_for(file: io.FileIO) -> bytearray:
    """The buffer a file converts in: ``tagcase.CHUNK_SIZE``, or what a
    smaller regular file needs (a byte more, to find its end in one read)."""
    status = os.fstat(file.fileno())
    chunk = tagcase.CHUNK_SIZE
    return bytearray(min(chunk, status.st_size + 1) if stat.S_ISREG(status.st_mode) else chunk)


def _convert_in_place(path: StrOrBytesPath) -> None:
    """Converts the file ``path`` a piece at a time, each written back where
    it was read."""
    converter = Converter()
    with io.open(path, "r+b", buffering=0) as file:
        buffer = _buffer_for(file)
        view = memoryview(buffer)
        position = 0
        while True:
            file.seek(position)
            count = file.readinto(buffer)
            if not count:
                break
            converter.convert_in_place(view[:count])
            file.seek(position)
            done = 0
            while done < count:
                done += file.write(view[done:count])
            position += count
