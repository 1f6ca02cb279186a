"""A run's driver: a thread of the client's that reacts to finished listing
tasks and batches, and submits what they call for in one graph a round."""

from __future__ import annotations

import threading
import time
from typing import Any

import dask
import distributed
from distributed import CancelledError

from ._common import _Batch, _Blind, _File, _Job, _reason
from ._files import _convert_batch
from ._listing import LIST_ENTRIES, _Folder, _list_tree, _Listed, _Work
from ._ranges import _finish_graph, _split_graph
from ._state import _RunState, _Split

_as_completed: Any = distributed.as_completed  # untyped

_IGNORED = "distributed.diagnostics.computations.ignore-modules"
# How often the client looks for tasks that have finished, when none has.
_POLL_SECONDS = 0.01
# Batches waiting or running a cluster's thread, at most, before more
# folders are listed: their names are held on the client meanwhile.
_PENDING_BATCHES = 16
# A task that landed on workers known blind this many times fails: a bound
# that a cluster with a worker free to take it never reaches.
_MOST_BOUNCES = 100
# How often, at most, the driver looks for tasks held to workers that all left.
_SWEEP_SECONDS = 1.0
# Why a task's files (a listing's folders) fail when the workers it was held
# to have all left and no other worker sees the destination (the source).
_NONE_LEFT = "no worker that sees the destination is left"
_NONE_LEFT_LISTING = "no worker that sees the source is left"


