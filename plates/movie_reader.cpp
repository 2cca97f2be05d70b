#include "plates/movie_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string_view>

#include "plates/errors.h"

namespace speckwell::plates {
namespace {

std::string AvText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The demuxer for the container the first bytes name, as the tool's format
// sniffing named it: never one that FFmpeg guesses, since some (playlists,
// concatenation lists) open further files named inside the file.
const char* ContainerOf(const std::string& name) {
  char head[12] = {};
  std::ifstream in(name, std::ios::binary);
  in.read(head, sizeof head);
  const std::string_view bytes(head, size_t(in.gcount()));
  if (bytes.substr(0, 4) == "\x1A\x45\xDF\xA3") return "matroska";
  if (bytes.size() == 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "AVI ") {
    return "avi";
  }
  return "mov";
}

int64_t TimeOf(const AVFrame& frame) {
  return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

bool Damaged(const AVFrame& frame) {
  return (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0;
}

AVPixelFormat RgbFormat(int channels, int bytes) {
  switch (channels) {
    case 1:
      return bytes == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_GRAY16;
    case 3:
      return bytes == 1 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGB48;
    case 4:
      return bytes == 1 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGBA64;
    default:
      return AV_PIX_FMT_NONE;
  }
}

std::string FrameText(int frame) { return "frame " + std::to_string(frame); }

}  // namespace

MovieReader::MovieReader(const std::string& name, std::string what) : what_(std::move(what)) {
  // Decoders report damage on the library's log; the errors here say it once.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  const auto fail = [&](const std::string& why) {
    throw ToolError(what_ + " cannot be read: " + why);
  };
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&format_, ("file:" + name).c_str(),
                                         av_find_input_format(ContainerOf(name)), &options);
  av_dict_free(&options);
  if (opened < 0) fail(AvText(opened));
  if (const int found = avformat_find_stream_info(format_, nullptr); found < 0) {
    fail(AvText(found));
  }
  // The first video stream, as the image library's reader takes it (its
  // header sized the frames); cover art is not a frame.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* s = format_->streams[i];
    if (stream_ < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      stream_ = int(i);
    } else {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (stream_ < 0) fail("it holds no video stream");
  const AVStream* stream = format_->streams[stream_];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr)
    fail("no decoder for its " + std::string(avcodec_get_name(stream->codecpar->codec_id)) +
         " video");
  codec_ = avcodec_alloc_context3(decoder);
  packet_ = av_packet_alloc();
  decoded_ = av_frame_alloc();
  if (codec_ == nullptr || packet_ == nullptr || decoded_ == nullptr) throw std::bad_alloc();
  if (const int copied = avcodec_parameters_to_context(codec_, stream->codecpar); copied < 0) {
    fail(AvText(copied));
  }
  codec_->pkt_timebase = stream->time_base;
  // The tool renders frames in parallel already; one thread keeps each
  // reader's memory and start-up small.
  codec_->thread_count = 1;
  if (const int ready = avcodec_open2(codec_, decoder, nullptr); ready < 0) fail(AvText(ready));
  width_ = codec_->width;
  height_ = codec_->height;

