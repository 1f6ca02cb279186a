"""Converting many files, and single huge ones, on a Dask cluster.

::

    from dask.distributed import Client
    import tagcase.dask

    client = Client("tcp://scheduler:8786")  # or Client() for this machine
    report = tagcase.dask.convert_files(client, "/data/crawl", "/data/converted")
    print(report)  # 1,000,000 files, 4.2 TB converted; 2 failed: ...

Every file converts in a task of its own, streamed a megabyte at a time.
A file larger than ``split_above`` is cut into ranges of ``range_size``
that convert in parallel: a first pass finds each range's effect on the
conversion's state (:func:`tagcase.range_effect`), a scan of those effects
gives each range's starting state (:func:`tagcase.range_states`), and a
second pass converts each range from it, exactly as the whole would
convert. Output goes to a temporary name beside its place and is renamed
there when complete, so that no partial file is ever visible under a real
name; a task that Dask runs again (a worker lost) writes the same bytes.

Needs Dask's distributed scheduler and fsspec (``pip install
'tagcase[dask]'``; Debian: python3-distributed), on the client and the
workers, which also need tagcase itself.
"""

from __future__ import annotations

import dataclasses
import os
import posixpath
from typing import TYPE_CHECKING, Any, Iterator, Sequence

from . import CHUNK_SIZE, Converter, RangeEffect, range_effect, range_states

try:
    import fsspec
    from distributed import wait
except ImportError as error:  # pragma: no cover - shown to whoever lacks Dask
    raise ImportError(
        "tagcase.dask needs Dask's distributed scheduler and fsspec: pip install 'tagcase[dask]' "
        "(Debian: apt install python3-distributed)"
    ) from error

if TYPE_CHECKING:
    from distributed import Client, Future

__all__ = ["Report", "convert_files"]

#: The size of the ranges a large file is cut into.
RANGE_SIZE = 64 << 20
#: Files larger than this are cut into ranges.
SPLIT_ABOVE = 256 << 20
#: The suffix of the temporary names that output is written under.
PART_SUFFIX = ".tagcase-part"


@dataclasses.dataclass
class Report:
    """What a run converted, and what it could not."""

    #: Files converted completely.
    files: int = 0
    #: Their bytes.
    bytes: int = 0
    #: The files that failed: (path or URL, reason), the rest converted.
    failures: list[tuple[str, str]] = dataclasses.field(default_factory=list)

    def __str__(self) -> str:
        text = f"{self.files:,} file{'' if self.files == 1 else 's'}, {self.bytes / 1e9:,.3g} GB converted"
        if self.failures:
            text += f"; {len(self.failures)} failed: " + "; ".join(f"{path}: {why}" for path, why in self.failures)
        return text


def convert_files(
    client: Client,
    source: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    destination: str | os.PathLike[str] | None = None,
    *,
    split_above: int = SPLIT_ABOVE,
    range_size: int = RANGE_SIZE,
) -> Report:
    """Converts files on the cluster behind ``client``; returns a :class:`Report`.

    ``source`` is a folder (a path or an fsspec URL such as ``s3://bucket/crawl``),
    whose every file is converted, or a list of files. Each goes to the same
    relative place under the folder ``destination`` (relative to the source
    folder, or to the list's common folder), or, without a destination,
    replaces itself. A file that cannot be read is reported and the others
    are converted. Files are split into ranges only where the workers can
    write the output at any offset: a local or shared file system.
    """
    if range_size <= 0 or split_above < range_size:
        raise ValueError("tagcase.dask: range_size must be positive and at most split_above")
    jobs = _plan(source, destination)
    finals: list[tuple[str, Future]] = []
    for source_url, target_url, size in jobs:
        if size > split_above and _writes_at_offsets(target_url):
            finals.append((source_url, _submit_split(client, source_url, target_url, size, range_size)))
        else:
            finals.append((source_url, client.submit(_convert_whole, source_url, target_url, pure=False)))
    wait([future for _, future in finals])
    report = Report()
    for source_url, future in finals:
        if future.status == "finished":
            report.files += 1
            report.bytes += future.result()
        else:
            report.failures.append((source_url, _reason(future.exception())))
    return report


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return f"{type(error).__name__}: {error}"


def _plan(
    source: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], destination: str | os.PathLike[str] | None
) -> list[tuple[str, str, int]]:
    """(source URL, target URL, size) for every file to convert."""
    if isinstance(source, (str, os.PathLike)):
        filesystem, root = fsspec.core.url_to_fs(os.fspath(source))
        found = filesystem.find(root, detail=True)
        files = sorted((path, info["size"]) for path, info in found.items() if info["type"] == "file")
        names = [(path, posixpath.relpath(path, root), size) for path, size in files]
    else:
        paths = [fsspec.core.url_to_fs(os.fspath(item)) for item in source]
        if not paths:
            return []
        filesystem = paths[0][0]
        common = posixpath.commonpath([path for _, path in paths]) if len(paths) > 1 else posixpath.dirname(paths[0][1])
        names = []
        for _, path in paths:
            try:
                size = filesystem.size(path)
            except OSError:
                size = 0  # reported by its task, which cannot read it either
            names.append((path, posixpath.relpath(path, common), size))
    protocol = _protocols(filesystem)[0]
    jobs = []
    for path, relative, size in names:
        source_url = path if protocol == "file" else f"{protocol}://{path}"
        if relative.endswith(PART_SUFFIX):
            continue  # another run's unfinished output
        target_url = source_url if destination is None else posixpath.join(os.fspath(destination), relative)
        jobs.append((source_url, target_url, size))
    return jobs


