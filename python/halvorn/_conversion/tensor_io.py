"""Moving tensor bytes between files without holding a tensor in memory.

Model files are gigabytes and the converters must stay far below that in
resident memory, so tensor data is never mapped: plain copies go through
``copy_file_range`` (the kernel moves the pages; nothing enters this process)
with a bounded read/write loop as the fallback, and conversions that change
the bytes (dequantizing, widening) work on bounded chunks of whole rows read
into fresh buffers that are dropped after use.
"""

from __future__ import annotations

import errno
import os

from .protocol import ConversionError, write_all

CHUNK_BYTES = 32 << 20

_NO_COPY_RANGE = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EBADF}
_copy_range_works = hasattr(os, "copy_file_range")


def read_exact(fd: int, offset: int, n: int) -> bytearray:
    buf = bytearray(n)
    view = memoryview(buf)
    done = 0
    while done < n:
        got = os.preadv(fd, [view[done:]], offset + done)
        if got == 0:
            raise ConversionError("unexpected end of input file (truncated while reading?)")
        done += got
    return buf


def copy_range(src_fd: int, src_offset: int, dst_fd: int, dst_offset: int, n: int) -> None:
    """Copies ``n`` bytes between two files at explicit offsets."""
    global _copy_range_works
    while n > 0 and _copy_range_works:
        try:
            done = os.copy_file_range(src_fd, dst_fd, min(n, 1 << 30), src_offset, dst_offset)
        except OSError as exc:
            if exc.errno in _NO_COPY_RANGE:
                _copy_range_works = False
                break
            raise
        if done == 0:
            raise ConversionError("unexpected end of input file (truncated while reading?)")
        src_offset += done
        dst_offset += done
        n -= done
    while n > 0:
        step = min(n, CHUNK_BYTES)
        write_all(dst_fd, read_exact(src_fd, src_offset, step), dst_offset)
        src_offset += step
        dst_offset += step
        n -= step


def row_chunks(n_rows: int, row_out_bytes: int):
    """Ranges of rows whose converted size stays around CHUNK_BYTES."""
    per_chunk = max(1, CHUNK_BYTES // max(1, row_out_bytes))
    start = 0
    while start < n_rows:
        stop = min(n_rows, start + per_chunk)
        yield start, stop
        start = stop
