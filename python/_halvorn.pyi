"""Types of the native module ``_halvorn`` (re-exported by ``halvorn``)."""

from typing import SupportsFloat, SupportsIndex, TypedDict, final

__all__ = [
    "HardwareProfile",
    "OptimizationResult",
    "profile_hardware",
    "optimize",
    "export_ollama",
    "analyze_model",
    "convert_gguf_to_onnx",
    "convert_onnx_to_gguf",
]

@final
class HardwareProfile:
    """A machine: CPU, optional GPU and memory.  Made only by the module."""

    @staticmethod
    def detect() -> HardwareProfile: ...
    def to_json(self) -> str: ...
    @property
    def cpu_cores(self) -> int: ...
    @property
    def gpu_model(self) -> str | None: ...
    @property
    def gpu_vram_mb(self) -> int | None: ...
    @property
    def ram_total_mb(self) -> int: ...

@final
class OptimizationResult:
    """The chosen configuration, its metrics and the re-quantized file."""

    def to_json(self) -> str: ...
    @property
    def runtime(self) -> str: ...
    @property
    def quantization(self) -> str: ...
    @property
    def threads(self) -> int: ...
    @property
    def gpu_layers(self) -> int: ...
    @property
    def tokens_per_sec(self) -> float: ...
    @property
    def latency_ms(self) -> float: ...
    @property
    def peak_memory_mb(self) -> int: ...
    @property
    def output_path(self) -> str | None: ...

class _ModelRecord(TypedDict):
    """What analyze_model() returns, keys in this order."""

    format: str
    param_count: int | None
    architecture: str | None
    context_length: int | None
    layer_count: int | None
    hidden_size: int | None
    attention_head_count: int | None
    attention_head_count_kv: int | None
    feed_forward_length: int | None
    kv_cache_size_mb: float | None
    memory_footprint_mb: float | None
    flops_per_token: float | None

def profile_hardware() -> HardwareProfile: ...
def optimize(
    model_path: str,
    format: str,
    gpu: str | None = None,
    max_latency_ms: SupportsFloat | SupportsIndex | None = None,
    output_path: str | None = None,
    use_cache: bool = True,
) -> OptimizationResult: ...
def export_ollama(result: OptimizationResult, output_dir: str) -> str: ...
def analyze_model(model_path: str) -> _ModelRecord: ...
def convert_gguf_to_onnx(input_path: str, output_path: str) -> str: ...
def convert_onnx_to_gguf(input_path: str, output_path: str) -> str: ...
