"""The call (submit_files, convert_files) and its Run: the graph sent, the
results gathered, what was converted reported, cancellation."""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import inspect
import os
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, Callable, Iterable, ParamSpec, TypeVar

import dask
import distributed
from distributed import CancelledError

from ._arguments import _checked
from ._common import (
    RANGE_SIZE,
    SPLIT_ABOVE,
    Source,
    _Batch,
    _Blind,
    _File,
    _Job,
    _Marker,
    _Outcome,
    _part_name,
    _reason,
    _remove_part,
)
from ._files import _convert_batch
from ._listing import FIRST_ENTRIES, LIST_ENTRIES, _Folder, _list_tree, _Listed, _Tree, _Work
from ._plan import _batches, _plan, _remove_marker
from ._ranges import _split_graph
from ._receipts import _stop_tasks
from ._report import Report, SchedulerLost

if TYPE_CHECKING:
    from distributed import Client, Future

_Future: Any = distributed.Future  # untyped
_as_completed: Any = distributed.as_completed  # untyped

# How long the client waits for a cancelled run's running tasks to stop.
_STOP_SECONDS = 60.0
_IGNORED = "distributed.diagnostics.computations.ignore-modules"
# How often the client looks for tasks that have finished, when none has.
_POLL_SECONDS = 0.01
# Batches waiting or running a cluster's thread, at most, before more
# folders are listed: their names are held on the client meanwhile.
_PENDING_BATCHES = 16


@dataclasses.dataclass
class _Split:
    """A file cut into ranges: its tasks' keys and, once submitted, its last one's future."""

    job: _Job
    keys: list[str] = dataclasses.field(default_factory=list)
    slots: list[int] = dataclasses.field(default_factory=list)  # of its tasks that write
    final_slot: int = -1  # of its last task, which renames the file into place
    final: Any = None


