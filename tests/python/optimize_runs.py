"""One optimize() call with everything it and its children wrote to
descriptors 1 and 2, for tests that compare those lines."""

from __future__ import annotations

import time
from dataclasses import dataclass

import halvorn


@dataclass
class Run:
    result: object
    error: RuntimeError | None
    lines: list[str]  # standard error, split at line feeds
    out: str          # standard output
    seconds: float


def optimize(capfd, *args, complete_lines=True, **kwargs):
    """Calls halvorn.optimize; a RuntimeError becomes the run's `error`.
    With `complete_lines` (the module's own lines only), standard error
    must end with a line feed."""
    capfd.readouterr()
    start = time.monotonic()
    try:
        result, error = halvorn.optimize(*args, **kwargs), None
    except RuntimeError as exc:
        result, error = None, exc
    seconds = time.monotonic() - start
    out, err = capfd.readouterr()
    if complete_lines:
        assert err == "" or err.endswith("\n"), "every line is complete"
    lines = err.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return Run(result, error, lines, out, seconds)
