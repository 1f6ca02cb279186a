"""The worker's file tasks: small files in batches, each converted whole into
its temporary name and renamed into place; reading a source at any offset."""

from __future__ import annotations

import os
import stat
import threading
from typing import Any, Iterator

import distributed
import fsspec  # type: ignore[import]

from .. import CHUNK_SIZE, Converter
from ._common import _KEPT_MODE, _Batch, _hold, _remove_if_dead, _Blind, _Changed, _Job, _Marker, _part_name, _reason, _remove_part, _Stopped
from ._receipts import _Receipt, _receipt


_local = threading.local()


def _buffer() -> memoryview:
    """This thread's buffer, reused: a fresh megabyte a chunk costs ten
    times the conversion under the nanny's MALLOC_TRIM_THRESHOLD_."""
    buffer: memoryview | None = getattr(_local, "buffer", None)
    if buffer is None:
        buffer = _local.buffer = memoryview(bytearray(CHUNK_SIZE))
    return buffer


def _umask() -> int | None:
    """This process's umask, read without changing it (Linux), or None."""
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return None


class _Source:
    """A source file to read at any offset: a descriptor, or an fsspec file."""

    def __init__(self, job: _Job, options: dict[str, Any]) -> None:
        self.job = job
        self.options = options
        self.descriptor = -1
        self.remote: Any = None
        if "://" in job.source:
            filesystem, path = fsspec.core.url_to_fs(job.source, **options)
            self.remote = filesystem.open(path, "rb")
            self.size = int(filesystem.size(path))
            self.mode = 0o644
        else:
            # Non-blocking, so that a FIFO put there since is not waited on.
            self.descriptor = os.open(job.source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            self.info = os.fstat(self.descriptor)
            if not stat.S_ISREG(self.info.st_mode):
                os.close(self.descriptor)
                raise OSError(0, "not a regular file")
            self.size = self.info.st_size
            self.mode = stat.S_IMODE(self.info.st_mode)

    def opened_unchanged(self) -> bool:
        """Whether the file opened is as the client found it."""
        if self.remote is not None:
            return self.size == self.job.size
        return (self.info.st_size, self.info.st_mtime_ns, self.info.st_ino) == (
            self.job.size,
            self.job.mtime_ns,
            self.job.inode,
        )

    def unchanged(self) -> bool:
        """Whether the file at the source's name is still as the client found it."""
        if self.remote is not None:
            filesystem, path = fsspec.core.url_to_fs(self.job.source, **self.options)
            return int(filesystem.size(path)) == self.job.size == self.size
        try:
            now = os.stat(self.job.source)
        except FileNotFoundError:
            return False
        found = (self.job.size, self.job.mtime_ns, self.job.inode)
        return (now.st_size, now.st_mtime_ns, now.st_ino) == found == (
            self.info.st_size,
            self.info.st_mtime_ns,
            self.info.st_ino,
        )

    def read_at(self, start: int, length: int) -> bytes:
        """Up to ``length`` bytes from ``start``, in a buffer of their own."""
        if self.remote is not None:
            self.remote.seek(start)
            return bytes(self.remote.read(length))
        return os.pread(self.descriptor, length, start)

    def pieces(self, start: int, length: int) -> Iterator[memoryview]:
        """The bytes from ``start``, in this thread's buffer, a piece at a time."""
        buffer = _buffer()
        if self.remote is not None:
            self.remote.seek(start)
        while length > 0:
            view = buffer[: min(len(buffer), length)]
            if self.remote is not None:
                count = self.remote.readinto(view)
            else:
                count = os.preadv(self.descriptor, [view], start)
            if not count:
                raise _Changed()  # it ended early
            start += count
            length -= count
            yield view[:count]

    def close(self) -> None:
        if self.remote is not None:
            self.remote.close()
        if self.descriptor >= 0:
            os.close(self.descriptor)
            self.descriptor = -1

    def __enter__(self) -> _Source:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def _write_all(descriptor: int, data: memoryview, position: int) -> None:
    while data:
        written = os.pwrite(descriptor, data, position)
        data = data[written:]
        position += written


def _converted_already(job: _Job, options: dict[str, Any]) -> bool:
    """In place, of a file changed since the client saw it: whether what is
    at its name now is its conversion, put there by an earlier run of this
    task (its worker lost) or of this file (its client lost): a new inode of
    the same size whose content converts to itself."""
    if not job.in_place:
        return False
    try:
        with _Source(job, options) as source:
            if source.info.st_ino == job.inode or source.size != job.size:
                return False
            converter = Converter()
            return all(converter.convert(piece) == piece for piece in source.pieces(0, job.size))
    except (OSError, _Changed):
        return False


def _keep_owner(descriptor: int, info: os.stat_result) -> None:
    """In place: the output's owner and group (where they differ) and all
    its mode bits, as the source's."""
    own = os.fstat(descriptor)
    if (own.st_uid, own.st_gid) != (info.st_uid, info.st_gid):
        os.fchown(descriptor, info.st_uid, info.st_gid)
    os.fchmod(descriptor, stat.S_IMODE(info.st_mode))


def _make_folder(folder: str, in_place: bool) -> None:
    """Makes the target's folder (given as a prefix); refuses one that a
    symbolic link in the destination sends elsewhere."""
    if in_place:
        return
    path = folder.rstrip(os.sep) or os.sep
    os.makedirs(path, exist_ok=True)
    if os.path.realpath(path) != path:
        raise OSError(0, "its folder in the destination leads elsewhere (a symbolic link): not written")


def _sees(marker: _Marker) -> bool:
    """Whether this process sees the run's marker in the destination."""
    if marker is None:
        return True
    try:
        return os.stat(marker[0], follow_symlinks=False).st_ino == marker[1]
    except OSError:
        return False


def _this_worker() -> str:
    try:
        return str(distributed.get_worker().address)
    except ValueError:
        return ""


def _check_destination(marker: _Marker) -> int | None:
    """Raises _Blind, naming this worker, where it does not see the
    destination that the client checked: its tasks go to other workers.
    The destination's device as this worker sees it (None in place)."""
    if marker is None:
        return None
    try:
        info = os.stat(marker[0], follow_symlinks=False)
    except OSError:
        raise _Blind(_this_worker()) from None
    if info.st_ino != marker[1]:
        raise _Blind(_this_worker())
    return info.st_dev


def _check_folder(folder: str, device: int | None) -> None:
    """Raises _Blind where the target's folder (made) is not on the
    destination's file system as this worker sees it: a mount of this
    worker's own over a folder inside the destination hides what the
    client checked (the marker, in the destination's root, is not under
    it). A folder inside the destination that is another file system on
    every machine is refused alike: the run checked only the root's."""
    if device is not None and os.stat(folder).st_dev != device:
        raise _Blind(_this_worker())


def _convert_batch(batch: _Batch, options: dict[str, Any]) -> int | tuple[int, dict[int, str]]:
    """Converts whole files, each apart: how many it handled (all, unless
    the run was cancelled) and why those that failed did, by their place;
    just their count (an int) where all converted, which the client tells
    from the result's type alone, without fetching it."""
    device = _check_destination(batch.marker)
    # Every folder made and checked before any file is written: a batch
    # that goes elsewhere has written nothing here.
    refused: list[str] = []
    for _, target, _ in batch.folders:
        try:
            _make_folder(target, batch.in_place)
        except OSError as error:
            refused.append(_reason(error))
            continue
        refused.append("")
        if not batch.in_place:
            _check_folder(target, device)
    try:
        with _receipt(batch.run_id, batch.slot) as receipt:
            _convert_files(batch, options, receipt, refused)
    except _Stopped:
        return 0, {}
    if receipt.handled == len(batch) and not receipt.failures:
        return receipt.handled
    return receipt.handled, receipt.failures


def _convert_files(batch: _Batch, options: dict[str, Any], receipt: _Receipt, refusals: list[str]) -> None:
    umask = _umask()
    numbers = batch.numbers
    failures = receipt.failures
    index = 0
    for (source, target, count), refused in zip(batch.folders, refusals):
        for name in batch.names[index : index + count]:
            if receipt.stopped:
                return
            expected = (numbers[3 * index], numbers[3 * index + 1], numbers[3 * index + 2])
            part = _part_name(target, name, batch.run_id)
            for dead in batch.dead_runs:
                _remove_if_dead(_part_name(target, name, dead))
            try:
                if refused:
                    failures[index] = refused
                elif "://" in source:
                    job = _Job(source + name, target + name, batch.run_id, *expected, batch.in_place)
                    _convert_whole(job, part, options)
                else:
                    _convert_local(source + name, target + name, part, expected, batch.in_place, umask)
            except _Changed as changed:
                job = _Job(source + name, target + name, batch.run_id, *expected, batch.in_place)
                if not _converted_already(job, options):
                    failures[index] = str(changed)
            except Exception as error:
                failures[index] = _reason(error)
            receipt.handled += 1
            index += 1


def _convert_local(
    source: str, target: str, part: str, expected: tuple[int, int, int], in_place: bool, umask: int | None
) -> None:
    """Converts a file into ``part`` and renames it to ``target``: the fewest
    system calls that keep the run's promises (its mode, its change seen)."""
    # Non-blocking, so that a FIFO put there since is not waited on.
    descriptor = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(0, "not a regular file")
        if in_place and info.st_nlink > 1 and (info.st_size, info.st_ino) == (expected[0], expected[2]):
            # Its modification time is not compared: a run of this task cut
            # short (its worker lost) has written to it already.
            _rewrite_where_it_is(source, info)
            return
        if (info.st_size, info.st_mtime_ns, info.st_ino) != expected:
            raise _Changed()
        mode = stat.S_IMODE(info.st_mode) & _KEPT_MODE
        # Created with its final mode where the umask keeps it (writable by
        # its owner, to be opened again by a task run again).
        created = mode | stat.S_IWUSR
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
        try:
            output = os.open(part, flags | os.O_EXCL, created)
            fresh = True
        except FileExistsError:
            # Left by an earlier run of this very task: the name is the run's own.
            output = os.open(part, flags | os.O_TRUNC, created)
            fresh = False
        try:
            try:
                _hold(output)
                _copy_converted(descriptor, output, info.st_size)
                if in_place:
                    _keep_owner(output, info)
                elif not fresh or umask is None or created & ~umask != mode:
                    os.fchmod(output, mode)
            finally:
                os.close(output)
            # In place its name must still be the file read; into a
            # destination, the file read must still be as it was.
            now = os.stat(source) if in_place else os.fstat(descriptor)
            if (now.st_size, now.st_mtime_ns, now.st_ino) != expected:
                raise _Changed()
            os.replace(part, target)
        except BaseException:
            _remove_part(part)
            raise
    finally:
        os.close(descriptor)


def _rewrite_where_it_is(source: str, info: os.stat_result) -> None:
    """In place, a file with other hard links: converted within itself, as
    ``tagcase <FILE 1<>FILE`` would, so that it stays one file for all its
    names. A reader may see it part converted; a run cut short leaves it
    so, and converting it again completes it (converted text converts to
    itself)."""
    descriptor = os.open(source, os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        now = os.fstat(descriptor)
        if (now.st_dev, now.st_ino, now.st_size) != (info.st_dev, info.st_ino, info.st_size):
            raise _Changed()
        buffer = _buffer()
        converter = Converter()
        position = 0
        while position < info.st_size:
            view = buffer[: min(len(buffer), info.st_size - position)]
            count = os.preadv(descriptor, [view], position)
            if not count:
                raise _Changed()  # it ended early
            piece = view[:count]
            original = bytes(piece)
            converter.convert_in_place(piece)
            if piece != original:  # only what changes is written
                _write_all(descriptor, piece, position)
            position += count
    finally:
        os.close(descriptor)


def _copy_converted(source: int, output: int, size: int) -> None:
    """Writes ``size`` bytes of ``source`` converted to ``output``."""
    buffer = _buffer()
    converter = Converter()
    position = 0
    while position < size:
        view = buffer[: min(len(buffer), size - position)]
        count = os.preadv(source, [view], position)
        if not count:
            raise _Changed()  # it ended early
        piece = view[:count]
        converter.convert_in_place(piece)
        _write_all(output, piece, position)
        position += count


def _convert_whole(job: _Job, part: str, options: dict[str, Any]) -> None:
    """Converts a file from elsewhere (fsspec) into ``part`` and renames it to its target."""
    with _Source(job, options) as source:
        if not source.opened_unchanged():
            raise _Changed()
        output = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            try:
                _hold(output)
                converter = Converter()
                position = 0
                for piece in source.pieces(0, source.size):
                    converter.convert_in_place(piece)
                    _write_all(output, piece, position)
                    position += len(piece)
                os.fchmod(output, source.mode)
            finally:
                os.close(output)
            if not source.unchanged():
                raise _Changed()
            os.replace(part, job.target)
        except BaseException:
            _remove_part(part)
            raise
