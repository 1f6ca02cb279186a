"""What each task on a worker has done, kept in the worker's process, for a
client whose run was cancelled; and stopping a run's tasks."""

from __future__ import annotations

import collections
import contextlib
import threading
from typing import Iterator

from ._common import _Outcome, _Stopped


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
    was stopped before the task started (or before Dask ran it again)."""
    with _receipts_lock:
        tasks = _tasks_of(run_id)
        if slot in tasks and (tasks[slot] is None or tasks[slot].stopped):  # type: ignore[union-attr]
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
