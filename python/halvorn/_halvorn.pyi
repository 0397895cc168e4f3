# halvorn._halvorn is the native module itself (see _halvorn.py).
from _halvorn import *
from _halvorn import __all__ as __all__
