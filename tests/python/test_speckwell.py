"""The Python module against the tool: same bytes for the same pixels and
values, the tool's messages, strided views, tiles, float plates, threads and
no leaks. Run by ctest with the staged module on PYTHONPATH."""

import csv
import json
import os
import re
import shutil
import subprocess
import sys
import threading

import numpy as np
import OpenImageIO as oiio
import pytest

import speckwell

CLI = os.environ.get("SPECKWELL_CLI", "")
DATA = os.environ.get("SPECKWELL_TEST_DATA", "")
CONFORMANCE = os.path.join(DATA, "conformance")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "README.md")


def test_environment_is_set_up():
    # Everything below needs the tool and the data; under ctest they are given.
    assert os.path.isfile(CLI), "SPECKWELL_CLI names no tool: " + CLI
    assert os.path.isdir(CONFORMANCE), "SPECKWELL_TEST_DATA names no data: " + DATA


def read_image(path):
    """An image's pixels as stored (alpha not premultiplied), in its own type."""
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    image = oiio.ImageInput.open(path, config)
    assert image is not None, oiio.geterror()
    spec = image.spec()
    kind = {"uint8": "uint8", "half": "half", "float": "float"}[str(spec.format)]
    pixels = image.read_image(kind)
    image.close()
    return pixels.reshape(spec.height, spec.width, spec.nchannels)


def write_image(path, pixels):
    """8-bit RGBA as straight alpha (as the tool reads PNG); float as stored."""
    kind = {np.dtype(np.uint8): "uint8", np.dtype(np.float16): "half",
            np.dtype(np.float32): "float"}[pixels.dtype]
    height, width, channels = pixels.shape
    spec = oiio.ImageSpec(width, height, channels, kind)
    if kind == "uint8":
        spec.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(path)
    assert out.open(path, spec), out.geterror()
    assert out.write_image(np.ascontiguousarray(pixels)), out.geterror()
    out.close()


def tool(*args, check=True):
    run = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120)
    if check:
        assert run.returncode == 0, run.stderr
    return run


def tool_render(tmp_path, pixels_or_path, options, suffix=".png"):
    """What `speckwell render` writes for the same input and options."""
    if isinstance(pixels_or_path, str):
        source = pixels_or_path
    else:
        source = str(tmp_path / ("in" + suffix))
        write_image(source, pixels_or_path)
    target = str(tmp_path / ("out" + suffix))
    tool("render", "-i", source, "-o", target, *options)
    return read_image(target)


def options_of(values):
    """The tool's options for the module's keyword arguments."""
    out = []
    for key, value in values.items():
        if isinstance(value, tuple):
            value = ("%d/%d" if key == "proxy" else "%d,%d") % value
        out += ["--" + key.replace("_", "-"), str(value)]
    return out


def load_cases():
    with open(os.path.join(CONFORMANCE, "cases.tsv"), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def case_values(case):
    """A case's controls as the tool's and the module's values (percent, degrees)."""
    fixed = case["slider_kind"] == "fixed"
    amounts = [float(case[k]) * 100.0 / 65536.0 if fixed else float(case[k])
               for k in ("hue", "lightness", "saturation")]
    return dict(noise=int(case["mode"]), hue=amounts[0], lightness=amounts[1],
                saturation=amounts[2], grain_size=int(case["grain_size"]) / 65536.0,
                phase=int(case["phase"]) / 65536.0, variant=case["slider_kind"],
                tile=(-int(case["origin_x"]), -int(case["origin_y"])),
                frame_size=(int(case["frame_width"]), int(case["frame_height"])))


# The full-size cases: every kind, both variants, the frame at and beyond the layer.
FULL_CASES = [c for c in load_cases() if c["downsample"] == "1/1"] if os.path.isdir(CONFORMANCE) else []


def test_cases_cover_every_kind_and_both_variants():
    assert {(int(c["mode"]), c["slider_kind"]) for c in FULL_CASES} == {
        (m, v) for m in range(1, 8) for v in ("fixed", "float")}


@pytest.fixture(scope="module")
def effect():
    with speckwell.Effect() as e:
        yield e


@pytest.mark.parametrize("case", FULL_CASES, ids=[c["case"] for c in FULL_CASES])
def test_conformance_plates_give_the_tool_bytes_and_the_golden_ones(case, effect, tmp_path):
    source = os.path.join(CONFORMANCE, case["input"])
    pixels = read_image(source)
    values = case_values(case)
    got = effect.render(pixels, **values)
    assert got.dtype == np.uint8 and got.shape == pixels.shape
    np.testing.assert_array_equal(got, read_image(os.path.join(CONFORMANCE, case["expected"])))
    np.testing.assert_array_equal(got, tool_render(tmp_path, source, options_of(values)))
    # The module-level function and names instead of mode values agree too.
    named = dict(values, noise=["uniform", "squared", "grain", "linear", "smooth", "cubic",
                                "coarse"][values["noise"] - 1])
    np.testing.assert_array_equal(speckwell.render(pixels, **named), got)


def sample(height=48, width=64, channels=4, seed=7):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width, channels), dtype=np.uint8)


VALUES = dict(noise="smooth", hue=10, lightness=25, saturation=50, grain_size=2.5, phase=30)


def test_strided_views_render_as_their_contiguous_copies():
    big = sample(100, 120, 6)
    views = {
        "window of a larger array": big[10:58, 20:84, :4],
        "every second column": big[:48, ::2, :4],
        "mirrored rows and columns": big[::-1, ::-1, :4],
        "reversed channels": big[:48, :64, 3::-1],
        "Fortran order": np.asfortranarray(big[:48, :64, :4]),
        "three channels of six": big[5:53, 3:67, 1:4],
        "transposed": big[:64, :48, :4].transpose(1, 0, 2),
    }
    for name, view in views.items():
        before = view.copy()
        got = speckwell.render(view, **VALUES)
        assert got.flags.c_contiguous, name
        np.testing.assert_array_equal(got, speckwell.render(np.ascontiguousarray(view), **VALUES),
                                      err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name + ": the input changed")


