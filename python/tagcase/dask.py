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
- A run cancelled (``client.cancel(run.futures)``, :meth:`Run.cancel`,
  Ctrl+C) stops its running tasks between two files; its report counts
  every file converted before they stopped and names the rest
  ``cancelled``. Files that a worker converted before it was killed (a
  ``client.restart()``) count as ``cancelled`` too: that worker can no
  longer say which they were.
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

import collections
import contextlib
import dataclasses
import errno
import hashlib
import inspect
import os
import posixpath
import re
import stat
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, Callable, Iterator, NamedTuple, ParamSpec, Sequence, Tuple, TypeVar, Union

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
_Future: Any = distributed.Future  # untyped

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
# The cost of a small file in a worker, for batching: a part per file (its
# system calls) and a part per byte: about 70 µs a file of 1-8 KiB measured in
# each of two workers on two idle cores.
_SECONDS_PER_FILE = 70e-6
_SECONDS_PER_BYTE = 1 / 1e9
# How long the client waits for a cancelled run's running tasks to stop.
_STOP_SECONDS = 60.0

Source = Union[str, "os.PathLike[str]"]
# A file as planned on the client: its source prefix (a folder and its
# separator, or a URL's part before the name), its target folder's prefix
# (or, before the destination is known, the prefix relative to it), name,
# size, modification time (ns) and inode.
_File = Tuple[str, str, str, int, int, int]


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
    """One file to convert on its own (a large one, or from elsewhere than
    the local file system), as the client found it."""

    source: str  # a path, or a URL elsewhere than the local file system
    target: str  # a path
    run_id: str
    size: int
    mtime_ns: int
    inode: int
    in_place: bool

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

    __slots__ = ("run_id", "slot", "in_place", "folders", "names", "numbers")

    def __init__(self, run_id: str, slot: int, in_place: bool) -> None:
        self.run_id = run_id
        #: The task's number in its run, for what it did (_Receipt).
        self.slot = slot
        self.in_place = in_place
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
        return self.run_id, self.slot, self.in_place, self.folders, self.names, self.numbers

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        self.run_id, self.slot, self.in_place, self.folders, self.names, self.numbers = state


@dataclasses.dataclass
class _Split:
    """A file cut into ranges: its tasks' keys and, once submitted, futures."""

    job: _Job
    keys: list[str] = dataclasses.field(default_factory=list)
    slots: list[int] = dataclasses.field(default_factory=list)  # of its tasks that write
    final_slot: int = -1  # of its last task, which renames the file into place
    futures: list[Future] = dataclasses.field(default_factory=list)
    final: Any = None


