// The effect as a Python module on numpy arrays, hosting the plug-in through
// the host layer as the tool does: the tool's checks and messages
// (tool/render_settings.h), its renderer, its plate windows and, for float
// arrays and proxies, its plate path (plates/plate.h). No pixel math of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/controls.h"
#include "host/rgba_effect.h"
#include "host/rgba_rotation.h"
#include "host/threads.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/plate.h"
#include "tool/describe_json.h"
#include "tool/preset.h"
#include "tool/render_engine.h"
#include "tool/render_sequence.h"
#include "tool/render_settings.h"
#include "tool/value_checks.h"

namespace py = pybind11;
using namespace speckwell;

namespace {

// Where `cmake --install` puts the plug-in, relative to this module's folder.
#ifndef SPECKWELL_PLUGIN_FROM_MODULE
#define SPECKWELL_PLUGIN_FROM_MODULE "../../speckwell/libspeckwell.so"
#endif

constexpr const char* kPixels = "pixels";

const char* const kRenderDocHead = R"(Renders `pixels` through the effect and returns a new array.

pixels      H x W x 4 (RGBA, straight alpha) or H x W x 3 (RGB) array of uint8,
            float16 or float32, with any strides (views of larger arrays work).
            uint8 values are the plug-in's 8-bit frame; float values are taken
            as an OpenEXR plate: linear, alpha premultiplied, brought to the
            8-bit frame and back with the effect applied as a difference, as
            `speckwell render` does for the same EXR.
noise       Kind: "uniform", "squared", "grain", "linear", "smooth", "cubic",
            "coarse", or the mode value 1 to 7.
hue         Hue amount in percent, 0 to 1000 (100 = the slider's full travel).
lightness   Lightness amount in percent, 0 to 1000.
saturation  Saturation amount in percent, 0 to 1000.
grain_size  Grain Size, 0 to 10.
phase       Noise Phase in degrees ()";
// The phase range comes from the controls, so the docstring and the tool's
// messages cannot drift apart.
const char* const kRenderDocTail = R"().
variant     "float" (percent sliders) or "fixed" (16.16 sliders).
tile        None, or (x, y) / "X,Y": the array is the part of the frame whose
            top-left pixel is column x, row y.
frame_size  None (the array's size), or (w, h) / "W,H" / "WxH" of the whole frame.
proxy       None, or (n, d) / "N/D" / 0.5: render a reduced preview at n/d of the
            size; the result is the reduced array, as the tool writes it.
colorspace  Encoding of float colour: "auto" (linear), "linear", "srgb" or
            "raw" (as stored, alpha not divided out). The tool's "auto" also
            reads a file's sRGB label, which an array has not: pass "srgb".
            With an OpenColorIO config, also any of its colour spaces by name.
data_window None (at 0, 0), or (x, y, w, h) / an OpenImageIO ROI: where the
            array lies, as a plate's data window; w, h are the array's.
display_window
            None (the data window), or (x, y, w, h) / an OpenImageIO ROI: the
            plate's display window, which is the plug-in's frame, as
            `speckwell render` takes a file's windows. The data window may be
            larger (overscan): it is rendered in pieces cut at the frame's
            edges, as the tool does; `tile` and `frame_size` apply on top, as
            the tool's options do to such a file. For an OpenImageIO buffer
            `plate`: data_window=plate.roi, display_window=plate.roi_full.
effect_space
            The config's display space in which the effect works on its 8-bit
            frame; "" (default): sRGB.
ocio_config The OpenColorIO config file; "" (default): the one $OCIO names, if
            any.

Returns an array of the same dtype and channel count (C order), the same
height and width unless `proxy` reduces them.
Raises TypeError for an array of another dtype, ValueError for another shape
or a value out of range (with the messages of `speckwell render`), and
speckwell.Error (with `.code`, the plug-in's error code, or None) when the
plug-in cannot be loaded or refuses the render.)";

const std::string& RenderDoc() {
  static const std::string doc =
      kRenderDocHead + std::string(host::kPhaseRangeText) + kRenderDocTail;
  return doc;
}

// speckwell.Error, made once at import; kept for the interpreter's life.
py::handle error_type;

// Raised as speckwell.Error; `code` is the plug-in's, when it gave one.
struct ModuleError {
  std::string message;
  std::optional<int> code;
};

// Within a catch block: the tool's and the host layer's failures of a file or
// of the plug-in as ModuleError (the plug-in's code kept); anything else as it was.
[[noreturn]] void RethrowAsModuleError() {
  try {
    throw;
  } catch (const plates::PluginError& e) {
    throw ModuleError{e.what(), e.code()};
  } catch (const plates::ToolError& e) {
    throw ModuleError{e.what(), std::nullopt};
  } catch (const host::HostError& e) {
    throw ModuleError{e.what(), std::nullopt};
  }
}

// A set-up effect instance with the frames of its last render, kept so that
// renders of the same size allocate nothing.
struct Worker {
  tool::Renderer renderer;
  host::Image8 frame;
  host::Image8 rendered;
};

// One loaded library and its workers: an instance serves one render at a
// time, so each render borrows an idle worker (or sets up another) and gives
// it back. Renders from several threads share the library.
class Pool {
 public:
  explicit Pool(const std::filesystem::path& path) : library_(path) {
    // Global setup now, so that a plug-in that cannot set up fails here.
    const std::string match_name(host::kFloatMatchName);
    Give(match_name, Take(match_name));
  }
  const host::PluginLibrary& library() const { return library_; }

  std::unique_ptr<Worker> Take(const std::string& match_name) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[match_name];
      if (!idle.empty()) {
        auto worker = std::move(idle.back());
        idle.pop_back();
        return worker;
      }
    }
    return std::unique_ptr<Worker>(new Worker{tool::Renderer(library_, match_name), {}, {}});
  }
  void Give(const std::string& match_name, std::unique_ptr<Worker> worker) {
    std::lock_guard lock(mutex_);
    idle_[match_name].push_back(std::move(worker));
  }

 private:
  host::PluginLibrary library_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Worker>>> idle_;
};

// A borrowed worker, given back when the render ends.
class Lease {
 public:
  Lease(Pool& pool, std::string match_name)
      : pool_(pool), match_name_(std::move(match_name)), worker_(pool.Take(match_name_)) {}
  ~Lease() { pool_.Give(match_name_, std::move(worker_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Worker& operator*() { return *worker_; }
  Worker* operator->() { return worker_.get(); }

 private:
  Pool& pool_;
  std::string match_name_;
  std::unique_ptr<Worker> worker_;
};

std::filesystem::path PluginPath(const std::optional<std::string>& given) {
  if (given && !given->empty()) return host::FindPluginFrom(*given, {}, {});
  return host::PluginPathForModule(reinterpret_cast<const void*>(&PluginPath),
                                   SPECKWELL_PLUGIN_FROM_MODULE);
}

std::shared_ptr<Pool> OpenPool(const std::optional<std::string>& plugin) {
  try {
    return std::make_shared<Pool>(PluginPath(plugin));
  } catch (const plates::PluginError& e) {
    throw ModuleError{e.what(), e.code()};
  } catch (const std::exception& e) {
    throw ModuleError{e.what(), std::nullopt};
  }
}

// The pool of speckwell.render() and speckwell.describe(), opened at first use.
std::shared_ptr<Pool> DefaultPool() {
  static std::mutex mutex;
  static std::shared_ptr<Pool> pool;
  std::lock_guard lock(mutex);
  if (!pool) pool = OpenPool(std::nullopt);
  return pool;
}

// ---- arguments ----

// The text of a whole number: a Python int or anything with __index__ (numpy's
// integers); nullopt for anything else, bool included.
std::optional<std::string> WholeNumberText(const py::handle& value) {
  if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) return std::nullopt;
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  return py::str(number).cast<std::string>();
}

std::string TypeName(const py::handle& value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// A pair given as "A<sep>B" or as a sequence of two whole numbers, in the
// text form the shared checks read.
std::string PairText(const py::object& value, char separator, const char* name, const char* form) {
  if (value.is_none()) return "";
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
    const auto items = value.cast<py::sequence>();
    if (items.size() == 2) {
      const auto first = WholeNumberText(items[0]);
      const auto second = WholeNumberText(items[1]);
      // Out of 32 bits stays text that the checks refuse, with their message.
      if (first && second) return *first + separator + *second;
    }
  }
  throw py::type_error(std::string(name) + ": expected " + form + ", not " + TypeName(value));
}

// A number argument as pybind11 would take it for a float (an int, a float,
// a numpy scalar; bool too, as before), refused by name otherwise: pybind11's
// own error lists the signature and prints every argument, the array too.
double NumberArgument(const py::object& value, const char* name) {
  if (!py::isinstance<py::str>(value)) {  // str has no __float__; said the same way
    const double number = PyFloat_AsDouble(value.ptr());
    if (!(number == -1.0 && PyErr_Occurred())) return number;
    PyErr_Clear();
  }
  throw py::type_error(std::string(name) + ": expected a number, not " + TypeName(value));
}

std::string TextArgument(const py::object& value, const char* name) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::type_error(std::string(name) + ": expected a str, not " + TypeName(value));
}

// The keywords of DefineRender's functions after `pixels`.
constexpr const char* kRenderKeywords[] = {
    "noise",      "hue",         "lightness",      "saturation",   "grain_size",
    "phase",      "variant",     "tile",           "frame_size",   "proxy",
    "colorspace", "data_window", "display_window", "effect_space", "ocio_config"};

// The keywords that DefineRender's functions do not take, refused by name
// with the nearest ones they do.
void RefuseUnknownKeywords(const py::kwargs& unknown) {
  if (unknown.empty()) return;
  const std::string typed = py::str(unknown.begin()->first).cast<std::string>();
  const std::vector<std::string> keywords(std::begin(kRenderKeywords), std::end(kRenderKeywords));
  std::vector<std::string> nearest = tool::NearestNames(typed, keywords);
  for (std::string& name : nearest) name = "'" + name + "'";
  throw py::type_error("unexpected keyword argument '" + typed + "'" +
                       (nearest.empty() ? "" : " (did you mean " + tool::OrList(nearest) + "?)"));
}

std::string KindText(const py::object& noise) {
  if (py::isinstance<py::str>(noise)) return noise.cast<std::string>();
  if (const auto number = WholeNumberText(noise)) return *number;
  throw py::type_error("noise: expected a kind's name or its mode value 1 to 7, not " +
                       TypeName(noise));
}

// A window as OpenImageIO's specs hold one: its top-left pixel and its size.
struct Window {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// A whole number as `WholeNumberText` takes it; beyond 64 bits it saturates,
// which every range below refuses.
std::optional<int64_t> WholeNumber(const py::handle& value) {
  if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) return std::nullopt;
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) {
    return overflow > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
  return int64_t(whole);
}

std::string WindowText(const Window& w) {
  return "(" + std::to_string(w.x) + ", " + std::to_string(w.y) + ", " + std::to_string(w.width) +
         ", " + std::to_string(w.height) + ")";
}

// (x, y, w, h), or an object with OpenImageIO ROI's xbegin, ybegin, width
// and height (ImageBuf.roi, .roi_full), as a window whose pixels and end
// (x + w, as OpenImageIO holds it) are in 32 bits.
std::optional<Window> WindowOf(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  std::optional<int64_t> items[4];
  if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
    const auto sequence = value.cast<py::sequence>();
    if (sequence.size() == 4) {
      for (size_t i = 0; i < 4; ++i) items[i] = WholeNumber(sequence[i]);
    }
  } else if (!py::isinstance<py::str>(value)) {
    const char* const fields[4] = {"xbegin", "ybegin", "width", "height"};
    for (size_t i = 0; i < 4; ++i) {
      if (py::hasattr(value, fields[i])) items[i] = WholeNumber(value.attr(fields[i]));
    }
  }
  if (!items[0] || !items[1] || !items[2] || !items[3]) {
    throw py::type_error(std::string(name) + ": expected (x, y, w, h) or an OpenImageIO ROI, not " +
                         TypeName(value));
  }
  const Window window{*items[0], *items[1], *items[2], *items[3]};
  if (window.width < 1 || window.height < 1) {
    throw py::value_error(std::string(name) + ": " + WindowText(window) + " has no pixels");
  }
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  // Width and height first, so that the ends' test cannot overflow.
  if (window.width > kHigh || window.height > kHigh || window.x < kLow || window.y < kLow ||
      window.x > kHigh - window.width || window.y > kHigh - window.height) {
    throw py::value_error(std::string(name) + ": " + WindowText(window) + " lies outside " +
                          std::to_string(kLow) + " to " + std::to_string(kHigh));
  }
  return window;
}

// A refused value as ValueError, with the message in keyword names.
py::value_error KeywordValueError(const plates::UsageError& e) {
  std::string message = e.what();
  // The plate options name themselves as the tool's options.
  for (const std::string option : {"--colorspace", "--effect-space", "--ocio-config"}) {
    std::string keyword = option.substr(2);
    std::replace(keyword.begin(), keyword.end(), '-', '_');
    for (size_t at = message.find(option); at != std::string::npos;
         at = message.find(option, at + keyword.size())) {
      message.replace(at, option.size(), keyword);
    }
  }
  return py::value_error(message);
}

struct Request {
  tool::RenderSettings settings;
  plates::PlateOptions plate;
  std::optional<Window> data_window;
  std::optional<Window> display_window;
};

// The render values as the keywords give them, each checked for its type by
// name; render() and render_sequence() take them alike.
tool::RenderValues ValuesOf(const py::object& noise, const py::object& hue,
                            const py::object& lightness, const py::object& saturation,
                            const py::object& grain_size, const py::object& phase,
                            const py::object& variant, const py::object& tile,
                            const py::object& frame_size, const py::object& proxy) {
  tool::RenderValues values;
  values.noise = KindText(noise);
  values.hue = NumberArgument(hue, "hue");
  values.lightness = NumberArgument(lightness, "lightness");
  values.saturation = NumberArgument(saturation, "saturation");
  values.grain_size = NumberArgument(grain_size, "grain_size");
  values.phase = NumberArgument(phase, "phase");
  values.variant = TextArgument(variant, "variant");
  values.tile = PairText(tile, ',', "tile", "(x, y) or 'X,Y'");
  values.frame_size = PairText(frame_size, ',', "frame_size", "(w, h), 'W,H' or 'WxH'");
  // A float proxy is its shortest decimal text, as the tool's "--proxy 0.5".
  values.proxy = py::isinstance<py::float_>(proxy)
                     ? py::repr(proxy).cast<std::string>()
                     : PairText(proxy, '/', "proxy", "(n, d), 'N/D' or a fraction such as 0.5");
  return values;
}

Request Check(const py::object& noise, const py::object& hue, const py::object& lightness,
              const py::object& saturation, const py::object& grain_size, const py::object& phase,
              const py::object& variant, const py::object& tile, const py::object& frame_size,
              const py::object& proxy, const py::object& colorspace_value,
              const py::object& data_window, const py::object& display_window,
              const py::object& effect_space_value, const py::object& ocio_config_value,
              const py::kwargs& unknown) {
  RefuseUnknownKeywords(unknown);
  const tool::RenderValues values = ValuesOf(noise, hue, lightness, saturation, grain_size, phase,
                                             variant, tile, frame_size, proxy);
  const std::string colorspace = TextArgument(colorspace_value, "colorspace");
  const std::string effect_space = TextArgument(effect_space_value, "effect_space");
  const std::string ocio_config = TextArgument(ocio_config_value, "ocio_config");
  const std::optional<Window> data = WindowOf(data_window, "data_window");
  const std::optional<Window> display = WindowOf(display_window, "display_window");
  try {
    Request request{
        tool::CheckRenderValues(values, tool::ValueNames::kKeywords), {}, data, display};
    request.plate =
        plates::ParsePlateOptions(colorspace, "", "", std::nullopt, "", effect_space, ocio_config);
    return request;
  } catch (const plates::UsageError& e) {
    throw KeywordValueError(e);
  }
}

// ---- pixels ----

enum class Depth { kUint8, kHalf, kFloat };

struct Pixels {
  const uint8_t* data = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  ptrdiff_t row_stride = 0, pixel_stride = 0, channel_stride = 0;  // bytes
  Depth depth = Depth::kUint8;
  size_t item = 1;       // bytes per value
  bool swapped = false;  // values in the other byte order than this machine's
  const uint8_t* at(int32_t x, int32_t y, int c) const {
    return data + ptrdiff_t(y) * row_stride + ptrdiff_t(x) * pixel_stride +
           ptrdiff_t(c) * channel_stride;
  }
};

Pixels Inspect(const py::array& array) {
  const py::dtype type = array.dtype();
  Pixels p;
  if (type.kind() == 'u' && type.itemsize() == 1) {
    p.depth = Depth::kUint8;
  } else if (type.kind() == 'f' && type.itemsize() == 2) {
    p.depth = Depth::kHalf;
  } else if (type.kind() == 'f' && type.itemsize() == 4) {
    p.depth = Depth::kFloat;
  } else {
    throw py::type_error(std::string(kPixels) +
                         ": expected uint8, float16 or float32 values, not " +
                         py::str(type.attr("name")).cast<std::string>());
  }
  if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4)) {
    throw py::value_error(std::string(kPixels) +
                          ": expected an H x W x 4 (RGBA) or H x W x 3 (RGB) array, not shape " +
                          py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                                      array.shape(), array.shape() + array.ndim()))))
                              .cast<std::string>());
  }
  try {
    plates::CheckLayerSize(array.shape(1), array.shape(0), kPixels);
  } catch (const plates::ToolError& e) {
    throw py::value_error(e.what());
  }
  p.data = static_cast<const uint8_t*>(array.data());
  p.height = int32_t(array.shape(0));
  p.width = int32_t(array.shape(1));
  p.channels = int32_t(array.shape(2));
  p.row_stride = array.strides(0);
  p.pixel_stride = array.strides(1);
  p.channel_stride = array.strides(2);
  p.item = size_t(type.itemsize());
  // numpy says '>f4' on a little-endian machine (and '<f4' on a big-endian
  // one) is not native; single bytes are always native.
  p.swapped = !type.attr("isnative").cast<bool>();
  return p;
}