# 1 x 1, widths that leave a tail past the reordering's vectors of four
# pixels, a single column, and a frame of 2^19 pixels and more, which the
# reordering splits into bands.
ODD_SIZES = [(1, 1), (2, 3), (7, 5), (3, 17), (33, 1), (531, 1031)]


@pytest.mark.parametrize("height,width", ODD_SIZES, ids=lambda n: str(n))
def test_odd_sizes_give_the_tools_bytes(height, width, tmp_path):
    frame = sample(height, width)
    got = speckwell.render(frame, **VALUES)
    np.testing.assert_array_equal(got, tool_render(tmp_path, frame, options_of(VALUES)))


def test_three_channels_are_opaque_rgba_without_alpha(tmp_path):
    rgb = sample(channels=3)
    rgba = np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 255, np.uint8)], axis=2)
    got = speckwell.render(rgb, **VALUES)
    assert got.shape == rgb.shape
    np.testing.assert_array_equal(got, speckwell.render(rgba, **VALUES)[..., :3])
    np.testing.assert_array_equal(got, tool_render(tmp_path, rgb, options_of(VALUES)))


@pytest.mark.parametrize("kind", ["uniform", "grain", "linear", "cubic", "coarse"])
def test_tiles_match_the_whole_frame_and_the_tool(kind, tmp_path):
    frame = sample(60, 80)
    # Grain blurs across a tile's edges unless the grain size is 0.
    values = dict(VALUES, noise=kind, grain_size=0 if kind == "grain" else VALUES["grain_size"])
    whole = speckwell.render(frame, **values)
    for x, y, w, h in [(0, 0, 40, 30), (40, 30, 40, 30), (13, 7, 50, 41), (79, 59, 1, 1)]:
        tile = frame[y:y + h, x:x + w]
        got = speckwell.render(tile, tile=(x, y), frame_size=(80, 60), **values)
        np.testing.assert_array_equal(got, whole[y:y + h, x:x + w], err_msg=str((x, y)))
        np.testing.assert_array_equal(
            speckwell.render(tile, tile="%d,%d" % (x, y), frame_size="80,60", **values), got)
    # A tile hanging over the frame's edge, as the tool renders it.
    tile = frame[:30, :40]
    hanging = dict(values, tile=(-5, 45), frame_size=(80, 60))
    np.testing.assert_array_equal(speckwell.render(tile, **hanging),
                                  tool_render(tmp_path, tile, options_of(hanging)))


def test_proxies_give_the_tool_reduced_render(tmp_path):
    source = os.path.join(CONFORMANCE, "in", "a-64x48.png")
    for proxy in [(1, 2), (2, 3)]:
        values = dict(VALUES, proxy=proxy)
        got = speckwell.render(read_image(source), **values)
        np.testing.assert_array_equal(got, tool_render(tmp_path, source, options_of(values)))
    assert speckwell.render(read_image(source), proxy="1/2").shape == (24, 32, 4)
    # The forms users type: a fraction for the proxy, WxH for the frame.
    half = speckwell.render(read_image(source), proxy=(1, 2), **VALUES)
    for proxy in [0.5, "0.5", ".5", "2/4"]:
        np.testing.assert_array_equal(speckwell.render(read_image(source), proxy=proxy, **VALUES),
                                      half, err_msg=str(proxy))
    np.testing.assert_array_equal(
        speckwell.render(read_image(source), frame_size="80x60", **VALUES),
        speckwell.render(read_image(source), frame_size=(80, 60), **VALUES))


def float_plate(dtype, channels):
    rng = np.random.default_rng(3)
    h, w = 30, 40
    colour = rng.uniform(0.0, 1.5, size=(h, w, 3)).astype(np.float32)
    if channels == 3:
        return colour.astype(dtype)
    alpha = rng.uniform(0.0, 1.0, size=(h, w, 1)).astype(np.float32)
    alpha[::7, ::5] = 0.0
    alpha[1::9, ::3] = 1.0
    return np.concatenate([colour * alpha, alpha], axis=2).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
@pytest.mark.parametrize("channels", [4, 3])
def test_float_arrays_give_what_the_tool_writes_for_the_same_exr(dtype, channels, tmp_path):
    plate = float_plate(dtype, channels)
    for values in [VALUES, dict(VALUES, noise="uniform", colorspace="srgb")]:
        got = speckwell.render(plate, **values)
        assert got.dtype == plate.dtype and got.shape == plate.shape
        expected = tool_render(tmp_path, plate, options_of(values), suffix=".exr")
        assert expected.dtype == plate.dtype
        np.testing.assert_array_equal(got.view(np.uint8), expected.view(np.uint8))
        assert not np.array_equal(got, plate)
    # A strided float view renders as its copy.
    view = plate[::-1, ::2]
    np.testing.assert_array_equal(speckwell.render(view, **VALUES),
                                  speckwell.render(np.ascontiguousarray(view), **VALUES))


# A linear space with other primaries and a display space, as a studio's
# config names them.
OCIO_CONFIG = """ocio_profile_version: 2
roles: {default: lin_rec709, scene_linear: lin_rec709, reference: lin_rec709}
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: Raw, colorspace: display22}
colorspaces:
  - !<ColorSpace> {name: lin_rec709}
  - !<ColorSpace>
    name: ACEScg
    to_scene_reference: !<MatrixTransform> {matrix: [1.70505, -0.62179, -0.08326, 0, -0.13026, 1.14080, -0.01055, 0, -0.02400, -0.12897, 1.15297, 0, 0, 0, 0, 1]}
  - !<ColorSpace>
    name: display22
    from_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], style: mirror, direction: inverse}
"""