# What a task said it did: files handled (converted or failed, in order),
# the failures by their place in the task, and whether it has ended.
_Outcome = Tuple[int, "dict[int, str]", bool]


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
        self._batches: list[tuple[Future, _Batch]] = []
        self._splits: list[_Split] = []
        self._keys: list[str] = []  # of all its tasks
        self._slots = 0
        self._report = Report()

    def _slot(self) -> int:
        """A number for a task of the run, unique in it: in its key and for what it did."""
        self._slots += 1
        return self._slots - 1

    def cancel(self) -> None:
        """Cancels the run: its tasks that are running stop between two files
        (waited for), the others never start, and the temporary files of
        files in ranges are removed. :meth:`report` then says what was converted."""
        # By key: Ctrl+C may have come after the tasks reached the scheduler
        # but before their futures were returned.
        self.client.cancel([_Future(key, self.client, inform=False) for key in self._keys])
        self._stop(list(range(self._slots)))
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

    def _stop(self, slots: list[int]) -> dict[int, _Outcome]:
        """Stops the run's tasks in ``slots`` on every worker (one running
        stops between two files; one not started never does anything) and
        waits, a while at most, until none is running. Returns what each
        task that ran did, as its worker kept it."""
        found: dict[int, _Outcome] = {}
        deadline = time.monotonic() + _STOP_SECONDS
        while True:
            try:
                seen: dict[str, dict[int, _Outcome]] = self.client.run(_stop_tasks, self.id, slots)
            except Exception:  # a worker lost meanwhile: asked again
                seen = {}
            else:
                found = {}
                for outcomes in seen.values():
                    for slot, outcome in outcomes.items():
                        # A task run again (its first worker lost) has done more.
                        if slot not in found or outcome[0] > found[slot][0]:
                            found[slot] = outcome
                if all(ended for _, _, ended in found.values()):
                    return found
            if time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def report(self) -> Report:
        """Waits for the run's tasks and returns its :class:`Report`; on
        KeyboardInterrupt cancels the run first. After a cancellation it
        says what the run did before it stopped."""
        try:
            results = self._results()
        except KeyboardInterrupt:
            self.cancel()
            raise
        failed = [split for split in self._splits if split.final.key not in results]
        reasons = {split.final_slot: _why(split.final) for split in failed}  # before cancelling
        for split in failed:
            self.client.cancel(split.futures)
        unfinished = [batch.slot for future, batch in self._batches if future.key not in results]
        unfinished += [slot for split in failed for slot in split.slots]
        kept = self._stop(unfinished) if unfinished else {}
        report = Report(skipped=list(self._report.skipped), failures=list(self._report.failures))
        for future, batch in self._batches:
            if future.key in results:
                handled, failures = results[future.key]
                ended = True
            else:
                handled, failures, ended = kept.get(batch.slot, (0, {}, False))
            why = ""
            for index, (source, target, name, size, _, _) in enumerate(batch.files()):
                if index < handled:
                    if index in failures:
                        report.failures.append((source + name, failures[index]))
                    else:
                        report.files += 1
                        report.bytes += size
                    continue
                why = why or _why(future)
                report.failures.append((source + name, why))
                if not ended:
                    # Its task was cut short (its worker lost), or never ran.
                    _remove_part(_part_name(target, name, batch.run_id))
        for split in self._splits:
            if split.final.key not in results and kept.get(split.final_slot, (0, {}, False))[0] == 0:
                report.failures.append((split.job.source, reasons[split.final_slot]))
                _remove_part(split.job.part)
            else:
                report.files += 1
                report.bytes += split.job.size
        report.skipped.sort()
        report.failures.sort()
        return report


_Parameters = ParamSpec("_Parameters")
_Result = TypeVar("_Result")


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
    files = _plan(active, source, destination, options, run.id, run._report)
    in_place = destination is None
    # The whole run in one graph: each submission costs the client milliseconds
    # (Dask records the caller's source code with it).
    graph: dict[str, Any] = {}
    for batch in _batches([file for file in files if file[3] <= split_above], _threads(active), run, in_place):
        graph[f"tagcase-batch-{run.id}-{batch.slot}"] = (_convert_batch, batch, options)
    for source_prefix, target_prefix, name, size, mtime_ns, inode in files:
        if size > split_above:
            job = _Job(source_prefix + name, target_prefix + name, run.id, size, mtime_ns, inode, in_place)
            run._splits.append(_Split(job))
            _split_graph(graph, run, run._splits[-1], range_size, options)
    run._keys = list(graph)
    try:
        futures = dict(zip(run._keys, active.get(graph, run._keys, sync=False, retries=retries)))
    except BaseException:
        # Stopped while submitting (Ctrl+C): nothing of the run goes on.
        run.cancel()
        raise
    for key, task in graph.items():
        if task[0] is _convert_batch:
            run._batches.append((futures[key], task[1]))
            run.futures.append(futures[key])
    for split in run._splits:
        split.futures = [futures[key] for key in split.keys]
        split.final = split.futures[-1]
        run.futures.append(split.final)
    return run


def _threads(client: Any) -> int:
    threads: int = sum(client.nthreads().values())
    return max(1, threads)


def _parameters_of(
    model: Callable[_Parameters, Any]
) -> Callable[[Callable[..., _Result]], Callable[_Parameters, _Result]]:
    """Gives the decorated function ``model``'s parameters, for type checkers
    and ``help()``: declared once for two functions that take the same."""

    def decorate(function: Callable[..., _Result]) -> Callable[_Parameters, _Result]:
        returns = inspect.signature(function).return_annotation
        setattr(function, "__signature__", inspect.signature(model).replace(return_annotation=returns))
        return function

    return decorate


