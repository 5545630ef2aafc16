// Whole-file decoding into interleaved floats over the shared media input
// (our own I/O on one descriptor, native demuxers and codecs only), then one
// WAV buffer reserved at its final size.
#include "vt-audio/media/decode_to_wav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vt-audio/media/media_input.h"

namespace vt::audio {
namespace {

struct CodecContext {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~CodecContext() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

struct Decoded {
  std::vector<float> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t max_samples = 0;  // what one WAV file of the chosen form can hold
  FloatConverter converter;

  // Appends one decoded buffer; its rate and channel count replace the last ones.
  Status take(const AVFrame* f) {
    rate = f->sample_rate > 0 ? static_cast<uint32_t>(f->sample_rate) : 0;
    const int n = f->ch_layout.nb_channels;
    channels = n > 0 && n <= 0xffff ? static_cast<uint16_t>(n) : 0;
    if (rate == 0 || channels == 0) return {};
    auto floats = converter.convert(f);
    if (!floats) return floats.error();
    if (samples.size() + floats->size() > max_samples) return make_error(kWavTooLongText);
    samples.insert(samples.end(), floats->begin(), floats->end());
    return {};
  }

  // Takes every buffer the decoder holds; a damaged one is dropped.
  Status receive_all(CodecContext& c) {
    for (;;) {
      const int r = avcodec_receive_frame(c.ctx, c.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return make_error(av_error_text(r));
      Status took = take(c.frame);
      av_frame_unref(c.frame);
      if (!took) return took;
    }
  }
};

std::string errno_text() { return std::strerror(errno ? errno : EIO); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return make_error(errno_text());
  std::string bytes;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool failed = std::ferror(f);
  const std::string why = failed ? errno_text() : std::string();
  std::fclose(f);
  if (failed) return make_error(why);
  return bytes;
}

Result<std::string> decode_whole(const std::filesystem::path& path, uint64_t max_data_bytes) {
  // The file system's own text when the file cannot be opened at all.
  errno = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rbe")) {
    std::fclose(f);
  } else {
    return make_error(errno_text());
  }
  auto input = open_media_input(path, "not a supported audio file: the format isn't one the program reads");
  if (!input) return input.error();
  AVFormatContext* fmt = (*input)->fmt;

  const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return make_error("no audio track");
  const AVStream* st = fmt->streams[stream];
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) return make_error("no audio codec");

  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  const bool as_float = bits >= 17;

  CodecContext codec;
  if (!codec.packet || !codec.frame) return make_error("Out of memory.");
  codec.ctx = open_audio_codec(st);
  if (!codec.ctx)
    return make_error(std::string("can't decode this codec: no decoder for ") + avcodec_get_name(par->codec_id));

  Decoded d;
  d.max_samples = std::min(max_data_bytes, kWavMaxDataBytes) / (as_float ? 4 : 2);
  for (;;) {
    int r = av_read_frame(fmt, codec.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) return make_error(av_error_text(r));
    if (codec.packet->stream_index != stream) {
      av_packet_unref(codec.packet);
      continue;
    }
    r = avcodec_send_packet(codec.ctx, codec.packet);
    av_packet_unref(codec.packet);
    if (r == AVERROR_INVALIDDATA) continue;  // a damaged packet is dropped
    if (r < 0 && r != AVERROR(EAGAIN)) return make_error(av_error_text(r));
    if (Status s = d.receive_all(codec); !s) return s.error();
  }
  // The decoder may still hold the song's last buffers.
  if (avcodec_send_packet(codec.ctx, nullptr) >= 0) {
    if (Status s = d.receive_all(codec); !s) return s.error();
  }

  if (d.rate == 0 || d.channels == 0 || d.samples.empty()) return make_error("no audio decoded");
  return as_float ? encode_wav_f32(d.samples.data(), d.samples.size(), d.rate, d.channels)
                  : encode_wav_i16(d.samples.data(), d.samples.size(), d.rate, d.channels);
}

}  // namespace

Result<std::string> decode_to_wav_task(const std::filesystem::path& path, bool convert, uint64_t max_data_bytes) {
  if (!convert) return read_whole_file(path);
  return decode_whole(path, max_data_bytes);
}

}  // namespace vt::audio
