"""The ``halvorn`` command: profile, analyze, optimize, export, convert, verify.

A thin layer over the native module.  Standard output carries only the
answer (a table, or one JSON object with ``--json``); the module's progress,
the programs it starts and our own notes go to standard error.  Failures
print one line ``halvorn: error: <message>`` and exit 1; usage mistakes exit
2 with the usage line; Ctrl-C exits 130; a closed pipe on standard output
ends the process as SIGPIPE would.
"""

from __future__ import annotations

import argparse
import errno
import json
import math
import os
import shlex
import shutil
import signal
import sys
import tempfile
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple

import halvorn
from halvorn import _report as report
from halvorn import _verify as verify
from halvorn._calls import Notices, interpreter_path_entry, module_call

PROG = "halvorn"
FORMATS = ("gguf", "onnx")
# The GPU catalogue's names, as the module accepts them (letter case,
# spaces, hyphens and an "RTX" prefix do not matter).
GPU_NAMES = ("4090", "4080", "4070ti", "4070", "3090", "3080", "3070", "3060", "2080ti",
             "2080", "a100", "a10g", "h100")

QUANTIZE_FAILED = "[halvorn] Warning: quantization failed: "
CACHE_HIT = "[halvorn] Cache hit"
FELL_BACK = "falling back to cartesian search"


class CommandError(Exception):
    """A failure to report as one error line with exit status 1."""


class StdoutError(Exception):
    """Standard output could not take the answer."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error)
        self.errno = error.errno
        self.reason = error.strerror or str(error)


# --- output ------------------------------------------------------------------------------


def emit(text: str) -> None:
    """Writes the answer to standard output, all of it or a StdoutError."""
    try:
        if sys.stdout is None:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        raise StdoutError(error) from None


def _finite(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def emit_json(value: Any) -> None:
    emit(json.dumps(_finite(value), ensure_ascii=False, allow_nan=False) + "\n")


def note(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def one_line(message: str) -> str:
    """The module's multi-line messages as one line of sentences."""
    parts = [part.strip() for part in message.splitlines() if part.strip()]
    joined = ""
    for part in parts:
        if joined:
            joined += " " if joined[-1] in ".:;!?" else ". "
        joined += part
    return joined


# --- argument types ----------------------------------------------------------------------


def _format_type(text: str) -> str:
    return text.lower()


def _latency_type(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of milliseconds") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(
            f"must be a positive, finite number of milliseconds, not '{text}'")
    return value


def format_of(path: str) -> Optional[str]:
    suffix = PurePath(path).suffix.lower()
    return suffix[1:] if suffix[1:] in FORMATS else None


# --- planning -----------------------------------------------------------------------------


@dataclass
class Plan:
    result: Dict[str, Any]
    source: str
    model_path: str
    output_path: Optional[str]
    no_output_reason: Optional[str]
    handle: halvorn.OptimizationResult

    @property
    def command(self) -> str:
        return report.run_command(self.result, self.model_path, self.output_path)

    def text(self, with_command: bool = True) -> str:
        return report.plan_text(self.result, self.source, self.model_path, self.output_path,
                                self.no_output_reason, self.command if with_command else None)

    def as_json(self) -> Dict[str, Any]:
        return report.plan_json(self.result, self.source, self.model_path, self.output_path,
                                self.no_output_reason, self.command)


def default_output_path(model_path: str) -> str:
    """Where the module puts the re-quantized file when not told."""
    name = PurePath(model_path).name
    stem = PurePath(name).stem if name else "model"
    directory = os.path.dirname(model_path)
    target = f"{stem or 'model'}-optimized.gguf"
    return os.path.join(directory, target) if directory else target


def module_model_path(args: argparse.Namespace, stack: ExitStack) -> str:
    """The path to hand the module.  The module reads a model's metadata by
    the file's extension, so a file whose name does not say its format is
    reached through a link that does, in a directory that lives as long as
    the command."""
    if format_of(args.model) is not None:
        return str(args.model)
    directory = stack.enter_context(tempfile.TemporaryDirectory(prefix="halvorn-"))
    link = os.path.join(directory, f"{PurePath(args.model).name or 'model'}.{args.format}")
    os.symlink(os.path.abspath(args.model), link)
    return link


def check_model(path: str, shown: str) -> Mapping[str, Any]:
    """The model's metadata, or the reason it cannot be read."""
    try:
        return halvorn.analyze_model(path)
    except RuntimeError as error:
        raise CommandError(str(error).replace(path, shown)) from None


