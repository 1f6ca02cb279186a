"""The report of a run."""

from __future__ import annotations

import dataclasses


def format_size(count: int) -> str:
    """A number of bytes in B, kB, MB, GB or TB (powers of 1,000): ``4.2 TB``."""
    value = float(count)
    for unit in ("B", "kB", "MB", "GB"):
        if value < 999.5:
            return f"{count:,} B" if unit == "B" else f"{value:.3g} {unit}"
        value /= 1000
    # From 999.5 on, three figures would round up to "1e+03": whole numbers.
    return f"{value:,.3g} TB" if value < 999.5 else f"{value:,.0f} TB"


@dataclasses.dataclass
class Report:
    """What a run converted, and every entry it did not, with the reason."""

    #: Files converted completely.
    files: int = 0
    #: Their bytes.
    bytes: int = 0
    #: Entries passed over: (path or URL, reason).
    skipped: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    #: Files or folders that failed: (path or URL, reason).
    failures: list[tuple[str, str]] = dataclasses.field(default_factory=list)

    def __str__(self) -> str:
        text = f"{self.files:,} file{'' if self.files == 1 else 's'}, {format_size(self.bytes)} converted"
        for name, entries in (("skipped", self.skipped), ("failed", self.failures)):
            if entries:
                text += f"; {len(entries):,} {name}: " + "; ".join(f"{path}: {why}" for path, why in entries)
        return text


class SchedulerLost(ConnectionError):
    """The client lost the scheduler during a run: what is known converted
    is in ``report`` (its outputs in place); of the rest nothing is known,
    each the old file or the whole new one. Running the same call again
    completes the run."""

    def __init__(self, report: Report, unknown: int, unlisted: int = 0) -> None:
        folders = ""
        if unlisted:
            folders = f", and the files of {unlisted:,} folder{'' if unlisted == 1 else 's'} not yet listed"
        super().__init__(
            f"tagcase.dask: the scheduler was lost during the run. Known: {report}. "
            f"Unknown: {unknown:,} file{'' if unknown == 1 else 's'}{folders}, each the old file or the whole new one; "
            "run the same call again to complete the run"
        )
        #: What is known converted, and what is known skipped or failed.
        self.report = report
        #: How many files listed the run may or may not have converted.
        self.unknown = unknown
        #: How many folders (or parts of a large one) were not yet listed.
        self.unlisted = unlisted
