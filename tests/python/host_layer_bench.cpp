// The renders of the Python module's benchmark through the host layer alone:
// W x H frames rendered with one effect instance, as the tool renders them.
// Prints the seconds of each render, one a line.
//   host_layer_bench PLUGIN KIND WIDTH HEIGHT COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tool/render_engine.h"
#include "tool/render_settings.h"

using namespace speckwell;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PLUGIN KIND WIDTH HEIGHT COUNT\n", argv[0]);
    return 2;
  }
  try {
    tool::RenderValues values;
    values.noise = argv[2];
    values.hue = 10.0;
    values.lightness = 25.0;
    values.saturation = 50.0;
    const tool::RenderSettings settings =
        tool::CheckRenderValues(values, tool::ValueNames::kOptions);
    const host::PluginLibrary library(argv[1]);
    tool::Renderer renderer(library, settings.match_name);
    host::Image8 input(std::atoi(argv[3]), std::atoi(argv[4]));
    for (size_t i = 0; i < input.pixels.size(); ++i) {
      input.pixels[i] = Pixel8{255, uint8_t(i * 7), uint8_t(i * 13), uint8_t(i >> 5)};
    }
    host::FrameGeometry frame;
    frame.width = input.width;
    frame.height = input.height;
    for (int i = 0, count = std::atoi(argv[5]); i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const host::Image8 output = renderer.Render(settings.controls, frame, input);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("%.9f\n", took.count());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_layer_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
