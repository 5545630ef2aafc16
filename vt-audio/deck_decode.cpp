// Song decoding for the decks over FFmpeg. The file is read through our own
// I/O callbacks on one descriptor, and demuxers get no way to open anything
// else: playlist-style formats could otherwise reach other files or the
// network. Only the demuxers and codecs of the native formats are accepted.
#include "vt-audio/deck_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "os/thread.h"

namespace vt::audio {
namespace {

constexpr int kIoBuffer = 64 * 1024;
constexpr uint64_t kUnknownLengthSeconds = 1200;
// Demuxer names ("mov" covers mp4 and m4a); wma's asf is not among them.
constexpr const char* kDemuxers = "mp3,wav,flac,aiff,mov,aac,ogg";

const char* const kFormatText = "This format can't be played by the native decks yet.";
const char* const kCodecText = "This codec can't be played by the native decks yet.";

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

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

struct FileSource {
  std::FILE* file = nullptr;
  ~FileSource() {
    if (file) std::fclose(file);
  }
};

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<FileSource*>(opaque);
  const size_t n = std::fread(buf, 1, static_cast<size_t>(size), f->file);
  if (n > 0) return static_cast<int>(n);
  if (std::ferror(f->file)) {
    const int err = errno ? errno : EIO;
    std::clearerr(f->file);
    return AVERROR(err);
  }
  return AVERROR_EOF;
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<FileSource*>(opaque);
  static_assert(sizeof(long) == 8, "file offsets need 64 bits");
  if (whence & AVSEEK_SIZE) {
    const long here = std::ftell(f->file);
    if (here < 0 || std::fseek(f->file, 0, SEEK_END) != 0) return AVERROR(errno);
    const long size = std::ftell(f->file);
    if (std::fseek(f->file, here, SEEK_SET) != 0) return AVERROR(errno);
    return size;
  }
  if (std::fseek(f->file, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return std::ftell(f->file);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Everything the worker owns; released when it stops (or when the open fails).
struct Decoder {
  FileSource file;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // What the converter was made for.
  int swr_format = -1;
  AVChannelLayout swr_layout{};
  int swr_rate = 0;
  std::vector<float> scratch;

  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    avcodec_free_context(&codec);
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

struct Worker {
  std::unique_ptr<Decoder> dec;
  std::shared_ptr<TrackAudio> song;
  std::promise<void> ready;
  bool ready_sent = false;
  uint64_t threshold = 0;
  uint64_t write = 0;

  void signal_ready() {
    if (!ready_sent) {
      ready_sent = true;
      ready.set_value();
    }
  }

  // Converts one decoded block to float and packs it into the store.
  // False when the block cannot be converted (the reason is stored).
  bool take_frame(AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    if (channels < 1 || f->nb_samples < 1) return true;
    if (!dec->swr || f->format != dec->swr_format || f->sample_rate != dec->swr_rate ||
        av_channel_layout_compare(&f->ch_layout, &dec->swr_layout) != 0) {
      swr_free(&dec->swr);
      av_channel_layout_uninit(&dec->swr_layout);
      if (av_channel_layout_copy(&dec->swr_layout, &f->ch_layout) < 0) return fail("Out of memory.");
      int r = swr_alloc_set_opts2(&dec->swr, &f->ch_layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &f->ch_layout,
                                  static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      if (r >= 0) r = swr_init(dec->swr);
      if (r < 0) return fail(av_text(r));
      dec->swr_format = f->format;
      dec->swr_rate = f->sample_rate;
    }
    const size_t n = static_cast<size_t>(f->nb_samples);
    if (dec->scratch.size() < n * static_cast<size_t>(channels)) dec->scratch.resize(n * channels, 0.0f);
    auto* out = reinterpret_cast<uint8_t*>(dec->scratch.data());
    int got = swr_convert(dec->swr, &out, f->nb_samples, const_cast<const uint8_t**>(f->extended_data),
                          f->nb_samples);
    if (got < 0) return fail(av_text(got));
    const float* x = dec->scratch.data();
    uint32_t* frames = song->frames.get();
    uint64_t dropped = 0;
    for (int i = 0; i < got; ++i, x += channels) {
      if (write >= song->capacity) {
        ++dropped;
        continue;
      }
      const auto l = static_cast<uint16_t>(to_pcm16(x[0]));
      const auto r = static_cast<uint16_t>(to_pcm16(channels > 1 ? x[1] : x[0]));
      frames[write++] = static_cast<uint32_t>(r) << 16 | l;
    }
    if (dropped) song->cut_frames.fetch_add(dropped, std::memory_order_relaxed);
    return true;
  }

  bool fail(std::string text) {
    song->set_error(std::move(text));
    return false;
  }

  // Pulls every block the decoder has ready. False when decoding must stop.
  bool receive_all() {
    for (;;) {
      int r = avcodec_receive_frame(dec->codec, dec->frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;  // a corrupt block: skip it
      if (r < 0) return fail(av_text(r));
      bool ok = take_frame(dec->frame);
      av_frame_unref(dec->frame);
      if (!ok) return false;
    }
  }

  void publish() {
    song->decoded.store(write, std::memory_order_release);
    if (write >= threshold) signal_ready();
  }

  void run() {
    bool drain = true;
    while (!song->detach.load(std::memory_order_acquire)) {
      int r = av_read_frame(dec->fmt, dec->packet);
      if (r < 0) {
        if (r != AVERROR_EOF) song->set_error(av_text(r));
        break;
      }
      if (dec->packet->stream_index != dec->stream) {
        av_packet_unref(dec->packet);
        continue;
      }
      r = avcodec_send_packet(dec->codec, dec->packet);
      av_packet_unref(dec->packet);
      if (r == AVERROR_INVALIDDATA) continue;  // corrupt packet: skip it
      if (r < 0 && r != AVERROR(EAGAIN)) {
        song->set_error(av_text(r));
        drain = false;
        break;
      }
      if (!receive_all()) {
        drain = false;
        break;
      }
      publish();
    }
    // The decoder may still hold the last blocks of the song.
    if (drain && !song->detach.load(std::memory_order_acquire) && avcodec_send_packet(dec->codec, nullptr) >= 0) {
      (void)receive_all();
    }
    song->decoded.store(write, std::memory_order_release);
    song->finished.store(true, std::memory_order_release);
    signal_ready();
    dec.reset();
    song.reset();
  }
};

// The default track: the demuxer's best audio stream. A file whose streams
// hold no audio at all says so.
Result<int> pick_stream(AVFormatContext* fmt) {
  if (fmt->nb_streams == 0) return make_error("No audio track in this file.");
  int best = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (best >= 0) return best;
  // One the demuxer could not fill in still counts as the audio track.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return make_error("No audio in this file.");
}

Result<std::unique_ptr<Decoder>> open_decoder(const std::filesystem::path& path) {
  // FFmpeg's own messages would only reach the terminal; failures come back as texts.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  auto dec = std::make_unique<Decoder>();
  errno = 0;
  dec->file.file = std::fopen(path.c_str(), "rbe");
  if (!dec->file.file) return make_error(std::string("Can't open the file: ") + std::strerror(errno));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return make_error("Out of memory.");
  dec->io = avio_alloc_context(buffer, kIoBuffer, 0, &dec->file, read_packet, nullptr, seek_file);
  if (!dec->io) {
    av_free(buffer);
    return make_error("Out of memory.");
  }
  dec->fmt = avformat_alloc_context();
  if (!dec->fmt) return make_error("Out of memory.");
  dec->fmt->pb = dec->io;
  dec->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  dec->fmt->io_open = refuse_nested_open;

  // The prober only sees the name as a hint; nothing is opened by it.
  const auto hint = extension_hint(path);
  const std::string probe_name = hint ? "song." + *hint : std::string();
  if (avformat_open_input(&dec->fmt, probe_name.c_str(), nullptr, nullptr) < 0) {
    dec->fmt = nullptr;  // freed by the failed open
    return make_error(kFormatText);
  }
  if (av_match_list(dec->fmt->iformat->name, kDemuxers, ',') <= 0) return make_error(kFormatText);
  (void)avformat_find_stream_info(dec->fmt, nullptr);

  auto stream = pick_stream(dec->fmt);
  if (!stream) return stream.error();
  dec->stream = *stream;
  const AVStream* st = dec->fmt->streams[dec->stream];
  if (st->codecpar->sample_rate <= 0) return make_error("Unknown sample rate.");
  if (!native_codec(st->codecpar->codec_id)) return make_error(kCodecText);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return make_error(kCodecText);
  dec->codec = avcodec_alloc_context3(codec);
  if (!dec->codec || avcodec_parameters_to_context(dec->codec, st->codecpar) < 0) return make_error(kCodecText);
  dec->codec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec->codec, codec, nullptr) < 0) return make_error(kCodecText);
  dec->packet = av_packet_alloc();
  dec->frame = av_frame_alloc();
  if (!dec->packet || !dec->frame) return make_error("Out of memory.");
  return dec;
}

// The frame count the file declares, 0 when it only estimates one (from the
// bit rate) or gives none.
uint64_t declared_frames(const AVFormatContext* fmt, const AVStream* st, uint32_t rate) {
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return 0;
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
  int64_t n = av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)});
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  double s = std::round(static_cast<double>(x) * 32768.0);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

std::optional<std::string> extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::shared_ptr<TrackAudio>> open_deck_file(const std::filesystem::path& path) {
  auto opened = open_decoder(path);
  if (!opened) return opened.error();
  std::unique_ptr<Decoder> dec = std::move(*opened);
  const AVStream* st = dec->fmt->streams[dec->stream];
  const auto rate = static_cast<uint32_t>(st->codecpar->sample_rate);
  const uint64_t expected = declared_frames(dec->fmt, st, rate);
  const uint64_t capacity = expected ? expected + rate : uint64_t{rate} * kUnknownLengthSeconds;
  auto song = TrackAudio::make(rate, capacity, expected);
  if (!song) return make_error("Not enough memory to load this song.");

  auto worker = std::make_shared<Worker>();
  worker->dec = std::move(dec);
  worker->song = song;
  worker->threshold = rate;
  std::future<void> ready = worker->ready.get_future();
  Status started = os::spawn_detached({"deck-decode", os::kDefaultStack}, [worker] { worker->run(); });
  if (!started) return started.error();
  ready.wait();

  if (song->decoded.load(std::memory_order_acquire) > 0) return song;
  if (auto why = song->error()) return make_error(*why);
  return make_error("The file has no audio.");
}

}  // namespace vt::audio
