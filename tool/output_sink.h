// Where rendered frames go: one file per frame, or one animated GIF that
// holds them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "plates/frame8_io.h"
#include "plates/image_io.h"
#include "plates/plate.h"

namespace speckwell::tool {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Frame `index` of the run for `path`: `layer` as handed to the plug-in
  // (`encoded`), and what it rendered. Called from the workers, once per index.
  virtual void Put(int64_t index, const std::string& path, const plates::Plate& layer,
                   const plates::EncodedPlate& encoded, host::Image8 rendered) = 0;
  // The same for an input on the 8-bit road. Sinks of plate renders only
  // (a wedge's cells, the preview's views) keep this refusal.
  virtual void PutFrame8(int64_t, const std::string& path, const plates::Frame8&, host::Image8) {
    throw std::logic_error("an 8-bit road frame for " + path + " reached a sink of plates");
  }
  // After the last frame.
  virtual void Finish() {}
};

// Each frame written to its own file as it comes, as a plate. A note the
// writer makes about the format (the same for every frame) is said once.
// `provenance` gives what frame `index`'s header records (none: nothing).
class FileSink : public OutputSink {
 public:
  using FrameProvenance = std::function<plates::Provenance(int64_t index)>;
  FileSink(plates::FormatPolicy formats, plates::PlateOptions options,
           FrameProvenance provenance = {})
      : formats_(std::move(formats)),
        options_(std::move(options)),
        provenance_(std::move(provenance)) {}
  void Put(int64_t index, const std::string& path, const plates::Plate& layer,
           const plates::EncodedPlate& encoded, host::Image8 rendered) override;
  void PutFrame8(int64_t index, const std::string& path, const plates::Frame8& input,
                 host::Image8 rendered) override;

 private:
  // Says a note about the format once.
  void Note(const std::string& note);
  // The plate options with what frame `index` records.
  plates::PlateOptions OptionsOf(int64_t index) const;

  plates::FormatPolicy formats_;
  plates::PlateOptions options_;
  FrameProvenance provenance_;
  std::mutex notes_mutex_;
  std::set<std::string> said_;
};

// The 8-bit frames kept in order and written as one GIF at the end.
class GifSink : public OutputSink {
 public:
  GifSink(std::string path, int64_t frames, int frames_per_second);
  void Put(int64_t index, const std::string& path, const plates::Plate& layer,
           const plates::EncodedPlate& encoded, host::Image8 rendered) override;
  void PutFrame8(int64_t index, const std::string& path, const plates::Frame8& input,
                 host::Image8 rendered) override;
  void Finish() override;

 private:
  std::string path_;
  int frames_per_second_;
  void Keep(int64_t index, bool alpha, host::Image8 rendered);

  std::vector<host::Image8> frames_;
  std::once_flag alpha_note_;
};

}  // namespace speckwell::tool
