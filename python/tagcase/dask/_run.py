"""The call (submit_files, convert_files) and its Run."""

from __future__ import annotations

import inspect
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterable, ParamSpec, TypeVar

from ._arguments import _checked
from ._common import RANGE_SIZE, SPLIT_ABOVE, Source, _Batch
from ._driver import _Driver
from ._ending import _Ending
from ._listing import FIRST_ENTRIES, _list_tree, _Tree, _Work
from ._plan import _batches, _check_workers, _plan
from ._report import Report
from ._state import _Split

if TYPE_CHECKING:
    from distributed import Client


# Its state is in _state.py; the thread that submits its tasks as listings
# and batches finish, in _driver.py; cancelling and its report, in _ending.py.
class Run(_Driver, _Ending):
    """A conversion submitted to the cluster (:func:`submit_files`).

    ``futures`` are its tasks' futures, for ``distributed.progress``,
    ``distributed.wait``, ``client.cancel`` or ``Future.retry``: a folder's
    tasks join them as the workers list it (the first is the listing of
    its top). :meth:`report` waits for the whole run and says what was
    converted.
    """


_Parameters = ParamSpec("_Parameters")
_Result = TypeVar("_Result")


def submit_files(
    client: Client | None,
    source: Source | Iterable[Source],
    destination: Source | None = None,
    *,
    split_above: int = SPLIT_ABOVE,
    range_size: int = RANGE_SIZE,
    storage_options: dict[str, Any] | None = None,
    retries: int | None = None,
) -> Run:
    """As :func:`convert_files`, but returns the :class:`Run` at once."""
    active, sources, destination, options = _checked(
        client, source, destination, split_above, range_size, storage_options, retries
    )
    _check_workers(active)
    run = Run(active, options)
    run._retries = retries
    run._split_above, run._range_size = split_above, range_size
    files = _plan(active, sources, destination, options, run)
    in_place = destination is None
    threads = _threads(active)
    graph: dict[str, Any] = {}
    batches: list[tuple[str, _Batch]] = []
    listings: list[tuple[str, _Work]] = []
    splits: list[_Split] = []
    if run._root is not None:
        # A folder: the workers list it, its top first.
        root, inode, top = run._root
        run._tree = _Tree(run.id, root, inode, top, in_place, run._marker, run._dead_runs, split_above, threads)
        key = f"tagcase-list-{run.id}-{run._listed}"
        run._listed += 1
        work = _Work([(root, "", None)])
        graph[key] = (_list_tree, run._tree, work, FIRST_ENTRIES)
        listings.append((key, work))
    for batch in _batches([file for file in files if file[3] <= split_above], threads, run, in_place):
        run._add_batch(graph, batches, batch)
    for file in files:
        if file[3] > split_above:
            run._add_split(graph, splits, file)
    try:
        run._submit(graph, batches, listings, splits)
    except BaseException:
        # Stopped while submitting (Ctrl+C): nothing of the run goes on.
        run.cancel()
        raise
    run._driver = threading.Thread(target=run._drive, name=f"tagcase.dask run {run.id}", daemon=True)
    run._driver.start()
    return run


def _threads(client: Any) -> int:
    threads: int = sum(client.nthreads().values())
    return max(1, threads)


def _parameters_of(
    model: Callable[_Parameters, Any]
) -> Callable[[Callable[..., _Result]], Callable[_Parameters, _Result]]:
    """Gives the decorated function ``model``'s parameters, for type checkers
    and ``help()``: declared once for two functions that take the same."""

    def decorate(function: Callable[..., _Result]) -> Callable[_Parameters, _Result]:
        returns = inspect.signature(function).return_annotation
        setattr(function, "__signature__", inspect.signature(model).replace(return_annotation=returns))
        return function

    return decorate


@_parameters_of(submit_files)
def convert_files(*arguments: Any, **options: Any) -> Report:
    """Converts files on the cluster behind ``client``; returns a :class:`Report`.

    ``client`` is a ``distributed.Client``, or None for the current one.
    ``source`` is a folder (a path, or an fsspec URL such as
    ``s3://bucket/crawl`` read with ``storage_options``), whose every regular
    file is converted, or a file, or an iterable of files. Each goes to the same
    relative place under the folder ``destination`` (relative to the source
    folder, or to the list's common folder), or, without a destination,
    replaces itself (local or shared file systems only). ``retries``: how
    many times Dask runs a task again that failed. Ctrl+C cancels the run.
    A wrong argument raises TypeError or ValueError, naming it, before
    anything is listed or sent.
    """
    return submit_files(*arguments, **options).report()