// Each `item`-byte value of `count` reversed in place: the other byte order.
void SwapValues(uint8_t* values, size_t count, size_t item) {
  for (uint8_t* v = values; v != values + count * item; v += item) std::reverse(v, v + item);
}

// The uint8 values as the plug-in's A, R, G, B frame (opaque without alpha).
void ToFrame(const Pixels& p, host::Image8& frame) {
  if (frame.width != p.width || frame.height != p.height) frame = host::Image8(p.width, p.height);
  // Rows of packed R, G, B, A bytes, as most arrays hold them: word by word.
  const bool packed_rgba = p.channels == 4 && p.pixel_stride == 4 && p.channel_stride == 1;
  host::ForRowBands(p.height, p.width, [&](int32_t begin, int32_t end) {
    for (int32_t y = begin; y < end; ++y) {
      Pixel8* out = &frame.at(0, y);
      if (packed_rgba) {
        host::RgbaToArgbPixels(p.at(0, y, 0), reinterpret_cast<uint8_t*>(out), size_t(p.width));
        continue;
      }
      const ptrdiff_t c = p.channel_stride;
      for (int32_t x = 0; x < p.width; ++x) {
        const uint8_t* v = p.at(x, y, 0);
        out[x] = Pixel8{p.channels == 4 ? v[3 * c] : uint8_t(255), v[0], v[c], v[2 * c]};
      }
    }
  });
}

