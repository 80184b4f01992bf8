from typing import TypedDict

__version__: str

class HwFactsDict(TypedDict):
    ram_bytes: int
    physical_cores: int
    logical_threads: int
    gpu_kind: int
    vram_bytes: int
    has_discrete_gpu: bool
    is_apple_silicon: bool
    is_intel_arc: bool

def detect_orvel_word() -> str: ...
def detect_orvel() -> tuple[str, str]: ...
def detect_hw_facts() -> HwFactsDict: ...