class Run:
    """A conversion submitted to the cluster (:func:`submit_files`).

    ``futures`` are its tasks' futures, for ``distributed.progress``,
    ``distributed.wait``, ``client.cancel`` or ``Future.retry``: a folder's
    tasks join them as the workers list it (the first is the listing of
    its top). :meth:`report` waits for the whole run and says what was
    converted.
    """

    def __init__(self, client: Client, options: dict[str, Any]) -> None:
        self.client: Any = client  # distributed's methods are untyped
        self.futures: list[Future] = []
        #: In the names of the run's temporary files.
        self.id = uuid.uuid4().hex
        self._options = options
        # Batches not finished, or finished with failures, by their task's key.
        self._batches: dict[str, tuple[Future, _Batch]] = {}
        self._results: dict[str, Any] = {}  # of those that finished
        self._converted = [0, 0]  # files and bytes of the batches converted whole
        self._splits: list[_Split] = []
        self._slots = 0
        self._keys: list[str] = []  # of all its tasks
        self._report = Report()
        #: Into a destination: its marker, and a descriptor that holds its lock.
        self._marker: _Marker = None
        self._marker_lock = -1
        self._retries: int | None = None
        self._split_above = SPLIT_ABOVE
        self._range_size = RANGE_SIZE
        #: Workers seen not to see the destination (or the source), and how
        #: often each task moved.
        self._blind: set[str] = set()
        self._moves: dict[str, int] = {}
        #: Runs into the destination whose client was killed.
        self._dead_runs: tuple[str, ...] = ()
        #: Listing on the workers: the tree, its listing tasks going on (by
        #: key, with their folders) and the folders waiting for one.
        self._tree: _Tree | None = None
        self._root: tuple[str, int, str] | None = None  # a folder to list: its path, inode and target prefix
        self._listings: dict[str, tuple[Future, _Work]] = {}
        self._waiting: collections.deque[_Folder] = collections.deque()
        self._linked: dict[tuple[int, int], str] = {}  # in place: a hard-linked file's first name
        self._listed = 0  # listing tasks submitted, for their keys
        #: The thread that reacts to finished tasks and submits the next.
        self._driver: threading.Thread | None = None
        self._lock = threading.Lock()
        self._stopping = False  # cancelled: nothing more submitted
        self._scheduler_lost = False
        self._failure: BaseException | None = None  # the driver's own
        self._new: list[Any] = []  # futures submitted, not yet watched
        self._running = 0  # batches submitted and not done

    def _slot(self) -> int:
        """A number for a task of the run, unique in it: in its key and for what it did."""
        self._slots += 1
        return self._slots - 1

    # -- submitting --------------------------------------------------------

    def _submit(self, graph: dict[str, Any], batches: list[tuple[str, _Batch]], listings: list[tuple[str, _Work]],
                splits: list[_Split]) -> None:
        """Submits a graph in one call (each call costs the client about a
        millisecond: Dask records the caller's code with it)."""
        if not graph:
            return
        keys = list(graph)
        with self._lock:
            if self._stopping:
                return
            self._keys += keys
            if threading.current_thread() is self._driver:
                # Dask records the submitting code for its dashboard, reading
                # the source of the first frame outside the modules ignored:
                # a millisecond a call. Here the whole stack is this run's.
                with dask.config.set({_IGNORED: [*dask.config.get(_IGNORED), "tagcase", "threading"]}):
                    submitted = self.client.get(graph, keys, sync=False, retries=self._retries)
            else:
                submitted = self.client.get(graph, keys, sync=False, retries=self._retries)
            futures = dict(zip(keys, submitted))
            for key, batch in batches:
                self._batches[key] = (futures[key], batch)
            self._running += len(batches)
            for key, work in listings:
                self._listings[key] = (futures[key], work)
            for split in splits:
                split.final = futures[split.keys[-1]]
            self.futures += [futures[key] for key, _ in listings] + [futures[key] for key, _ in batches]
            self.futures += [split.final for split in splits]
            self._new += [futures[key] for key, _ in listings + batches] + [split.final for split in splits]

    def _watch(self, watched: Any) -> None:
        """The futures submitted since, to be told when they finish."""
        for future in self._new:
            watched.add(future)
        self._new.clear()

    def _add_batch(self, graph: dict[str, Any], batches: list[tuple[str, _Batch]], batch: _Batch) -> None:
        batch.slot = self._slot()
        key = f"tagcase-batch-{self.id}-{batch.slot}"
        graph[key] = (_convert_batch, batch, self._options)
        batches.append((key, batch))

    def _add_split(self, graph: dict[str, Any], splits: list[_Split], file: _File) -> None:
        source, target, name, size, mtime_ns, inode = file
        in_place = self._tree.in_place if self._tree is not None else self._marker is None
        job = _Job(
            source + name, target + name, self.id, size, mtime_ns, inode, in_place, self._marker, self._dead_runs
        )
        split = _Split(job)
        self._splits.append(split)
        _split_graph(graph, self, split, self._range_size, self._options)
        splits.append(split)

    def _add_listings(self, graph: dict[str, Any], listings: list[tuple[str, _Work]]) -> None:
        """Listing tasks for the folders waiting, as many as the cluster can
        take without the batches waiting for threads piling up (their names
        are held here until they are converted)."""
        assert self._tree is not None
        threads = self._tree.threads
        free = min(2 * threads - len(self._listings) - len(listings), _PENDING_BATCHES * threads - self._running)
        if not self._listings and not listings:
            free = max(free, 1)  # never stalled
        if free <= 0 or not self._waiting:
            return
        # Spread over the free tasks, a folder each at least.
        count = min(free, len(self._waiting))
        groups: list[list[_Folder]] = [[] for _ in range(count)]
        for index in range(len(self._waiting)):
            groups[index % count].append(self._waiting.popleft())
        for group in groups:
            key = f"tagcase-list-{self.id}-{self._listed}"
            self._listed += 1
            work = _Work(group)
            graph[key] = (_list_tree, self._tree, work, LIST_ENTRIES)
            listings.append((key, work))

    # -- the driver: reacts to finished tasks ------------------------------

    def _drive(self) -> None:
        try:
            self._react()
        except BaseException as error:  # shown by report()
            self._failure = error

    def _react(self) -> None:
        watched = _as_completed(loop=self.client.loop)
        self._watch(watched)
        while True:
            if self._stopping:
                return
            if self.client.status != "running":
                self._scheduler_lost = True
                return
            done = watched.next_batch(block=False) if watched.has_ready() else []
            if not done:
                if watched.is_empty():
                    if not self._waiting:
                        return
                    graph: dict[str, Any] = {}
                    listings: list[tuple[str, _Work]] = []
                    self._add_listings(graph, listings)
                    self._submit(graph, [], listings, [])
                    self._watch(watched)
                    continue
                time.sleep(_POLL_SECONDS)
                continue
            self._running -= sum(1 for future in done if future.key in self._batches)
            if any(future.status == "cancelled" for future in done) and not self._stopping:
                # Cancelled from outside (client.cancel): the whole run is.
                if self.client.status != "running":
                    self._scheduler_lost = True
                    return
                self._stop_submitting()
                return
            graph = {}
            batches: list[tuple[str, _Batch]] = []
            listings = []
            splits: list[_Split] = []
            finished = []
            for future in done:
                if future.status != "finished":
                    continue
                if future.type is int and future.key in self._batches:
                    self._take_batch(future.key, None)  # converted whole: nothing to fetch
                else:
                    finished.append(future)
            try:
                values = self.client.gather(finished) if finished else []
            except (CancelledError, OSError, distributed.TimeoutError):
                values = None  # lost or cancelled meanwhile: seen again below
            if values is None:
                for future in finished:
                    if future.status in ("pending", "lost", "finished"):
                        watched.add(future)
                continue
            for future, value in zip(finished, values):
                if future.key in self._listings:
                    _, work = self._listings.pop(future.key)
                    self._take_listing(value, graph, batches, splits)
                elif future.key in self._batches:
                    self._take_batch(future.key, value)
                else:
                    self._results[future.key] = value
            for future in done:
                if future.status == "error":
                    self._failed(future, graph, batches, listings)
            if self._tree is not None:
                self._add_listings(graph, listings)
            self._submit(graph, batches, listings, splits)
            self._watch(watched)

    def _take_listing(self, listed: _Listed, graph: dict[str, Any], batches: list[tuple[str, _Batch]],
                      splits: list[_Split]) -> None:
        self._report.skipped += listed.skipped
        self._report.failures += listed.failures
        self._waiting.extend(listed.folders)
        for batch in listed.batches:
            self._add_batch(graph, batches, batch)
        for file in listed.big:
            self._add_split(graph, splits, file)
        if listed.linked:
            # In place, a file with several hard links in the tree is
            # converted once, by the first name seen.
            batch = _Batch(self.id, -1, True)
            for file, device, inode in listed.linked:
                first = self._linked.get((device, inode))
                if first is not None:
                    self._report.skipped.append((file[0] + file[2], f"the same file as {first} (a hard link)"))
                    continue
                self._linked[device, inode] = file[0] + file[2]
                if file[3] > self._split_above:
                    self._add_split(graph, splits, file)
                else:
                    batch.add(file)
            if len(batch):
                self._add_batch(graph, batches, batch)

    def _take_batch(self, key: str, result: int | tuple[int, dict[int, str]] | None) -> None:
        """A batch's result: None or an int where it converted every file."""
        _, batch = self._batches[key]
        if result is None or isinstance(result, int):
            # Converted whole: its names are no longer needed.
            del self._batches[key]
            self._converted[0] += len(batch)
            self._converted[1] += sum(batch.numbers[0::3])
        else:
            self._results[key] = result

    def _failed(self, future: Any, graph: dict[str, Any], batches: list[tuple[str, _Batch]],
                listings: list[tuple[str, _Work]]) -> None:
        """A task that raised: one whose worker did not see the destination
        (or the source) goes to other workers; a listing's folders fail."""
        error = future.exception()
        blind = isinstance(error, _Blind)
        if blind:
            self._blind.add(error.worker)
        workers = [worker for worker in self.client.scheduler_info()["workers"] if worker not in self._blind]
        tries = self._moves[future.key] = self._moves.pop(future.key, 0) + 1
        again = blind and workers and tries <= len(workers) + len(self._blind)
        if future.key in self._listings:
            _, work = self._listings.pop(future.key)
            if again:
                key = f"tagcase-list-{self.id}-{self._listed}"
                self._listed += 1
                self._moves[key] = tries
                with self._lock:
                    if self._stopping:
                        self._waiting.extend(work.folders)  # named as not listed
                        return
                    self._keys.append(key)
                    new = self.client.submit(
                        _list_tree, self._tree, work, LIST_ENTRIES, key=key, workers=workers,
                        allow_other_workers=True, retries=self._retries, pure=False,
                    )
                    self._listings[key] = (new, work)
                    self.futures.append(new)
                self._new.append(new)
            else:
                why = "this worker does not see the source" if blind else _reason(error)
                self._report.failures += [(path, why) for path, _, _ in work.folders]
        elif future.key in self._batches and again:
            old, batch = self._batches.pop(future.key)
            key = f"tagcase-batch-{self.id}-{batch.slot}-{tries}"
            self._moves[key] = tries
            with self._lock:
                if self._stopping:
                    self._batches[future.key] = (old, batch)
                    return
                self._keys.append(key)
                # Other workers preferred; any, should they all leave.
                new = self.client.submit(
                    _convert_batch, batch, self._options, key=key, workers=workers, allow_other_workers=True,
                    retries=self._retries, pure=False,
                )
                self._batches[key] = (new, batch)
                self._running += 1
                self.futures[self.futures.index(old)] = new
            self._new.append(new)

    def _stop_submitting(self) -> None:
        """Nothing more is submitted, and every task of the run is cancelled."""
        with self._lock:
            self._stopping = True
            keys = list(self._keys)
        # By key: Ctrl+C may have come after the tasks reached the scheduler
        # but before their futures were returned.
        self.client.cancel([_Future(key, self.client, inform=False) for key in keys])

    def cancel(self) -> None:
        """Cancels the run: its tasks that are running stop between two files
        (waited for), the others never start, and the temporary files of
        files in ranges are removed. :meth:`report` then says what was converted."""
        self._stop_submitting()
        if self._driver is not None and self._driver is not threading.current_thread():
            self._driver.join()
        self._stop(list(range(self._slots)))
        for split in self._splits:
            _remove_part(split.job.part)
        self._end()

    def _end(self) -> None:
        """Removes the run's marker from the destination: its tasks are over."""
        _remove_marker(self._marker, self._marker_lock)
        self._marker, self._marker_lock = None, -1

    def _unlisted(self) -> list[tuple[str, str]]:
        """The folders that no listing task listed, each once."""
        folders = [folder for _, work in self._listings.values() for folder in work.folders] + list(self._waiting)
        named = []
        for path, _, chunk in folders:
            named.append((path, "cancelled: not listed" if chunk is None else
                          f"cancelled: {len(chunk):,} of its entries not listed"))
        return named

    def _lost(self) -> SchedulerLost:
        """What is known of a run whose client lost the scheduler."""
        known = Report(skipped=sorted(self._report.skipped), failures=list(self._report.failures))
        known.files, known.bytes = self._converted
        unknown = 0
        for key, (_, batch) in self._batches.items():
            if key not in self._results:
                unknown += len(batch)
                continue
            handled, failures = self._results[key]
            for index, (source, _, name, size, _, _) in enumerate(batch.files()):
                if index in failures:
                    known.failures.append((source + name, failures[index]))
                elif index < handled:
                    known.files += 1
                    known.bytes += size
        for split in self._splits:
            if split.final.key in self._results:
                known.files += 1
                known.bytes += split.job.size
            else:
                unknown += 1
        known.failures.sort()
        unlisted = len(self._unlisted())
        # The marker stays, its lock let go, as a killed client's does: the
        # workers may still be writing (or die writing), and the next run
        # into the destination takes this run for a dead one and removes its
        # temporary files. Removed, nothing would name them.
        if self._marker_lock >= 0:
            os.close(self._marker_lock)
        self._marker, self._marker_lock = None, -1
        return SchedulerLost(known, unknown, unlisted)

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
            while self._driver is not None and self._driver.is_alive():
                self._driver.join(0.1)
        except KeyboardInterrupt:
            self.cancel()
            raise
        if self._failure is not None:
            self.cancel()
            raise self._failure
        if self._scheduler_lost or self.client.status != "running":
            raise self._lost()
        results = self._results
        # The last tasks of files in ranges that finished while the run was
        # being stopped.
        for split in self._splits:
            if split.final is not None and split.final.key not in results and split.final.status == "finished":
                with contextlib.suppress(Exception):
                    results[split.final.key] = split.final.result(timeout=_STOP_SECONDS)
        failed = [split for split in self._splits if split.final.key not in results]
        reasons = {split.final_slot: _why(split.final) for split in failed}  # before cancelling
        for split in failed:
            self.client.cancel([_Future(key, self.client, inform=False) for key in split.keys])
        unfinished = [batch.slot for key, (_, batch) in self._batches.items() if key not in results]
        unfinished += [slot for split in failed for slot in split.slots]
        # A file in ranges that is in place: none of its tasks may run again
        # (Dask computes a lost result again while the client holds its
        # future), which would make its temporary file anew.
        done = [split for split in self._splits if split.final.key in results]
        unfinished += [slot for split in done for slot in split.slots]
        kept = self._stop(unfinished) if unfinished else {}
        for split in done:
            _remove_part(split.job.part)
        report = Report(skipped=list(self._report.skipped), failures=list(self._report.failures) + self._unlisted())
        report.files, report.bytes = self._converted
        for key, (future, batch) in self._batches.items():
            if key in results:
                handled, failures = results[key]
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
        self._end()
        return report


