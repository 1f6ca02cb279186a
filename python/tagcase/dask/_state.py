"""What a run holds, which its driver (_driver.py) and its end (_ending.py)
share: its tasks, their results, the listing under way."""

from __future__ import annotations

import collections
import dataclasses
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any

import distributed

from ._common import RANGE_SIZE, SPLIT_ABOVE, _Batch, _cannot_import, _Job, _Marker, _Outcome
from ._listing import _Folder, _Tree, _Work
from ._receipts import _stop_tasks
from ._report import Report

if TYPE_CHECKING:
    from distributed import Client, Future

_Future: Any = distributed.Future  # untyped

# How long the client waits for a cancelled run's running tasks to stop.
_STOP_SECONDS = 60.0


@dataclasses.dataclass
class _Split:
    """A file cut into ranges: its ranges, its tasks' keys and, once
    submitted, the future of its last task: the check of the guesses, then
    (``finishing``) the rename."""

    job: _Job
    ranges: list[tuple[int, int]] = dataclasses.field(default_factory=list)  # start and length
    keys: list[str] = dataclasses.field(default_factory=list)
    slots: list[int] = dataclasses.field(default_factory=list)  # of its tasks that write
    final_slot: int = -1  # of its last task, which renames the file into place
    final: Any = None
    finishing: bool = False


class _RunState:
    """What a :class:`Run` holds, and the two steps both its parts take."""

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
        self._checking: dict[str, _Split] = {}  # files in ranges by the key of their guesses' check
        self._unsent: list[str] = []  # files listed after the run was stopped, never sent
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
        self._moves: dict[str, tuple[int, int]] = {}  # tries on workers, and landings on known blind ones
        #: Tasks sent again to the workers that see the destination, held to
        #: them (by key), and the keys of those cancelled to be moved on when
        #: those workers all left: their cancellation is not the run's.
        self._held: dict[str, list[str]] = {}
        self._moved: set[str] = set()
        self._gone: dict[str, str] = {}  # batches failed so, by key: why
        self._resent = 0  # tasks sent again, for their keys
        self._swept = 0.0  # when the held tasks were last looked at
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

    def _stop_submitting(self) -> None:
        """Nothing more is submitted, and every task of the run is cancelled."""
        with self._lock:
            self._stopping = True
            keys = list(self._keys)
        # By key: Ctrl+C may have come after the tasks reached the scheduler
        # but before their futures were returned.
        self.client.cancel([_Future(key, self.client, inform=False) for key in keys])


    def _stop(self, slots: list[int]) -> dict[int, _Outcome]:
        """Stops the run's tasks in ``slots`` on every worker (one running
        stops between two files; one not started never does anything) and
        waits, a while at most, until none is running. Returns what each
        task that ran did, as its worker kept it."""
        found: dict[int, _Outcome] = {}
        deadline = time.monotonic() + _STOP_SECONDS
        while True:
            try:
                seen: dict[str, Any] | None = self.client.run(_stop_tasks, self.id, slots, on_error="return")
            except Exception:
                seen = None
            if seen is not None:
                # A worker that cannot import this package runs none of its
                # tasks; one lost meanwhile is asked again.
                seen = {worker: value for worker, value in seen.items() if not _cannot_import(value)}
            if seen is not None and all(isinstance(value, dict) for value in seen.values()):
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
