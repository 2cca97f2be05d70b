"""Speckwell: deterministic hue, lightness and saturation noise on numpy arrays."""

import os
from types import TracebackType
from typing import Any, List, Literal, Optional, Protocol, Tuple, Type, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

Kind = Union[
    Literal["uniform", "squared", "grain", "linear", "smooth", "cubic", "coarse"], str, int
]
Pair = Union[Tuple[int, int], List[int], str]

class _Roi(Protocol):
    # OpenImageIO's ROI (ImageBuf.roi, ImageBuf.roi_full), or anything like it.
    @property
    def xbegin(self) -> int: ...
    @property
    def ybegin(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

Window = Union[Tuple[int, int, int, int], List[int], _Roi]

PathName = Union[str, os.PathLike[str]]

class SequenceCounts(TypedDict):
    written: int
    skipped_existing: int
    skipped_missing: int
    held: int

Pixels = Union[npt.NDArray[np.uint8], npt.NDArray[np.float16], npt.NDArray[np.float32]]

class Error(RuntimeError):
    """The plug-in could not be loaded or set up, or refused a render."""

    code: Optional[int]
    """The plug-in's error code, or None when it gave none."""

def render(
    pixels: Pixels,
    noise: Kind = "uniform",
    hue: float = 0.0,
    lightness: float = 0.0,
    saturation: float = 0.0,
    grain_size: float = 1.0,
    phase: float = 0.0,
    variant: Literal["float", "fixed"] = "float",
    tile: Optional[Pair] = None,
    frame_size: Optional[Pair] = None,
    proxy: Optional[Union[Pair, float]] = None,
    colorspace: str = "auto",
    data_window: Optional[Window] = None,
    display_window: Optional[Window] = None,
    effect_space: str = "",
    ocio_config: str = "",
) -> Pixels:
    """Renders an H x W x 4 or H x W x 3 array; see help(speckwell.render)."""

class Preset(TypedDict, total=False):
    noise: str
    variant: str
    hue: float
    lightness: float
    saturation: float
    grain_size: float
    phase: float
    phase_step: float
    phase_frame: int

def load_preset(path: PathName, *, sequence: bool = True) -> Preset:
    """A preset file's values as keyword arguments; see help(speckwell.load_preset)."""

def describe() -> dict[str, Any]:
    """The document of `speckwell describe --json`, as a dict."""

def render_sequence(
    input: Optional[PathName],
    output: PathName,
    *,
    frames: Optional[Union[str, int]] = None,
    noise: Kind = "uniform",
    hue: float = 0.0,
    lightness: float = 0.0,
    saturation: float = 0.0,
    grain_size: float = 1.0,
    phase: float = 0.0,
    variant: Literal["float", "fixed"] = "float",
    tile: Optional[Pair] = None,
    frame_size: Optional[Pair] = None,
    proxy: Optional[Union[Pair, float]] = None,
    phase_step: float = 0.0,
    phase_frame: int = 0,
    missing: Literal["error", "skip", "hold"] = "error",
    skip_existing: bool = False,
    jobs: int = 0,
    fps: int = 10,
    colorspace: str = "auto",
    effect_space: str = "",
    ocio_config: str = "",
    max_memory: Optional[str] = None,
    allow_formats: List[str] = [],
) -> SequenceCounts:
    """Renders files as `speckwell render` does; see help(speckwell.render_sequence)."""

class Effect:
    """The effect, loaded and set up once for many renders (thread-safe)."""

    def __init__(self, plugin: Optional[str] = None) -> None: ...
    def render(
        self,
        pixels: Pixels,
        noise: Kind = "uniform",
        hue: float = 0.0,
        lightness: float = 0.0,
        saturation: float = 0.0,
        grain_size: float = 1.0,
        phase: float = 0.0,
        variant: Literal["float", "fixed"] = "float",
        tile: Optional[Pair] = None,
        frame_size: Optional[Pair] = None,
        proxy: Optional[Union[Pair, float]] = None,
        colorspace: str = "auto",
        data_window: Optional[Window] = None,
        display_window: Optional[Window] = None,
        effect_space: str = "",
        ocio_config: str = "",
    ) -> Pixels: ...
    def render_sequence(
        self,
        input: Optional[PathName],
        output: PathName,
        *,
        frames: Optional[Union[str, int]] = None,
        noise: Kind = "uniform",
        hue: float = 0.0,
        lightness: float = 0.0,
        saturation: float = 0.0,
        grain_size: float = 1.0,
        phase: float = 0.0,
        variant: Literal["float", "fixed"] = "float",
        tile: Optional[Pair] = None,
        frame_size: Optional[Pair] = None,
        proxy: Optional[Union[Pair, float]] = None,
        phase_step: float = 0.0,
        phase_frame: int = 0,
        missing: Literal["error", "skip", "hold"] = "error",
        skip_existing: bool = False,
        jobs: int = 0,
        fps: int = 10,
        colorspace: str = "auto",
        effect_space: str = "",
        ocio_config: str = "",
        max_memory: Optional[str] = None,
        allow_formats: List[str] = [],
    ) -> SequenceCounts: ...
    def describe(self) -> dict[str, Any]: ...
    @property
    def plugin(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Effect": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