def run_plan(args: argparse.Namespace, stack: ExitStack) -> Plan:
    path = module_model_path(args, stack)
    check_model(path, args.model)
    model_format: str = args.format or format_of(args.model) or "gguf"
    output = args.output
    if output is None and path != args.model:
        output = default_output_path(args.model)

    notices = Notices()
    handle = module_call(lambda: halvorn.optimize(
        path, model_format, gpu=args.gpu, max_latency_ms=args.latency, output_path=output,
        use_cache=not args.no_cache), notices)
    if notices.after(CACHE_HIT) is not None:
        source = "cache"
    elif notices.any_contains(FELL_BACK):
        source = "measurement"
    else:
        source = "estimate"
    return Plan(json.loads(handle.to_json()), source, args.model, handle.output_path,
                notices.after(QUANTIZE_FAILED), handle)


# --- commands -----------------------------------------------------------------------------


def cmd_profile(args: argparse.Namespace) -> int:
    profile = json.loads(module_call(halvorn.profile_hardware).to_json())
    if args.json:
        emit_json(profile)
    else:
        emit(report.table(report.profile_rows(profile)))
    return 0


def cmd_analyze(args: argparse.Namespace) -> int:
    info = check_model(args.model, args.model)
    if args.json:
        emit_json(info)
    else:
        emit(report.table(report.model_rows(info)))
    return 0


def cmd_optimize(args: argparse.Namespace) -> int:
    with ExitStack() as stack:
        plan = run_plan(args, stack)
    if args.json:
        emit_json(plan.as_json())
    else:
        emit(plan.text())
    return 0


def _prepare_directory(path: str, stack: ExitStack) -> None:
    """Creates the bundle directory before the search, so that a directory
    that cannot be made fails at once; removes what it made if the command
    fails later."""
    if os.path.isdir(path):
        if not os.access(path, os.W_OK | os.X_OK):
            raise CommandError(f"cannot write into '{path}': permission denied")
        return
    made: List[str] = []
    head = os.path.abspath(path)
    while not os.path.exists(head):
        made.append(head)
        head = os.path.dirname(head)
    try:
        os.makedirs(path)
    except OSError as error:
        raise CommandError(f"cannot create '{path}': {error.strerror or error}") from None

    def remove_if_failed(kind: Any, value: Any, traceback: Any) -> None:
        if kind is not None:
            for directory in made:
                try:
                    os.rmdir(directory)
                except OSError:
                    break

    stack.push(remove_if_failed)


def _module_path_search() -> str:
    entry = interpreter_path_entry()
    path = os.environ.get("PATH", "")
    return path if entry is None else entry + (os.pathsep + path if path else "")


def cmd_export(args: argparse.Namespace) -> int:
    with ExitStack() as stack:
        _prepare_directory(args.output_dir, stack)
        path = module_model_path(args, stack)
        if (PurePath(path).suffix == ".onnx"
                and shutil.which("convert_hf_to_gguf.py", path=_module_path_search()) is None):
            gguf = str(PurePath(args.model).with_suffix(".gguf"))
            raise CommandError(
                "an Ollama bundle needs a GGUF model, and converting this ONNX model on the way "
                "needs llama.cpp's convert_hf_to_gguf.py on PATH; or convert it first: "
                f"{PROG} convert {shlex.quote(args.model)} {shlex.quote(gguf)} && "
                f"{PROG} export {shlex.quote(gguf)} {shlex.quote(args.output_dir)}")
        plan = run_plan(args, stack)
        manifest = json.loads(module_call(
            lambda: halvorn.export_ollama(plan.handle, args.output_dir)))
    commands: List[str] = manifest["ollama_commands"]
    if args.json:
        emit_json({**plan.as_json(), "command": " && ".join(commands), "bundle": manifest})
        return 0
    files = [manifest["model_gguf_path"], manifest["modelfile_path"],
             os.path.join(args.output_dir, "metadata.json")]
    emit(plan.text(with_command=False)
         + f"\nBundle in {manifest['output_dir']}:\n" + "".join(f"  {f}\n" for f in files)
         + "\nLoad it into Ollama and run it:\n" + "".join(f"  {c}\n" for c in commands))
    return 0


