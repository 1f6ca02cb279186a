"""The call (submit_files, convert_files) and its Run: the graph sent, the
results gathered, what was converted reported, cancellation."""

from __future__ import annotations

import dataclasses
import inspect
import os
import time
import uuid
from typing import TYPE_CHECKING, Any, Callable, Iterable, ParamSpec, TypeVar

import distributed
from distributed import CancelledError

from ._arguments import _checked
from ._common import RANGE_SIZE, SPLIT_ABOVE, Source, _Batch, _Blind, _Job, _Marker, _Outcome, _part_name, _reason, _remove_part
from ._files import _convert_batch
from ._plan import _batches, _plan, _remove_marker
from ._ranges import _split_graph
from ._receipts import _stop_tasks
from ._report import Report, SchedulerLost

if TYPE_CHECKING:
    from distributed import Client, Future

_wait: Any = distributed.wait  # untyped
_Future: Any = distributed.Future  # untyped

# How long the client waits for a cancelled run's running tasks to stop.
_STOP_SECONDS = 60.0
# How often the client fetches the results of the tasks that have finished.
_ROUND_SECONDS = 0.5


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
        #: Into a destination: its marker, and a descriptor that holds its lock.
        self._marker: _Marker = None
        self._marker_lock = -1
        self._retries: int | None = None
        #: Workers seen not to see the destination, and how often each batch moved.
        self._blind: set[str] = set()
        self._moves: dict[int, int] = {}
        #: Runs into the destination whose client was killed.
        self._dead_runs: tuple[str, ...] = ()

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
        self._end()

    def _end(self) -> None:
        """Removes the run's marker from the destination: its tasks are over."""
        _remove_marker(self._marker, self._marker_lock)
        self._marker, self._marker_lock = None, -1

    def _results(self) -> dict[str, Any]:
        """The results of the tasks that finish, fetched together. A result
        lost with its worker before it was fetched is computed again."""
        results: dict[str, Any] = {}
        pending = list(self.futures)
        while pending:
            with self.client.as_current():
                try:
                    # In rounds, the results so far fetched after each: what
                    # the report can say if the scheduler is lost.
                    _wait(pending, timeout=_ROUND_SECONDS)
                except (CancelledError, TimeoutError, distributed.TimeoutError):
                    pass  # reported file by file
            finished = [future for future in pending if future.status == "finished"]
            try:
                if finished:
                    results.update(zip((future.key for future in finished), self.client.gather(finished)))
            except (CancelledError, OSError, distributed.TimeoutError):
                pass  # lost or cancelled meanwhile: its status says which
            if self.client.status != "running":
                break  # the scheduler lost: every future is cancelled
            moved = self._elsewhere([future for future in pending if future.status == "error"])
            pending = [
                future for future in pending if future.key not in results and future.status in ("pending", "lost", "finished")
            ] + moved
        return results

    def _elsewhere(self, failed: list[Any]) -> list[Any]:
        """Submits again, to other workers, the batches that failed because
        their worker did not see the destination; their new futures."""
        index = {future.key: number for number, (future, _) in enumerate(self._batches)}
        blind = []
        for future in failed:
            if future.key in index:
                error = future.exception()
                if isinstance(error, _Blind):
                    self._blind.add(error.worker)
                    blind.append(index[future.key])
        if not blind:
            return []
        workers = [worker for worker in self.client.scheduler_info()["workers"] if worker not in self._blind]
        moved = []
        for number in blind:
            old, batch = self._batches[number]
            tries = self._moves[batch.slot] = self._moves.get(batch.slot, 0) + 1
            if not workers or tries > len(workers) + len(self._blind):
                continue  # fails with its reason
            key = f"tagcase-batch-{self.id}-{batch.slot}-{tries}"
            self._keys.append(key)
            # Other workers preferred; any, should they all leave.
            new = self.client.submit(
                _convert_batch, batch, self._options, key=key, workers=workers, allow_other_workers=True,
                retries=self._retries, pure=False,
            )
            self._batches[number] = (new, batch)
            self.futures[self.futures.index(old)] = new
            moved.append(new)
        return moved

    def _lost(self, results: dict[str, Any]) -> SchedulerLost:
        """What is known of a run whose client lost the scheduler."""
        known = Report(skipped=sorted(self._report.skipped), failures=list(self._report.failures))
        unknown = 0
        for future, batch in self._batches:
            if future.key not in results:
                unknown += len(batch)
                continue
            handled, failures = results[future.key]
            for index, (source, _, name, size, _, _) in enumerate(batch.files()):
                if index in failures:
                    known.failures.append((source + name, failures[index]))
                elif index < handled:
                    known.files += 1
                    known.bytes += size
        for split in self._splits:
            if split.final.key in results:
                known.files += 1
                known.bytes += split.job.size
            else:
                unknown += 1
        known.failures.sort()
        # The marker stays, its lock let go, as a killed client's does: the
        # workers may still be writing (or die writing), and the next run
        # into the destination takes this run for a dead one and removes its
        # temporary files. Removed, nothing would name them.
        if self._marker_lock >= 0:
            os.close(self._marker_lock)
        self._marker, self._marker_lock = None, -1
        return SchedulerLost(known, unknown)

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
        if self.client.status != "running":
            raise self._lost(results)
        failed = [split for split in self._splits if split.final.key not in results]
        reasons = {split.final_slot: _why(split.final) for split in failed}  # before cancelling
        for split in failed:
            self.client.cancel([_Future(key, self.client, inform=False) for key in split.keys])
        unfinished = [batch.slot for future, batch in self._batches if future.key not in results]
        unfinished += [slot for split in failed for slot in split.slots]
        # A file in ranges that is in place: none of its tasks may run again
        # (Dask computes a lost result again while the client holds its
        # future), which would make its temporary file anew.
        done = [split for split in self._splits if split.final.key in results]
        unfinished += [slot for split in done for slot in split.slots]
        kept = self._stop(unfinished) if unfinished else {}
        for split in done:
            _remove_part(split.job.part)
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
    files = _plan(active, sources, destination, options, run)
    in_place = destination is None
    # The whole run in one graph: each submission costs the client milliseconds
    # (Dask records the caller's source code with it).
    graph: dict[str, Any] = {}
    for batch in _batches([file for file in files if file[3] <= split_above], _threads(active), run, in_place):
        graph[f"tagcase-batch-{run.id}-{batch.slot}"] = (_convert_batch, batch, options)
    for source_prefix, target_prefix, name, size, mtime_ns, inode in files:
        if size > split_above:
            job = _Job(
                source_prefix + name, target_prefix + name, run.id, size, mtime_ns, inode, in_place, run._marker,
                run._dead_runs,
            )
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
        split.final = futures[split.keys[-1]]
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
