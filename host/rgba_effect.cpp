/*
 * Copies straight R,G,B,A rows into an owned A,R,G,B frame, renders that whole frame through one
 * effect, then copies the requested window of the result back out. Both frames are kept between
 * calls, so two threads must not render through one instance at once. A separate function locates
 * the library from an address inside the calling module.
 */
#include "host/rgba_effect.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace speckwell::host {
std::filesystem::path PluginPathForModule(const void* address,
                                          const std::filesystem::path& installed) {
  Dl_info info{};
  // dladdr returns 0 on failure. Without a module folder, only a non-empty SPECKWELL_PLUGIN can
  // still lead to the library.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    if (const char* chosen = std::getenv("SPECKWELL_PLUGIN"); chosen != nullptr && *chosen != 0)
      return FindPluginFrom("", {}, installed);
    throw HostError(std::string("cannot find the module's own file to locate ") + kLibraryName +
                    " (set SPECKWELL_PLUGIN)");
  }
  // Symbolic links are resolved so that the search starts beside the real file; if that fails, the
  // loader's own path serves.
  std::error_code error;
  std::filesystem::path module = std::filesystem::canonical(info.dli_fname, error);
  if (error) module = info.dli_fname;
  return FindPluginFrom("", module.parent_path(), installed);
}

RgbaEffect::RgbaEffect(const PluginLibrary& library, std::string_view match_name)
    : effect_(library, match_name) {}

CommandResult RgbaEffect::Render(const ControlValues& values, const FrameGeometry& frame,
                                 const RgbaRows& input, const MutableRgbaRows& output,
                                 int32_t out_x, int32_t out_y) {
  // The sums are 64-bit because out_x 2147483647 plus width 1 would overflow int32_t.
  if (input.data == nullptr || output.data == nullptr || input.width < 0 || input.height < 0 ||
      out_x < 0 || out_y < 0 || output.width < 0 || output.height < 0 ||
      int64_t(out_x) + output.width > input.width ||
      int64_t(out_y) + output.height > input.height) {
    return CommandResult{kHostErrBadArgument, "the output lies outside the input"};
  }
  if (in_.width != input.width || in_.height != input.height) {
    in_ = Image8(input.width, input.height);
    out_ = Image8(input.width, input.height);
  }
  for (int32_t y = 0; y < input.height; ++y) {
    // The signed offset also allows negative row_bytes, with data at the top row.
    const uint8_t* row = input.data + ptrdiff_t(y) * input.row_bytes;
    for (int32_t x = 0; x < input.width; ++x) {
      const uint8_t* p = row + 4 * ptrdiff_t(x);
      in_.at(x, y) = Pixel8{p[3], p[0], p[1], p[2]};
    }
  }
  Layer8 out_layer = out_.layer();
  const CommandResult result = effect_.Render(values, frame, in_.layer(), out_layer);
  // On failure the caller's output stays untouched.
  if (result.code != 0) return result;
  for (int32_t y = 0; y < output.height; ++y) {
    uint8_t* row = output.data + ptrdiff_t(y) * output.row_bytes;
    for (int32_t x = 0; x < output.width; ++x) {
      // With out_x 10, output column 0 takes frame column 10.
      const Pixel8& p = out_.at(out_x + x, out_y + y);
      uint8_t* q = row + 4 * ptrdiff_t(x);
      q[0] = p.red;
      q[1] = p.green;
      q[2] = p.blue;
      q[3] = p.alpha;
    }
  }
  return result;
}

}  // namespace speckwell::host
