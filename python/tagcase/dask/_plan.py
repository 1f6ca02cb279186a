"""Listing and planning, on the client: the files to convert, each with its
place, checked; and the batches of small files."""

from __future__ import annotations

import contextlib
import fcntl
import os
import posixpath
from typing import TYPE_CHECKING, Any, Iterator

import fsspec  # type: ignore[import]

from ._common import (
    _MARKER_NAME,
    _MARKER_PREFIX,
    BATCH_SECONDS,
    _Batch,
    _File,
    _Marker,
    _is_part,
    _reason,
)
from ._files import _sees
from ._listing import _skipped_kind
from ._report import Report

if TYPE_CHECKING:
    from distributed import Client

    from ._run import Run

# The cost of a small file in a worker, for batching: a part per file (its
# system calls) and a part per byte: about 70 µs a file of 1-8 KiB measured in
# each of two workers on two idle cores.
_SECONDS_PER_FILE = 70e-6
_SECONDS_PER_BYTE = 1 / 1e9

def _batches(files: list[_File], threads: int, run: Run, in_place: bool) -> Iterator[_Batch]:
    """Files in batches of about BATCH_SECONDS of work, and at least four
    batches a thread where there is enough work, so that none waits at the end."""
    cost = [_SECONDS_PER_FILE + file[3] * _SECONDS_PER_BYTE for file in files]
    target = min(BATCH_SECONDS, sum(cost) / (4 * threads))
    batch = _Batch(run.id, run._slot(), in_place, run._marker, run._dead_runs)
    total = 0.0
    for file, seconds in zip(files, cost):
        batch.add(file)
        total += seconds
        if total >= target:
            yield batch
            batch, total = _Batch(run.id, run._slot(), in_place, run._marker, run._dead_runs), 0.0
    if len(batch):
        yield batch


def _is_local(filesystem: Any) -> bool:
    protocol = filesystem.protocol
    return "file" in ((protocol,) if isinstance(protocol, str) else tuple(protocol))


def _prefix(folder: str) -> str:
    """A folder's path with the separator that a name follows."""
    return folder if folder.endswith(os.sep) else folder + os.sep


def _plan(
    client: Client,
    source: str | list[str],
    destination: str | None,
    options: dict[str, Any],
    run: Run,
) -> list[_File]:
    """The files to convert, each with its target folder's prefix, with what
    is skipped or failed already in the run's report; into a destination,
    the run's marker made there."""
    report = run._report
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
            if output is not None and root.startswith(_prefix(output)):
                # Some output could land on a source (or in the tree, listed
                # later): refused whole.
                raise ValueError(
                    f"tagcase.dask: the destination {output} holds the source folder {root}: "
                    "its outputs would replace the sources"
                )
            # Listed on the workers (_listing), from the folder the client found.
            run._root = (root, os.stat(root).st_ino, "")
        else:
            # Into a destination, each output goes where the file was
            # listed (a symbolic link by its own name, its target read);
            # in place, the real file is rewritten, never the link.
            _listed(items, paths if output is None else listed, files, report, output is None)
    else:
        _remote(filesystem, items, single, files, report)
    if output is None:
        return [(source, source, name, size, mtime_ns, inode) for source, _, name, size, mtime_ns, inode in files]
    os.makedirs(output, exist_ok=True)
    top = _prefix(output)
    if run._root is not None:
        run._root = (run._root[0], run._root[1], top)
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
    run._dead_runs = _remove_dead_markers(output)
    run._marker, run._marker_lock = _check_shared(client, output, run.id)
    return files


def _destination(destination: str) -> str:
    filesystem = fsspec.core.url_to_fs(destination)[0]
    if not _is_local(filesystem):
        raise ValueError(
            f"tagcase.dask: the destination {destination} must be a file system path that the client "
            "and every worker share (local, NFS and the like)"
        )
    return os.path.realpath(os.path.abspath(destination.removeprefix("file://")))


def _check_workers(client: Client) -> None:
    """Refuses a cluster with a worker that cannot import this package:
    each of the run's tasks would fail there (its function is this
    package's), deep inside distributed."""
    found = client.run(_hold_nothing, on_error="return")
    missing = [f"{worker} ({error})" for worker, error in found.items() if isinstance(error, BaseException)]
    if missing:
        raise RuntimeError(
            f"tagcase.dask: {'the worker' if len(missing) == 1 else 'the workers'} {', '.join(missing)} "
            f"cannot run tagcase: install tagcase on every worker, as on this client"
        )


def _hold_nothing() -> None:
    """Run on every worker: that it can, this package being importable there."""


def _check_shared(client: Client, folder: str, run_id: str) -> tuple[_Marker, int]:
    """The run's marker in the destination, which every worker must see
    (checked here, and by each task on its worker), and a descriptor of it
    that holds a lock on it while the run goes on; refuses a destination
    that some worker does not see."""
    marker = os.path.join(folder, _MARKER_PREFIX + run_id)
    descriptor = os.open(marker, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_SH)
        inode = os.fstat(descriptor).st_ino
        seen = client.run(_sees, (marker, inode))
        blind = [worker for worker, sees in seen.items() if not sees]
        if blind or not seen:
            raise ValueError(
                f"tagcase.dask: the destination {folder} is not shared with "
                f"{', '.join(blind) if blind else 'any worker (the cluster has none)'}"
            )
    except BaseException:
        _remove_marker((marker, inode), descriptor)
        raise
    return (marker, inode), descriptor


def _remove_marker(marker: _Marker, descriptor: int) -> None:
    """Removes the run's marker and lets go of its lock."""
    if marker is not None:
        with contextlib.suppress(OSError):
            if os.stat(marker[0], follow_symlinks=False).st_ino == marker[1]:
                os.unlink(marker[0])
    if descriptor >= 0:
        os.close(descriptor)


def _remove_dead_markers(folder: str) -> tuple[str, ...]:
    """Removes the markers of runs into ``folder`` that ended without
    removing theirs (their client killed): a lock no one holds. Their ids."""
    dead = []
    with os.scandir(folder) as entries:
        markers = [entry.path for entry in entries if entry.name.startswith(_MARKER_PREFIX)]
    for path in markers:
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(path)  # its run's client is gone: no one holds its lock
            dead.append(os.path.basename(path)[len(_MARKER_PREFIX) :])
        except OSError:
            pass  # a run going on
        finally:
            os.close(descriptor)
    return tuple(run_id for run_id in dead if _MARKER_NAME.fullmatch(_MARKER_PREFIX + run_id))


def _listed(items: list[str], paths: list[str], files: list[_File], report: Report, in_place: bool) -> None:
    """The listed files, at ``paths``, each once: into a destination each
    name (a link and its target are two outputs), in place each file (by
    two spellings, links or hard links, it is converted once)."""
    seen: dict[Any, str] = {}
    kept = []
    for item, path in zip(items, paths):
        try:
            info = os.stat(path)  # listed by name: a symbolic link is followed
        except OSError as error:
            if path not in seen:
                seen[path] = item
                report.failures.append((item, _reason(error)))
            else:
                report.skipped.append((item, f"the same file as {seen[path]}"))
            continue
        key = (info.st_dev, info.st_ino) if in_place else path
        if key in seen:
            report.skipped.append((item, f"the same file as {seen[key]}"))
            continue
        seen[key] = item
        if (kind := _skipped_kind(info.st_mode)) is not None:
            report.skipped.append((item, kind))
        elif _is_part(os.path.basename(path)):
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
