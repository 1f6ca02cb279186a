"""A file cut into ranges, read once where the guesses hold: each range is
converted into its place in the temporary file from a state guessed at its
start, while the same pass finds its effect on the state; the ranges'
effects then give their true states, and a range guessed wrong has its
front converted again, up to where the two states meet; the complete file
is renamed into place."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, NamedTuple

from .. import Converter, RangeEffect, range_states
from ._common import _KEPT_MODE, _Changed, _hold, _part_name, _remove_if_dead, _Job, _remove_part, _Stopped
from ._files import _check_destination, _check_folder, _converted_already, _keep_owner, _make_folder, _Source, _write_all
from ._receipts import _receipt

if TYPE_CHECKING:
    from ._state import _RunState, _Split

#: The bytes before a range read to guess its starting state: the last
#: ``<`` or ``>`` in them sets the in-tag flag exactly.
LOOK_BEHIND = 4096


class _Guessed(NamedTuple):
    """What a range's task found, converting it from a guessed state."""

    length: int  # converted, or -1: its temporary file was gone
    identity: tuple[int, int] | None  # of the temporary file written
    guess: tuple[bool, bool]  # the state it started from
    end: tuple[bool, bool]  # and the state after it
    front: int  # the offset of its first ``<`` or ``>``, or -1: none
    odd_quotes: bool  # whether an odd number of ``"`` comes before it (or in all of it)


# What each range calls for, once the true states are known: its length and
# temporary file as converted, its true state, and how many bytes at its
# start to convert again from that state.
_Checked = tuple[int, "tuple[int, int] | None", "tuple[bool, bool]", int]


def _task(graph: dict[str, Any], run: _RunState, split: _Split, kind: str, function: Any, *arguments: Any,
          writes: bool = False) -> str:
    slot = run._slot()
    key = f"tagcase-{kind}-{run.id}-{slot}"
    # A task that writes takes the file and its slot first.
    graph[key] = (function, split.job, slot, *arguments) if writes else (function, *arguments)
    split.keys.append(key)
    if writes:
        split.slots.append(slot)
    return key


def _split_graph(graph: dict[str, Any], run: _RunState, split: _Split, range_size: int,
                 options: dict[str, Any]) -> None:
    """Adds the first tasks of a file cut into ranges to ``graph``: its
    temporary file, each range converted from a guess, and the check of
    the guesses (the last key), whose result :func:`_finish_graph` takes."""
    size = split.job.size
    split.ranges = [(start, min(range_size, size - start)) for start in range(0, size, range_size)]
    prepared = _task(graph, run, split, "prepare", _prepare_part, writes=True)
    guessed = [
        _task(graph, run, split, "range", _convert_guessing, start, length, prepared, options, writes=True)
        for start, length in split.ranges
    ]
    _task(graph, run, split, "check", _check_guesses, prepared, guessed)


def _finish_graph(graph: dict[str, Any], run: _RunState, split: _Split,
                  checked: tuple[tuple[int, int], list[_Checked]], options: dict[str, Any]) -> None:
    """Adds the last tasks of a file in ranges to ``graph``, from its check:
    the fronts to convert again and the rename (the last key). Their
    arguments are values, not the first tasks' keys: Dask never runs a
    first task again (which would write its guess over a front put right)."""
    prepared, ranges = checked
    converted: list[Any] = []
    for (start, length), (done, identity, state, redo) in zip(split.ranges, ranges):
        if redo and done >= 0:
            converted.append(_task(graph, run, split, "front", _convert_front, start, length, redo, state, prepared,
                                   options, writes=True))
        else:
            converted.append((done, identity))
    _task(graph, run, split, "finish", _finish_part, prepared, converted, options, writes=True)
    split.final_slot = split.slots[-1]


def _guess(source: _Source, start: int) -> tuple[bool, bool]:
    """The likely state at ``start``: in a tag if the last ``<`` or ``>``
    before it is a ``<``; in a quoted value if an odd number of ``"``
    follows that ``<``, as in markup whose tags start outside one."""
    if start == 0:
        return False, False
    before = source.read_at(max(0, start - LOOK_BEHIND), min(start, LOOK_BEHIND))
    opened, closed = before.rfind(b"<"), before.rfind(b">")
    if opened <= closed:  # outside a tag, or none seen: the text's usual state
        return False, False
    return True, before.count(b'"', opened) % 2 == 1


class _Front:
    """A range's first ``<`` or ``>`` and the parity of the quotes before it,
    found in the pieces as they are read; the rest of a piece is not looked
    at once it is found."""

    def __init__(self) -> None:
        self.at = -1
        self.quotes = 0
        self.seen = 0

    def scan(self, piece: memoryview) -> None:
        if self.at >= 0:
            return
        begin, window = 0, 256
        while begin < len(piece):
            chunk = bytes(piece[begin : begin + window])
            found = [at for at in (chunk.find(b"<"), chunk.find(b">")) if at >= 0]
            if found:
                self.quotes += chunk.count(b'"', 0, min(found))
                self.at = self.seen + begin + min(found)
                return
            self.quotes += chunk.count(b'"')
            begin += len(chunk)
            window = min(4 * window, 1 << 20)
        self.seen += len(piece)