// The frame into packed R, G, B(, A) bytes; `frame` and `out` may be the same memory.
void FromFrame(const Pixel8* frame, int32_t width, int32_t height, int channels, uint8_t* out) {
  host::ForRowBands(height, width, [&](int32_t begin, int32_t end) {
    const size_t first = size_t(begin) * size_t(width);
    const size_t count = size_t(end - begin) * size_t(width);
    if (channels == 4) {
      host::ArgbToRgbaPixels(reinterpret_cast<const uint8_t*>(frame + first), out + 4 * first,
                             count);
      return;
    }
    uint8_t* o = out + 3 * first;
    for (size_t i = first; i < first + count; ++i, o += 3) {
      o[0] = frame[i].red;
      o[1] = frame[i].green;
      o[2] = frame[i].blue;
    }
  });
}

// The values' layout as a plate's spec: R, G, B (and A) in their own type, a
// straight 8-bit image or a float plate as an OpenEXR file holds it, with the
// data window (at 0, 0 unless given) and the display window (the data window
// unless given).
OIIO::ImageSpec PlateSpec(const Pixels& p, const Request& request) {
  const OIIO::TypeDesc type = p.depth == Depth::kUint8  ? OIIO::TypeDesc::UINT8
                              : p.depth == Depth::kHalf ? OIIO::TypeDesc::HALF
                                                        : OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec spec(p.width, p.height, p.channels, type);
  if (p.channels == 4 && p.depth == Depth::kUint8) spec.attribute("oiio:UnassociatedAlpha", 1);
  if (const std::optional<Window>& data = request.data_window) {
    if (data->width != p.width || data->height != p.height) {
      throw py::value_error("data_window: " + WindowText(*data) + " is " +
                            tool::SizeText(data->width, data->height) + ", not the " +
                            tool::SizeText(p.width, p.height) + " of " + kPixels);
    }
    spec.x = int(data->x);
    spec.y = int(data->y);
  }
  const Window display = request.display_window.value_or(Window{spec.x, spec.y, p.width, p.height});
  spec.full_x = int(display.x);
  spec.full_y = int(display.y);
  spec.full_width = int(display.width);
  spec.full_height = int(display.height);
  return spec;
}

