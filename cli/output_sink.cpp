/*
 * Writes each frame as it arrives, or stores it under its index until Finish makes the GIF.
 */
#include "cli/output_sink.h"

#include "cli/messages.h"

namespace speckwell::cli {

void FileSink::Put(int64_t, const std::string& path, host::Image8 image, int channels) {
  WriteImage(path, image, channels, formats_);
}

GifSink::GifSink(std::string path, int64_t frames, int frames_per_second)
    : path_(std::move(path)), frames_per_second_(frames_per_second), frames_(size_t(frames)) {}

void GifSink::Put(int64_t index, const std::string&, host::Image8 image, int channels) {
  if (channels == 4) {
    std::call_once(alpha_note_,
                   [&] { Notice(Quoted(path_) + ": GIF frames are written without alpha"); });
  }
  // Each index has its own slot in a vector sized up front, so concurrent workers need no lock
  // here.
  frames_[size_t(index)] = std::move(image);
}

void GifSink::Finish() { WriteAnimatedGif(path_, frames_, frames_per_second_); }

}  // namespace speckwell::cli