CONVERSIONS: Dict[Tuple[Optional[str], Optional[str]], Callable[[str, str], str]] = {
    ("gguf", "onnx"): halvorn.convert_gguf_to_onnx,
    ("onnx", "gguf"): halvorn.convert_onnx_to_gguf,
}


def cmd_convert(args: argparse.Namespace) -> int:
    convert = CONVERSIONS.get((format_of(args.input), format_of(args.output)))
    if convert is None:
        fail_usage(args, "convert goes from .gguf to .onnx or from .onnx to .gguf, "
                          f"not from '{args.input}' to '{args.output}'")
    written = module_call(lambda: convert(args.input, args.output))
    if args.json:
        emit_json({"input_path": args.input, "output_path": written})
    else:
        emit(f"{written}\n")
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    with ExitStack() as stack:
        plan = run_plan(args, stack)
        if not args.json:
            emit(plan.text())
        runtime = plan.result["config"]["runtime"]
        note(f"measuring the plan for real with {verify.PROGRAMS.get(runtime, runtime)} "
             "(this runs the model) ...")
        try:
            measured = verify.measure(plan.result, plan.model_path, plan.output_path)
        except verify.VerifyError as error:
            raise CommandError(str(error)) from None
    estimate = plan.result["metrics"]
    ratios = {key: report.ratio(getattr(measured, key), estimate[key])
              for key in ("tokens_per_sec", "latency_ms", "peak_memory_mb")}
    if args.json:
        emit_json({**plan.as_json(), "measured": measured.as_json(), "ratio": ratios})
        return 0
    emit("\nEstimate against measurement:\n"
         + report.comparison_text(estimate, measured.as_json())
         + f"\nMeasured with: {verify.program_text(measured)}\n({measured.what})\n")
    return 0


# --- the parser ---------------------------------------------------------------------------

EXAMPLES = {
    "profile": "example:\n  halvorn profile --json",
    "analyze": "example:\n  halvorn analyze model.gguf",
    "optimize": ("examples:\n"
                 "  halvorn optimize model.gguf\n"
                 "  halvorn optimize model.gguf --gpu 4090 --latency 50 --output fast.gguf\n"
                 "  halvorn optimize model.onnx --json | jq .command"),
    "export": "example:\n  halvorn export model.gguf bundle/ && ollama create mymodel -f "
              "bundle/Modelfile",
    "convert": ("examples:\n  halvorn convert model.onnx model.gguf\n"
                "  halvorn convert model.gguf model.onnx"),
    "verify": "examples:\n  halvorn verify model.gguf\n  halvorn verify model.gguf --gpu cpu --json",
}


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps descriptions to the terminal; keeps the examples as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith("example"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


def _subparser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]", name: str,
               summary: str, description: str) -> argparse.ArgumentParser:
    parser = commands.add_parser(name, help=summary, description=description,
                                 epilog=EXAMPLES[name],
                                 formatter_class=_HelpFormatter)
    parser.set_defaults(parser=parser)
    return parser


def _add_json(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--json", action="store_true",
                        help=f"print {what} as one JSON object instead of a table")


