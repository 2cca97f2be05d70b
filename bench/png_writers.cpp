// PNG writers side by side on the same frames: OpenImageIO's (as the tool
// wrote PNG files before), libpng used directly with chosen filters, zlib
// level and strategy, libspng, and the tool's own (rows filtered here,
// deflated by libdeflate). Every writer encodes into memory, as the tool
// does before its checked writes to the temporary file's descriptor.
//
//   speckwell_png_bench [--rounds N] frame.png ...
//
// Each frame is written as 8-bit RGBA and as RGB (alpha dropped). A round
// runs every writer once on every frame and layout, in a shuffled order, so
// that a slow moment of a shared machine falls on all of them; the table
// gives the median time over rounds (summed over the frames), the time of
// OpenImageIO's writer over it (higher is faster), the file size over
// OpenImageIO's, and whether the target (at least 1.3 x faster, at most 2 %
// larger) is met. Every file is decoded again and compared with the frame.
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plates/png_writer.h"

namespace speckwell::bench {
namespace {

using Bytes = std::vector<unsigned char>;

// One picture held in memory as the input of every writer here. The writers take rows as tightly
// packed, so pixels has to hold exactly width * height * channels bytes, with channels 4 for RGBA
// or 3 for RGB.
struct Frame {
  std::string name;
  int width = 0;
  int height = 0;
  int channels = 0;
  Bytes pixels;  // 8-bit, interleaved
};

// Shared by WithOiio and WithOurs, so that both describe the frame alike. The alpha attribute
// tells OpenImageIO that colour is not multiplied by alpha; without it the writer would divide
// colour by alpha, and the decoded pixels could differ from the frame's.
OIIO::ImageSpec SpecOf(const Frame& f) {
  OIIO::ImageSpec spec(f.width, f.height, f.channels, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:ColorSpace", "sRGB");
  if (f.channels == 4) spec.attribute("oiio:UnassociatedAlpha", 1);
  return spec;
}

// The name "memory.png" touches no file: the proxy takes the bytes, and it has to be set before
// open. memory is declared before out so that it outlives the writer that points to it.
Bytes WithOiio(const Frame& f) {
  OIIO::Filesystem::IOVecOutput memory;
  auto out = OIIO::ImageOutput::create("png");
  if (!out || !out->set_ioproxy(&memory) || !out->open("memory.png", SpecOf(f)) ||
      !out->write_image(OIIO::TypeDesc::UINT8, f.pixels.data()) || !out->close()) {
    throw std::runtime_error("OpenImageIO: " + (out ? out->geterror() : OIIO::geterror()));
  }
  out.reset();
  return memory.buffer();
}

// filters is a bit mask. With several bits set libpng tries those filters on each row and picks
// one, which costs time; with a single bit there is nothing to choose.
struct LibpngSettings {
  int filters;   // PNG_ALL_FILTERS, PNG_FILTER_PAETH, ...
  int level;     // zlib level
  int strategy;  // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE
};

// libpng hands over the file piece by piece; the pointer it returns here is the &out that
// WithLibpng gave to png_set_write_fn.
void AppendToBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

Bytes WithLibpng(const Frame& f, const LibpngSettings& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: no write struct");
  Bytes out;
  // libpng reports an error by jumping back to this point, where setjmp then returns nonzero. out
  // is declared above it so that the jump skips no destructor, and png and info are not changed
  // between here and a possible jump, so they can still be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng: write failed");
  }
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  png_set_IHDR(png, info, png_uint_32(f.width), png_uint_32(f.height), 8,
               f.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_ABSOLUTE);
  // Filters, level and strategy have to be in place before the first row, when libpng sets up its
  // row buffers and the zlib stream.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
  png_set_compression_level(png, s.level);
  png_set_compression_strategy(png, s.strategy);
  png_write_info(png, info);
  // Bytes in one packed row: an RGB frame 100 wide has rows of 300 bytes, so row 2 starts at byte
  // 600.
  const size_t row = size_t(f.width) * size_t(f.channels);
  for (int y = 0; y < f.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(f.pixels.data() + size_t(y) * row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The order is level, then filters, the reverse of LibpngSettings; the brace lists in Writers()
// depend on it.
struct SpngSettings {
  int level;
  int filters;  // SPNG_FILTER_CHOICE_ALL, ...
};

Bytes WithSpng(const Frame& f, const SpngSettings& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) throw std::runtime_error("libspng: no context");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, s.level);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, s.filters);
  // Zeroed, so the fields not set below keep 0, which in a PNG header means the standard
  // compression and filter methods and no interlacing.
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(f.width);
  ihdr.height = uint32_t(f.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = f.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  // The same rendering intent as PNG_sRGB_INTENT_ABSOLUTE in WithLibpng.
  spng_set_srgb(ctx, 3);
  int error =
      spng_encode_image(ctx, f.pixels.data(), f.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  // One error variable serves both steps: a failed encode skips this call and keeps its code, and
  // a failed call stores its own. Either way data is null.
  void* data = error ? nullptr : spng_get_png_buffer(ctx, &size, &error);
  // The finished buffer belongs to the caller once fetched, so it outlives the context and has to
  // be released with free below, after the copy.
  spng_ctx_free(ctx);
  if (!data) throw std::runtime_error(std::string("libspng: ") + spng_strerror(error));
  Bytes out(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  std::free(data);
  return out;
}

// The header is built inside the call and so counts in the measured time, as the spec does in
// WithOiio.
Bytes WithOurs(const Frame& f, int level, plates::PngFilter filter) {
  plates::PngImage image{
      f.pixels.data(), f.width, f.height, f.channels, 8, ptrdiff_t(f.width) * f.channels, {}};
  return plates::EncodePng(image, *plates::PngHeaderFor(SpecOf(f)), level, filter);
}

// The decoded pixels (by OpenImageIO's reader) must be the frame's.
void CheckDecodes(const Bytes& file, const Frame& f, const std::string& writer) {
  OIIO::Filesystem::IOMemReader memory(const_cast<unsigned char*>(file.data()), file.size());
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // as stored, not multiplied by alpha
  auto in = OIIO::ImageInput::create("png");
  OIIO::ImageSpec read;
  // A proxy that is refused and a file that does not open both end with a null in, so one test
  // below covers them and a missing reader.
  if (in && !(in->set_ioproxy(&memory) && in->open("memory.png", read, config))) in.reset();
  Bytes back(f.pixels.size());
  if (!in || in->spec().nchannels != f.channels ||
      !in->read_image(0, 0, 0, f.channels, OIIO::TypeDesc::UINT8, back.data()) ||
      back != f.pixels) {
    // A wrong channel count, a failed read and differing bytes share the second message.
    const std::string why =
        !in ? "it does not open: " + OIIO::geterror() : "its pixels are not the frame's";
    throw std::runtime_error(writer + ": the file of " + f.name + " is wrong: " + why);
  }
}

// write returns a complete PNG file and throws on failure; Run times exactly this call.
struct Writer {
  std::string name;
  std::function<Bytes(const Frame&)> write;
};

// The order is that of the table's rows, and OpenImageIO has to stay first: Run takes entry 0 as
// the baseline and prints no verdict for it.
std::vector<Writer> Writers() {
  std::vector<Writer> w;
  w.push_back({"oiio (default)", WithOiio});
  const std::pair<const char*, LibpngSettings> libpng[] = {
      {"libpng all filters, zlib 6", {PNG_ALL_FILTERS, 6, Z_DEFAULT_STRATEGY}},
      {"libpng all filters, zlib 6 filtered", {PNG_ALL_FILTERS, 6, Z_FILTERED}},
      {"libpng all filters, zlib 3", {PNG_ALL_FILTERS, 3, Z_DEFAULT_STRATEGY}},
      {"libpng all filters, zlib 1", {PNG_ALL_FILTERS, 1, Z_DEFAULT_STRATEGY}},
      {"libpng paeth, zlib 6", {PNG_FILTER_PAETH, 6, Z_DEFAULT_STRATEGY}},
      {"libpng paeth, zlib 3", {PNG_FILTER_PAETH, 3, Z_DEFAULT_STRATEGY}},
      {"libpng up, zlib rle", {PNG_FILTER_UP, 6, Z_RLE}},
  };
  for (const auto& [name, s] : libpng) {
    // The settings are copied into the closure, because the array they come from is gone when this
    // function returns.
    w.push_back({name, [s = s](const Frame& f) { return WithLibpng(f, s); }});
  }
  const std::pair<const char*, SpngSettings> spng[] = {
      {"libspng all filters, 6", {6, SPNG_FILTER_CHOICE_ALL}},
      {"libspng all filters, 3", {3, SPNG_FILTER_CHOICE_ALL}},
      {"libspng paeth, 6", {6, SPNG_FILTER_CHOICE_PAETH}},
  };
  for (const auto& [name, s] : spng) {
    w.push_back({name, [s = s](const Frame& f) { return WithSpng(f, s); }});
  }
  // libdeflate's levels go up to 12, past zlib's 9.
  for (int level : {1, 3, 4, 5, 6, 7, 9, 12}) {
    w.push_back({"libdeflate all filters, " + std::to_string(level), [level](const Frame& f) {
                   return WithOurs(f, level, plates::PngFilter::kAdaptive);
                 }});
  }
  w.push_back({"libdeflate paeth, 6",
               [](const Frame& f) { return WithOurs(f, 6, plates::PngFilter::kPaeth); }});
  return w;
}

// Takes a copy, so the caller's samples keep their order. v must not be empty. An even count
// averages the middle two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Where the file cannot be read the three strings stay empty and the run goes on; the values are
// only printed.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Frame Read(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) throw std::runtime_error(path + ": " + OIIO::geterror());
  const OIIO::ImageSpec& spec = in->spec();
  // WithoutAlpha walks the pixels in steps of four bytes, so other channel counts are refused
  // here.
  if (spec.nchannels != 4) throw std::runtime_error(path + ": want an RGBA frame");
  Frame f{path, spec.width, spec.height, 4, {}};
  f.pixels.resize(size_t(f.width) * size_t(f.height) * 4);
  if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, f.pixels.data())) {
    throw std::runtime_error(path + ": " + in->geterror());
  }
  return f;
}

// Copies three bytes of every four: from RGBARGBA, i = 0 takes bytes 0 to 2 and i = 4 takes bytes
// 4 to 6. The suffix in the name lets a failed check tell which layout it was.
Frame WithoutAlpha(const Frame& f) {
  Frame rgb{f.name + " (RGB)", f.width, f.height, 3, {}};
  rgb.pixels.reserve(f.pixels.size() / 4 * 3);
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    rgb.pixels.insert(rgb.pixels.end(), f.pixels.begin() + ptrdiff_t(i),
                      f.pixels.begin() + ptrdiff_t(i + 3));
  }
  return rgb;
}

int Run(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --rounds with nothing after it falls through and is taken as a path.
    if (arg == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, which becomes one round, so Median always has a
      // sample.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::cerr << "usage: speckwell_png_bench [--rounds N] frame.png ...\n";
    return 2;
  }
  OIIO::attribute("threads", 1);  // every writer on one thread, as each frame in flight is
  std::vector<Frame> layouts[2];  // RGBA, RGB
  for (const std::string& p : paths) {
    layouts[0].push_back(Read(p));
    layouts[1].push_back(WithoutAlpha(layouts[0].back()));
  }
  const std::vector<Writer> writers = Writers();
  // seconds[layout][writer][round], summed over frames; sizes summed too.
  std::vector<std::vector<std::vector<double>>> seconds(
      2, std::vector<std::vector<double>>(writers.size(), std::vector<double>(size_t(rounds))));
  std::vector<std::vector<size_t>> sizes(2, std::vector<size_t>(writers.size(), 0));
  // Indices into layouts, writers and the frames of a layout. Both layouts hold the frames in the
  // order of paths, so one frame index fits either.
  struct Job {
    size_t layout, writer, frame;
  };
  std::vector<Job> jobs;
  for (size_t l = 0; l < 2; ++l) {
    for (size_t w = 0; w < writers.size(); ++w) {
      for (size_t f = 0; f < paths.size(); ++f) jobs.push_back({l, w, f});
    }
  }
  // The fixed seed repeats the same orders from run to run with the same arguments, while the
  // generator carries on between rounds, so each round gets a new shuffle.
  std::mt19937 shuffle(20270102);
  const std::string load_before = LoadAverage();
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(jobs.begin(), jobs.end(), shuffle);
    for (const Job& j : jobs) {
      const Frame& frame = layouts[j.layout][j.frame];
      const auto start = std::chrono::steady_clock::now();
      const Bytes file = writers[j.writer].write(frame);
      const auto stop = std::chrono::steady_clock::now();
      // Added up over the frames of a round, so the median is taken over totals for the whole set
      // and not over single frames.
      seconds[j.layout][j.writer][size_t(r)] += std::chrono::duration<double>(stop - start).count();
      // Later rounds encode the same frames with the same settings, so one check is enough, and
      // adding sizes in every round would multiply them by the number of rounds. The check runs
      // after stop and is not timed.
      if (r == 0) {
        CheckDecodes(file, frame, writers[j.writer].name);
        sizes[j.layout][j.writer] += file.size();
      }
    }
  }
  const std::string load_after = LoadAverage();
  std::printf("PNG writers: %zu frame(s) of %d x %d, %d interleaved rounds, one thread each\n",
              paths.size(), layouts[0][0].width, layouts[0][0].height, rounds);
  std::printf("load average (1, 5, 15 min) before: %s; after: %s; %u cores\n", load_before.c_str(),
              load_after.c_str(), std::thread::hardware_concurrency());
  std::printf("target: at least 1.3 x faster than oiio, at most 2 %% larger\n\n");
  const char* layout_names[] = {"RGBA", "RGB"};
  for (size_t l = 0; l < 2; ++l) {
    std::printf("%-38s %10s %9s %12s %8s  %s\n", layout_names[l], "ms/frame", "speed",
                "bytes/frame", "size", "target");
    // Entry 0 is OpenImageIO's writer, measured on this same layout.
    const double base_time = Median(seconds[l][0]);
    const double base_size = double(sizes[l][0]);
    for (size_t w = 0; w < writers.size(); ++w) {
      const double t = Median(seconds[l][w]);
      // With a base of 0.200 s, a writer at 0.125 s has speed 1.6; with a size ratio of 1.01 it
      // meets the target, with 1.03 it misses in spite of its speed.
      const double speed = base_time / t;
      const double size = double(sizes[l][w]) / base_size;
      // Time and bytes are sums over the frames and are divided by their count here: 0.5 s for two
      // frames prints as 250.0 ms. The two ratios need no such division.
      std::printf("%-38s %10.1f %8.2fx %12.0f %8.4f  %s\n", writers[w].name.c_str(),
                  t * 1000 / double(paths.size()), speed,
                  double(sizes[l][w]) / double(paths.size()), size,
                  w == 0 ? "" : (speed >= 1.3 && size <= 1.02 ? "met" : "missed"));
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace
}  // namespace speckwell::bench

// A failed encode or check ends up here as an exception and gives status 1 with no table, since
// printing starts after the last round; a call without frames gives 2.
int main(int argc, char** argv) {
  try {
    return speckwell::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "speckwell_png_bench: " << e.what() << "\n";
    return 1;
  }
}
