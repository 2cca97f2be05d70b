// Where rendered frames go: one file per frame, or one animated GIF that
// holds them all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/image_io.h"
#include "host/plugin_host.h"

namespace speckwell::cli {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Frame `index` of the run, rendered, for `path`; `channels` is what the
  // input had (3 or 4). Called from the workers, once per index.
  virtual void Put(int64_t index, const std::string& path, host::Image8 image, int channels) = 0;
  // After the last frame.
  virtual void Finish() {}
};

// Each frame written to its own file as it comes.
class FileSink : public OutputSink {
 public:
  explicit FileSink(FormatPolicy formats) : formats_(std::move(formats)) {}
  void Put(int64_t index, const std::string& path, host::Image8 image, int channels) override;

 private:
  FormatPolicy formats_;
};

// The frames kept in order and written as one GIF at the end.
class GifSink : public OutputSink {
 public:
  GifSink(std::string path, int64_t frames, int frames_per_second);
  void Put(int64_t index, const std::string& path, host::Image8 image, int channels) override;
  void Finish() override;

 private:
  std::string path_;
  int frames_per_second_;
  std::vector<host::Image8> frames_;
  std::once_flag alpha_note_;
};

}  // namespace speckwell::cli
