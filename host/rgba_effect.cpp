/*
 * Lets a plug-in that works on A,R,G,B pixels serve frames of R,G,B,A rows. Render converts the
 * input into in_, runs the effect on it and converts the result back: in place in the caller's
 * output where possible, otherwise by way of out_. Both buffers persist between calls, so
 * concurrent renders must not share an instance. PluginPathForModule stands apart and locates the
 * library from the hosting module's own file.
 */
#include "host/rgba_effect.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/rgba_rotation.h"

namespace speckwell::host {
std::filesystem::path PluginPathForModule(const void* address,
                                          const std::filesystem::path& installed) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    if (const char* chosen = std::getenv("SPECKWELL_PLUGIN"); chosen != nullptr && *chosen != 0)
      return FindPluginFrom("", {}, installed);
    throw HostError(std::string("cannot find the module's own file to locate ") + kLibraryName +
                    " (set SPECKWELL_PLUGIN)");
  }
  std::error_code error;
  // Symbolic links are resolved so that the search starts in the real file's folder; if that
  // fails, the name dladdr gave is used as it is.
  std::filesystem::path module = std::filesystem::canonical(info.dli_fname, error);
  if (error) module = info.dli_fname;
  return FindPluginFrom("", module.parent_path(), installed);
}

namespace {

// Whether the bytes of two frames' rows (each row_bytes apart, either way) meet.
bool Overlap(const RgbaRows& a, const MutableRgbaRows& b) {
  // Gives the half-open byte range from the lowest row to the end of the highest. Bottom-up rows
  // with height 3, row_bytes -16 and width 4 have last = -32, so the range is start - 32 to start
  // + 16. Padding between rows counts as part of it.
  const auto span = [](const uint8_t* data, ptrdiff_t row_bytes, int32_t width, int32_t height) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const ptrdiff_t last = ptrdiff_t(std::max(height, 1) - 1) * row_bytes;
    const uintptr_t low = start + uintptr_t(std::min<ptrdiff_t>(last, 0));
    const uintptr_t high = start + uintptr_t(std::max<ptrdiff_t>(last, 0)) + uintptr_t(width) * 4;
    return std::pair(low, high);
  };
  const auto [a_low, a_high] = span(a.data, a.row_bytes, a.width, a.height);
  const auto [b_low, b_high] = span(b.data, b.row_bytes, b.width, b.height);
  return a_low < b_high && b_low < a_high;
}

}  // namespace

RgbaEffect::RgbaEffect(const PluginLibrary& library, std::string_view match_name)
    : effect_(library, match_name) {}

CommandResult RgbaEffect::Render(const ControlValues& values, const FrameGeometry& frame,
                                 const RgbaRows& input, const MutableRgbaRows& output,
                                 int32_t out_x, int32_t out_y) {
  // The sums below are taken in 64 bits, so a large offset plus a size cannot wrap round and pass.
  if (input.data == nullptr || output.data == nullptr || input.width < 0 || input.height < 0 ||
      out_x < 0 || out_y < 0 || output.width < 0 || output.height < 0 ||
      int64_t(out_x) + output.width > input.width ||
      int64_t(out_y) + output.height > input.height) {
    return CommandResult{kHostErrBadArgument, "the output lies outside the input"};
  }
  if (in_.width != input.width || in_.height != input.height) {
    in_ = Image8(input.width, input.height);
  }
  RgbaToArgbRows({input.data, input.row_bytes},
                 {reinterpret_cast<uint8_t*>(in_.pixels.data()), ptrdiff_t(in_.width) * 4},
                 input.width, input.height);
  // When the output is the whole input (a frei0r frame), the plug-in renders
  // straight into it and it is turned into R,G,B,A in place: no third frame.
  // Not into the input's own memory, which must stay the input should the
  // render fail.
  const bool whole =
      out_x == 0 && out_y == 0 && output.width == input.width && output.height == input.height &&
      output.row_bytes >= ptrdiff_t(output.width) * 4 &&
      output.row_bytes <= std::numeric_limits<int32_t>::max() && !Overlap(input, output);
  if (whole) {
    out_ = Image8();
    Layer8 out_layer{reinterpret_cast<Pixel8*>(output.data), int32_t(output.row_bytes),
                     output.width, output.height};
    const CommandResult result = effect_.Render(values, frame, in_.layer(), out_layer);
    if (result.code != 0) return result;
    ArgbToRgbaRows({output.data, output.row_bytes}, {output.data, output.row_bytes}, output.width,
                   output.height);
    return result;
  }
  // Sized as the input, not the output: the effect renders the whole layer and the wanted part is
  // cut out afterwards.
  if (out_.width != input.width || out_.height != input.height)
    out_ = Image8(input.width, input.height);
  Layer8 out_layer = out_.layer();
  const CommandResult result = effect_.Render(values, frame, in_.layer(), out_layer);
  // Output is still untouched here, so a failed render leaves it as it was. An empty output may
  // have out_x equal to the input's width, where there is no pixel to point at.
  if (result.code != 0 || output.width == 0 || output.height == 0) return result;
  const Pixel8* first = &out_.at(out_x, out_y);
  ArgbToRgbaRows({reinterpret_cast<const uint8_t*>(first), ptrdiff_t(out_.width) * 4},
                 {output.data, output.row_bytes}, output.width, output.height);
  return result;
}

}  // namespace speckwell::host
