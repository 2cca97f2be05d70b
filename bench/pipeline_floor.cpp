// The floor under the tool's render of a sequence: the same reader and the
// same writer, without the effect, for scripts/bench-pipeline.sh.
//
//   speckwell_pipeline_floor copy --jobs N --out FOLDER --ext EXT
//                            [--pixels-from FOLDER] INPUT...
//     reads every input as the tool reads it (the 8-bit road or the plate
//     path, as the output format chooses) and writes it to
//     FOLDER/<input's stem>.EXT, N frames at a time. With --pixels-from,
//     what is written are the pixels of the files there (the tool's own
//     outputs, read first; "preload S" says how long that took, to be taken
//     off the run's time): an encoder's time depends on what it encodes, and
//     noise encodes faster than the smooth picture under it.
//   speckwell_pipeline_floor writers --rounds R --out FOLDER INPUT.png
//     encodes the input's frame R times with the tool's PNG writer and with
//     OpenImageIO's own, interleaved, and prints one line per writer: its
//     name, the median seconds of one encode and the file's bytes.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/plate.h"

namespace fs = std::filesystem;
namespace plates = speckwell::plates;

namespace {

struct Options {
  std::string mode;
  int jobs = 1;
  int rounds = 5;
  fs::path out = ".";
  std::string ext = "png";
  fs::path pixels_from;
  std::vector<fs::path> inputs;
};

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw std::runtime_error("usage: speckwell_pipeline_floor copy|writers ...");
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--jobs") {
      o.jobs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--out") {
      o.out = value();
    } else if (arg == "--ext") {
      o.ext = value();
    } else if (arg == "--pixels-from") {
      o.pixels_from = value();
    } else {
      o.inputs.emplace_back(arg);
    }
  }
  if (o.inputs.empty()) throw std::runtime_error("no input");
  return o;
}

plates::RoadInputFile Read(const fs::path& input, const fs::path& output) {
  const plates::PlateOptions options;
  return plates::ReadRoadInput(input, "-i", options, plates::RoadOutputFor(output, options, false));
}

// One input read and `pixels` written as the tool would, with nothing rendered.
void CopyOne(const fs::path& input, const plates::RoadInputFile* pixels, const fs::path& output) {
  const plates::PlateOptions options;
  const plates::RoadInputFile read = Read(input, output);
  const plates::RoadInputFile& written = pixels != nullptr ? *pixels : read;
  if (written.frame8) {
    plates::WriteFrame8(output, *written.frame8, written.frame8->frame, options, {},
                        [](const std::string&) {});
  } else {
    plates::WritePlate(output, written.plate, written.plate.pixels(), options, {},
                       [](const std::string&) {});
  }
}

int Copy(const Options& o) {
  const auto output = [&](size_t i) { return o.out / (o.inputs[i].stem().string() + "." + o.ext); };
  std::vector<plates::RoadInputFile> pixels;
  const auto preload = std::chrono::steady_clock::now();
  if (!o.pixels_from.empty()) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(o.pixels_from)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.size() != o.inputs.size()) {
      throw std::runtime_error("--pixels-from holds " + std::to_string(files.size()) +
                               " files for " + std::to_string(o.inputs.size()) + " inputs");
    }
    for (size_t i = 0; i < files.size(); ++i) pixels.push_back(Read(files[i], output(i)));
  }
  std::printf("preload %.6f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - preload).count());
  std::atomic<size_t> next{0};
  std::mutex failed_mutex;
  std::string failed;
  std::vector<std::thread> workers;
  for (int w = 0; w < o.jobs; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < o.inputs.size(); i = next++) {
        try {
          CopyOne(o.inputs[i], pixels.empty() ? nullptr : &pixels[i], output(i));
        } catch (const std::exception& e) {
          const std::lock_guard<std::mutex> lock(failed_mutex);
          failed = e.what();
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  if (!failed.empty()) {
    std::fprintf(stderr, "speckwell_pipeline_floor: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Writers(const Options& o) {
  const plates::PlateOptions options;
  const fs::path tool_out = o.out / "writer-tool.png";
  const fs::path oiio_out = o.out / "writer-oiio.png";
  plates::RoadInputFile read = plates::ReadRoadInput(
      o.inputs[0], "-i", options, plates::RoadOutputFor(tool_out, options, false));
  if (!read.frame8) throw std::runtime_error("the writers' input must be an 8-bit PNG");
  const plates::Frame8& frame = *read.frame8;
  const OIIO::ImageSpec& spec = frame.header.specs[0];
  std::vector<uint8_t> interleaved(frame.frame.pixels.size() * size_t(spec.nchannels));
  plates::PixelsFromFrame(frame.frame.pixels.data(), spec.nchannels, interleaved.data(),
                          frame.frame.pixels.size());
  std::vector<double> tool_seconds, oiio_seconds;
  for (int r = 0; r < o.rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    plates::WriteFrame8(tool_out, frame, frame.frame, options, {}, [](const std::string&) {});
    tool_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    auto writer = OIIO::ImageOutput::create(oiio_out.string());
    OIIO::ImageSpec plain(spec.width, spec.height, spec.nchannels, OIIO::TypeUInt8);
    if (!writer || !writer->open(oiio_out.string(), plain) ||
        !writer->write_image(OIIO::TypeUInt8, interleaved.data()) || !writer->close()) {
      throw std::runtime_error("OpenImageIO's PNG writer failed");
    }
    oiio_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("tool %.6f %ju\n", Median(tool_seconds), uintmax_t(fs::file_size(tool_out)));
  std::printf("oiio %.6f %ju\n", Median(oiio_seconds), uintmax_t(fs::file_size(oiio_out)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = Parse(argc, argv);
  if (o.mode == "copy") return Copy(o);
  if (o.mode == "writers") return Writers(o);
  throw std::runtime_error("unknown mode " + o.mode + " (copy or writers)");
} catch (const std::exception& e) {
  std::fprintf(stderr, "speckwell_pipeline_floor: %s\n", e.what());
  return 2;
}