@_parameters_of(submit_files)
def convert_files(*arguments: Any, **options: Any) -> Report:
    """Converts files on the cluster behind ``client``; returns a :class:`Report`.

    ``client`` is a ``distributed.Client``, or None for the current one.
    ``source`` is a folder (a path, or an fsspec URL such as
    ``s3://bucket/crawl`` read with ``storage_options``), whose every regular
    file is converted, or a file, or a list of files. Each goes to the same
    relative place under the folder ``destination`` (relative to the source
    folder, or to the list's common folder), or, without a destination,
    replaces itself (local or shared file systems only). ``retries``: how
    many times Dask runs a task again that failed. Ctrl+C cancels the run.
    """
    return submit_files(*arguments, **options).report()


def _batches(files: list[_File], threads: int, run: Run, in_place: bool) -> Iterator[_Batch]:
    """Files in batches of about BATCH_SECONDS of work, and at least four
    batches a thread where there is enough work, so that none waits at the end."""
    cost = [_SECONDS_PER_FILE + file[3] * _SECONDS_PER_BYTE for file in files]
    target = min(BATCH_SECONDS, sum(cost) / (4 * threads))
    batch = _Batch(run.id, run._slot(), in_place)
    total = 0.0
    for file, seconds in zip(files, cost):
        batch.add(file)
        total += seconds
        if total >= target:
            yield batch
            batch, total = _Batch(run.id, run._slot(), in_place), 0.0
    if len(batch):
        yield batch


def _why(future: Any) -> str:
    if future.status == "error":
        return _reason(future.exception())
    if future.status in ("cancelled", "finished"):  # finished: stopped by a cancellation
        return "cancelled"
    return f"not run ({future.status})"


def _reason(error: BaseException) -> str:
    if isinstance(error, (_Changed, _Stopped)):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, FileNotFoundError):  # fsspec's say only which file
        return os.strerror(errno.ENOENT)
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


def _prefix(folder: str) -> str:
    """A folder's path with the separator that a name follows."""
    return folder if folder.endswith(os.sep) else folder + os.sep


def _plan(
    client: Client,
    source: Source | Sequence[Source],
    destination: Source | None,
    options: dict[str, Any],
    run_id: str,
    report: Report,
) -> list[_File]:
    """The files to convert, each with its target folder's prefix, with what
    is skipped or failed already in ``report``."""
    single = isinstance(source, (str, os.PathLike))
    items = [os.fspath(source)] if isinstance(source, (str, os.PathLike)) else [os.fspath(item) for item in source]
    filesystem = None
    for item in items:
        if "::" in item:
            # The chain's outer file system would have to travel with each
            # file's URL, which names files by folder and name.
            raise ValueError(
                f"tagcase.dask: chained URLs are not supported ({item}): name the inner file system's "
                "options in storage_options instead (zip://... with fo=...)"
            )
        found = fsspec.core.url_to_fs(item, **options)[0]
        if getattr(found, "protocol", None) in ("memory", ("memory",)):
            raise ValueError(
                f"tagcase.dask: {item} is in this process's memory, which the workers do not share"
            )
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
    # Each file with its target folder's prefix relative to the destination.
    files: list[_File] = []
    if local:
        listed = [os.path.abspath(item.removeprefix("file://")) for item in items]
        paths = [os.path.realpath(path) for path in listed]
        if single and os.path.isdir(paths[0]):
            root = paths[0]
            if output is not None and (output == root or output.startswith(_prefix(root))):
                raise ValueError(f"tagcase.dask: the destination {output} lies inside the source folder {root}")
            _walk(root, files, report)
        else:
            # Into a destination, each output goes where the file was
            # listed (a symbolic link by its own name, its target read);
            # in place, the real file is rewritten, never the link.
            _listed(items, paths if output is None else listed, paths, files, report)
    else:
        _remote(filesystem, items, single, files, report)
    if output is None:
        return [(source, source, name, size, mtime_ns, inode) for source, _, name, size, mtime_ns, inode in files]
    os.makedirs(output, exist_ok=True)
    _check_shared(client, output, run_id)
    top = _prefix(output)
    files = [
        (source, top + relative, name, size, mtime_ns, inode) for source, relative, name, size, mtime_ns, inode in files
    ]
    if local:
        # A destination over the sources' folder (or its parent) would put
        # one file's output over another source: refused whole.
        sources = {source + name for source, _, name, *_ in files} | set(paths)
        for source, target, name, *_ in files:
            if target + name in sources:
                raise ValueError(
                    f"tagcase.dask: the output for {source + name} would replace the source {target + name}"
                )
    return files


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


