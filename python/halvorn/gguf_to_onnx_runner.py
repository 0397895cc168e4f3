"""Converts a GGUF model file to ONNX.

Started as ``python3 gguf_to_onnx_runner.py`` with the request
``{"input_path": "m.gguf", "output_path": "m.onnx"}`` on standard input; prints
``{"output_path": "/abs/m.onnx"}`` or ``{"error": "..."}`` on standard output
and nothing else.  Needs numpy, onnx and gguf (``pip install halvorn[runners]``).
"""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from _conversion import protocol  # noqa: E402


def _convert(input_path: str, output_path: str) -> str:
    protocol.require_modules("numpy", "onnx", "gguf")
    from _conversion import gguf_to_onnx

    return gguf_to_onnx.convert(input_path, output_path)


if __name__ == "__main__":
    sys.exit(protocol.run(_convert))