// The values as one plate laid out by `spec`.
plates::Plate ToPlate(const Pixels& p, const OIIO::ImageSpec& spec,
                      const plates::PlateOptions& options) {
  OIIO::ImageBuf buffer = plates::NewImage(spec, OIIO::InitializePixels::No);
  auto* dst = static_cast<uint8_t*>(buffer.localpixels());
  for (int32_t y = 0; y < p.height; ++y) {
    for (int32_t x = 0; x < p.width; ++x) {
      for (int c = 0; c < p.channels; ++c, dst += p.item) std::memcpy(dst, p.at(x, y, c), p.item);
    }
  }
  if (p.swapped) {
    SwapValues(static_cast<uint8_t*>(buffer.localpixels()),
               size_t(p.width) * size_t(p.height) * size_t(p.channels), p.item);
  }
  std::vector<OIIO::ImageBuf> parts;
  parts.push_back(std::move(buffer));
  return plates::MakePlate(std::move(parts), options, kPixels);
}

// Renders `layer` through `worker` into its frame `rendered`; the plug-in's
// refusal is a PluginError.
void RenderLayer(Worker& worker, const Request& request, const host::Image8& layer,
                 const host::FrameGeometry& geometry) {
  const host::ControlValues& controls = request.settings.controls;
  if (layer.width <= geometry.width && layer.height <= geometry.height) {
    worker.renderer.Render(controls, geometry, layer, worker.rendered);
    return;
  }
  worker.rendered = plates::RenderInPieces(
      layer, geometry, [&](const host::Image8& piece, const host::FrameGeometry& where) {
        return worker.renderer.Render(controls, where, piece);
      });
}

