"""Converting many files, and single huge ones, on a Dask cluster.

::

    from dask.distributed import Client
    import tagcase.dask

    client = Client("tcp://scheduler:8786")  # or Client() for this machine
    report = tagcase.dask.convert_files(client, "/data/crawl", "/data/converted")
    print(report)  # 1,000,000 files, 4.2 TB converted; 2 skipped: ...; 1 failed: ...

What a run promises:

- Every output is written under a temporary name of its own beside its
  place (``.NAME.RUN.CHECK.tagcase-part``, ``RUN`` being 32 hex digits no
  other run shares, ``CHECK`` made from NAME and RUN: a file only named
  like one is an ordinary file) and renamed into place (``os.replace``, atomic) only when it
  is complete, so that a real name only ever holds the old file or the
  whole new one. In place, a reader sees the original until that moment.
  The run never writes, renames or deletes a file it did not create, but
  the temporary files and markers that killed runs left.
- A source that changes during the run (its size, modification time or,
  in place, its identity) fails with that reason and is left as it is.
- The output keeps the source's mode as ``cp -p`` does (permission bits
  and the sticky bit; set-user-ID and set-group-ID are dropped); in place
  also its owner and group. In place a file gets a new inode, but one with
  several hard links, which is rewritten where it is so that its names stay
  one file (docs/dask.md says where a file in ranges differs).
- Every entry not converted is in the report with its reason: ``skipped``
  (symbolic links and anything not a regular file in a tree, a listed
  file given twice, a temporary file a run going on still writes) or ``failures`` (the
  operating system's reason). A task that Dask runs again, its worker lost,
  completes the same file: converting converted text changes nothing.
- A run cancelled (``client.cancel(run.futures)``, :meth:`Run.cancel`,
  Ctrl+C) stops its running tasks between two files; its report counts
  every file converted before they stopped and names the rest
  ``cancelled``. Files that a worker converted before it was killed (a
  ``client.restart()``) count as ``cancelled`` too: that worker can no
  longer say which they were.
- Paths are resolved on the client; a source folder is listed by the
  workers, while the first batches convert. The destination must be a file system
  path that the client and every worker share (local, NFS and the like):
  checked at the start. It may not lie inside the source folder.

Small files convert in batches of about a tenth of a second of work each.
A file larger than ``split_above`` is cut into ranges of ``range_size``
that convert in parallel: a first pass finds each range's effect on the
conversion's state (:func:`tagcase.range_effect`), a scan of those effects
gives each range's starting state (:func:`tagcase.range_states`), and a
second pass converts each range from it into its place in the temporary
file, exactly as the whole would convert.

:func:`submit_files` returns at once with a :class:`Run` whose futures
work with ``distributed.progress``, cancellation and retries;
:func:`convert_files` waits for its report, and Ctrl+C cancels the run.

Needs Dask's distributed scheduler and fsspec (``pip install
'tagcase[dask]'``; Debian: python3-distributed), on the client and the
workers, which also need tagcase itself.
"""

from __future__ import annotations

try:
    import distributed  # noqa: F401
    import fsspec  # type: ignore[import]  # noqa: F401
except ImportError as error:  # pragma: no cover - shown to whoever lacks Dask
    raise ImportError(
        "tagcase.dask needs Dask's distributed scheduler and fsspec: pip install 'tagcase[dask]' "
        "(Debian: apt install python3-distributed)"
    ) from error

from ._common import BATCH_SECONDS, PART_SUFFIX, RANGE_SIZE, SPLIT_ABOVE, Source  # noqa: F401
from ._report import Report, SchedulerLost, format_size
from ._run import Run, convert_files, submit_files

__all__ = ["Report", "Run", "SchedulerLost", "convert_files", "format_size", "submit_files"]
