// Song decoding for the decks over FFmpeg, on the shared media opener.
#include "vt-audio/decks/deck_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <future>
#include <vector>

#include "os/thread.h"
#include "vt-audio/decks/frame_pack.h"
#include "vt-audio/media/media_input.h"

namespace vt::audio {
namespace {

// Turns a song file into packed 16-bit frames in a TrackAudio while the caller may already be
// playing it. open_deck_file opens the input and codec, sizes the store, starts a detached thread
// on Worker::run and waits on a promise until one second is decoded or the thread is done. The
// worker sends packets to the codec, packs every block it gets back, and then publishes the new
// count. That count is stored with release order after the frames are written, so a reader that
// loads it with acquire may read everything below it.
constexpr uint64_t kUnknownLengthSeconds = 1200;

const char* const kFormatText = "This format can't be played by the native decks yet.";
const char* const kCodecText = "This codec can't be played by the native decks yet.";

std::string av_text(int code) { return av_error_text(code); }

// Everything the worker owns; released when it stops (or when the open fails).
struct Decoder {
  std::unique_ptr<MediaInput> input;  // destroyed last
  AVFormatContext* fmt = nullptr;     // input's
  AVCodecContext* codec = nullptr;
  FloatConverter convert;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;

  // This body runs before the members are destroyed, so the codec is gone before the input closes.
  // The FFmpeg calls accept null pointers, which lets a half-opened decoder be destroyed too.
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

// `write` is the thread's private count of stored frames; readers see it through song->decoded
// when publish() or the end of run() copies it.
struct Worker {
  std::unique_ptr<Decoder> dec;
  std::shared_ptr<TrackAudio> song;
  std::promise<void> ready;
  bool ready_sent = false;
  uint64_t threshold = 0;
  uint64_t write = 0;

  void signal_ready() {
    // Setting a promise twice throws, and this is called after every packet past the threshold and
    // again at the end.
    if (!ready_sent) {
      ready_sent = true;
      ready.set_value();
    }
  }

  // Packs one decoded block into the store: straight from the frame when
  // its format allows, through the float converter otherwise. False when
  // the block cannot be converted (the reason is stored).
  bool take_frame(AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    if (channels < 1 || f->nb_samples < 1) return true;
    const auto got = static_cast<uint64_t>(f->nb_samples);
    // Guards the unsigned subtraction. With 1000 frames of room, a block of 1024 stores 1000 and
    // adds 24 to cut_frames; decoding goes on.
    const uint64_t room = song->capacity > write ? song->capacity - write : 0;
    const uint64_t n = std::min(got, room);
    uint32_t* out = song->frames.get() + write;
    if (!pack_decoded(f, out, n)) {
      auto converted = dec->convert.convert(f);
      if (!converted) return fail(converted.error_text());
      // The converter returns interleaved values, so 2048 of them in stereo are 1024 frames. Its
      // own count is used, not the block's.
      const uint64_t floats = converted->size() / static_cast<size_t>(channels);
      pack_floats(converted->data(), channels, out, std::min(floats, room));
      write += std::min(floats, room);
      if (floats > room) song->cut_frames.fetch_add(floats - room, std::memory_order_relaxed);
      return true;
    }
    write += n;
    if (got > n) song->cut_frames.fetch_add(got - n, std::memory_order_relaxed);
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
      // Both are normal ends: the codec wants another packet, or it has been drained.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;  // a corrupt block: skip it
      if (r < 0) return fail(av_text(r));
      bool ok = take_frame(dec->frame);
      // Comes before the early return so the block's buffers are released on failure as well.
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
        // A read error is recorded, but what was decoded before it stays usable and the codec is
        // still drained.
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
        // After a codec or conversion failure the codec is not asked for more.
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
    // The final count must be stored before `finished`. render_deck loads them in the opposite
    // order, so once it sees the song finished it also has the true length.
    song->decoded.store(write, std::memory_order_release);
    song->finished.store(true, std::memory_order_release);
    song->finished.notify_all();  // for a loader asleep on it
    // A song shorter than one second, or one that failed, never reaches the threshold; without
    // this call the opener would wait forever.
    signal_ready();
    dec.reset();
    song.reset();
  }
};

Result<std::unique_ptr<Decoder>> open_decoder(const std::filesystem::path& path) {
  auto dec = std::make_unique<Decoder>();
  auto input = open_media_input(path, kFormatText);
  if (!input) return input.error();
  dec->input = std::move(*input);
  dec->fmt = dec->input->fmt;

  auto stream = default_audio_stream(dec->fmt);
  if (!stream) return stream.error();
  dec->stream = *stream;
  const AVStream* st = dec->fmt->streams[dec->stream];
  // The rate sizes the store and is the one-second threshold, so zero cannot be used.
  if (st->codecpar->sample_rate <= 0) return make_error("Unknown sample rate.");
  dec->codec = open_audio_codec(st);
  if (!dec->codec) return make_error(kCodecText);
  dec->packet = av_packet_alloc();
  dec->frame = av_frame_alloc();
  if (!dec->packet || !dec->frame) return make_error("Out of memory.");
  return dec;
}

}  // namespace

// The clamp matters at the top: 1.0 scales to 32768 and is stored as 32767, while -1.0 fits
// exactly as -32768. NaN has to leave early because casting it to an integer is undefined.
int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  double s = std::round(static_cast<double>(x) * 32768.0);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

// "a.tar.gz" gives "gz"; ".hidden" and "song." give nothing.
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
  // A declared length gets one spare second, in case the file holds more than it says: 180 s at
  // 44100 reserves 7982100 frames. An unknown length reserves 20 minutes.
  const uint64_t capacity = expected ? expected + rate : uint64_t{rate} * kUnknownLengthSeconds;
  auto song = TrackAudio::make_reusing(rate, capacity, expected);
  if (!song) return make_error("Not enough memory to load this song.");

  auto worker = std::make_shared<Worker>();
  worker->dec = std::move(dec);
  worker->song = song;
  worker->threshold = rate;
  std::future<void> ready = worker->ready.get_future();
  // The lambda holds its own reference, so the worker outlives this function and goes on decoding
  // after the song is returned.
  Status started = os::spawn_detached({"deck-decode", os::kDefaultStack}, [worker] { worker->run(); });
  if (!started) return started.error();
  ready.wait();

  // Any decoded audio counts as success, even if an error was recorded after it.
  if (song->decoded.load(std::memory_order_acquire) > 0) return song;
  if (auto why = song->error()) return make_error(*why);
  return make_error("The file has no audio.");
}

}  // namespace vt::audio
