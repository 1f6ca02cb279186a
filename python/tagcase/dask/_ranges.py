"""A file cut into ranges: the tasks that find each range's effect on the
state, scan them, prepare the temporary file, convert each range into its
place in it and rename it into place."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from .. import Converter, RangeEffect, range_effect, range_states
from ._common import _KEPT_MODE, _Changed, _hold, _part_name, _remove_if_dead, _Job, _remove_part, _Stopped
from ._files import _check_destination, _check_folder, _converted_already, _keep_owner, _make_folder, _Source, _write_all
from ._receipts import _receipt

if TYPE_CHECKING:
    from ._state import _RunState, _Split


def _split_graph(graph: dict[str, Any], run: _RunState, split: _Split, range_size: int,
                 options: dict[str, Any]) -> None:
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
    device = _check_destination(job.marker)
    with _receipt(job.run_id, slot):
        identity = _identity(job.target)
        if job.in_place and identity is not None and _converted_already(job, {}):
            # Computed again after the last task renamed the file into place
            # (Dask computes a lost result again): no temporary file anew.
            return identity
        folder, name = os.path.split(job.target)
        _make_folder(folder + os.sep, job.in_place)
        if not job.in_place:
            _check_folder(folder + os.sep, device)
        for dead in job.dead_runs:
            _remove_if_dead(_part_name(folder + os.sep, name, dead))
        output = os.open(job.part, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            _hold(output)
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
) -> tuple[int, tuple[int, int] | None]:
    """Converts one range from its state into its place in the temporary
    file: its length (-1: not converted) and the file it was written into."""
    _check_destination(job.marker)
    with _receipt(job.run_id, slot) as receipt:
        try:
            output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            if _identity(job.target) == prepared:
                return length, prepared  # the file is in place already: an earlier run of the last task renamed it
            return -1, None  # removed by a range that failed, whose error the file reports
        try:
            _hold(output)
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
        return length, prepared


def _finish_part(
    job: _Job,
    slot: int,
    prepared: tuple[int, int],
    converted: list[tuple[int, tuple[int, int] | None]],
    options: dict[str, Any],
) -> int:
    """Renames the complete temporary file to its place, if the source is unchanged."""
    _check_destination(job.marker)
    with _receipt(job.run_id, slot) as receipt:
        lengths = [length for length, _ in converted]
        written = {identity for _, identity in converted}
        target = _identity(job.target)
        if target is not None and (target == prepared or target in written) and _identity(job.part) in (None, prepared):
            # Renamed by an earlier run of this task, its worker lost before
            # it could say so. The temporary file that this run's preparing
            # task made again (its result lost too) holds nothing: removed.
            if target != prepared:
                _remove_part(job.part)
            receipt.handled = 1
            return job.size
        if min(lengths, default=0) < 0 or sum(lengths) != job.size:
            raise RuntimeError(f"{sum(lengths)} of {job.size} bytes converted")
        if written != {prepared}:
            _remove_part(job.part)
            raise OSError(0, "its temporary file was replaced during the run")
        with _Source(job, options) as source:
            if not source.unchanged():
                if _converted_already(job, options):
                    _remove_part(job.part)
                    receipt.handled = 1
                    return job.size
                raise _Changed()
            output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                _hold(output)
                info = os.fstat(output)
                if (info.st_dev, info.st_ino) != prepared:
                    raise OSError(0, "its temporary file was replaced during the run")
                if job.in_place:
                    _keep_owner(output, source.info)
                else:
                    os.fchmod(output, source.mode & _KEPT_MODE)
                os.fsync(output)
            finally:
                os.close(output)
            if not source.unchanged():
                raise _Changed()
            os.replace(job.part, job.target)
            receipt.handled = 1
        return job.size