def _add_optimize_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("model", metavar="MODEL", help="the model file (.gguf or .onnx)")
    parser.add_argument("--format", type=_format_type, choices=FORMATS,
                        help="the model's format (default: from the file extension)")
    parser.add_argument("--gpu", metavar="NAME",
                        help="plan for this GPU instead of the detected one: "
                             + ", ".join(GPU_NAMES)
                             + " (case, spaces, hyphens and an RTX prefix do not matter), "
                               "or cpu for none")
    parser.add_argument("--latency", type=_latency_type, metavar="MS",
                        help="latency ceiling in milliseconds; when the best estimate breaks "
                             "it, the candidates are measured for real")
    parser.add_argument("--output", metavar="PATH",
                        help="where to write the re-quantized .gguf "
                             "(default: {stem}-optimized.gguf beside the model)")
    parser.add_argument("--no-cache", action="store_true",
                        help="plan again instead of returning a result stored in "
                             "~/.cindrel/cache")
    _add_json(parser, "the plan")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Plans the fastest way to run one LLM file (GGUF or ONNX) on this machine: "
                    "runtime, quantization, threads, batch size and GPU layers, then "
                    "re-quantizes the model to match.",
        epilog="examples:\n  halvorn optimize model.gguf\n  halvorn verify model.gguf\n"
               "  halvorn optimize --help    # a command's own options",
        formatter_class=_HelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {halvorn.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    profile = _subparser(commands, "profile", "show this machine's hardware",
                         "Shows the CPU, memory and GPU that plans are made for.")
    _add_json(profile, "the profile")
    profile.set_defaults(run=cmd_profile)

    analyze = _subparser(commands, "analyze", "show what a model file says about itself",
                         "Reads a model's header and metadata (never its weights) and shows "
                         "its size, shape and derived figures.")
    analyze.add_argument("model", metavar="MODEL", help="the model file (.gguf or .onnx)")
    _add_json(analyze, "the model record")
    analyze.set_defaults(run=cmd_analyze)

    optimize = _subparser(
        commands, "optimize", "plan the fastest configuration and re-quantize the model",
        "Plans the fastest configuration for MODEL on this machine from a hardware-aware "
        "performance model (measuring only when --latency asks for it), re-quantizes the "
        "model with llama-quantize when that is on PATH, and prints the plan with a "
        "command line that runs it.  Progress goes to standard error.")
    _add_optimize_options(optimize)
    optimize.set_defaults(run=cmd_optimize)

    export = _subparser(
        commands, "export", "plan, then write an Ollama bundle",
        "Plans as optimize does, then writes an Ollama bundle (model.gguf, Modelfile, "
        "metadata.json) into OUTPUT_DIR, which is created first.  ONNX models need "
        "llama.cpp's convert_hf_to_gguf.py, or 'halvorn convert' to GGUF first.")
    _add_optimize_options(export)
    export.add_argument("output_dir", metavar="OUTPUT_DIR", help="the bundle's directory")
    export.set_defaults(run=cmd_export)

    convert = _subparser(
        commands, "convert", "convert a model between GGUF and ONNX",
        "Converts INPUT to OUTPUT; the direction comes from the extensions (.gguf to .onnx "
        "or .onnx to .gguf).  Needs the numpy, gguf and onnx packages "
        "(pip install 'halvorn[runners]').")
    convert.add_argument("input", metavar="INPUT", help="the model to convert")
    convert.add_argument("output", metavar="OUTPUT", help="the file to write")
    _add_json(convert, "the written path")
    convert.set_defaults(run=cmd_convert)

    check = _subparser(
        commands, "verify", "plan, then measure the plan for real",
        "Plans as optimize does, then runs the chosen configuration once with the runtime's "
        "own benchmark program (llama-bench for llama.cpp, onnx_runner.py for ONNX Runtime, "
        "ollama run --verbose for Ollama, trtexec for TensorRT, the vllm package for vLLM) "
        "and prints estimate and measurement side by side.  Each program may run for "
        f"{verify.TIMEOUT_VARIABLE} seconds (default 600).")
    _add_optimize_options(check)
    check.set_defaults(run=cmd_verify)
    return parser


def fail_usage(args: argparse.Namespace, message: str) -> NoReturn:
    """Exits with status 2 and the command's usage line."""
    parser: argparse.ArgumentParser = args.parser
    parser.error(message)


def parse(parser: argparse.ArgumentParser, argv: Optional[Sequence[str]]) -> argparse.Namespace:
    args = parser.parse_args(argv)
    if "format" in args and args.format is None:
        if format_of(args.model) is None:
            fail_usage(args, f"cannot tell the format of '{args.model}' from its extension "
                              "(.gguf or .onnx); pass --format gguf or --format onnx")
    return args


def _sigpipe_exit() -> int:
    """Ends the process as a closed pipe ends a program by default."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
    except OSError:
        pass
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    return 128 + signal.SIGPIPE  # not reached


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = parse(build_parser(), argv)
        status: int = args.run(args)
        return status
    except SystemExit as done:  # argparse: --help, --version, usage mistakes
        try:
            if sys.stdout is not None:
                sys.stdout.flush()
        except BrokenPipeError:
            return _sigpipe_exit()
        except OSError:
            pass
        code = done.code
        return code if isinstance(code, int) else (0 if code is None else 2)
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except StdoutError as error:
        if error.errno == errno.EPIPE:
            return _sigpipe_exit()
        note(f"error: cannot write to standard output: {error.reason}")
        try:  # let the interpreter's last flush find somewhere to write
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        except OSError:
            pass
        return 1
    except (CommandError, RuntimeError) as error:
        note(f"error: {one_line(str(error))}")
        return 1
    except OSError as error:
        name = f" '{error.filename}'" if error.filename else ""
        note(f"error: {error.strerror or error}{name}")
        return 1
