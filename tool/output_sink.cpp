/*
 * Turns rendered 8-bit frames into output files along two paths. One combines a frame with its
 * layer and writes it at once on the calling worker; the other parks frames in memory by index
 * until Finish encodes the whole animation. Workers share the set of said notes, guarded by a
 * mutex, and the frame slots, which take no lock.
 */
#include "tool/output_sink.h"

#include <cmath>

#include "plates/messages.h"
#include "tool/value_checks.h"

namespace speckwell::tool {

void FileSink::Note(const std::string& note) {
  const std::lock_guard<std::mutex> lock(notes_mutex_);
  // Notes are compared by their full text, so two that differ in one character are both said.
  if (said_.insert(note).second) plates::Notice(note);
}

plates::PlateOptions FileSink::OptionsOf(int64_t index) const {
  plates::PlateOptions options = options_;
  if (provenance_) options.provenance = provenance_(index);
  return options;
}

void FileSink::Put(int64_t index, const std::string& path, const plates::Plate& layer,
                   const plates::EncodedPlate& encoded, host::Image8 rendered) {
  plates::WritePlate(path, layer, plates::ApplyEffect(layer, encoded, rendered), OptionsOf(index),
                     formats_, [this](const std::string& note) { Note(note); });
}

void FileSink::PutFrame8(int64_t index, const std::string& path, const plates::Frame8& input,
                         host::Image8 rendered) {
  plates::WriteFrame8(path, input, rendered, OptionsOf(index), formats_,
                      [this](const std::string& note) { Note(note); });
}

GifSink::GifSink(std::string path, int64_t frames, int frames_per_second)
    : path_(std::move(path)), frames_per_second_(frames_per_second), frames_(size_t(frames)) {
  const int delay = plates::GifDelayFor(frames_per_second);
  // With a delay of 3 at 30 frames per second, 3 * 30 = 90, so the note gives round(10000 / 3) /
  // 100 = 33.33. A delay of 4 at 25 makes exactly 100 and stays silent.
  if (delay * frames_per_second != 100) {
    plates::Notice(plates::Quoted(path_) +
                   ": a GIF holds frame delays in hundredths of a second; " +
                   std::to_string(frames_per_second) + " frames per second are written as " +
                   FormatNumber(std::round(10000.0 / delay) / 100.0) + " (a delay of " +
                   FormatNumber(delay / 100.0) + " s)");
  }
}

void GifSink::Put(int64_t index, const std::string&, const plates::Plate& layer,
                  const plates::EncodedPlate&, host::Image8 rendered) {
  Keep(index, layer.alpha >= 0, std::move(rendered));
}

void GifSink::PutFrame8(int64_t index, const std::string&, const plates::Frame8& input,
                        host::Image8 rendered) {
  Keep(index, input.header.alpha >= 0, std::move(rendered));
}

void GifSink::Keep(int64_t index, bool alpha, host::Image8 rendered) {
  if (alpha) {
    std::call_once(alpha_note_, [&] {
      plates::Notice(plates::Quoted(path_) + ": GIF frames are written without alpha");
    });
  }
  // The vector has its full size from construction and each index comes once, so workers write
  // separate elements. Resizing it during the run would break that.
  frames_[size_t(index)] = std::move(rendered);
}

void GifSink::Finish() { plates::WriteAnimatedGif(path_, frames_, frames_per_second_); }

}  // namespace speckwell::tool
