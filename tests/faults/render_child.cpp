// Child process of the fault tests: renders small layers through the plug-in
// library with our host layer and prints, for each case, what came back and
// what the render did to the output layer and the host:
//   <variant> mode=<m> amounts=<zero|set> code=<c> output=<kept|written> copies=<n> grain=<n>
// and finally "failed_mallocs=<n>" (-1 when the allocator shim is not loaded).
// Started by tests/faults_memory_test.cpp, with and without the failing-malloc shim.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "host/plugin_host.h"

namespace host = speckwell::host;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
    return 2;
  }
  try {
    const host::PluginLibrary library(argv[1]);
    for (const char* variant : {"ZOLT Speckwell", "ZOLT Speckwell2"}) {
      host::EffectInstance instance(library, variant);
      const bool fixed = instance.fixed_sliders();
      for (int32_t mode : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        for (bool zero : {true, false}) {
          host::Image8 input(9, 7);
          for (size_t i = 0; i < input.pixels.size(); ++i) {
            input.pixels[i] =
                Pixel8{uint8_t(200 + i % 50), uint8_t(i * 37), uint8_t(i * 11), uint8_t(i * 3)};
          }
          host::Image8 output(9, 7);
          for (Pixel8& p : output.pixels) p = Pixel8{0xAB, 0xCD, 0xEF, 0x12};
          const host::Image8 before = output;
          host::ControlValues values;
          values.noise_type = mode;
          if (!zero) {
            values.fixed_amounts = {0x4000, 0x2000, 0x3000};
            values.percent_amounts = {25.0, 12.5, 18.75};
          }
          const int copies = instance.record().copy_layer_calls;
          const int grains = instance.record().grain_calls;
          Layer8 in = input.layer();
          Layer8 out = output.layer();
          const host::CommandResult result =
              instance.Render(values, host::FrameGeometry{}, in, out);
          const bool kept = std::memcmp(before.pixels.data(), output.pixels.data(),
                                        output.pixels.size() * sizeof(Pixel8)) == 0;
          std::printf("%s mode=%d amounts=%s code=%d output=%s copies=%d grain=%d\n",
                      fixed ? "fixed" : "float", mode, zero ? "zero" : "set", result.code,
                      kept ? "kept" : "written", instance.record().copy_layer_calls - copies,
                      instance.record().grain_calls - grains);
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render child: %s\n", e.what());
    return 1;
  }
  using Counter = long (*)();
  const auto counter = reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "speckwell_failed_mallocs"));
  std::printf("failed_mallocs=%ld\n", counter != nullptr ? counter() : -1L);
  return 0;
}