def _part_name(path: str) -> str:
    """The temporary name output goes to first: hidden, beside its place, and
    the same for every run of a task, which thus overwrites its own."""
    folder, name = posixpath.split(path)
    return posixpath.join(folder, f".{name}{PART_SUFFIX}")


def _protocols(filesystem: Any) -> tuple[str, ...]:
    """An fsspec file system's names: one string, or a tuple of them."""
    protocol = filesystem.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


def _writes_at_offsets(url: str) -> bool:
    return "file" in _protocols(fsspec.core.url_to_fs(url)[0])


# --- Tasks (run on the workers) ---------------------------------------------


def _convert_whole(source_url: str, target_url: str) -> int:
    """Converts one file, streamed, under a temporary name; renames it."""
    source_fs, source = fsspec.core.url_to_fs(source_url)
    target_fs, target = fsspec.core.url_to_fs(target_url)
    part = _part_name(target)
    target_fs.makedirs(posixpath.dirname(target), exist_ok=True)
    converter = Converter()
    total = 0
    try:
        with source_fs.open(source, "rb") as reader, target_fs.open(part, "wb") as writer:
            while chunk := reader.read(CHUNK_SIZE):
                writer.write(converter.convert(chunk))
                total += len(chunk)
        target_fs.mv(part, target)
    except BaseException:
        if target_fs.exists(part):
            target_fs.rm(part)
        raise
    return total


def _submit_split(client: Client, source_url: str, target_url: str, size: int, range_size: int) -> Future:
    """Submits the tasks for one file cut into ranges; the future of the last."""
    ranges = [(start, min(range_size, size - start)) for start in range(0, size, range_size)]
    effects = [client.submit(_effect_of_range, source_url, start, length, pure=False) for start, length in ranges]
    states = client.submit(range_states, effects, pure=False)
    part = _part_name(fsspec.core.url_to_fs(target_url)[1])
    prepared = client.submit(_prepare_part, part, size, pure=False)
    converted = [
        client.submit(_convert_range, source_url, part, start, length, states, index, prepared, pure=False)
        for index, (start, length) in enumerate(ranges)
    ]
    return client.submit(_finish_part, part, target_url, size, converted, pure=False)


def _read_range(source_url: str, start: int, length: int) -> Iterator[bytes]:
    """The range's bytes, a piece at a time."""
    filesystem, path = fsspec.core.url_to_fs(source_url)
    with filesystem.open(path, "rb") as reader:
        reader.seek(start)
        while length > 0:
            chunk = reader.read(min(CHUNK_SIZE, length))
            if not chunk:
                raise OSError(f"{source_url} ended before byte {start + length}: it changed during the run")
            length -= len(chunk)
            yield chunk


def _effect_of_range(source_url: str, start: int, length: int) -> RangeEffect:
    return range_effect(_read_range(source_url, start, length))


def _prepare_part(part: str, size: int) -> bool:
    """The temporary file, made at its full size (kept if a task made it
    before: truncating to the same size leaves what ranges wrote)."""
    os.makedirs(os.path.dirname(part) or ".", exist_ok=True)
    with open(part, "ab") as file:
        file.truncate(size)
    return True


def _convert_range(
    source_url: str,
    part: str,
    start: int,
    length: int,
    states: list[tuple[bool, bool]],
    index: int,
    prepared: bool,
) -> int:
    """Converts one range from its state into its place in the temporary file."""
    converter = Converter(*states[index])
    descriptor = os.open(part, os.O_WRONLY)
    try:
        position = start
        for chunk in _read_range(source_url, start, length):
            converted = memoryview(converter.convert(chunk))
            while converted:
                written = os.pwrite(descriptor, converted, position)
                converted = converted[written:]
                position += written
    finally:
        os.close(descriptor)
    return length


def _finish_part(part: str, target_url: str, size: int, converted: list[int]) -> int:
    """Renames the complete temporary file to its place."""
    target = fsspec.core.url_to_fs(target_url)[1]
    if sum(converted) != size:
        raise RuntimeError(f"{target}: {sum(converted)} of {size} bytes converted")
    if not os.path.exists(part) and os.path.exists(target) and os.path.getsize(target) == size:
        return size  # renamed by an earlier run of this task, whose worker was lost before it could say so
    with open(part, "rb+") as file:
        os.fsync(file.fileno())
    os.replace(part, target)
    return size