def _walk(root: str, files: list[_File], report: Report) -> None:
    """Every regular file under ``root``, not following symbolic links, in
    order, folder by folder."""
    folders = [root]
    start = len(_prefix(root))
    found = []
    while folders:
        folder = folders.pop()
        try:
            with os.scandir(folder) as entries:
                listed = list(entries)
        except OSError as error:
            report.failures.append((folder, _reason(error)))
            continue
        source = _prefix(folder)
        relative = source[start:]
        for entry in listed:
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError as error:
                report.failures.append((entry.path, _reason(error)))
                continue
            if stat.S_ISREG(info.st_mode):
                if entry.name.endswith(PART_SUFFIX) and _PART_NAME.fullmatch(entry.name):
                    report.skipped.append((entry.path, "a temporary file of an interrupted run"))
                else:
                    found.append((source, relative, entry.name, info.st_size, info.st_mtime_ns, info.st_ino))
            elif stat.S_ISDIR(info.st_mode):
                folders.append(entry.path)
            else:
                report.skipped.append((entry.path, _skipped_kind(info.st_mode) or "not a regular file"))
    found.sort()
    files += found


def _listed(items: list[str], paths: list[str], real_paths: list[str], files: list[_File], report: Report) -> None:
    """The listed files, at ``paths``, each once (by its real path)."""
    seen: dict[str, str] = {}
    kept = []
    for item, path, real_path in zip(items, paths, real_paths):
        if real_path in seen:
            report.skipped.append((item, f"the same file as {seen[real_path]}"))
            continue
        seen[real_path] = item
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
    found = []
    for path, info in kept:
        folder, name = os.path.split(path)
        relative = os.path.relpath(folder, common)
        relative = "" if relative == os.curdir else _prefix(relative)
        found.append((_prefix(folder), relative, name, info.st_size, info.st_mtime_ns, info.st_ino))
    found.sort()
    files += found


def _under(path: str, root: str) -> str:
    """``path`` relative to the folder ``root`` (fsspec's paths: "/" between names)."""
    root = root.rstrip("/")
    return path[len(root) + 1 :] if root else path.lstrip("/")


def _remote(filesystem: Any, items: list[str], single: bool, files: list[_File], report: Report) -> None:
    """Files elsewhere than the local file system, through fsspec, named by
    their URLs (or as listed)."""
    paths = [filesystem._strip_protocol(item) for item in items]
    found: list[tuple[str, str, str, int]] = []  # URL, path, path relative to the common folder, size
    if single and filesystem.isdir(paths[0]):
        root = paths[0]
        for path, info in sorted(filesystem.find(root, detail=True).items()):
            if info.get("type") == "file":
                found.append((filesystem.unstrip_protocol(path), path, _under(path, root), int(info["size"])))
            else:
                report.skipped.append((filesystem.unstrip_protocol(path), "not a regular file"))
    else:
        seen: dict[str, str] = {}
        kept = []
        for item, path in zip(items, paths):
            if path in seen:
                report.skipped.append((item, f"the same file as {seen[path]}"))
                continue
            seen[path] = item
            try:
                info = filesystem.info(path)
            except (OSError, ValueError) as error:
                report.failures.append((item, _reason(error)))
                continue
            if info.get("type") != "file":
                report.skipped.append((item, "not a regular file"))
            else:
                # Named as listed, if the name ends it.
                url = item if item.endswith("/" + posixpath.basename(path)) else filesystem.unstrip_protocol(path)
                kept.append((url, path, int(info["size"])))
        if kept:
            common = posixpath.commonpath([posixpath.dirname(path) for _, path, _ in kept])
            found = [(url, path, _under(path, common), size) for url, path, size in kept]
    for url, path, relative, size in found:
        name = posixpath.basename(path)
        if relative.startswith("/") or ".." in relative.split("/"):
            report.failures.append((url, "its name leads outside the destination: not written"))
            continue
        folder = posixpath.dirname(relative)
        target = _prefix(folder.replace("/", os.sep)) if folder else ""  # relative to the destination
        files.append((url[: len(url) - len(name)], target, name, size, 0, 0))