def _effect(guessed: _Guessed) -> RangeEffect:
    """The range's effect on the state from either start (as
    :func:`tagcase.range_effect` finds it), from its pass from the guess:
    the other start's in-tag flag joins the guess's at the first ``<`` or
    ``>``, and only the one in a tag has the quotes before it flip its
    in-quote flag."""
    (in_tag, in_quote), (end_in_tag, end_in_quote) = guessed.guess, guessed.end
    flips = end_in_quote != in_quote
    mine = (end_in_tag, flips)
    other = (end_in_tag if guessed.front >= 0 else not in_tag, flips != guessed.odd_quotes)
    return (other, mine) if in_tag else (mine, other)


def _to_redo(guessed: _Guessed, state: tuple[bool, bool]) -> int:
    """How many bytes at the range's start convert otherwise from ``state``
    than from its guess: none, the bytes before its first ``<`` or ``>``
    (the two in-tag flags join there and the in-quote flags agree), or all
    (in-quote flags that differ never join)."""
    if state == guessed.guess:
        return 0
    if state[0] == guessed.guess[0] or guessed.front < 0:
        return guessed.length
    return guessed.front if (state[1] != guessed.guess[1]) == guessed.odd_quotes else guessed.length


def _check_guesses(prepared: tuple[int, int], guessed: list[_Guessed]) -> tuple[tuple[int, int], list[_Checked]]:
    """Each range's true state, from the effects found, and what its guess costs."""
    states = range_states(_effect(each) for each in guessed)
    return prepared, [(each.length, each.identity, state, _to_redo(each, state)) for each, state in zip(guessed, states)]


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


def _open_part(job: _Job, prepared: tuple[int, int]) -> int | None:
    """The temporary file, opened to write and held; None where it is gone."""
    try:
        output = os.open(job.part, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        _hold(output)
        info = os.fstat(output)
        if (info.st_dev, info.st_ino) != prepared:
            raise OSError(0, "its temporary file was replaced during the run")
    except BaseException:
        os.close(output)
        raise
    return output


def _convert_guessing(
    job: _Job, slot: int, start: int, length: int, prepared: tuple[int, int], options: dict[str, Any]
) -> _Guessed:
    """Converts one range into its place in the temporary file from a
    guessed state, finding on the way what :func:`_effect` needs."""
    _check_destination(job.marker)
    with _receipt(job.run_id, slot) as receipt:
        output = _open_part(job, prepared)
        if output is None:
            if _identity(job.target) == prepared:  # renamed into place already: nothing to convert
                return _Guessed(length, prepared, (False, False), (False, False), 0, False)
            return _Guessed(-1, None, (False, False), (False, False), -1, False)  # removed by a range that failed
        try:
            with _Source(job, options) as source:
                guess = _guess(source, start)
                converter = Converter(*guess)
                front = _Front()
                position = start
                for piece in source.pieces(start, length):
                    if receipt.stopped:
                        raise _Stopped()
                    front.scan(piece)
                    converter.convert_in_place(piece)
                    _write_all(output, piece, position)
                    position += len(piece)
        except Exception:
            # The file fails: its space is freed as soon as the other ranges let go.
            _remove_part(job.part)
            raise
        finally:
            os.close(output)
        end = (converter.in_tag, converter.in_quote)
        return _Guessed(length, prepared, guess, end, front.at, front.quotes % 2 == 1)


def _convert_front(
    job: _Job,
    slot: int,
    start: int,
    length: int,
    redo: int,
    state: tuple[bool, bool],
    prepared: tuple[int, int],
    options: dict[str, Any],
) -> tuple[int, tuple[int, int] | None]:
    """Converts the first ``redo`` bytes of a range again, from its true
    state: the range's length (-1: not converted) and the file written."""
    _check_destination(job.marker)
    with _receipt(job.run_id, slot) as receipt:
        output = _open_part(job, prepared)
        if output is None:
            if _identity(job.target) == prepared:
                return length, prepared  # the file is in place already: an earlier run of the last task renamed it
            return -1, None  # removed by a range that failed, whose error the file reports
        try:
            converter = Converter(*state)
            position = start
            with _Source(job, options) as source:
                for piece in source.pieces(start, redo):
                    if receipt.stopped:
                        raise _Stopped()
                    converter.convert_in_place(piece)
                    _write_all(output, piece, position)
                    position += len(piece)
        except Exception:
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