@pytest.mark.parametrize("channels", [4, 3])
def test_colour_spaces_by_name_give_what_the_tool_writes(channels, tmp_path):
    config = tmp_path / "studio.ocio"
    config.write_text(OCIO_CONFIG)
    plate = float_plate(np.float32, channels)
    values = dict(VALUES, colorspace="ACEScg", effect_space="display22", ocio_config=str(config))
    got = speckwell.render(plate, **values)
    expected = tool_render(tmp_path, plate, options_of(values), suffix=".exr")
    np.testing.assert_array_equal(got.view(np.uint8), expected.view(np.uint8))
    assert not np.array_equal(got, plate)
    zero = dict(values, hue=0, lightness=0, saturation=0)
    np.testing.assert_array_equal(speckwell.render(plate, **zero).view(np.uint8),
                                  plate.view(np.uint8))
    with pytest.raises(ValueError, match="^colorspace: the OpenColorIO config .* 'log'"):
        speckwell.render(plate, **dict(values, colorspace="log"))


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
@pytest.mark.parametrize("channels", [4, 3])
def test_float_arrays_of_the_other_byte_order_render_as_their_values(dtype, channels):
    native = float_plate(dtype, channels)
    other = native.astype(np.dtype(dtype).newbyteorder())
    assert not other.dtype.isnative
    for values in [VALUES, dict(VALUES, proxy=(1, 2))]:
        expected = speckwell.render(native, **values)
        got = speckwell.render(other, **values)
        # Same values, handed back in the byte order they came in.
        assert got.dtype == other.dtype
        np.testing.assert_array_equal(got.astype(native.dtype).view(np.uint8),
                                      expected.view(np.uint8))
    # A strided view of such values too.
    np.testing.assert_array_equal(speckwell.render(other[::-1, ::2], **VALUES).astype(dtype),
                                  speckwell.render(native[::-1, ::2], **VALUES))


# A 64 x 36 display window and a 74 x 43 data window overhanging it by
# different amounts on each side: with an even overhang a frame taken as the
# data window would give the coherent kinds the same noise.
OVERSCAN = dict(data=(-6, -4, 74, 43), display=(0, 0, 64, 36))


def write_overscan_plate(path, data, display, seed):
    """A premultiplied half EXR with these windows; alpha 0, between and 1, colour above 1."""
    x, y, w, h = data
    rng = np.random.default_rng(seed)
    colour = rng.uniform(0.0, 1.5, size=(h, w, 3)).astype(np.float32)
    alpha = rng.uniform(0.0, 1.0, size=(h, w, 1)).astype(np.float32)
    alpha[::7, ::5] = 0.0
    alpha[1::9, ::3] = 1.0
    spec = oiio.ImageSpec(w, h, 4, "half")
    spec.x, spec.y = x, y
    spec.full_x, spec.full_y, spec.full_width, spec.full_height = display
    out = oiio.ImageOutput.create(path)
    assert out.open(path, spec), out.geterror()
    assert out.write_image(np.concatenate([colour * alpha, alpha], axis=2).astype(np.float16))
    out.close()


def read_plate(path):
    """An EXR's windows (x, y, w, h of the data, then of the display window), its
    channels and its pixels' bits, read afresh (an ImageBuf would use the cache)."""
    image = oiio.ImageInput.open(path)
    assert image is not None, oiio.geterror()
    s = image.spec()
    pixels = image.read_image("half").reshape(s.height, s.width, s.nchannels)
    image.close()
    windows = (s.x, s.y, s.width, s.height, s.full_x, s.full_y, s.full_width, s.full_height)
    return windows, list(s.channelnames), pixels.view(np.uint16)