def _part_name(folder: str, name: str, run_id: str) -> str:
    """The temporary name for ``name`` in the folder ``folder`` (a prefix,
    ending in a separator) in this run: hidden, beside it."""
    if len(name) > 45 and len(encoded := os.fsencode(name)) > 180:  # 45 characters: 180 bytes at most
        # Cut to leave room for the rest within a name's 255 bytes; names
        # that share their start must still differ: a digest of the whole.
        digest = hashlib.sha256(encoded).hexdigest()[:16]
        name = os.fsdecode(encoded[:160]) + "~" + digest
    return f"{folder}.{name}.{run_id}{PART_SUFFIX}"


# --- Tasks (run on the workers) -----------------------------------------------


class _Receipt:
    """What a task has done so far, kept in its worker's process: what the
    client learns from when the task's result never reaches it (cancelled)."""

    __slots__ = ("handled", "failures", "ended", "stopped")

    def __init__(self) -> None:
        self.handled = 0  # files converted or failed, in the task's order
        self.failures: dict[int, str] = {}
        self.ended = False
        self.stopped = False  # set by the client: stop before the next file


# Run → task slot → its receipt, or None for a task stopped before it started.
_receipts: collections.OrderedDict[str, dict[int, _Receipt | None]] = collections.OrderedDict()
_receipts_lock = threading.Lock()
# Runs whose receipts a worker keeps: the client asks only when a run is
# cancelled, so a run's are never removed by it; the oldest go.
_RUNS_KEPT = 64


def _tasks_of(run_id: str) -> dict[int, _Receipt | None]:
    """The run's receipts (under the lock)."""
    tasks = _receipts.get(run_id)
    if tasks is None:
        tasks = _receipts[run_id] = {}
        while len(_receipts) > _RUNS_KEPT:
            _receipts.popitem(last=False)
    else:
        _receipts.move_to_end(run_id)
    return tasks


@contextlib.contextmanager
def _receipt(run_id: str, slot: int) -> Iterator[_Receipt]:
    """The receipt of a task that writes files; raises _Stopped if the run
    was stopped before the task started."""
    with _receipts_lock:
        tasks = _tasks_of(run_id)
        if slot in tasks and tasks[slot] is None:
            raise _Stopped()
        receipt = tasks[slot] = _Receipt()
    try:
        yield receipt
    finally:
        receipt.ended = True


def _stop_tasks(run_id: str, slots: list[int]) -> dict[int, _Outcome]:
    """Run by the client on every worker (``client.run``): stops the run's
    tasks in ``slots``, those not started for good; what each that started did."""
    found: dict[int, _Outcome] = {}
    with _receipts_lock:
        tasks = _tasks_of(run_id)
        for slot in slots:
            receipt = tasks.get(slot)
            if receipt is None:
                tasks[slot] = None
            else:
                receipt.stopped = True
                found[slot] = (receipt.handled, dict(receipt.failures), receipt.ended)
    return found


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


class _Changed(Exception):
    def __str__(self) -> str:
        return "changed during the run: left as it is"


class _Stopped(Exception):
    """The run was cancelled: the task does nothing more."""

    def __str__(self) -> str:
        return "cancelled"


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


def _convert_batch(batch: _Batch, options: dict[str, Any]) -> tuple[int, dict[int, str]]:
    """Converts whole files, each apart: how many it handled (all, unless
    the run was cancelled) and why those that failed did, by their place."""
    try:
        with _receipt(batch.run_id, batch.slot) as receipt:
            _convert_files(batch, options, receipt)
    except _Stopped:
        return 0, {}
    return receipt.handled, receipt.failures


