"""Converting many files, and single huge ones, on a Dask cluster.

::

    from dask.distributed import Client
    import tagcase.dask

    client = Client("tcp://scheduler:8786")  # or Client() for this machine
    report = tagcase.dask.convert_files(client, "/data/crawl", "/data/converted")
    print(report)  # 1,000,000 files, 4.2 TB converted; 2 skipped: ...; 1 failed: ...

What a run promises:

- Every output is written under a temporary name of its own beside its
  place (``.NAME.RUN.tagcase-part``, ``RUN`` being 32 hex digits no other
  run shares) and renamed into place (``os.replace``, atomic) only when it
  is complete, so that a real name only ever holds the old file or the
  whole new one. In place, a reader sees the original until that moment.
  The run never writes, renames or deletes a file it did not create.
- A source that changes during the run (its size, modification time or,
  in place, its identity) fails with that reason and is left as it is.
- The output keeps the source's permission bits; in place also its owner
  and group (a file then gets a new inode: other hard links to it keep the
  original).
- Every entry not converted is in the report with its reason: ``skipped``
  (symbolic links and anything not a regular file in a tree, a listed
  file given twice, another run's temporary files) or ``failures`` (the
  operating system's reason). A task that Dask runs again, its worker lost,
  completes the same file: converting converted text changes nothing.
- Paths are resolved on the client. The destination must be a file system
  path that the client and every worker share (local, NFS and the like):
  checked at the start. It may not lie inside the source folder.

Small files convert in batches of about a tenth of a second of work each.
A file larger than ``split_above`` is cut into ranges of ``range_size``
that convert in parallel: a first pass finds each range's effect on the
conversion's state (:func:`tagcase.range_effect`), a scan of those effects
gives each range's starting state (:func:`tagcase.range_states`), and a
second pass converts each range from it into its place in the temporary
file, exactly as the whole would convert.

:func:`submit_files` returns at once with a :class:`Run` whose futures
work with ``distributed.progress``, cancellation and retries;
:func:`convert_files` waits for its report, and Ctrl+C cancels the run.

Needs Dask's distributed scheduler and fsspec (``pip install
'tagcase[dask]'``; Debian: python3-distributed), on the client and the
workers, which also need tagcase itself.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import posixpath
import re
import stat
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, Iterator, NamedTuple, Sequence, Union

from . import CHUNK_SIZE, Converter, RangeEffect, range_effect, range_states

try:
    import distributed
    import fsspec  # type: ignore[import]
    from distributed import CancelledError
except ImportError as error:  # pragma: no cover - shown to whoever lacks Dask
    raise ImportError(
        "tagcase.dask needs Dask's distributed scheduler and fsspec: pip install 'tagcase[dask]' "
        "(Debian: apt install python3-distributed)"
    ) from error

if TYPE_CHECKING:
    from distributed import Client, Future

_wait: Any = distributed.wait  # untyped

__all__ = ["Report", "Run", "convert_files", "format_size", "submit_files"]

#: The size of the ranges a large file is cut into.
RANGE_SIZE = 64 << 20
#: Files larger than this are cut into ranges.
SPLIT_ABOVE = 256 << 20
#: The suffix of the temporary names that output is written under.
PART_SUFFIX = ".tagcase-part"
#: About how long the work of one task on small files takes, in seconds.
BATCH_SECONDS = 0.1

# A temporary name of some run: ".NAME.RUN.tagcase-part".
_PART_NAME = re.compile(r"\..*\.[0-9a-f]{32}" + re.escape(PART_SUFFIX), re.DOTALL)
# Guessed costs of a file, for batching: a fixed part and a part per byte.
_SECONDS_PER_FILE = 100e-6
_SECONDS_PER_BYTE = 1 / 1e9

Source = Union[str, "os.PathLike[str]"]


def format_size(count: int) -> str:
    """A number of bytes in B, kB, MB, GB or TB (powers of 1,000): ``4.2 TB``."""
    value = float(count)
    for unit in ("B", "kB", "MB", "GB"):
        if value < 999.5:
            return f"{count:,} B" if unit == "B" else f"{value:.3g} {unit}"
        value /= 1000
    # From 999.5 on, three figures would round up to "1e+03": whole numbers.
    return f"{value:,.3g} TB" if value < 999.5 else f"{value:,.0f} TB"


@dataclasses.dataclass
class Report:
    """What a run converted, and every entry it did not, with the reason."""

    #: Files converted completely.
    files: int = 0
    #: Their bytes.
    bytes: int = 0
    #: Entries passed over: (path or URL, reason).
    skipped: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    #: Files or folders that failed: (path or URL, reason).
    failures: list[tuple[str, str]] = dataclasses.field(default_factory=list)

    def __str__(self) -> str:
        text = f"{self.files:,} file{'' if self.files == 1 else 's'}, {format_size(self.bytes)} converted"
        for name, entries in (("skipped", self.skipped), ("failed", self.failures)):
            if entries:
                text += f"; {len(entries):,} {name}: " + "; ".join(f"{path}: {why}" for path, why in entries)
        return text


class _Job(NamedTuple):
    """One file to convert, as the client found it."""

    source: str  # a path, or a URL elsewhere than the local file system
    target: str  # a path
    run_id: str
    size: int
    mtime_ns: int
    inode: int
    in_place: bool

    @property
    def part(self) -> str:
        """The temporary name of the output (made where needed: costly for millions on the client)."""
        return _part_name(self.target, self.run_id)


class _Jobs:
    """Jobs for one task, in a box that Dask does not search for futures
    (it walks every list and tuple in a task's arguments)."""

    __slots__ = ("jobs",)

    def __init__(self, jobs: list[_Job]) -> None:
        self.jobs = jobs

    def __getstate__(self) -> list[_Job]:
        return self.jobs

    def __setstate__(self, jobs: list[_Job]) -> None:
        self.jobs = jobs


@dataclasses.dataclass
class _Split:
    job: _Job
    final: Any  # the future of its last task, once all are submitted
    futures: list[Future]


class Run:
    """A conversion submitted to the cluster (:func:`submit_files`).

    ``futures`` are its tasks' futures, for ``distributed.progress``,
    ``distributed.wait``, ``client.cancel`` or ``Future.retry``;
    :meth:`report` waits for them and says what was converted.
    """

    def __init__(self, client: Client, options: dict[str, Any]) -> None:
        self.client: Any = client  # distributed's methods are untyped
        self.futures: list[Future] = []
        #: In the names of the run's temporary files.
        self.id = uuid.uuid4().hex
        self._options = options
        self._batches: list[tuple[Future, list[_Job]]] = []
        self._splits: list[_Split] = []
        self._report = Report()

    def cancel(self) -> None:
        """Cancels the run's tasks (one already running completes its files)
        and removes the temporary files of files in ranges."""
        self.client.cancel(self.futures)
        for split in self._splits:
            self.client.cancel(split.futures)
        self._settle([future for split in self._splits for future in split.futures])
        for split in self._splits:
            _remove_part(split.job.part)

    def _results(self) -> dict[str, Any]:
        """The results of the tasks that finish, fetched together. A result
        lost with its worker before it was fetched is computed again."""
        results: dict[str, Any] = {}
        pending = list(self.futures)
        while pending:
            with self.client.as_current():
                try:
                    _wait(pending)
                except CancelledError:
                    pass  # reported file by file
            finished = [future for future in pending if future.status == "finished"]
            try:
                results.update(zip((future.key for future in finished), self.client.gather(finished)))
            except (CancelledError, OSError, distributed.TimeoutError):
                pass  # lost or cancelled meanwhile: its status says which
            pending = [
                future for future in pending if future.key not in results and future.status in ("pending", "lost", "finished")
            ]
        return results

    def _settle(self, futures: list[Future], seconds: float = 60) -> None:
        """Waits (a while at most) until none of ``futures`` is running: a
        cancelled task that runs already still completes."""
        keys = {future.key for future in futures}
        deadline = time.monotonic() + seconds
        while keys and time.monotonic() < deadline:
            running = {key for tasks in self.client.processing().values() for key in tasks}
            if not keys & running:
                return
            time.sleep(0.05)

    def report(self) -> Report:
        """Waits for the run's tasks and returns its :class:`Report`; on
        KeyboardInterrupt cancels them first."""
        try:
            results = self._results()
        except KeyboardInterrupt:
            self.cancel()
            raise
        report = Report(skipped=list(self._report.skipped), failures=list(self._report.failures))
        for future, jobs in self._batches:
            outcomes = results.get(future.key) or [_why(future)] * len(jobs)
            for job, outcome in zip(jobs, outcomes):
                if isinstance(outcome, int):
                    report.files += 1
                    report.bytes += outcome
                else:
                    report.failures.append((job.source, outcome))
                    _remove_part(job.part)
        failed = [split for split in self._splits if split.final.key not in results]
        for split in self._splits:
            if split in failed:
                report.failures.append((split.job.source, _why(split.final)))
                self.client.cancel(split.futures)
            else:
                report.files += 1
                report.bytes += results[split.final.key]
        self._settle([future for split in failed for future in split.futures])
        for split in failed:
            _remove_part(split.job.part)
        report.skipped.sort()
        report.failures.sort()
        return report


def convert_files(
    client: Client | None,
    source: Source | Sequence[Source],
    destination: Source | None = None,
    *,
    split_above: int = SPLIT_ABOVE,
    range_size: int = RANGE_SIZE,
    storage_options: dict[str, Any] | None = None,
    retries: int | None = None,
) -> Report:
    """Converts files on the cluster behind ``client``; returns a :class:`Report`.

    ``client`` is a ``distributed.Client``, or None for the current one.
    ``source`` is a folder (a path, or an fsspec URL such as
    ``s3://bucket/crawl`` read with ``storage_options``), whose every regular
    file is converted, or a file, or a list of files. Each goes to the same
    relative place under the folder ``destination`` (relative to the source
    folder, or to the list's common folder), or, without a destination,
    replaces itself (local or shared file systems only). ``retries`` is
    passed to ``client.submit``. Ctrl+C cancels the run.
    """
    run = submit_files(
        client,
        source,
        destination,
        split_above=split_above,
        range_size=range_size,
        storage_options=storage_options,
        retries=retries,
    )
    return run.report()


def submit_files(
    client: Client | None,
    source: Source | Sequence[Source],
    destination: Source | None = None,
    *,
    split_above: int = SPLIT_ABOVE,
    range_size: int = RANGE_SIZE,
    storage_options: dict[str, Any] | None = None,
    retries: int | None = None,
) -> Run:
    """As :func:`convert_files`, but returns the :class:`Run` at once."""
    if range_size <= 0 or split_above < range_size:
        raise ValueError("tagcase.dask: range_size must be positive and at most split_above")
    active: Any = distributed.get_client() if client is None else client  # distributed's methods are untyped
    options = dict(storage_options or {})
    run = Run(active, options)
    jobs = _plan(active, source, destination, options, run.id, run._report)
    submit: dict[str, Any] = {"pure": False, "retries": retries}
    small = [job for job in jobs if job.size <= split_above]
    try:
        for batch in _batches(small, max(1, sum(active.nthreads().values()))):
            future = active.submit(_convert_batch, _Jobs(batch), options, **submit)
            run._batches.append((future, batch))
            run.futures.append(future)
        for job in jobs:
            if job.size > split_above:
                split = _Split(job, None, [])
                run._splits.append(split)  # before its tasks, so that cancel finds them all
                _submit_split(active, split, range_size, options, submit)
                run.futures.append(split.final)
    except BaseException:
        # Stopped while submitting (Ctrl+C): nothing of the run goes on.
        run.cancel()
        raise
    return run


def _batches(jobs: list[_Job], threads: int) -> Iterator[list[_Job]]:
    """Jobs in groups of about BATCH_SECONDS of work, and at least four
    groups a thread where there is enough work, so that none waits at the end."""
    cost = [_SECONDS_PER_FILE + job.size * _SECONDS_PER_BYTE for job in jobs]
    target = min(BATCH_SECONDS, sum(cost) / (4 * threads))
    batch: list[_Job] = []
    total = 0.0
    for job, seconds in zip(jobs, cost):
        batch.append(job)
        total += seconds
        if total >= target:
            yield batch
            batch, total = [], 0.0
    if batch:
        yield batch


def _why(future: Any) -> str:
    if future.status == "cancelled":
        return "cancelled"
    if future.status == "error":
        return _reason(future.exception())
    return f"not run ({future.status})"


def _reason(error: BaseException) -> str:
    if isinstance(error, _Changed):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return f"{type(error).__name__}: {error}"


def _remove_part(part: str) -> None:
    try:
        os.unlink(part)
    except FileNotFoundError:
        pass
    except OSError:
        pass  # a folder the client cannot write: the file stays, named as the run's


# --- Planning (on the client) -------------------------------------------------


def _is_local(filesystem: Any) -> bool:
    protocol = filesystem.protocol
    return "file" in ((protocol,) if isinstance(protocol, str) else tuple(protocol))


def _plan(
    client: Client,
    source: Source | Sequence[Source],
    destination: Source | None,
    options: dict[str, Any],
    run_id: str,
    report: Report,
) -> list[_Job]:
    """The files to convert, with what is skipped or failed already in ``report``."""
    single = isinstance(source, (str, os.PathLike))
    items = [os.fspath(source)] if isinstance(source, (str, os.PathLike)) else [os.fspath(item) for item in source]
    filesystem = None
    for item in items:
        found = fsspec.core.url_to_fs(item, **options)[0]
        if filesystem is not None and type(found) is not type(filesystem):
            raise ValueError("tagcase.dask: the sources must all be on the same file system")
        filesystem = found
    if filesystem is None:
        return []
    local = _is_local(filesystem)
    if destination is None:
        if not local:
            raise ValueError(
                f"tagcase.dask: converting in place needs a local or shared file system, not {items[0]}"
            )
        output = None
    else:
        output = _destination(os.fspath(destination))
    # (source, relative name, size, mtime_ns, inode) of each file.
    files: list[tuple[str, str, int, int, int]] = []
    if local:
        paths = [os.path.realpath(os.path.abspath(item.removeprefix("file://"))) for item in items]
        if single and os.path.isdir(paths[0]):
            root = paths[0]
            if output is not None and (output == root or output.startswith(root.rstrip(os.sep) + os.sep)):
                raise ValueError(f"tagcase.dask: the destination {output} lies inside the source folder {root}")
            _walk(root, files, report)
        else:
            _listed(items, paths, files, report, output is None)
    else:
        _remote(filesystem, items, single, files, report)
    if output is not None:
        os.makedirs(output, exist_ok=True)
        _check_shared(client, output, run_id)
    if output is not None and local:
        # A destination over the sources' folder (or its parent) would put
        # one file's output over another source: refused whole.
        sources = {path for path, *_ in files}
        for path, relative, *_ in files:
            target = output + os.sep + relative.replace("/", os.sep)
            if target in sources:
                raise ValueError(f"tagcase.dask: the output for {path} would replace the source {target}")
    protocol = filesystem.protocol if isinstance(filesystem.protocol, str) else filesystem.protocol[0]
    jobs = []
    for path, relative, size, mtime_ns, inode in files:
        url = path if local else f"{protocol}://{path}"
        target = path if output is None else output + os.sep + relative.replace("/", os.sep)
        jobs.append(_Job(url, target, run_id, size, mtime_ns, inode, output is None))
    return jobs


def _destination(destination: str) -> str:
    filesystem = fsspec.core.url_to_fs(destination)[0]
    if not _is_local(filesystem):
        raise ValueError(
            f"tagcase.dask: the destination {destination} must be a file system path that the client "
            "and every worker share (local, NFS and the like)"
        )
    return os.path.realpath(os.path.abspath(destination.removeprefix("file://")))


def _check_shared(client: Client, folder: str, run_id: str) -> None:
    """Refuses a destination that some worker does not see as the client does."""
    marker = os.path.join(folder, f".tagcase-check.{run_id}")
    descriptor = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(descriptor)
    try:
        seen = client.run(os.path.exists, marker)
    finally:
        os.unlink(marker)
    blind = [worker for worker, exists in seen.items() if not exists]
    if blind or not seen:
        raise ValueError(
            f"tagcase.dask: the destination {folder} is not shared with "
            f"{', '.join(blind) if blind else 'any worker (the cluster has none)'}"
        )


def _skipped_kind(mode: int) -> str | None:
    if stat.S_ISLNK(mode):
        return "symbolic link"
    if not stat.S_ISREG(mode):
        return "not a regular file"
    return None


def _walk(root: str, files: list[tuple[str, str, int, int, int]], report: Report) -> None:
    """Every regular file under ``root``, not following symbolic links."""
    folders = [root]
    prefix = len(root.rstrip(os.sep)) + 1
    while folders:
        folder = folders.pop()
        try:
            with os.scandir(folder) as entries:
                listed = list(entries)
        except OSError as error:
            report.failures.append((folder, _reason(error)))
            continue
        for entry in listed:
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError as error:
                report.failures.append((entry.path, _reason(error)))
                continue
            if stat.S_ISDIR(info.st_mode):
                folders.append(entry.path)
            elif (kind := _skipped_kind(info.st_mode)) is not None:
                report.skipped.append((entry.path, kind))
            elif _PART_NAME.fullmatch(entry.name):
                report.skipped.append((entry.path, "a temporary file of an interrupted run"))
            else:
                relative = entry.path[prefix:].replace(os.sep, "/")
                files.append((entry.path, relative, info.st_size, info.st_mtime_ns, info.st_ino))
    files.sort()


def _listed(
    items: list[str], paths: list[str], files: list[tuple[str, str, int, int, int]], report: Report, in_place: bool
) -> None:
    """The listed files, by their real paths, each once."""
    seen: dict[str, str] = {}
    kept = []
    for item, path in zip(items, paths):
        if path in seen:
            report.skipped.append((item, f"the same file as {seen[path]}"))
            continue
        seen[path] = item
        try:
            info = os.stat(path)  # listed by name: a symbolic link is followed
        except OSError as error:
            report.failures.append((item, _reason(error)))
            continue
        if (kind := _skipped_kind(info.st_mode)) is not None:
            report.skipped.append((item, kind))
        elif _PART_NAME.fullmatch(os.path.basename(path)):
            report.skipped.append((item, "a temporary file of an interrupted run"))
        else:
            kept.append((path, info))
    if not kept:
        return
    common = os.path.commonpath([os.path.dirname(path) for path, _ in kept])
    for path, info in kept:
        relative = os.path.relpath(path, common).replace(os.sep, "/")
        files.append((path, relative, info.st_size, info.st_mtime_ns, info.st_ino))


def _remote(
    filesystem: Any, items: list[str], single: bool, files: list[tuple[str, str, int, int, int]], report: Report
) -> None:
    """Files elsewhere than the local file system, through fsspec."""
    paths = [filesystem._strip_protocol(item) for item in items]
    if single and filesystem.isdir(paths[0]):
        root = paths[0]
        found = filesystem.find(root, detail=True)
        for path, info in sorted(found.items()):
            if info.get("type") == "file":
                files.append((path, posixpath.relpath(path, root), int(info["size"]), 0, 0))
            else:
                report.skipped.append((path, "not a regular file"))
        return
    kept = []
    for item, path in dict(zip(paths, items)).items():
        try:
            info = filesystem.info(path)
        except (OSError, ValueError) as error:
            report.failures.append((item, _reason(error)))
            continue
        if info.get("type") != "file":
            report.skipped.append((item, "not a regular file"))
        else:
            kept.append((path, int(info["size"])))
    if kept:
        common = posixpath.commonpath([posixpath.dirname(path) for path, _ in kept])
        files.extend((path, posixpath.relpath(path, common), size, 0, 0) for path, size in kept)


def _part_name(target: str, run_id: str) -> str:
    """The temporary name for ``target`` in this run: hidden, beside it."""
    folder, name = os.path.split(target)
    encoded = os.fsencode(name)
    if len(encoded) > 180:
        # Cut to leave room for the rest within a name's 255 bytes; names
        # that share their start must still differ: a digest of the whole.
        digest = hashlib.sha256(encoded).hexdigest()[:16]
        name = os.fsdecode(encoded[:160]) + "~" + digest
    return os.path.join(folder, f".{name}.{run_id}{PART_SUFFIX}")


# --- Tasks (run on the workers) -----------------------------------------------

_local = threading.local()


def _buffer() -> memoryview:
    """This thread's buffer, reused: a fresh megabyte a chunk costs ten
    times the conversion under the nanny's MALLOC_TRIM_THRESHOLD_."""
    buffer: memoryview | None = getattr(_local, "buffer", None)
    if buffer is None:
        buffer = _local.buffer = memoryview(bytearray(CHUNK_SIZE))
    return buffer


class _Changed(Exception):
    def __str__(self) -> str:
        return "changed during the run: left as it is"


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


def _finish_output(descriptor: int, source: _Source) -> None:
    """The output's owner (in place) and permission bits, as the source's."""
    if source.job.in_place:
        own = os.fstat(descriptor)
        if (own.st_uid, own.st_gid) != (source.info.st_uid, source.info.st_gid):
            os.fchown(descriptor, source.info.st_uid, source.info.st_gid)
        os.fchmod(descriptor, source.mode)
    else:
        os.fchmod(descriptor, source.mode & 0o777)


def _inside_destination(job: _Job, checked: dict[str, bool]) -> None:
    """Makes the target's folder; refuses one that a symbolic link in the
    destination sends elsewhere."""
    if job.in_place:
        return
    folder = os.path.dirname(job.target)
    if folder not in checked:
        os.makedirs(folder, exist_ok=True)
        checked[folder] = os.path.realpath(folder) == folder
    if not checked[folder]:
        raise OSError(0, "its folder in the destination leads elsewhere (a symbolic link): not written")


def _convert_batch(jobs: _Jobs, options: dict[str, Any]) -> list[int | str]:
    """Converts whole files, each apart: its size, or why it failed."""
    checked: dict[str, bool] = {}
    outcomes: list[int | str] = []
    for job in jobs.jobs:
        try:
            outcomes.append(_convert_whole(job, options, checked))
        except _Changed as changed:
            outcomes.append(str(changed))
        except Exception as error:
            outcomes.append(_reason(error))
    return outcomes


def _convert_whole(job: _Job, options: dict[str, Any], checked: dict[str, bool]) -> int:
    try:
        return _convert_unchanged(job, options, checked)
    except _Changed:
        if _converted_already(job, options):
            return job.size
        raise


def _convert_unchanged(job: _Job, options: dict[str, Any], checked: dict[str, bool]) -> int:
    with _Source(job, options) as source:
        if not source.opened_unchanged():
            raise _Changed()
        _inside_destination(job, checked)
        # O_TRUNC: the name is this run's own, left at most by an earlier
        # run of this very task.
        output = os.open(job.part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            try:
                converter = Converter()
                position = 0
                for piece in source.pieces(0, source.size):
                    converter.convert_in_place(piece)
                    _write_all(output, piece, position)
                    position += len(piece)
                _finish_output(output, source)
            finally:
                os.close(output)
            if not source.unchanged():
                raise _Changed()
            os.replace(job.part, job.target)
        except BaseException:
            _remove_part(job.part)
            raise
        return source.size


def _submit_split(client: Any, split: _Split, range_size: int, options: dict[str, Any], submit: dict[str, Any]) -> None:
    """Submits the tasks for one file cut into ranges, each in ``split.futures``
    as soon as it is submitted."""
    job = split.job

    def task(function: Any, *arguments: Any) -> Future:
        future: Future = client.submit(function, *arguments, **submit)
        split.futures.append(future)
        return future

    ranges = [(start, min(range_size, job.size - start)) for start in range(0, job.size, range_size)]
    effects = [task(_effect_of_range, job, start, length, options) for start, length in ranges]
    states = task(range_states, effects)
    prepared = task(_prepare_part, job)
    converted = [
        task(_convert_range, job, start, length, states, index, prepared, options)
        for index, (start, length) in enumerate(ranges)
    ]
    split.final = task(_finish_part, job, prepared, converted, options)


def _effect_of_range(job: _Job, start: int, length: int, options: dict[str, Any]) -> RangeEffect:
    with _Source(job, options) as source:
        return range_effect(source.pieces(start, length))


def _identity(path: str) -> tuple[int, int] | None:
    try:
        info = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return info.st_dev, info.st_ino


def _prepare_part(job: _Job) -> tuple[int, int]:
    """The temporary file at its full size; its identity. Kept if an earlier
    run of this task made it: truncating to the same size keeps what ranges wrote."""
    _inside_destination(job, {})
    output = os.open(job.part, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.ftruncate(output, job.size)
        info = os.fstat(output)
    finally:
        os.close(output)
    return info.st_dev, info.st_ino


def _convert_range(
    job: _Job,
    start: int,
    length: int,
    states: list[tuple[bool, bool]],
    index: int,
    prepared: tuple[int, int],
    options: dict[str, Any],
) -> int:
    """Converts one range from its state into its place in the temporary file."""
    try:
        output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        if _identity(job.target) == prepared:
            return length  # the file is in place already: an earlier run of the last task renamed it
        return -1  # removed by a range that failed, whose error the file reports
    try:
        info = os.fstat(output)
        if (info.st_dev, info.st_ino) != prepared:
            raise OSError(0, "its temporary file was replaced during the run")
        converter = Converter(*states[index])
        position = start
        with _Source(job, options) as source:
            for piece in source.pieces(start, length):
                converter.convert_in_place(piece)
                _write_all(output, piece, position)
                position += len(piece)
    except Exception:
        # The file fails: its space is freed as soon as the other ranges let go.
        _remove_part(job.part)
        raise
    finally:
        os.close(output)
    return length


def _finish_part(job: _Job, prepared: tuple[int, int], converted: list[int], options: dict[str, Any]) -> int:
    """Renames the complete temporary file to its place, if the source is unchanged."""
    if _identity(job.part) is None and _identity(job.target) == prepared:
        return job.size  # renamed by an earlier run of this task, its worker lost before it could say so
    if min(converted, default=0) < 0 or sum(converted) != job.size:
        raise RuntimeError(f"{sum(converted)} of {job.size} bytes converted")
    with _Source(job, options) as source:
        if not source.unchanged():
            if _converted_already(job, options):
                _remove_part(job.part)
                return job.size
            raise _Changed()
        output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            info = os.fstat(output)
            if (info.st_dev, info.st_ino) != prepared:
                raise OSError(0, "its temporary file was replaced during the run")
            _finish_output(output, source)
            os.fsync(output)
        finally:
            os.close(output)
        if not source.unchanged():
            raise _Changed()
        os.replace(job.part, job.target)
    return job.size