py::array Render(Pool& pool, const py::object& object, const Request& request) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(kPixels) + ": expected a numpy array, not " +
                         TypeName(object));
  }
  const auto array = object.cast<py::array>();
  const Pixels p = Inspect(array);
  const OIIO::ImageSpec spec = PlateSpec(p, request);
  // The frame from the windows as the tool takes a file's, then the tile and
  // frame size on top, as the tool places a file given --tile.
  host::FrameGeometry own;
  try {
    own = plates::PlateGeometry(spec);
  } catch (const plates::ToolError& e) {
    throw py::value_error(std::string("data_window: ") + e.what());
  }
  tool::LayerPlacement placed;
  try {
    placed =
        tool::PlaceLayer(request.settings, p.width, p.height, own, tool::ValueNames::kKeywords);
  } catch (const plates::UsageError& e) {
    throw py::value_error(e.what());
  }
  try {
    if (p.depth == Depth::kUint8 && !placed.reduced) {
      // The plug-in's frame is 8-bit straight RGBA already: one copy in, one out.
      py::array_t<uint8_t> out(
          {py::ssize_t(p.height), py::ssize_t(p.width), py::ssize_t(p.channels)});
      uint8_t* out_data = out.mutable_data();
      py::gil_scoped_release unlocked;
      Lease worker(pool, request.settings.match_name);
      ToFrame(p, worker->frame);
      const host::FrameGeometry& frame = placed.geometry;
      if (p.channels == 4 && p.width <= frame.width && p.height <= frame.height) {
        // The plug-in renders straight into the result, which is then turned
        // into R, G, B, A in place.
        Layer8 layer{reinterpret_cast<Pixel8*>(out_data), p.width * 4, p.width, p.height};
        worker->renderer.Render(request.settings.controls, frame, worker->frame, layer);
        FromFrame(layer.data, p.width, p.height, 4, out_data);
        return out;
      }
      RenderLayer(*worker, request, worker->frame, frame);
      FromFrame(worker->rendered.pixels.data(), p.width, p.height, p.channels, out_data);
      return out;
    }
    OIIO::ImageBuf result;
    {
      py::gil_scoped_release unlocked;
      const plates::Plate input = ToPlate(p, spec, request.plate);
      const plates::Plate reduced =
          placed.reduced ? plates::ResizePlate(input, placed.reduced->first, placed.reduced->second)
                         : plates::Plate{};
      const plates::Plate& layer = placed.reduced ? reduced : input;
      const plates::EncodedPlate encoded = plates::EncodePlate(layer);
      Lease worker(pool, request.settings.match_name);
      RenderLayer(*worker, request, encoded.frame, placed.geometry);
      result = plates::ApplyEffect(layer, encoded, worker->rendered);
    }
    const OIIO::ImageSpec& layout = result.spec();
    py::array out(array.dtype(), {py::ssize_t(layout.height), py::ssize_t(layout.width),
                                  py::ssize_t(layout.nchannels)});
    void* out_data = out.mutable_data();
    py::gil_scoped_release unlocked;
    std::memcpy(out_data, result.localpixels(), layout.image_bytes());
    // The result has the dtype of `pixels`, byte order included.
    if (p.swapped) {
      SwapValues(static_cast<uint8_t*>(out_data),
                 size_t(layout.image_pixels()) * size_t(layout.nchannels), p.item);
    }
    return out;
  } catch (const std::exception&) {
    RethrowAsModuleError();
  }
}

py::object Describe(Pool& pool) {
  std::string text;
  try {
    text = tool::DescribePlugin(pool.library())
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const plates::PluginError& e) {
    throw ModuleError{e.what(), e.code()};
  } catch (const std::exception& e) {
    throw ModuleError{e.what(), std::nullopt};
  }
  return py::module_::import("json").attr("loads")(text);
}

