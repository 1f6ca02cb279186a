"""The end of a run: cancelled, or its report gathered from its tasks'
results and, for those stopped, from what their workers kept; or what is
known when the scheduler was lost."""

from __future__ import annotations

import contextlib
import os
import threading
from typing import Any

from ._common import _part_name, _reason, _remove_part
from ._plan import _remove_marker
from ._report import Report, SchedulerLost
from ._state import _STOP_SECONDS, _Future, _RunState


class _Ending(_RunState):
    """Cancelling a run, and its report."""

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
            if split.finishing and split.final.key not in results and split.final.status == "finished":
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
        report.failures += [(path, "cancelled") for path in self._unsent]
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
                why = why or self._gone.get(key) or _why(future)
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


def _why(future: Any) -> str:
    if future.status == "error":
        return _reason(future.exception())
    if future.status in ("cancelled", "finished"):  # finished: stopped by a cancellation
        return "cancelled"
    return f"not run ({future.status})"
