"""Listing on the workers: a task lists folders of the source tree, a budget
of entries at most, and returns its files already in conversion batches, the
files to cut into ranges, and the folders it left to other listing tasks.
The client only submits what comes back: its work grows with folders and
batches, not files."""

from __future__ import annotations

import os
import stat
from typing import Any, Tuple

from ._common import (
    _MARKER_NAME,
    _MARKER_PREFIX,
    BATCH_SECONDS,
    _Batch,
    _Blind,
    _File,
    _is_part,
    _Marker,
    _reason,
    _remove_if_dead,
)
from ._files import _this_worker

# Entries one listing task looks at (a system call each): some 50-100 ms of
# work, its files some six batches. A larger folder is listed in chunks of
# this many names, each a task. (Each task costs the client some
# milliseconds of CPU: fewer would cost it more a file.)
LIST_ENTRIES = 8192
# The first task looks at fewer, so that the first batches start early.
FIRST_ENTRIES = 512

# The cost of a small file in a worker, for batching: a part per file (its
# system calls) and a part per byte: about 70 µs a file of 1-8 KiB measured in
# each of two workers on two idle cores.
_SECONDS_PER_FILE = 70e-6
_SECONDS_PER_BYTE = 1 / 1e9

# A folder to list: its path, its place relative to the tree's root (a prefix:
# "" or ending in a separator) and, for a chunk of a large folder, its names.
_Folder = Tuple[str, str, "tuple[str, ...] | None"]


class _Tree:
    """What every listing task of a run shares."""

    __slots__ = ("run_id", "root", "root_inode", "top", "in_place", "marker", "dead_runs", "split_above", "threads")

    def __init__(self, run_id: str, root: str, root_inode: int, top: str, in_place: bool, marker: _Marker,
                 dead_runs: tuple[str, ...], split_above: int, threads: int) -> None:
        self.run_id = run_id
        self.root = root
        #: As the client found it: a worker that sees another lists nothing.
        self.root_inode = root_inode
        #: The destination's prefix (unused in place).
        self.top = top
        self.in_place = in_place
        self.marker = marker
        self.dead_runs = dead_runs
        self.split_above = split_above
        self.threads = threads

    def __getstate__(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


class _Work:
    """The folders of one listing task (a plain object: Dask searches lists
    and tuples in a task's arguments for keys)."""

    __slots__ = ("folders",)

    def __init__(self, folders: list[_Folder]) -> None:
        self.folders = folders

    def __getstate__(self) -> tuple[list[_Folder]]:
        return (self.folders,)

    def __setstate__(self, state: tuple[list[_Folder]]) -> None:
        (self.folders,) = state


class _Listed:
    """What a listing task found: its small files in batches (slots given by
    the client), large files, in place the files with other hard links (the
    client keeps one name of each), folders left to list, and the entries
    skipped or failed."""

    __slots__ = ("batches", "big", "linked", "folders", "skipped", "failures", "entries")

    def __init__(self) -> None:
        self.batches: list[_Batch] = []
        self.big: list[_File] = []
        self.linked: list[tuple[_File, int, int]] = []  # with its device and inode
        self.folders: list[_Folder] = []
        self.skipped: list[tuple[str, str]] = []
        self.failures: list[tuple[str, str]] = []
        self.entries = 0

    def __getstate__(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


def _skipped_kind(mode: int) -> str | None:
    if stat.S_ISLNK(mode):
        return "symbolic link"
    if not stat.S_ISREG(mode):
        return "not a regular file"
    return None


def _list_tree(tree: _Tree, work: _Work, budget: int) -> _Listed:
    """Lists the folders of ``work`` and the folders under them, ``budget``
    entries at most (and a folder's first LIST_ENTRIES), depth first, not
    following symbolic links; returns the folders left."""
    try:
        sees = os.stat(tree.root, follow_symlinks=False).st_ino == tree.root_inode
    except OSError:
        sees = False
    if not sees:
        raise _Blind(_this_worker())
    listed = _Listed()
    files: list[_File] = []
    stack = list(reversed(work.folders))
    first = budget == FIRST_ENTRIES
    while stack and budget > 0:
        path, relative, chunk = stack.pop()
        if chunk is None:
            try:
                with os.scandir(path) as entries:
                    names = sorted(entry.name for entry in entries)
            except OSError as error:
                listed.failures.append((path, _reason(error)))
                continue
            if len(names) > LIST_ENTRIES:
                # A large folder: the rest in chunks, each a task of its own.
                listed.folders += [
                    (path, relative, tuple(names[start : start + LIST_ENTRIES]))
                    for start in range(LIST_ENTRIES, len(names), LIST_ENTRIES)
                ]
                names = names[:LIST_ENTRIES]
        else:
            names = list(chunk)
        budget -= len(names)
        listed.entries += len(names)
        below = _list_names(tree, path, relative, names, files, listed)
        stack += reversed(below)
    listed.folders += reversed(stack)
    _batch(tree, files, listed, spread=first)
    return listed


def _list_names(
    tree: _Tree, path: str, relative: str, names: list[str], files: list[_File], listed: _Listed
) -> list[_Folder]:
    """The entries ``names`` of the folder ``path``: files into ``files``
    (or ``listed``), the others named in ``listed``; its folders."""
    source = path if path.endswith(os.sep) else path + os.sep
    target = source if tree.in_place else tree.top + relative
    below: list[_Folder] = []
    for name in names:
        try:
            info = os.lstat(source + name)
        except OSError as error:
            listed.failures.append((source + name, _reason(error)))
            continue
        mode = info.st_mode
        if stat.S_ISREG(mode):
            if _is_part(name):
                if not _remove_if_dead(source + name):
                    listed.skipped.append((source + name, "a temporary file of a run going on"))
            elif name.startswith(_MARKER_PREFIX) and _MARKER_NAME.fullmatch(name):
                listed.skipped.append((source + name, "the marker of a run into this folder"))
            else:
                file = (source, target, name, info.st_size, info.st_mtime_ns, info.st_ino)
                if tree.in_place and info.st_nlink > 1:
                    listed.linked.append((file, info.st_dev, info.st_ino))
                elif info.st_size > tree.split_above:
                    listed.big.append(file)
                else:
                    files.append(file)
        elif stat.S_ISDIR(mode):
            below.append((source + name, relative + name + os.sep, None))
        else:
            listed.skipped.append((source + name, _skipped_kind(mode) or "not a regular file"))
    return below


def _cost(file: _File) -> float:
    return _SECONDS_PER_FILE + file[3] * _SECONDS_PER_BYTE


def _batch(tree: _Tree, files: list[_File], listed: _Listed, spread: bool) -> None:
    """The files in batches of about BATCH_SECONDS of work; the first task's
    in at least two a thread, so that every thread starts at once."""
    if not files:
        return
    costs = [_cost(file) for file in files]
    target = min(BATCH_SECONDS, sum(costs) / (2 * tree.threads)) if spread else BATCH_SECONDS
    batch = _Batch(tree.run_id, -1, tree.in_place, tree.marker, tree.dead_runs)
    total = 0.0
    for file, seconds in zip(files, costs):
        batch.add(file)
        total += seconds
        if total >= target:
            listed.batches.append(batch)
            batch, total = _Batch(tree.run_id, -1, tree.in_place, tree.marker, tree.dead_runs), 0.0
    if len(batch):
        listed.batches.append(batch)