// speckwell.Effect: a pool of its own, released by close().
class Effect {
 public:
  explicit Effect(const std::optional<std::string>& plugin) : pool_(OpenPool(plugin)) {}
  // The pool stays alive until renders still running on other threads end.
  std::shared_ptr<Pool> pool(const char* what) const {
    if (!pool_) throw py::value_error(std::string(what) + ": the effect is closed");
    return pool_;
  }
  // A second __init__ loads `plugin` afresh; when that fails, the effect is
  // left as it was.
  void reopen(const std::optional<std::string>& plugin) { pool_ = OpenPool(plugin); }
  void close() { pool_.reset(); }
  bool closed() const { return !pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// The Effect in `self`, or nullptr when its __init__ never ran (an instance
// made by Effect.__new__, or by copy or pickle, which call only that).
// pybind11 would hand such an instance's raw, unconstructed storage to the
// methods, so they take the Python object and ask here first.
Effect* ConstructedEffect(const py::handle& self) {
  if (!py::isinstance<Effect>(self)) {
    throw py::type_error("expected a speckwell.Effect, not " + TypeName(self));
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  const auto held =
      instance->get_value_and_holder(py::detail::get_type_info(typeid(Effect)), false);
  return held && held.holder_constructed() ? held.value_ptr<Effect>() : nullptr;
}

Effect& SetUpEffect(const py::handle& self, const char* what) {
  Effect* effect = ConstructedEffect(self);
  if (effect == nullptr) {
    throw py::value_error(std::string(what) +
                          ": the effect is not set up (Effect.__init__ has not run)");
  }
  return *effect;
}

// The render arguments, in the order and with the defaults of `speckwell render`;
// then the windows, which a file gives the tool.
template <typename Class, typename Function>
void DefineRender(Class& target, const char* name, Function&& function) {
  const tool::RenderValues defaults;
  target.def(name, std::forward<Function>(function), RenderDoc().c_str(), py::arg("pixels"),
             py::arg("noise") = defaults.noise, py::arg("hue") = defaults.hue,
             py::arg("lightness") = defaults.lightness, py::arg("saturation") = defaults.saturation,
             py::arg("grain_size") = defaults.grain_size, py::arg("phase") = defaults.phase,
             py::arg("variant") = defaults.variant, py::arg("tile") = py::none(),
             py::arg("frame_size") = py::none(), py::arg("proxy") = py::none(),
             py::arg("colorspace") = "auto", py::arg("data_window") = py::none(),
             py::arg("display_window") = py::none(), py::arg("effect_space") = "",
             py::arg("ocio_config") = "");
}

// The parameters of both render functions after `pixels`, and their names.
// Each is taken as an object and checked by Check, so that a wrong type or
// a misspelt keyword is named in one line.
#define SPECKWELL_RENDER_PARAMETERS                                                         \
  const py::object &noise, const py::object &hue, const py::object &lightness,              \
      const py::object &saturation, const py::object &grain_size, const py::object &phase,  \
      const py::object &variant, const py::object &tile, const py::object &frame_size,      \
      const py::object &proxy, const py::object &colorspace, const py::object &data_window, \
      const py::object &display_window, const py::object &effect_space,                     \
      const py::object &ocio_config, const py::kwargs &unknown
#define SPECKWELL_RENDER_ARGUMENTS                                                        \
  noise, hue, lightness, saturation, grain_size, phase, variant, tile, frame_size, proxy, \
      colorspace, data_window, display_window, effect_space, ocio_config, unknown

// ---- sequences ----

const char* const kRenderSequenceDoc =
    R"(Renders a still or a frame sequence from files to files, as `speckwell render`
does with the same values: the same frames, phases, names and bytes.

input         An image, a sequence pattern ("shot.####.exr", "shot.%04d.exr")
              or a movie; None renders the built-in sample.
output        An image, a sequence pattern, or an animated .gif of every frame;
              its folder must exist.
frames        None, or frames as `--frames` takes them: "1-48x2", "1,5,10-20",
              "10-1"; an int is that one frame. None for a pattern: the frames
              found on disk; for a movie: all its frames.
noise ... proxy  As for render(); `phase` is the phase of frame `phase_frame`.
phase_step    Degrees added per frame: frame k gets
              phase + (k - phase_frame) * phase_step.
phase_frame   The frame that gets `phase` itself.
missing       A frame whose input does not exist: "error", "skip" (leave it
              out) or "hold" (render the nearest earlier input frame with this
              frame's phase).
skip_existing Leave output frames that are finished.
jobs          Frames in flight; 0: one per core, as many as the memory budget
              holds. Each frame renders with the threads the module's plug-in
              was set up with ($SPECKWELL_THREADS, else the cores).
fps           Frames per second of an animated GIF, 1 to 100.
colorspace    "auto", "linear", "srgb" or "raw", as `--colorspace`; with an
              OpenColorIO config, also any of its colour spaces by name.
effect_space  As `--effect-space`; "": sRGB.
ocio_config   As `--ocio-config`; "": the config $OCIO names, if any.
max_memory    None (half of what is available), or bytes as "4G".
allow_formats Image formats read and written beyond the default list.

Returns a dict: "written", "skipped_existing", "skipped_missing", "held".
Raises TypeError for an argument of another type, ValueError for a value the
tool refuses (its message, in keyword names), and speckwell.Error for a file
that cannot be read or written, or when the plug-in cannot be loaded or
refuses a render. Notes go to standard error, as the tool's do.)";

// A file name given as str or os.PathLike; `optional`: None is "".
std::string PathText(const py::object& value, const char* name, bool optional) {
  if (optional && value.is_none()) return "";
  if (!value.is_none()) {
    const py::object path = py::module_::import("os").attr("fspath")(value);
    if (py::isinstance<py::str>(path)) return path.cast<std::string>();
  }
  throw py::type_error(std::string(name) + ": expected a str or os.PathLike path, not " +
                       TypeName(value));
}

std::string FramesText(const py::object& frames) {
  if (frames.is_none()) return "";
  if (py::isinstance<py::str>(frames)) return frames.cast<std::string>();
  if (const auto number = WholeNumberText(frames)) return *number;
  throw py::type_error("frames: expected a str such as '1-48x2' or an int, not " +
                       TypeName(frames));
}

// What render_sequence takes beyond the render values, in the order and with
// the defaults of `speckwell render`.
struct SequenceArguments {
  py::object frames;
  double phase_step;
  int32_t phase_frame;
  std::string missing;
  bool skip_existing;
  int jobs;
  int fps;
  std::string colorspace;
  std::string effect_space;
  std::string ocio_config;
  std::optional<std::string> max_memory;
  std::vector<std::string> allow_formats;
};

tool::RenderOptions SequenceOptions(const py::object& input, const py::object& output,
                                    const tool::RenderValues& values, const SequenceArguments& a) {
  tool::RenderOptions o;
  o.names = tool::ValueNames::kKeywords;
  o.input = PathText(input, "input", true);
  o.output = PathText(output, "output", false);
  o.frames = FramesText(a.frames);
  o.values = values;
  o.grain_size_given = true;  // a keyword always has a value; the default says nothing
  o.phase_step = a.phase_step;
  o.phase_frame = a.phase_frame;
  o.missing = a.missing;
  o.skip_existing = a.skip_existing;
  o.jobs = a.jobs;
  o.fps = a.fps;
  o.colorspace = a.colorspace;
  o.effect_space = a.effect_space;
  o.ocio_config = a.ocio_config;
  o.max_memory = a.max_memory.value_or("");
  if (a.max_memory && a.max_memory->empty()) {
    throw py::value_error("max_memory: give a size such as '4G', or None");
  }
  o.allow_formats = a.allow_formats;
  return o;
}

py::dict RenderSequence(const host::PluginLibrary& library, const tool::RenderOptions& options) {
  tool::RenderCounts counts;
  try {
    py::gil_scoped_release unlocked;
    tool::RenderSequence(options, library, &counts);
  } catch (const plates::UsageError& e) {
    throw KeywordValueError(e);
  } catch (const std::exception&) {
    RethrowAsModuleError();
  }
  py::dict result;
  result["written"] = counts.written;
  result["skipped_existing"] = counts.skipped_existing;
  result["skipped_missing"] = counts.skipped_missing;
  result["held"] = counts.held;
  return result;
}

// The sequence arguments: input and output, then the render values as
// render() takes them, then what only a sequence has.
template <typename Class, typename Function>
void DefineRenderSequence(Class& target, Function&& function) {
  const tool::RenderValues values;
  const tool::RenderOptions defaults;
  target.def("render_sequence", std::forward<Function>(function), kRenderSequenceDoc,
             py::arg("input"), py::arg("output"), py::kw_only(), py::arg("frames") = py::none(),
             py::arg("noise") = values.noise, py::arg("hue") = values.hue,
             py::arg("lightness") = values.lightness, py::arg("saturation") = values.saturation,
             py::arg("grain_size") = values.grain_size, py::arg("phase") = values.phase,
             py::arg("variant") = values.variant, py::arg("tile") = py::none(),
             py::arg("frame_size") = py::none(), py::arg("proxy") = py::none(),
             py::arg("phase_step") = defaults.phase_step,
             py::arg("phase_frame") = defaults.phase_frame, py::arg("missing") = defaults.missing,
             py::arg("skip_existing") = defaults.skip_existing, py::arg("jobs") = defaults.jobs,
             py::arg("fps") = defaults.fps, py::arg("colorspace") = defaults.colorspace,
             py::arg("effect_space") = defaults.effect_space,
             py::arg("ocio_config") = defaults.ocio_config, py::arg("max_memory") = py::none(),
             py::arg("allow_formats") = std::vector<std::string>{});
}

#define SPECKWELL_SEQUENCE_PARAMETERS                                                              \
  const py::object &input, const py::object &output, const py::object &frames,                     \
      const py::object &noise, const py::object &hue, const py::object &lightness,                 \
      const py::object &saturation, const py::object &grain_size, const py::object &phase,         \
      const py::object &variant, const py::object &tile, const py::object &frame_size,             \
      const py::object &proxy, double phase_step, int32_t phase_frame, const std::string &missing, \
      bool skip_existing, int jobs, int fps, const std::string &colorspace,                        \
      const std::string &effect_space, const std::string &ocio_config,                             \
      const std::optional<std::string>&max_memory, const std::vector<std::string>&allow_formats
#define SPECKWELL_SEQUENCE_OPTIONS                                                              \
  SequenceOptions(                                                                              \
      input, output,                                                                            \
      ValuesOf(noise, hue, lightness, saturation, grain_size, phase, variant, tile, frame_size, \
               proxy),                                                                          \
      SequenceArguments{frames, phase_step, phase_frame, missing, skip_existing, jobs, fps,     \
                        colorspace, effect_space, ocio_config, max_memory, allow_formats})

// ---- presets ----

const char* const kLoadPresetDoc =
    R"(The values of a preset file, as `speckwell render --preset` reads it and
`--save-preset` writes it, as a dict of keyword arguments: noise, variant, hue,
lightness, saturation, grain_size, phase, phase_step and phase_frame, those
the file holds. sequence=False leaves out phase_step and phase_frame, which
only render_sequence() takes (a still gets `phase` itself, as in the tool).
Keywords given beside it override its values:

    look = speckwell.load_preset("look.json")
    speckwell.render_sequence(src, out, **{**look, "hue": 30})
    speckwell.render(pixels, **speckwell.load_preset("look.json", sequence=False))

Raises ValueError for an unknown key or a bad value (one line naming the key
and the file) and speckwell.Error for a file that cannot be read.)";

py::dict LoadPreset(const py::object& path, bool sequence) {
  const std::string name = PathText(path, "path", false);
  tool::Preset preset;
  try {
    preset = tool::ReadPreset(name, "preset");
  } catch (const plates::UsageError& e) {
    throw py::value_error(e.what());
  } catch (const plates::ToolError& e) {
    throw ModuleError{e.what(), std::nullopt};
  }
  py::dict values;
  if (preset.noise) values["noise"] = *preset.noise;
  if (preset.variant) values["variant"] = *preset.variant;
  if (preset.hue) values["hue"] = *preset.hue;
  if (preset.lightness) values["lightness"] = *preset.lightness;
  if (preset.saturation) values["saturation"] = *preset.saturation;
  if (preset.grain_size) values["grain_size"] = *preset.grain_size;
  if (preset.phase) values["phase"] = *preset.phase;
  if (sequence && preset.phase_step) values["phase_step"] = *preset.phase_step;
  if (sequence && preset.phase_frame) values["phase_frame"] = *preset.phase_frame;
  return values;
}

}  // namespace

PYBIND11_MODULE(speckwell, m) {
  m.doc() =
      "Speckwell: deterministic hue, lightness and saturation noise on numpy arrays, rendered "
      "by the plug-in library as `speckwell render` renders files.";
  m.attr("__version__") = SPECKWELL_VERSION;

  py::object error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "speckwell.Error",
      "The plug-in could not be loaded or set up, or refused a render. `code` holds the "
      "plug-in's error code, or None.",
      PyExc_RuntimeError, nullptr));
  if (!error) throw py::error_already_set();
  error.attr("code") = py::none();
  m.attr("Error") = error;
  error_type = error.release();
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const ModuleError& e) {
      py::object instance = py::handle(error_type)(e.message);
      instance.attr("code") = e.code ? py::object(py::int_(*e.code)) : py::object(py::none());
      PyErr_SetObject(error_type.ptr(), instance.ptr());
    }
  });

  DefineRender(m, "render", [](const py::object& pixels, SPECKWELL_RENDER_PARAMETERS) {
    const Request request = Check(SPECKWELL_RENDER_ARGUMENTS);
    return Render(*DefaultPool(), pixels, request);
  });
  DefineRenderSequence(m, [](SPECKWELL_SEQUENCE_PARAMETERS) {
    const tool::RenderOptions options = SPECKWELL_SEQUENCE_OPTIONS;
    const std::shared_ptr<Pool> pool = DefaultPool();
    return RenderSequence(pool->library(), options);
  });
  m.def("load_preset", &LoadPreset, kLoadPresetDoc, py::arg("path"), py::kw_only(),
        py::arg("sequence") = true);
  m.def(
      "threads", [] { return host::AllowedThreads(); },
      "The threads the module's own work on one array (its conversions) uses at most: the "
      "cores this process may run on (its affinity mask), at most $SPECKWELL_THREADS when that "
      "is a whole number above 0. The rule of `speckwell render`.");
  m.def(
      "describe", [] { return Describe(*DefaultPool()); },
      "What a host learns from the plug-in, as a dict: the same document as "
      "`speckwell describe --json` (variants, controls, about text, the kinds that enable Grain "
      "Size).");

  py::class_<Effect> effect(m, "Effect", R"(The effect, loaded once for many renders.

Effect(plugin=None) loads the plug-in library (`plugin`, else $SPECKWELL_PLUGIN,
else the installed one) and sets it up once. render() takes the arguments of
speckwell.render(); renders from several threads run at once (the GIL is
released while rendering) and give the same bytes as one at a time. close(),
or the end of a `with` block, tears the effect down.)");
  // pybind11 skips any function named __init__ on an instance already set
  // up, so a second call would do nothing: __init__ is a function of another
  // name that runs pybind11's constructor the first time and loads the
  // plug-in afresh after.
  effect.def(py::init<const std::optional<std::string>&>());
  const py::object construct = effect.attr("__init__");
  effect.attr("__init__") = py::cpp_function(
      [construct](const py::object& self, const std::optional<std::string>& plugin) {
        if (Effect* set_up = ConstructedEffect(self)) {
          set_up->reopen(plugin);
        } else {
          construct(self, plugin);
        }
      },
      py::name("set_up"), py::is_method(effect), py::arg("plugin") = py::none(),
      "Loads and sets up the plug-in; raises speckwell.Error when it cannot. Called again, "
      "loads it afresh (the effect is kept as it was when that fails).");
  DefineRender(effect, "render",
               [](const py::object& self, const py::object& pixels, SPECKWELL_RENDER_PARAMETERS) {
                 const Request request = Check(SPECKWELL_RENDER_ARGUMENTS);
                 const std::shared_ptr<Pool> pool = SetUpEffect(self, "render").pool("render");
                 return Render(*pool, pixels, request);
               });
  DefineRenderSequence(effect, [](const py::object& self, SPECKWELL_SEQUENCE_PARAMETERS) {
    const tool::RenderOptions options = SPECKWELL_SEQUENCE_OPTIONS;
    const std::shared_ptr<Pool> pool = SetUpEffect(self, "render_sequence").pool("render_sequence");
    return RenderSequence(pool->library(), options);
  });
  effect.def(
      "describe",
      [](const py::object& self) {
        return Describe(*SetUpEffect(self, "describe").pool("describe"));
      },
      "The same dict as speckwell.describe(), from this effect's library.");
  effect.def_property_readonly(
      "plugin",
      [](const py::object& self) {
        return SetUpEffect(self, "plugin").pool("plugin")->library().path().string();
      },
      "The path of the loaded plug-in library.");
  effect.def_property_readonly(
      "closed",
      [](const py::object& self) {
        const Effect* effect = ConstructedEffect(self);
        return effect == nullptr || effect->closed();
      },
      "True once close() has run (and before __init__ has).");
  effect.def(
      "close",
      [](const py::object& self) {
        if (Effect* effect = ConstructedEffect(self)) effect->close();
      },
      "Tears the effect down; renders still running on other threads finish first.");
  effect.def("__enter__", [](py::object self) { return self; });
  effect.def("__exit__", [](const py::object& self, const py::args&) {
    if (Effect* effect = ConstructedEffect(self)) effect->close();
  });
}