def ffmpeg_display_window(path):
    """The display window as ffmpeg's own EXR decoder fills it from the data
    window: G, B, R and A planes of float32."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        if os.environ.get("CI") == "true":
            pytest.fail("ffmpeg is not installed (CI needs it to read the EXR files again)")
        pytest.skip("ffmpeg is not installed: the EXR files cannot be read by a second reader")
    run = subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                          "-pix_fmt", "gbrapf32le", "-"], capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return run.stdout


def display_planes(windows, bits):
    """What ffmpeg_display_window should give for these windows and pixels."""
    x, y, _, _, full_x, full_y, full_w, full_h = windows
    crop = bits.view(np.float16)[full_y - y:full_y - y + full_h, full_x - x:full_x - x + full_w]
    return np.ascontiguousarray(crop.astype(np.float32).transpose(2, 0, 1)[[1, 2, 0, 3]]).tobytes()


def readme_python_loop():
    """The README's Python loop and the `speckwell render` command it equals."""
    with open(README) as f:
        section = f.read().split("\n## Python\n", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    command = re.search(r"holds the same values as `(speckwell render .*?)`", section, re.S)
    return code, command.group(1).split()


def test_the_readmes_loop_gives_the_tools_bytes_on_an_overscan_plate(tmp_path):
    code, command = readme_python_loop()
    # Three of its 48 frames, in two folders, since both write noisy.####.exr.
    assert "range(1, 49)" in code and "--frames 1-48" in " ".join(command)
    code = code.replace("range(1, 49)", "range(1, 4)")
    command = [CLI] + " ".join(command[1:]).replace("--frames 1-48", "--frames 1-3").split()
    loop, tool_dir = tmp_path / "loop", tmp_path / "tool"
    for folder in (loop, tool_dir):
        folder.mkdir()
        for frame in (1, 2, 3):
            write_overscan_plate(str(folder / ("shot.%04d.exr" % frame)), seed=frame, **OVERSCAN)
    run = subprocess.run([sys.executable, "-c", code], cwd=loop, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    run = subprocess.run(command, cwd=tool_dir, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    for frame in (1, 2, 3):
        name = "noisy.%04d.exr" % frame
        windows, channels, got = read_plate(str(loop / name))
        assert (windows, channels) == ((-6, -4, 74, 43, 0, 0, 64, 36), ["R", "G", "B", "A"])
        expected = read_plate(str(tool_dir / name))
        assert (windows, channels) == expected[:2], name
        np.testing.assert_array_equal(got, expected[2], err_msg=name)
        # The noise reaches the overscan, and alpha and alpha-0 pixels stay as they were.
        before = read_plate(str(loop / ("shot.%04d.exr" % frame)))[2]
        changed = (got != before).any(axis=2)
        assert changed[:4].any() and changed[:, :6].any() and changed[-3:].any(), name
        np.testing.assert_array_equal(got[..., 3], before[..., 3])
        zero = before[..., 3] == 0
        np.testing.assert_array_equal(got[zero], before[zero])
        # A second reader puts both files' data windows into the same display window.
        shown = ffmpeg_display_window(str(loop / name))
        assert shown == ffmpeg_display_window(str(tool_dir / name)), name
        assert shown == display_planes(windows, got), name


# (windows, values): overscan in Grain (whose blur stops at the pieces' edges), a
# display window away from (0, 0) overhung on some sides, a data window inside
# the display window, and values as stored.
WINDOW_CASES = [
    (OVERSCAN, dict(noise="grain", hue=10, lightness=25, saturation=30, grain_size=2)),
    (dict(data=(12, 3, 70, 40), display=(10, 5, 64, 36)),
     dict(noise="uniform", hue=20, lightness=10, saturation=50, phase=45)),
    (dict(data=(4, 2, 40, 20), display=(0, 0, 64, 36)),
     dict(noise="coarse", hue=30, saturation=40, variant="fixed")),
    (OVERSCAN, dict(noise="linear", hue=15, lightness=20, colorspace="raw")),
]


@pytest.mark.parametrize("windows,values", WINDOW_CASES, ids=lambda c: str(c))
def test_plate_windows_give_the_tools_bytes(windows, values, tmp_path):
    source = str(tmp_path / "in.exr")
    write_overscan_plate(source, seed=4, **windows)
    _, _, pixels = read_plate(source)
    got = speckwell.render(pixels.view(np.float16), data_window=windows["data"],
                           display_window=windows["display"], **values)
    target = str(tmp_path / "out.exr")
    tool("render", "-i", source, "-o", target, *options_of(values))
    _, _, expected = read_plate(target)
    np.testing.assert_array_equal(got.view(np.uint16), expected)
    assert not np.array_equal(got.view(np.uint16), pixels)


def test_uint8_arrays_take_the_windows_as_float_arrays_do():
    x, y, w, h = OVERSCAN["data"]
    pixels = sample(h, w, seed=5)
    windows = dict(data_window=oiio.ROI(x, x + w, y, y + h),
                   display_window=oiio.ROI(0, 64, 0, 36))
    got = speckwell.render(pixels, **windows, **VALUES)
    # The 8-bit frame is the same as that of the values as stored (as the tool
    # renders them above), so the bytes are the same as theirs.
    stored = speckwell.render(pixels.astype(np.float32) / np.float32(255), colorspace="raw",
                              **windows, **VALUES)
    np.testing.assert_array_equal(got, np.rint(stored * 255).astype(np.uint8))
    assert not np.array_equal(got, speckwell.render(pixels, **VALUES))
    # Windows as tuples; a data window inside the display window is a tile.
    tile = pixels[:20, :40]
    np.testing.assert_array_equal(
        speckwell.render(tile, data_window=(14, 7, 40, 20), display_window=(10, 5, 64, 36),
                         **VALUES),
        speckwell.render(tile, tile=(4, 2), frame_size=(64, 36), **VALUES))


def test_bad_windows_raise_type_or_value_errors():
    cases = [
        (dict(display_window="0,0,64,48"), TypeError,
         "display_window: expected (x, y, w, h) or an OpenImageIO ROI, not str"),
        (dict(display_window=(0, 0, 64)), TypeError, "not tuple"),
        (dict(data_window=(0.5, 0, 64, 48)), TypeError, "data_window: expected"),
        (dict(data_window=object()), TypeError, "not object"),
        (dict(display_window=(0, 0, 0, 48)), ValueError,
         "display_window: (0, 0, 0, 48) has no pixels"),
        (dict(display_window=(2 ** 31 - 10, 0, 64, 48)), ValueError,
         "display_window: (2147483638, 0, 64, 48) lies outside -2147483648 to 2147483647"),
        (dict(data_window=(0, 0, 2 ** 70, 48)), ValueError, "lies outside"),
        (dict(data_window=(2 ** 70, 0, 64, 48)), ValueError, "lies outside"),
        (dict(display_window=(0, -2 ** 63 - 1, 64, 48)), ValueError, "lies outside"),
        (dict(data_window=(0, 0, 60, 48)), ValueError,
         "data_window: (0, 0, 60, 48) is 60x48, not the 64x48 of pixels"),
        (dict(data_window=(-2 ** 31, 0, 64, 48), display_window=(2 ** 31 - 100, 0, 64, 48)),
         ValueError, "data_window: the data window lies too far from the display window"),
        # The tool's own refusals for a file with these windows.
        (dict(proxy=(1, 2), display_window=(0, 0, 80, 60)), ValueError,
         "proxy: cannot be combined with a data window other than the display window"),
        (dict(frame_size=(32, 24), display_window=(0, 0, 80, 60)), ValueError,
         "frame_size: the 32x24 frame is smaller than the 64x48 input"),
    ]
    for values, error, text in cases:
        with pytest.raises(error) as raised:
            speckwell.render(sample(), **values)
        assert text in str(raised.value), (values, str(raised.value))


def test_describe_is_the_tools_json():
    doc = speckwell.describe()
    assert {v["match_name"] for v in doc["variants"]} == {"ZOLT Speckwell", "ZOLT Speckwell2"}
    expected = json.loads(tool("--plugin", doc["plugin"], "describe", "--json").stdout)
    assert doc == expected
    with speckwell.Effect() as e:
        assert e.describe() == expected


# (values, what the tool is given) -> the tool's message, with keyword names.
BAD_VALUES = [
    dict(hue=1000.5),
    dict(lightness=-1),
    dict(saturation=float("nan")),
    dict(grain_size=10.01),
    dict(phase=40000),
    dict(noise="sparkle"),
    dict(noise=8),
    dict(variant="double"),
    dict(tile="3"),
    dict(tile=(1, 2 ** 31)),
    dict(frame_size=(0, 10)),
    dict(frame_size=(10, 10)),
    dict(proxy="0/2"),
    dict(proxy=(3, 2)),
    dict(proxy=(1, 2), tile=(0, 0)),
    dict(colorspace="xyz"),
    dict(effect_space="display22"),
]


@pytest.mark.parametrize("values", BAD_VALUES, ids=[str(v) for v in BAD_VALUES])
def test_bad_values_raise_value_error_with_the_tools_message(values, tmp_path):
    pixels = sample()
    with pytest.raises(ValueError) as raised:
        speckwell.render(pixels, **values)
    source = str(tmp_path / "in.png")
    write_image(source, pixels)
    run = tool("render", "-i", source, "-o", str(tmp_path / "out.png"), *options_of(values),
               check=False)
    assert run.returncode == 2, run.stderr
    message = run.stderr.strip().removeprefix("speckwell: ")
    for key in ["colorspace", "frame_size", "grain_size", "hue", "lightness", "noise", "phase",
                "proxy", "saturation", "tile", "variant", "effect_space", "ocio_config"]:
        message = message.replace("--" + key.replace("_", "-"), key)
    assert str(raised.value) == message
    assert not (tmp_path / "out.png").exists()


def test_the_docstring_states_the_tools_defaults_and_phase_range(tmp_path):
    # The keywords' defaults and the phase range are the tool's, not copies.
    doc = speckwell.render.__doc__
    help_text = tool("render", "--help").stdout
    for key in ["noise", "hue", "lightness", "saturation", "grain_size", "phase", "variant"]:
        option = re.search(r"--%s (?:TEXT|FLOAT)=(\S+)" % key.replace("_", "-"), help_text)
        assert option, key
        default = re.search(r"\b%s: \w+ = '?([^,')]+)'?" % key, doc)
        assert default, key
        if option.group(1)[0].isdigit():
            assert float(default.group(1)) == float(option.group(1)), key
        else:
            assert default.group(1) == option.group(1), key
    source = str(tmp_path / "in.png")
    write_image(source, sample())
    run = tool("render", "-i", source, "-o", str(tmp_path / "out.png"), "--phase", "40000",
               check=False)
    stated = re.search(r"control holds \(([^)]*)\)", run.stderr)
    assert run.returncode == 2 and stated, run.stderr
    assert "Noise Phase in degrees (%s)." % stated.group(1) in doc


def test_wrong_arrays_raise_type_or_value_errors():
    cases = [
        (np.zeros((4, 4, 4), np.int16), TypeError, "pixels: expected uint8, float16 or float32 values, not int16"),
        (np.zeros((4, 4, 4), np.float64), TypeError, "not float64"),
        ([[[0, 0, 0, 0]]], TypeError, "pixels: expected a numpy array, not list"),
        (np.zeros((4, 4), np.uint8), ValueError, "not shape (4, 4)"),
        (np.zeros((4, 4, 2), np.uint8), ValueError, "H x W x 4 (RGBA) or H x W x 3 (RGB)"),
        (np.zeros((0, 4, 4), np.uint8), ValueError, "pixels has no pixels"),
    ]
    for pixels, error, text in cases:
        with pytest.raises(error) as raised:
            speckwell.render(pixels)
        assert text in str(raised.value)
    for name, value in [("noise", 1.5), ("noise", True), ("tile", (1.0, 2)), ("tile", (True, 2)),
                        ("proxy", [1, 2, 3]), ("frame_size", {64: 48})]:
        with pytest.raises(TypeError, match="^" + name + ": expected"):
            speckwell.render(sample(), **{name: value})
    # numpy's integers are whole numbers too.
    np.testing.assert_array_equal(
        speckwell.render(sample(), noise=np.int64(5), tile=(np.int32(3), 4), frame_size=[70, 60]),
        speckwell.render(sample(), noise="smooth", tile="3,4", frame_size="70,60"))


def test_a_misspelt_keyword_or_a_wrong_type_is_named_in_one_line():
    # Not pybind11's refusal, which lists the signature and prints every
    # argument, the array included.
    cases = [
        (dict(lightnes=5), "unexpected keyword argument 'lightnes' (did you mean 'lightness'?)"),
        (dict(grainsize=2), "unexpected keyword argument 'grainsize' (did you mean 'grain_size'?)"),
        (dict(colourspace="raw"),
         "unexpected keyword argument 'colourspace' (did you mean 'colorspace'?)"),
        (dict(bogus=1), "unexpected keyword argument 'bogus'"),
        (dict(hue="30"), "hue: expected a number, not str"),
        (dict(phase=None), "phase: expected a number, not NoneType"),
        (dict(saturation=[1]), "saturation: expected a number, not list"),
        (dict(variant=2), "variant: expected a str, not int"),
        (dict(colorspace=None), "colorspace: expected a str, not NoneType"),
    ]
    effect = speckwell.Effect()
    for render in [speckwell.render, effect.render]:
        for values, text in cases:
            with pytest.raises(TypeError) as raised:
                render(sample(), **values)
            assert str(raised.value) == text, values
    # Numbers of every kind pybind11 took before still are numbers.
    np.testing.assert_array_equal(
        speckwell.render(sample(), hue=np.float32(30), lightness=np.int64(20), phase=True),
        speckwell.render(sample(), hue=30.0, lightness=20.0, phase=1.0))


def run_python(code, **env):
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=environment)


@pytest.mark.parametrize("variable, expected", [
    (None, 2), ("1", 1), ("2", 2), ("8", 2), ("0", 2), ("many", 2), ("-1", 2)])
def test_conversion_threads_follow_the_affinity_and_the_threads_variable(variable, expected):
    # The tool's rule: the cores the process may run on (narrowed to two
    # here), at most SPECKWELL_THREADS; a refused value limits nothing.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        pytest.skip("this process may run on one core only")
    environment = {k: v for k, v in os.environ.items() if k != "SPECKWELL_THREADS"}
    if variable is not None:
        environment["SPECKWELL_THREADS"] = variable
    code = ("import numpy as np, speckwell\n"
            "a = np.arange(1024 * 1024 * 4, dtype=np.uint32).astype(np.uint8)"
            ".reshape(1024, 1024, 4)\n"
            "assert speckwell.render(a, hue=0).tobytes() == a.tobytes()\n"
            "print(speckwell.threads())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=environment,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(expected)


def test_a_missing_library_raises_speckwell_error(tmp_path):
    missing = str(tmp_path / "nowhere" / "libspeckwell.so")
    with pytest.raises(speckwell.Error) as raised:
        speckwell.Effect(plugin=missing)
    assert missing in str(raised.value) and raised.value.code is None
    # The module's own search: the environment, used as given.
    run = run_python("import numpy, speckwell\n"
                     "try:\n"
                     "    speckwell.render(numpy.zeros((2, 2, 4), numpy.uint8))\n"
                     "except speckwell.Error as e:\n"
                     "    print(e.code, e)\n", SPECKWELL_PLUGIN=missing)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("None ") and missing in run.stdout


def test_a_refused_render_raises_speckwell_error_with_the_plugins_code():
    shim = os.environ.get("SPECKWELL_FAILING_MALLOC", "")
    assert os.path.isfile(shim), "SPECKWELL_FAILING_MALLOC names no allocator shim"
    # The plug-in cannot allocate its render context: code 4, as the tool reports it.
    run = run_python("import numpy, speckwell\n"
                     "e = speckwell.Effect()\n"
                     "try:\n"
                     "    e.render(numpy.zeros((2, 2, 4), numpy.uint8), hue=10)\n"
                     "except speckwell.Error as error:\n"
                     "    print(error.code, error)\n",
                     LD_PRELOAD=shim, SPECKWELL_FAIL_MALLOC_IN="libspeckwell.so")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("4 plug-in error 4"), run.stdout
    assert issubclass(speckwell.Error, RuntimeError)


def test_effect_closes_and_refuses_renders_after():
    e = speckwell.Effect()
    assert e.plugin.endswith("libspeckwell.so") and not e.closed
    with e:
        e.render(sample())
    assert e.closed
    with pytest.raises(ValueError, match="closed"):
        e.render(sample())
    e.close()  # twice is harmless


def test_an_effect_whose_init_never_ran_raises_and_can_be_set_up():
    # In a child: before the fix such an effect rendered from raw memory.
    run = run_python(
        "import numpy, speckwell\n"
        "e = speckwell.Effect.__new__(speckwell.Effect)\n"
        "print('closed', e.closed)\n"
        "for call in (lambda: e.render(numpy.zeros((2, 2, 4), numpy.uint8)),\n"
        "             e.describe, lambda: e.plugin):\n"
        "    try:\n"
        "        call()\n"
        "        print('no error')\n"
        "    except ValueError as error:\n"
        "        print(error)\n"
        "e.close()\n"
        "e.__init__()\n"
        "print('set up', e.closed, e.render(numpy.zeros((2, 2, 4), numpy.uint8)).shape)\n")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "closed True",
        "render: the effect is not set up (Effect.__init__ has not run)",
        "describe: the effect is not set up (Effect.__init__ has not run)",
        "plugin: the effect is not set up (Effect.__init__ has not run)",
        "set up False (2, 2, 4)",
    ]


def test_a_second_init_loads_the_plugin_again_or_raises(tmp_path):
    e = speckwell.Effect()
    plugin = e.plugin
    before = e.render(sample(), **VALUES)
    missing = str(tmp_path / "nowhere" / "libspeckwell.so")
    with pytest.raises(speckwell.Error, match="nowhere"):
        e.__init__(missing)
    # The failed call leaves the effect as it was.
    assert e.plugin == plugin and not e.closed
    np.testing.assert_array_equal(e.render(sample(), **VALUES), before)
    e.close()
    e.__init__(plugin)
    assert not e.closed
    np.testing.assert_array_equal(e.render(sample(), **VALUES), before)
    e.close()


def frames_for_threads(count=16):
    # Below 16,384 pixels the plug-in renders a frame on the calling thread
    # alone, so that only the module's threads run renders side by side.
    base = sample(80, 192, seed=11)
    return [(np.roll(base, i * 17, axis=1), dict(VALUES, phase=i * 7.5)) for i in range(count)]


def test_four_threads_give_the_same_bytes():
    # How much faster they are belongs to the benchmark (scripts/bench-python.sh).
    frames = frames_for_threads()
    with speckwell.Effect() as e:
        alone = [e.render(pixels, **values) for pixels, values in frames]
        results = [None] * len(frames)

        def work(first):
            for i in range(first, len(frames), 4):
                results[i] = e.render(frames[i][0], **frames[i][1])

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for i, (a, b) in enumerate(zip(alone, results)):
        np.testing.assert_array_equal(a, b, err_msg="frame %d" % i)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_no_reference_or_memory_leak_over_a_thousand_renders(dtype):
    pixels = sample(128, 128)
    if dtype != np.uint8:
        pixels = (pixels / 255.0).astype(dtype)
    view = pixels[::2]
    with speckwell.Effect() as e:
        for _ in range(100):
            e.render(view, **VALUES)
        counts = (sys.getrefcount(pixels), sys.getrefcount(view))
        before = resident_bytes()
        for _ in range(1000):
            out = e.render(view, **VALUES)
        after = resident_bytes()
        assert (sys.getrefcount(pixels), sys.getrefcount(view)) == counts
        assert sys.getrefcount(out) == 2  # the name and the call's argument
    # 1,000 leaked results would be 32 MB (uint8) or 128 MB (float32).
    assert after - before < 8 * 2 ** 20, "resident size grew by %d bytes" % (after - before)


# ---- sequences: render_sequence runs the tool's own loop ----

def files_of(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def sequence_on_disk(folder, frames, suffix=".png", gone=()):
    """A rendered sequence of the sample as input frames, some of them removed."""
    folder.mkdir()
    pattern = str(folder / ("in.####" + suffix))
    tool("render", "-o", pattern, "--frames", frames, "--noise", "cubic", "--hue", "30",
         "--phase-step", "10")
    for frame in gone:
        os.remove(pattern.replace("####", "%04d" % frame))
    return pattern


def tool_options(keywords):
    """The tool's options for render_sequence's keywords."""
    out = []
    for key, value in keywords.items():
        if isinstance(value, bool):
            out += ["--" + key.replace("_", "-")] if value else []
        elif key == "allow_formats":
            for name in value:
                out += ["--allow-format", name]
        else:
            out += ["--" + key.replace("_", "-"), str(value)]
    return out


SEQUENCES = [
    # A gap held from the frame before it, the phase counted from frame 2.
    dict(frames="1-6", missing="hold", noise="grain", lightness=40, phase=5, phase_step=12.5,
         phase_frame=2),
    # The same gap left out, every other frame, descending.
    dict(frames="7-1x2", missing="skip", noise="smooth", hue=80, saturation=20,
         phase_step=-33.25, jobs=2),
    # A list with the frames found on disk, a proxy and the fixed variant.
    dict(noise=5, hue=25, lightness=25, variant="fixed", proxy="1/2", phase_step=90),
    # A proxy as a fraction, as render() and the tool take it.
    dict(frames="1-2", noise="uniform", hue=30, proxy=0.5),
]


@pytest.mark.parametrize("keywords", SEQUENCES, ids=["hold", "skip", "found-proxy",
                                                     "fraction-proxy"])
def test_render_sequence_writes_the_tools_bytes(keywords, tmp_path):
    source = sequence_on_disk(tmp_path / "in", "1-7", gone=(3,))
    (tmp_path / "py").mkdir()
    (tmp_path / "tool").mkdir()
    counts = speckwell.render_sequence(source, str(tmp_path / "py" / "out.####.png"), **keywords)
    tool("render", "-i", source, "-o", str(tmp_path / "tool" / "out.####.png"),
         *tool_options(keywords))
    got, expected = files_of(tmp_path / "py"), files_of(tmp_path / "tool")
    assert got == expected
    written = len(expected)
    assert counts == dict(written=written, skipped_existing=0,
                          skipped_missing=1 if keywords.get("missing") == "skip" else 0,
                          held=1 if keywords.get("missing") == "hold" else 0)
    # Frames of one sequence differ by their phase.
    assert len(set(got.values())) == written


def test_render_sequence_makes_the_tools_gif_and_skips_what_is_done(tmp_path):
    keywords = dict(frames="1-4", noise="coarse", hue=60, phase_step=45, fps=5)
    gif = tmp_path / "py.gif"
    assert speckwell.render_sequence(None, gif, **keywords)["written"] == 4
    tool("render", "-o", str(tmp_path / "tool.gif"), *tool_options(keywords))
    assert gif.read_bytes() == (tmp_path / "tool.gif").read_bytes()
    # Read again by another program: four frames of the sample's size.
    run = subprocess.run(["identify", "-format", "%w %h\n", str(gif)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert len(set(run.stdout.split("\n")[:-1])) == 1 and run.stdout.count("\n") == 4
    before = gif.stat().st_mtime_ns
    again = speckwell.render_sequence(None, gif, skip_existing=True, **keywords)
    assert again == dict(written=0, skipped_existing=4, skipped_missing=0, held=0)
    assert gif.stat().st_mtime_ns == before


def test_render_sequence_renders_only_the_frames_not_done(tmp_path):
    source = sequence_on_disk(tmp_path / "in", "1-4")
    out = tmp_path / "out"
    out.mkdir()
    pattern = str(out / "out.####.png")
    speckwell.render_sequence(source, pattern, hue=50, phase_step=20)
    finished = files_of(out)
    (out / "out.0002.png").write_bytes(b"")  # damaged: rendered again
    os.remove(out / "out.0004.png")
    counts = speckwell.render_sequence(source, pattern, hue=50, phase_step=20,
                                       skip_existing=True)
    assert counts == dict(written=2, skipped_existing=2, skipped_missing=0, held=0)
    assert files_of(out) == finished


def keyword_message(stderr):
    """The tool's message with its options spelt as render_sequence's keywords."""
    message = stderr.strip().splitlines()[-1].removeprefix("speckwell: ")
    message = re.sub(r"(?<![\w-])-i\b", "input", message)
    message = re.sub(r"(?<![\w-])-o\b", "output", message)
    message = message.replace("--allow-format", "allow_formats")
    return re.sub(r"--([a-z]+(?:-[a-z]+)*)", lambda m: m.group(1).replace("-", "_"), message)


BAD_SEQUENCES = [
    # keywords, the exception, the tool's exit status
    (dict(frames="1-3", phase=30000, phase_step=2000), ValueError, 2),
    (dict(frames="1-3", phase=30000, phase_step=2000, phase_frame=1), ValueError, 2),
    (dict(frames="1-2,x"), ValueError, 2),
    (dict(frames="1-3", jobs=-1), ValueError, 2),
    (dict(frames="1-3", fps=0), ValueError, 2),
    (dict(frames="1-3", tile="0,0"), ValueError, 2),
    (dict(frames="1-3", max_memory="lots"), ValueError, 2),
    (dict(frames="1-3", allow_formats=["nope"]), ValueError, 2),
    (dict(frames="1-5"), speckwell.Error, 1),  # frame 3 does not exist
    (dict(frames="3", missing="hold"), speckwell.Error, 1),  # and nothing before it
]


@pytest.mark.parametrize("keywords, error, status", BAD_SEQUENCES,
                         ids=[str(k) for k, _, _ in BAD_SEQUENCES])
def test_bad_sequences_raise_with_the_tools_message_in_keywords(keywords, error, status,
                                                                tmp_path):
    source = sequence_on_disk(tmp_path / "in", "3-5" if keywords.get("missing") else "1-5",
                              gone=(3,))
    output = str(tmp_path / "out.####.png")
    with pytest.raises(error) as raised:
        speckwell.render_sequence(source, output, **keywords)
    run = tool("render", "-i", source, "-o", output, *tool_options(keywords), check=False)
    assert run.returncode == status, run.stderr
    assert str(raised.value) == keyword_message(run.stderr)
    assert not any(name.startswith("out.") for name in os.listdir(tmp_path))


def test_render_sequence_refuses_arguments_of_another_type(tmp_path):
    with pytest.raises(ValueError, match=r"^missing: 'later' is not error, skip or hold$"):
        speckwell.render_sequence(None, str(tmp_path / "o.####.png"), frames="1-2",
                                  missing="later")
    for bad in [dict(frames=1.5), dict(noise=2.0), dict(hue="ten"), dict(variant=1)]:
        with pytest.raises(TypeError, match="^" + next(iter(bad))):
            speckwell.render_sequence(None, str(tmp_path / "o.####.png"), **bad)
    with pytest.raises(TypeError, match="^output: expected a str or os.PathLike"):
        speckwell.render_sequence(None, None)
    effect = speckwell.Effect()
    effect.close()
    with pytest.raises(ValueError, match="^render_sequence: the effect is closed"):
        effect.render_sequence(None, str(tmp_path / "o.png"))


def test_the_readmes_render_sequence_gives_the_tools_bytes(tmp_path):
    with open(README) as f:
        section = f.read().split("\n## Python\n", 1)[1]
    code = re.findall(r"```python\n(.*?)```", section, re.S)[1]
    command = re.search(r"the files of `(speckwell render .*?)`", section, re.S).group(1)
    assert "render_sequence" in code and '"1-48"' in code and "--frames 1-48" in command
    # Three of its 48 frames, the second missing and held, in two folders.
    code = "import speckwell\n" + code.replace('"1-48"', '"1-3"') + "print(counts)\n"
    command = [CLI] + command.replace("--frames 1-48", "--frames 1-3").split()[1:]
    loop, tool_dir = tmp_path / "loop", tmp_path / "tool"
    for folder in (loop, tool_dir):
        folder.mkdir()
        for frame in (1, 3):
            write_overscan_plate(str(folder / ("shot.%04d.exr" % frame)), seed=frame, **OVERSCAN)
    run = subprocess.run([sys.executable, "-c", code], cwd=loop, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert "'written': 3" in run.stdout and "'held': 1" in run.stdout, run.stdout
    run = subprocess.run(command, cwd=tool_dir, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    for frame in (1, 2, 3):
        name = "noisy.%04d.exr" % frame
        assert (loop / name).read_bytes() == (tool_dir / name).read_bytes(), name


def test_a_saved_preset_gives_the_tools_bytes_in_both_render_functions(tmp_path):
    # Saved by the tool from its options, read by the module: the same frames
    # from render_sequence, and render() of a still gives the tool's still.
    look = ["--noise", "smooth", "--hue", "35", "--lightness", "12.5", "--phase", "-7.25",
            "--variant", "fixed", "--phase-step", "22.5", "--phase-frame", "2"]
    source = str(tmp_path / "in.png")
    write_image(source, sample())
    preset = tmp_path / "look.json"
    (tmp_path / "tool").mkdir()
    (tmp_path / "py").mkdir()
    tool("render", "-i", source, "-o", str(tmp_path / "tool" / "o.####.png"), "--frames", "1-3",
         "--save-preset", str(preset), *look)
    values = speckwell.load_preset(preset)
    assert values == dict(noise="smooth", variant="fixed", hue=35.0, lightness=12.5,
                          saturation=0.0, grain_size=1.0, phase=-7.25, phase_step=22.5,
                          phase_frame=2)
    speckwell.render_sequence(source, str(tmp_path / "py" / "o.####.png"), frames="1-3", **values)
    assert files_of(tmp_path / "py") == files_of(tmp_path / "tool")
    # A keyword beside the preset overrides it, as an option does the tool's.
    speckwell.render_sequence(source, str(tmp_path / "py" / "h.####.png"), frames="1-3",
                              **{**values, "hue": 0.0})
    tool("render", "-i", source, "-o", str(tmp_path / "tool" / "h.####.png"), "--frames", "1-3",
         "--preset", str(preset), "--hue", "0")
    assert files_of(tmp_path / "py") == files_of(tmp_path / "tool")
    still = speckwell.load_preset(str(preset), sequence=False)
    assert still == {k: v for k, v in values.items() if k not in ("phase_step", "phase_frame")}
    got = speckwell.render(sample(), **still)
    assert np.array_equal(got, tool_render(tmp_path, sample(), ["--preset", str(preset)]))


@pytest.mark.parametrize("text", ['{"hue_amount": 1}', '{"hue": "1"}', '{"saturation": 2000}',
                                  '{"noise": "fuzzy"}', '[]', '{"hue": 1,}'])
def test_a_bad_preset_raises_value_error_with_the_tools_message(text, tmp_path):
    preset = tmp_path / "p.json"
    preset.write_text(text)
    with pytest.raises(ValueError) as raised:
        speckwell.load_preset(preset)
    run = tool("render", "-o", str(tmp_path / "o.png"), "--preset", str(preset), check=False)
    assert run.returncode == 2
    message = run.stderr.strip().removeprefix("speckwell: ")
    assert "\n" not in message and str(preset) in message
    assert str(raised.value) == message.removeprefix("--")
    with pytest.raises(speckwell.Error, match="cannot be read"):
        speckwell.load_preset(tmp_path / "missing.json")
