"""The call's arguments, checked before anything is listed or sent: each
error names the argument and what it takes."""

from __future__ import annotations

import collections.abc
import os
from typing import Any

import distributed
import fsspec  # type: ignore[import]
from fsspec.archive import AbstractArchiveFileSystem  # type: ignore[import]

_Client: Any = distributed.Client  # untyped


def _client(client: Any) -> Any:
    """The client to run on: the one given, or the current one for None."""
    if client is None:
        try:
            return distributed.get_client()
        except ValueError:
            raise ValueError(
                "tagcase.dask: client is None and there is no current client: pass a distributed.Client"
            ) from None
    if isinstance(client, (str, os.PathLike)):
        raise TypeError(f"tagcase.dask: client must be a distributed.Client or None: pass Client({client!r})")
    if not isinstance(client, _Client):
        raise TypeError(f"tagcase.dask: client must be a distributed.Client or None, not {type(client).__name__}")
    if client.status in ("closing", "closed"):
        raise ValueError("tagcase.dask: client is closed: pass an open distributed.Client")
    return client


def _path(value: Any, argument: str) -> str:
    """A path or URL given as a str, bytes or os.PathLike, as a str: bytes
    as os takes them, decoded with os.fsdecode (an undecodable byte as a
    surrogate escape, which os.fsencode gives back)."""
    if isinstance(value, (str, bytes, os.PathLike)):
        path = os.fspath(value)
        if not path:
            # As open("") refuses it, rather than the current folder.
            raise ValueError(f"tagcase.dask: {argument} is empty: name a path or a URL")
        return os.fsdecode(path)
    raise TypeError(f"tagcase.dask: {argument} must be a path or a URL (str, bytes or os.PathLike), "
                    f"not {type(value).__name__}")


def _source(source: Any) -> str | list[str]:
    """One path or URL (a str), or the listed ones (a list)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        return _path(source, "source")
    if isinstance(source, collections.abc.Mapping):
        # Iterated, it gives its keys alone: whatever its values say (a
        # target for each source?) would be dropped without a word.
        raise TypeError(
            f"tagcase.dask: source must be a path, a URL or an iterable of them, not {type(source).__name__} "
            "(a mapping: pass list(source) to convert its keys)"
        )
    if not hasattr(source, "__iter__"):
        raise TypeError(
            f"tagcase.dask: source must be a path, a URL or an iterable of them, not {type(source).__name__}"
        )
    return [_path(item, "each item of source") for item in source]


def _count(value: Any, argument: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"tagcase.dask: {argument} must be an int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"tagcase.dask: {argument} must be at least {least}, not {value}")
    return value


def _options(storage_options: Any, source: str | list[str]) -> dict[str, Any]:
    """The fsspec options, refused where the sources' file system cannot
    work with them: an archive (zip://, tar://) needs the archive, fo."""
    if storage_options is None:
        options: dict[str, Any] = {}
    elif isinstance(storage_options, dict):
        options = dict(storage_options)
    else:
        raise TypeError(f"tagcase.dask: storage_options must be a dict or None, not {type(storage_options).__name__}")
    for item in [source] if isinstance(source, str) else source:
        protocol, _ = fsspec.core.split_protocol(item)
        if protocol is None or "::" in item:
            continue
        try:
            kind = fsspec.get_filesystem_class(protocol)
        except (ValueError, ImportError) as error:
            raise ValueError(f"tagcase.dask: source {item}: {error}") from None
        if issubclass(kind, AbstractArchiveFileSystem):
            _archive(options, item)
    return options


def _archive(options: dict[str, Any], item: str) -> None:
    """Refuses an archive's source without the archive, or with one that is not there."""
    archive = options.get("fo")
    if not archive:
        raise ValueError(
            f"tagcase.dask: source {item} is inside an archive: name the archive in storage_options "
            "(storage_options={'fo': 'path or URL of the archive'})"
        )
    if not isinstance(archive, (str, os.PathLike)):
        return  # an open file: the archive's file system reads it
    try:
        filesystem, path = fsspec.core.url_to_fs(os.fspath(archive))
        found = filesystem.isfile(path)
    except (ImportError, ValueError, OSError) as error:
        raise ValueError(f"tagcase.dask: storage_options['fo'] ({archive}) for source {item}: {error}") from None
    if not found:
        raise ValueError(
            f"tagcase.dask: storage_options['fo'] names the archive {archive} for source {item}: no such file"
        )


def _destination(destination: Any) -> str:
    """A file system path: a URL of another kind is refused here, before
    its fsspec package (perhaps not installed) is looked for."""
    path = _path(destination, "destination")
    protocol, _ = fsspec.core.split_protocol(path)
    if protocol not in (None, "file", "local"):
        raise ValueError(
            f"tagcase.dask: destination must be a file system path that the client and every worker share "
            f"(local, NFS and the like), not the {protocol} URL {path}"
        )
    return path


def _checked(
    client: Any,
    source: Any,
    destination: Any,
    split_above: Any,
    range_size: Any,
    storage_options: Any,
    retries: Any,
) -> tuple[Any, str | list[str], str | None, dict[str, Any]]:
    """The client, source, destination and options, each checked."""
    active = _client(client)
    _count(split_above, "split_above", 1)
    _count(range_size, "range_size", 1)
    if split_above < range_size:
        raise ValueError(f"tagcase.dask: range_size ({range_size}) must be at most split_above ({split_above})")
    if retries is not None:
        _count(retries, "retries", 0)
    sources = _source(source)
    target = None if destination is None else _destination(destination)
    options = _options(storage_options, sources)
    return active, sources, target, options
