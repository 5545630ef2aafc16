/*
 * Opens a media file through callbacks on a stdio handle, picks its audio track, opens a decoder
 * and turns decoded frames into interleaved floats. open_media_input stores the file, the I/O and
 * the demuxer in a MediaInput as they are made, so an early return releases what exists so far.
 * Two filters narrow what is accepted: the demuxer list after probing, and native_codec before a
 * decoder is opened. The context from open_audio_codec belongs to the caller, while FloatConverter
 * keeps its converter and output buffer between calls.
 */
#include "vt-audio/media/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vt-audio/decks/deck_decode.h"

namespace vt::audio {
namespace {

// Demuxer names ("mov" covers mp4 and m4a); wma's asf is not among them.
constexpr const char* kDemuxers = "mp3,wav,flac,aiff,mov,aac,ogg";

bool native_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:
      return true;
    default:
      // Every PCM variant sits in one block of codec ids.
      return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT;
  }
}

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* file = static_cast<std::FILE*>(opaque);
  const size_t n = std::fread(buf, 1, static_cast<size_t>(size), file);
  // A short read is a success; end of file or an error is reported by the call that gets no bytes.
  if (n > 0) return static_cast<int>(n);
  if (std::ferror(file)) {
    const int err = errno ? errno : EIO;
    std::clearerr(file);
    return AVERROR(err);
  }
  return AVERROR_EOF;
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  static_assert(sizeof(long) == 8, "file offsets need 64 bits");
  // A size query must not move the read position, so it is saved, the end is measured and the
  // position is put back.
  if (whence & AVSEEK_SIZE) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return AVERROR(errno);
    const long size = std::ftell(file);
    if (std::fseek(file, here, SEEK_SET) != 0) return AVERROR(errno);
    return size;
  }
  // AVSEEK_FORCE is an FFmpeg flag that fseek doesn't know; masking it off leaves a plain
  // SEEK_SET, SEEK_CUR or SEEK_END.
  if (std::fseek(file, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return std::ftell(file);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

// The order matters: closing the demuxer may still use the I/O, and the I/O reads from the file.
// The buffer is freed through io->buffer because FFmpeg may have replaced the one first allocated,
// and avio_context_free doesn't free it.
MediaInput::~MediaInput() {
  if (fmt) avformat_close_input(&fmt);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  if (file) std::fclose(file);
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Result<std::unique_ptr<MediaInput>> open_media_input(const std::filesystem::path& path,
                                                     std::string_view probe_failure) {
  // FFmpeg's own messages would only reach the terminal; failures come back as texts.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  auto in = std::make_unique<MediaInput>();
  errno = 0;
  in->file = std::fopen(path.c_str(), "rbe");
  if (!in->file) return make_error(std::string("Can't open the file: ") + std::strerror(errno));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kMediaIoBuffer));
  if (!buffer) return make_error("Out of memory.");
  in->io = avio_alloc_context(buffer, kMediaIoBuffer, 0, in->file, read_packet, nullptr, seek_file);
  if (!in->io) {
    // Nothing else owns the buffer yet, so MediaInput's destructor would not free it.
    av_free(buffer);
    return make_error("Out of memory.");
  }
  in->fmt = avformat_alloc_context();
  if (!in->fmt) return make_error("Out of memory.");
  in->fmt->pb = in->io;
  // Marks pb as supplied by the caller, so avformat_close_input leaves it for ~MediaInput to free.
  in->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in->fmt->io_open = refuse_nested_open;

  // The prober only sees the name as a hint; nothing is opened by it.
  const auto hint = extension_hint(path);
  const std::string probe_name = hint ? "song." + *hint : std::string();
  if (avformat_open_input(&in->fmt, probe_name.c_str(), nullptr, nullptr) < 0) {
    in->fmt = nullptr;  // freed by the failed open
    return make_error(std::string(probe_failure));
  }
  // The demuxer's name can itself be a comma-separated list, as it is for mov; one shared entry is
  // enough.
  if (av_match_list(in->fmt->iformat->name, kDemuxers, ',') <= 0) return make_error(std::string(probe_failure));
  (void)avformat_find_stream_info(in->fmt, nullptr);
  return in;
}

Result<int> default_audio_stream(AVFormatContext* fmt) {
  if (fmt->nb_streams == 0) return make_error("No audio track in this file.");
  int best = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (best >= 0) return best;
  // One the demuxer could not fill in still counts as the audio track.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return make_error("No audio in this file.");
}

AVCodecContext* open_audio_codec(const AVStream* st) {
  if (!native_codec(st->codecpar->codec_id)) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  bool ok = avcodec_parameters_to_context(ctx, st->codecpar) >= 0;
  // avcodec_parameters_to_context doesn't carry the time base, and the decoder needs it to
  // interpret packet timestamps.
  ctx->pkt_timebase = st->time_base;
  if (!ok || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

struct FloatConverter::Layout {
  AVChannelLayout value{};
};

FloatConverter::FloatConverter() : layout_(std::make_unique<Layout>()) {}

FloatConverter::~FloatConverter() {
  swr_free(&swr_);
  av_channel_layout_uninit(&layout_->value);
}

// The rate and layout are the same on both sides, so only the sample format and its interleaving
// change, and a block yields as many frames as it had. An empty block gives an empty span, not an
// error.
Result<std::span<const float>> FloatConverter::convert(const AVFrame* f) {
  const int channels = f->ch_layout.nb_channels;
  if (channels < 1 || f->nb_samples < 1) return std::span<const float>();
  if (!swr_ || f->format != format_ || f->sample_rate != rate_ ||
      av_channel_layout_compare(&f->ch_layout, &layout_->value) != 0) {
    swr_free(&swr_);
    av_channel_layout_uninit(&layout_->value);
    // Until the new converter is ready the stored format matches no real one, so after a failed
    // setup the next block builds a converter afresh instead of using a half-made one.
    format_ = -1;
    if (av_channel_layout_copy(&layout_->value, &f->ch_layout) < 0) return make_error("Out of memory.");
    int r = swr_alloc_set_opts2(&swr_, &layout_->value, AV_SAMPLE_FMT_FLT, f->sample_rate, &layout_->value,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(swr_);
    if (r < 0) return make_error(av_error_text(r));
    format_ = f->format;
    rate_ = f->sample_rate;
  }
  const size_t n = static_cast<size_t>(f->nb_samples) * static_cast<size_t>(channels);
  // Grows but never shrinks, so the returned span is measured by `got`, not by the buffer's size.
  if (out_.size() < n) out_.resize(n, 0.0f);
  auto* out = reinterpret_cast<uint8_t*>(out_.data());
  const int got =
      swr_convert(swr_, &out, f->nb_samples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got < 0) return make_error(av_error_text(got));
  return std::span<const float>(out_.data(), static_cast<size_t>(got) * static_cast<size_t>(channels));
}

uint64_t declared_frames(const AVFormatContext* fmt, const AVStream* st, uint32_t rate) {
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || rate == 0) return 0;
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
  // A duration of 441,000 in units of 1/44,100 s is 10 s, which is 480,000 frames at 48,000 Hz.
  int64_t n = av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)});
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace vt::audio
