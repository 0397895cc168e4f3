"""Shared code of the two conversion runner scripts.

The scripts are started by path (``python3 .../gguf_to_onnx_runner.py``), so
this package is imported either as ``_conversion`` (the scripts put their own
directory on ``sys.path``) or as ``halvorn._conversion``; every import inside
it is relative so that both work.  Nothing here imports the native module.
"""
