// Opening a media file for decoding over FFmpeg, shared by the deck decoder
// and the preview. The file is read through our own I/O callbacks on one
// descriptor and demuxers get no way to open anything else: playlist-style
// formats could otherwise reach other files or the network. Only the
// demuxers and codecs of the native formats are accepted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "os/result.h"

struct AVCodecContext;
struct AVFrame;
struct SwrContext;
struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace vt::audio {

inline constexpr int kMediaIoBuffer = 64 * 1024;

// An opened, probed file. Frees the demuxer, then its I/O, then the file.
struct MediaInput {
  MediaInput() = default;
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;
  ~MediaInput();

  std::FILE* file = nullptr;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
};

// "Can't open the file: " and the system's text when the file cannot be
// opened; `probe_failure` when no accepted demuxer recognises it. The file
// name's extension is the prober's only hint.
Result<std::unique_ptr<MediaInput>> open_media_input(const std::filesystem::path& path,
                                                     std::string_view probe_failure);

// The default audio track: "No audio track in this file." when the file has
// no track at all, "No audio in this file." when none of them is audio.
Result<int> default_audio_stream(AVFormatContext* fmt);

// A decoder opened for the track's codec; null when the codec is not one of
// the native ones or cannot be opened.
AVCodecContext* open_audio_codec(const AVStream* stream);

// The frame count the track declares at `rate`; 0 when the file only
// estimates one (from the bit rate) or gives none.
uint64_t declared_frames(const AVFormatContext* fmt, const AVStream* stream, uint32_t rate);

// Turns decoded blocks of any sample format into interleaved 32-bit float,
// keeping the block's channels; the converter is remade when the format,
// layout or rate of the blocks changes.
class FloatConverter {
 public:
  FloatConverter();
  FloatConverter(const FloatConverter&) = delete;
  FloatConverter& operator=(const FloatConverter&) = delete;
  ~FloatConverter();
  // frames x channels samples, valid until the next call; an error text when
  // the block cannot be converted.
  Result<std::span<const float>> convert(const AVFrame* frame);

 private:
  struct Layout;
  SwrContext* swr_ = nullptr;
  std::unique_ptr<Layout> layout_;
  int format_ = -1;
  int rate_ = 0;
  std::vector<float> out_;
};

// FFmpeg's text for an error code.
std::string av_error_text(int code);

}  // namespace vt::audio