class _Driver(_RunState):
    """Submitting a run's tasks, and reacting to those that finish."""

    # -- submitting --------------------------------------------------------

    def _submit(self, graph: dict[str, Any], batches: list[tuple[str, _Batch]], listings: list[tuple[str, _Work]],
                splits: list[_Split], finishing: list[_Split] | None = None) -> None:
        """Submits a graph in one call (each call costs the client about a
        millisecond: Dask records the caller's code with it). Only the last
        task of each file in ranges has a future: the others are Dask's to
        forget once done."""
        if not graph:
            return
        finishing = finishing or []
        keys = list(graph)
        wanted = [key for key, _ in listings] + [key for key, _ in batches]
        wanted += [split.keys[-1] for split in splits + finishing]
        with self._lock:
            if self._stopping:
                # Listed after the run was stopped: its folders and files
                # are still named in the report, as never converted.
                self._waiting.extend(folder for _, work in listings for folder in work.folders)
                self._unsent += [source + name for _, batch in batches for source, _, name, *_ in batch.files()]
                for split in splits:
                    self._splits.remove(split)
                    self._unsent.append(split.job.source)
                # A file in ranges whose last tasks are not sent fails with
                # its check's future, cancelled.
                return
            self._keys += keys
            if threading.current_thread() is self._driver:
                # Dask records the submitting code for its dashboard, reading
                # the source of the first frame outside the modules ignored:
                # a millisecond a call. Here the whole stack is this run's.
                with dask.config.set({_IGNORED: [*dask.config.get(_IGNORED), "tagcase", "threading"]}):
                    submitted = self.client.get(graph, wanted, sync=False, retries=self._retries)
            else:
                submitted = self.client.get(graph, wanted, sync=False, retries=self._retries)
            futures = dict(zip(wanted, submitted))
            for key, batch in batches:
                self._batches[key] = (futures[key], batch)
            self._running += len(batches)
            for key, work in listings:
                self._listings[key] = (futures[key], work)
            for split in splits:
                split.final = futures[split.keys[-1]]
                self._checking[split.final.key] = split
            for split in finishing:
                checked, split.final, split.finishing = split.final, futures[split.keys[-1]], True
                self.futures[self.futures.index(checked)] = split.final
            self.futures += [futures[key] for key, _ in listings] + [futures[key] for key, _ in batches]
            self.futures += [split.final for split in splits]
            self._new += [futures[key] for key, _ in listings + batches] + [split.final for split in splits + finishing]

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
            self._move_held()
            self._watch(watched)
            done = watched.next_batch(block=False) if watched.has_ready() else []
            # Those cancelled here to be moved on: nothing more to do with them.
            done = [future for future in done if future.key not in self._moved]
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
            finishing: list[_Split] = []
            for future, value in zip(finished, values):
                if future.key in self._listings:
                    _, work = self._listings.pop(future.key)
                    self._take_listing(value, graph, batches, splits)
                elif future.key in self._batches:
                    self._take_batch(future.key, value)
                elif future.key in self._checking:
                    self._take_check(self._checking.pop(future.key), value, graph, finishing)
                else:
                    self._results[future.key] = value
            for future in done:
                if future.status == "error":
                    self._failed(future, graph, batches, listings)
            if self._tree is not None:
                self._add_listings(graph, listings)
            self._submit(graph, batches, listings, splits, finishing)
            self._watch(watched)

    def _take_check(self, split: _Split, checked: Any, graph: dict[str, Any], finishing: list[_Split]) -> None:
        """A file in ranges whose guesses are checked: its last tasks. First
        its first tasks are done with for good: the check's future released
        (while the client holds it, Dask computes it again should its worker
        be lost, and the ranges with it), and those tasks stopped on every
        worker, so that none writes a guess over a front put right."""
        if self._stopping:
            return
        self.client.cancel([split.final])
        self._stop(list(split.slots))
        _finish_graph(graph, self, split, checked, self._options)
        finishing.append(split)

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
        (or the source) goes to the other workers, held to them; a listing's
        folders fail."""
        error = future.exception()
        blind = isinstance(error, _Blind)
        # A task that landed on a worker already known blind (one not held
        # yet, which an idle blind worker took first) is not counted as tried.
        known = blind and error.worker in self._blind
        if blind:
            self._blind.add(error.worker)
        workers = [worker for worker in self.client.scheduler_info()["workers"] if worker not in self._blind]
        moves = self._moves.pop(future.key, (0, 0))
        tries, bounces = moves[0] + (not known), moves[1] + known
        again = blind and workers and tries <= len(workers) + len(self._blind) and bounces <= _MOST_BOUNCES
        if future.key in self._listings:
            if again and self._send_again(future.key, workers, (tries, bounces)):
                return
            _, work = self._listings.pop(future.key)
            if again:  # the run was stopped meanwhile
                self._waiting.extend(work.folders)  # named as not listed
                return
            why = "this worker does not see the source" if blind else _reason(error)
            self._report.failures += [(path, why) for path, _, _ in work.folders]
        elif future.key in self._batches and again and self._send_again(future.key, workers, (tries, bounces)):
            self._running += 1

    def _send_again(self, key: str, workers: list[str], moves: tuple[int, int]) -> bool:
        """Submits the batch or listing task ``key`` again, under a key of its
        own, to ``workers`` only: were other workers allowed, an idle one
        known blind would take it again and again while these are busy.
        False, and nothing done, once the run is stopped."""
        with self._lock:
            if self._stopping:
                return False
            self._resent += 1
            function: Any
            arguments: tuple[Any, ...]
            if key in self._listings:
                old, work = self._listings.pop(key)
                new_key = f"tagcase-list-{self.id}-{self._listed}"
                self._listed += 1
                function, arguments = _list_tree, (self._tree, work, LIST_ENTRIES)
            else:
                old, batch = self._batches.pop(key)
                new_key = f"tagcase-batch-{self.id}-{batch.slot}-{self._resent}"
                function, arguments = _convert_batch, (batch, self._options)
            self._keys.append(new_key)
            new = self.client.submit(
                function, *arguments, key=new_key, workers=workers, allow_other_workers=False,
                retries=self._retries, pure=False,
            )
            if key.startswith("tagcase-list-"):
                self._listings[new_key] = (new, work)
            else:
                self._batches[new_key] = (new, batch)
            if old in self.futures:
                self.futures[self.futures.index(old)] = new
            else:
                self.futures.append(new)
            self._moves[new_key] = moves
            self._held[new_key] = workers
        self._new.append(new)
        return True

    def _move_held(self) -> None:
        """Tasks held to workers that have all left wait for ever (Dask
        keeps them for those workers): each goes to the workers that see the
        destination now, or, with none left, its files fail."""
        now = time.monotonic()
        if not self._held or now - self._swept < _SWEEP_SECONDS:
            return
        self._swept = now
        present = set(self.client.scheduler_info()["workers"])
        for key, workers in list(self._held.items()):
            task = self._batches.get(key) or self._listings.get(key)
            future: Any = None if task is None else task[0]  # distributed's Future is untyped
            if future is None or future.done():
                del self._held[key]  # done with, or seen as done by the loop
                continue
            if present.intersection(workers):
                continue
            old = future
            seeing = [worker for worker in present if worker not in self._blind]
            if seeing:
                if not self._send_again(key, seeing, self._moves.pop(key, (0, 0))):
                    return  # stopped: cancelled with the run
            elif key in self._listings:
                _, work = self._listings.pop(key)
                self._report.failures += [(path, _NONE_LEFT_LISTING) for path, _, _ in work.folders]
            else:
                # Kept, its files named as failed for this reason.
                self._gone[key] = _NONE_LEFT
                self._running -= 1
            del self._held[key]
            self._moved.add(key)
            self.client.cancel([old])