  // The index: every packet of the stream is one frame, shown at its
  // presentation time (packets the container marks as not shown are not).
  bool timed = true;
  bool have_first = false;
  int64_t count = 0;
  while (av_read_frame(format_, packet_) >= 0) {
    if (packet_->stream_index == stream_ && (packet_->flags & AV_PKT_FLAG_DISCARD) == 0) {
      const int64_t shown = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      const int64_t decoded = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : shown;
      if (shown == AV_NOPTS_VALUE) {
        timed = false;
      } else {
        times_.push_back(shown);
      }
      if (decoded != AV_NOPTS_VALUE && (!have_first || decoded < first_decode_time_)) {
        first_decode_time_ = decoded;
        have_first = true;
      }
      if (++count > INT_MAX) fail("it has more than " + std::to_string(INT_MAX) + " frames");
    }
    av_packet_unref(packet_);
  }
  frames_ = int(count);
  std::sort(times_.begin(), times_.end());
  // Without a time for each frame, one for one, frames are counted from the start.
  if (!timed || std::adjacent_find(times_.begin(), times_.end()) != times_.end()) times_.clear();
  if (!have_first && !times_.empty()) first_decode_time_ = times_.front();
}

MovieReader::~MovieReader() {
  av_frame_free(&decoded_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

bool MovieReader::Walk(const int64_t* from, const std::function<bool(AVFrame&)>& take) {
  const int64_t at = from != nullptr ? *from : first_decode_time_;
  if (av_seek_frame(format_, stream_, at, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(format_, stream_, at, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
    return false;
  }
  avcodec_flush_buffers(codec_);
  bool draining = false;
  for (;;) {
    if (!draining) {
      if (av_read_frame(format_, packet_) < 0) {
        // The end (or what cannot be read) ends the stream: the frames the
        // decoder still holds come out now.
        draining = true;
        avcodec_send_packet(codec_, nullptr);
      } else {
        // A damaged packet loses its frame, which the caller finds missing.
        if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
      }
    }
    int received = 0;
    while ((received = avcodec_receive_frame(codec_, decoded_)) == 0) {
      const bool done = take(*decoded_);
      av_frame_unref(decoded_);
      if (done) return true;
    }
    if (received == AVERROR_EOF) return false;
    if (received != AVERROR(EAGAIN)) {
      if (draining) return false;
      // A damaged frame: the decoder goes on with the next packet.
    }
  }
}

void MovieReader::Read(int frame, int channels, int bytes, void* pixels) {
  const std::string which = what_ + " " + FrameText(frame);
  if (frame < 0 || frame >= frames_) {
    throw ToolError(what_ + " is a movie of " + std::to_string(frames_) + " frames; " +
                    FrameText(frame) + " is not one of them");
  }
  bool found = false, damaged = false;
  if (!times_.empty()) {
    // The frame shown at the frame's time, decoded from the key frame before
    // it; from the start when that key frame does not lead to it (a frame
    // that refers to frames before the key frame).
    const int64_t target = times_[size_t(frame)];
    const auto take = [&](AVFrame& f) {
      if (TimeOf(f) < target) return false;
      found = TimeOf(f) == target;
      damaged = found && Damaged(f);
      if (found && !damaged) Convert(f, frame, channels, bytes, pixels);
      return true;
    };
    Walk(&target, take);
    if (!found || damaged) {
      found = damaged = false;
      Walk(nullptr, take);
    }
  } else {
    int shown = 0;
    Walk(nullptr, [&](AVFrame& f) {
      if (shown++ < frame) return false;
      found = true;
      damaged = Damaged(f);
      if (!damaged) Convert(f, frame, channels, bytes, pixels);
      return true;
    });
  }
  if (damaged) throw ToolError(which + " cannot be read: it is damaged and does not decode whole");
  if (!found) {
    throw ToolError(which + " cannot be read: the decoder gives no frame for it (of the " +
                    std::to_string(frames_) + " the container lists)");
  }
}

void MovieReader::Convert(const AVFrame& decoded, int frame, int channels, int bytes,
                          void* pixels) const {
  const std::string which = what_ + " " + FrameText(frame);
  if (decoded.width != width_ || decoded.height != height_) {
    throw ToolError(which + " is " + std::to_string(decoded.width) + "x" +
                    std::to_string(decoded.height) + ", not the movie's " + std::to_string(width_) +
                    "x" + std::to_string(height_));
  }
  const AVPixelFormat to = RgbFormat(channels, bytes);
  const auto from = AVPixelFormat(decoded.format);
  // FFmpeg's own conversion to RGB (its programs' default filter), with the
  // frame's own matrix and range.
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> convert(
      to == AV_PIX_FMT_NONE ? nullptr
                            : sws_getContext(width_, height_, from, width_, height_, to,
                                             SWS_BICUBIC, nullptr, nullptr, nullptr),
      sws_freeContext);
  if (!convert) {
    const char* name = av_get_pix_fmt_name(from);
    throw ToolError(which + " cannot be read: no conversion of its pixels (" +
                    (name != nullptr ? name : "unknown") + ") to " + std::to_string(channels) +
                    " channels");
  }
  int* inverse = nullptr;
  int* table = nullptr;
  int source_full = 0, target_full = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(convert.get(), &inverse, &source_full, &table, &target_full,
                               &brightness, &contrast, &saturation) >= 0) {
    const int* matrix = decoded.colorspace != AVCOL_SPC_UNSPECIFIED
                            ? sws_getCoefficients(decoded.colorspace)
                            : inverse;
    if (decoded.color_range != AVCOL_RANGE_UNSPECIFIED) {
      source_full = decoded.color_range == AVCOL_RANGE_JPEG;
    }
    sws_setColorspaceDetails(convert.get(), matrix, source_full, table, target_full, brightness,
                             contrast, saturation);
  }
  // Into the library's own aligned rows (its vector code may write past a
  // row's end), then row by row into the caller's.
  uint8_t* rows[4] = {};
  int row_bytes[4] = {};
  if (av_image_alloc(rows, row_bytes, width_, height_, to, 64) < 0) throw std::bad_alloc();
  const std::unique_ptr<uint8_t, void (*)(uint8_t*)> owned(rows[0], [](uint8_t* p) { av_free(p); });
  const int made =
      sws_scale(convert.get(), decoded.data, decoded.linesize, 0, height_, rows, row_bytes);
  if (made != height_) throw ToolError(which + " cannot be read: its pixels did not convert");
  const size_t line = size_t(width_) * size_t(channels) * size_t(bytes);
  for (int y = 0; y < height_; ++y) {
    std::memcpy(static_cast<uint8_t*>(pixels) + size_t(y) * line,
                rows[0] + size_t(y) * size_t(row_bytes[0]), line);
  }
}

}  // namespace speckwell::plates