_Parameters = ParamSpec("_Parameters")
_Result = TypeVar("_Result")


def submit_files(
    client: Client | None,
    source: Source | Iterable[Source],
    destination: Source | None = None,
    *,
    split_above: int = SPLIT_ABOVE,
    range_size: int = RANGE_SIZE,
    storage_options: dict[str, Any] | None = None,
    retries: int | None = None,
) -> Run:
    """As :func:`convert_files`, but returns the :class:`Run` at once."""
    active, sources, destination, options = _checked(
        client, source, destination, split_above, range_size, storage_options, retries
    )
    run = Run(active, options)
    run._retries = retries
    run._split_above, run._range_size = split_above, range_size
    files = _plan(active, sources, destination, options, run)
    in_place = destination is None
    threads = _threads(active)
    graph: dict[str, Any] = {}
    batches: list[tuple[str, _Batch]] = []
    listings: list[tuple[str, _Work]] = []
    splits: list[_Split] = []
    if run._root is not None:
        # A folder: the workers list it, its top first.
        root, inode, top = run._root
        run._tree = _Tree(run.id, root, inode, top, in_place, run._marker, run._dead_runs, split_above, threads)
        key = f"tagcase-list-{run.id}-{run._listed}"
        run._listed += 1
        work = _Work([(root, "", None)])
        graph[key] = (_list_tree, run._tree, work, FIRST_ENTRIES)
        listings.append((key, work))
    for batch in _batches([file for file in files if file[3] <= split_above], threads, run, in_place):
        run._add_batch(graph, batches, batch)
    for file in files:
        if file[3] > split_above:
            run._add_split(graph, splits, file)
    try:
        run._submit(graph, batches, listings, splits)
    except BaseException:
        # Stopped while submitting (Ctrl+C): nothing of the run goes on.
        run.cancel()
        raise
    run._driver = threading.Thread(target=run._drive, name=f"tagcase.dask run {run.id}", daemon=True)
    run._driver.start()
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
    file is converted, or a file, or an iterable of files. Each goes to the same
    relative place under the folder ``destination`` (relative to the source
    folder, or to the list's common folder), or, without a destination,
    replaces itself (local or shared file systems only). ``retries``: how
    many times Dask runs a task again that failed. Ctrl+C cancels the run.
    A wrong argument raises TypeError or ValueError, naming it, before
    anything is listed or sent.
    """
    return submit_files(*arguments, **options).report()


def _why(future: Any) -> str:
    if future.status == "error":
        return _reason(future.exception())
    if future.status in ("cancelled", "finished"):  # finished: stopped by a cancellation
        return "cancelled"
    return f"not run ({future.status})"
