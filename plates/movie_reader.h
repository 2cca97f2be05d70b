// Movie frames by number, decoded with FFmpeg's libraries. The image
// library's movie reader finds a frame by a timestamp it computes and never
// drains the decoder at the end of the stream, so it loses the frames a
// stream with B-frames holds back at its end; this reader names every frame
// by its place in presentation order and checks that it decoded that frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace speckwell::plates {

class MovieReader {
 public:
  // Opens the movie at `name` (an MP4 or QuickTime, Matroska or AVI file,
  // decided from its first bytes) and indexes its first video stream. `what`
  // names the file in errors (ToolError).
  MovieReader(const std::string& name, std::string what);
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  // The frames in the stream, counted from its packets.
  int frames() const { return frames_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Frame `frame` (from 0, in presentation order) into `pixels`: rows top
  // down, `channels` (1: gray, 3: RGB, 4: RGBA) of `bytes` (1, or 2 in native
  // order) each, converted as FFmpeg converts to RGB. Throws ToolError naming
  // the frame when it is not one of the movie's or does not decode.
  void Read(int frame, int channels, int bytes, void* pixels);

 private:
  // Decodes from the key frame at or before `from` (the stream's first
  // frame when none), drains the decoder at the end of the stream, and hands
  // every frame to `take` until it returns true; false when the stream ended
  // first.
  bool Walk(const int64_t* from, const std::function<bool(AVFrame&)>& take);
  void Convert(const AVFrame& decoded, int frame, int channels, int bytes, void* pixels) const;

  std::string what_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* decoded_ = nullptr;
  int stream_ = -1;
  int width_ = 0;
  int height_ = 0;
  int frames_ = 0;
  // Each frame's presentation time, in order; empty when the packets carry
  // no usable times and frames are counted from the start instead.
  std::vector<int64_t> times_;
  int64_t first_decode_time_ = 0;
};

}  // namespace speckwell::plates