def _convert_files(batch: _Batch, options: dict[str, Any], receipt: _Receipt) -> None:
    umask = _umask()
    numbers = batch.numbers
    failures = receipt.failures
    index = 0
    for source, target, count in batch.folders:
        try:
            _make_folder(target, batch.in_place)
            refused = ""
        except OSError as error:
            refused = _reason(error)
        for name in batch.names[index : index + count]:
            if receipt.stopped:
                return
            expected = (numbers[3 * index], numbers[3 * index + 1], numbers[3 * index + 2])
            part = _part_name(target, name, batch.run_id)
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
        if (info.st_size, info.st_mtime_ns, info.st_ino) != expected:
            raise _Changed()
        mode = stat.S_IMODE(info.st_mode) & 0o777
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


def _split_graph(graph: dict[str, Any], run: Run, split: _Split, range_size: int, options: dict[str, Any]) -> None:
    """Adds the tasks for one file cut into ranges to ``graph``."""
    job = split.job

    def task(kind: str, function: Any, *arguments: Any, writes: bool = False) -> str:
        slot = run._slot()
        key = f"tagcase-{kind}-{run.id}-{slot}"
        # A task that writes takes the file and its slot first.
        graph[key] = (function, job, slot, *arguments) if writes else (function, *arguments)
        split.keys.append(key)
        if writes:
            split.slots.append(slot)
        return key

    ranges = [(start, min(range_size, job.size - start)) for start in range(0, job.size, range_size)]
    effects = [task("effect", _effect_of_range, job, start, length, options) for start, length in ranges]
    states = task("states", range_states, effects)
    prepared = task("prepare", _prepare_part, writes=True)
    converted = [
        task("range", _convert_range, start, length, states, index, prepared, options, writes=True)
        for index, (start, length) in enumerate(ranges)
    ]
    task("finish", _finish_part, prepared, converted, options, writes=True)
    split.final_slot = split.slots[-1]


def _effect_of_range(job: _Job, start: int, length: int, options: dict[str, Any]) -> RangeEffect:
    with _Source(job, options) as source:
        return range_effect(source.pieces(start, length))


def _identity(path: str) -> tuple[int, int] | None:
    try:
        info = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return info.st_dev, info.st_ino


def _prepare_part(job: _Job, slot: int) -> tuple[int, int]:
    """The temporary file at its full size; its identity. Kept if an earlier
    run of this task made it: truncating to the same size keeps what ranges wrote."""
    with _receipt(job.run_id, slot):
        folder, _ = os.path.split(job.target)
        _make_folder(folder + os.sep, job.in_place)
        output = os.open(job.part, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.ftruncate(output, job.size)
            info = os.fstat(output)
        finally:
            os.close(output)
        return info.st_dev, info.st_ino


def _convert_range(
    job: _Job,
    slot: int,
    start: int,
    length: int,
    states: list[tuple[bool, bool]],
    index: int,
    prepared: tuple[int, int],
    options: dict[str, Any],
) -> int:
    """Converts one range from its state into its place in the temporary file."""
    with _receipt(job.run_id, slot) as receipt:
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
                    if receipt.stopped:
                        raise _Stopped()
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


def _finish_part(job: _Job, slot: int, prepared: tuple[int, int], converted: list[int], options: dict[str, Any]) -> int:
    """Renames the complete temporary file to its place, if the source is unchanged."""
    with _receipt(job.run_id, slot) as receipt:
        if _identity(job.part) is None and _identity(job.target) == prepared:
            receipt.handled = 1
            return job.size  # renamed by an earlier run of this task, its worker lost before it could say so
        if min(converted, default=0) < 0 or sum(converted) != job.size:
            raise RuntimeError(f"{sum(converted)} of {job.size} bytes converted")
        with _Source(job, options) as source:
            if not source.unchanged():
                if _converted_already(job, options):
                    _remove_part(job.part)
                    receipt.handled = 1
                    return job.size
                raise _Changed()
            output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                info = os.fstat(output)
                if (info.st_dev, info.st_ino) != prepared:
                    raise OSError(0, "its temporary file was replaced during the run")
                if job.in_place:
                    _keep_owner(output, source.info)
                else:
                    os.fchmod(output, source.mode & 0o777)
                os.fsync(output)
            finally:
                os.close(output)
            if not source.unchanged():
                raise _Changed()
            os.replace(job.part, job.target)
            receipt.handled = 1
        return job.size
