/*
 * Plays a media file into the cue output through a decode thread and a mixer source.
 * open_preview_file builds a seeked PreviewFile; start_preview moves it into a DecodeJob, whose
 * loop reads packets, decodes, trims, resamples and pushes stereo floats into the ring.
 * render_preview mixes them out on the audio thread. Both threads share a PreviewShared: its stop
 * flag ends the decoder, while decode_finished lets the player tell the end of the file from a
 * late decoder. A file must be opened before it is started.
 */
#include "vt-audio/preview/preview_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "os/thread.h"
#include "vt-audio/media/media_input.h"
#include "vt-audio/preview/preview_resampler.h"
#include "vt-audio/mixer/saturate.h"

namespace vt::audio {

struct PreviewFile {
  std::unique_ptr<MediaInput> input;
  AVCodecContext* codec = nullptr;
  int stream = -1;
  uint32_t file_rate = 0;
  AVRational time_base{0, 1};
  bool seeking = false;
  // Read only while `seeking` is true, so the maximum here just means no target has been set.
  int64_t seek_ts = std::numeric_limits<int64_t>::max();
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;

  // Runs before the members are destroyed, so the decoder goes before the reader. A file whose
  // opening failed early still has a null codec, which FFmpeg accepts.
  ~PreviewFile() { avcodec_free_context(&codec); }
};

// Defined here because PreviewFile is an incomplete type in the header, where delete could not run
// its destructor.
void PreviewFileDeleter::operator()(PreviewFile* file) const { delete file; }

uint64_t preview_file_duration_ms(const PreviewFile& file) { return file.duration_ms; }
uint64_t preview_file_start_ms(const PreviewFile& file) { return file.start_ms; }

namespace {

constexpr const char* kFormatText = "This format can't be previewed natively yet.";
constexpr const char* kCodecText = "This codec can't be previewed natively yet.";
constexpr auto kRingFullWait = std::chrono::milliseconds(3);

// Seeks the reader to `seconds`, at or before the wanted sample; the decode
// thread trims what lies before it.
void seek_file(PreviewFile& f, double seconds) {
  // The negated test also catches NaN. The last bound is 2^63 as a double, beyond which the cast
  // to int64_t would overflow. A rejected start leaves the file at 0 with no trimming.
  if (!(seconds > 0) || !std::isfinite(seconds) || seconds >= 9223372036854775807.0) return;
  double whole = std::floor(seconds);
  auto secs = static_cast<int64_t>(whole);
  auto nanos = static_cast<int64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can carry a fraction such as 0.9999999999 up to a full 1,000,000,000 ns, which
  // belongs in the seconds.
  if (nanos >= 1'000'000'000) {
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
  }
  // Without a usable time base, timestamps are taken as frame numbers; frames_to_trim makes the
  // same assumption when it returns the difference unscaled.
  const AVRational tb = f.time_base.num > 0 ? f.time_base : AVRational{1, static_cast<int>(f.file_rate)};
  // Whole and fractional parts are rescaled separately: 2.5 s at 1/44100 gives 88200 + 22050 =
  // 110250.
  const int64_t ts = av_rescale_q(secs, AVRational{1, 1}, tb) + av_rescale_q(nanos, AVRational{1, 1'000'000'000}, tb);
  if (av_seek_frame(f.input->fmt, f.stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return;  // start from 0
  avcodec_flush_buffers(f.codec);
  // Set only once the seek has succeeded, so a refused one trims nothing and still reports a start
  // of 0 ms.
  f.seeking = true;
  f.seek_ts = ts;
  f.start_ms = saturate_floor<uint64_t>(seconds * 1000.0);
}

// Everything the "preview-decode" thread owns.
struct DecodeJob {
  PreviewFilePtr file;
  SampleRingProducer ring;
  std::shared_ptr<PreviewShared> shared;
  uint32_t output_rate = 0;
  PreviewResampler resampler;
  FloatConverter convert;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  // `file` is declared before `resampler` and so is initialised first; the resampler must read the
  // rate through the member, since the parameter `f` has been moved from. The file must not be
  // null.
  DecodeJob(PreviewFilePtr f, SampleRingProducer r, std::shared_ptr<PreviewShared> s, uint32_t rate)
      : file(std::move(f)), ring(std::move(r)), shared(std::move(s)), output_rate(rate),
        resampler(file->file_rate, rate) {}
  ~DecodeJob() {
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  // Pairs with the release stores in start_preview and in the player's destructor.
  bool stopped() const { return shared->stop.load(std::memory_order_acquire); }

  // Frames of this block that lie before the seek target.
  uint64_t frames_to_trim(const AVFrame* f) const {
    if (!file->seeking) return 0;
    const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    // A block without a timestamp, or one at or past the target, is kept whole.
    if (pts == AV_NOPTS_VALUE || file->seek_ts <= pts) return 0;
    const double diff = static_cast<double>(file->seek_ts) - static_cast<double>(pts);
    const AVRational tb = file->time_base;
    // With a target of 110250, a block at 109568 and a 1/44100 time base at 44100 Hz, 682 frames
    // are trimmed.
    const double frames = tb.num > 0 && tb.den > 0
                              ? diff * tb.num / tb.den * static_cast<double>(file->file_rate)
                              : diff;
    return saturate_round<uint64_t>(std::max(0.0, frames));
  }

  // Queues one decoded block; false when it cannot be converted.
  bool take(const AVFrame* f) {
    const uint64_t trim = frames_to_trim(f);
    auto converted = convert.convert(f);
    if (!converted) {
      shared->set_error(converted.error_text());
      return false;
    }
    // At least one channel, so that the division into frames below cannot be by zero.
    const size_t channels = static_cast<size_t>(std::max(f->ch_layout.nb_channels, 1));
    std::span<const float> x = *converted;
    const uint64_t drop = std::min<uint64_t>(trim * channels, x.size());
    // Trimming goes on across blocks until one reaches past the target. Dropping 682 of 1024
    // frames leaves 342 and ends it; a block dropped whole leaves the flag set for the next.
    if (x.size() > trim * channels) file->seeking = false;
    x = x.subspan(drop);
    const size_t frames = x.size() / channels;
    for (size_t i = 0; i < frames; ++i) {
      const float* s = x.data() + i * channels;
      // The resampler takes stereo pairs: mono is doubled, and channels beyond the second are left
      // out.
      resampler.append(s[0], channels >= 2 ? s[1] : s[0]);
    }
    return true;
  }

  // Takes every block the decoder has ready; false when decoding must end.
  bool receive_all() {
    for (;;) {
      const int r = avcodec_receive_frame(file->codec, frame);
      // The decoder wants another packet, or has been drained to its end; neither is an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) {
        shared->set_error(av_error_text(r));
        return false;
      }
      const bool ok = take(frame);
      av_frame_unref(frame);
      if (!ok) return false;
    }
  }

  bool deliver(bool flush) {
    const std::vector<float> out = resample_preview(resampler, flush);
    return push_preview_samples(ring, out, *shared);
  }

  void run() {
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) {
      shared->set_error("Out of memory.");
      shared->decode_finished.store(true, std::memory_order_release);
      return;
    }
    AVFormatContext* fmt = file->input->fmt;
    // Stays true after a read error, so what was already decoded still comes out; cleared when the
    // decoder or the conversion fails.
    bool drain = true;
    for (;;) {
      if (stopped()) return;
      int r = av_read_frame(fmt, packet);
      if (r < 0) {
        if (r != AVERROR_EOF) shared->set_error(av_error_text(r));
        break;
      }
      if (packet->stream_index != file->stream) {
        av_packet_unref(packet);
        continue;
      }
      r = avcodec_send_packet(file->codec, packet);
      // Released before the result is looked at, so no branch below can leak it; the decoder holds
      // its own reference to the data it needs.
      av_packet_unref(packet);
      if (r == AVERROR_INVALIDDATA) continue;  // bad data in this packet: skip it
      if (r < 0 && r != AVERROR(EAGAIN)) {
        shared->set_error(av_error_text(r));
        drain = false;
        break;
      }
      if (!receive_all()) {
        drain = false;
        break;
      }
      // Blocks while the ring is full, which keeps decoding from running further ahead of playback
      // than the ring's size.
      if (!deliver(false)) return;
    }
    // The decoder may still hold the file's last blocks.
    if (drain && avcodec_send_packet(file->codec, nullptr) >= 0) (void)receive_all();
    // The resampler's tail is flushed even after an error, and decode_finished is set only after
    // the last write, because render_preview takes that flag plus an empty ring as the end.
    if (!deliver(true)) return;
    shared->decode_finished.store(true, std::memory_order_release);
  }
};

}  // namespace

Result<PreviewFilePtr> open_preview_file(const std::filesystem::path& path, double start_seconds) {
  auto input = open_media_input(path, kFormatText);
  if (!input) return input.error();
  PreviewFilePtr f(new PreviewFile);
  f->input = std::move(*input);
  auto stream = default_audio_stream(f->input->fmt);
  if (!stream) return stream.error();
  f->stream = *stream;
  const AVStream* st = f->input->fmt->streams[f->stream];
  // A track that states no rate (or 0) cannot be timed: it is refused here.
  if (st->codecpar->sample_rate <= 0) return make_error("Unknown sample rate.");
  f->file_rate = static_cast<uint32_t>(st->codecpar->sample_rate);
  f->time_base = st->time_base;
  const uint64_t frames = declared_frames(f->input->fmt, st, f->file_rate);
  // Whole seconds and remainder are converted apart to keep the product small: 100000 frames at
  // 44100 Hz give 2000 + 267 = 2267 ms.
  f->duration_ms = frames / f->file_rate * 1000 + frames % f->file_rate * 1000 / f->file_rate;
  f->codec = open_audio_codec(st);
  if (!f->codec) return make_error(kCodecText);
  // Must come after the rate, time base and codec are set, since the seek uses all three.
  seek_file(*f, start_seconds);
  return f;
}

OutputStream* cue_output(EngineState& state) {
  for (auto& stream : state.streams)
    if (stream->carries_cue && stream->mixer_handle) return stream.get();
  return nullptr;
}

namespace {

Error not_running(const EngineState& state) {
  return make_error(state.message ? *state.message : "Native audio isn't running.");
}

}  // namespace

Status start_preview(EngineState& state, PreviewFilePtr file, float gain, bool paused) {
  // Only a play makes the record, so its path and key have one source.
  if (!state.preview) return make_error("Nothing is previewing.");
  OutputStream* out = cue_output(state);
  if (!out) return not_running(state);
  MixerHandle& mixer = *out->mixer_handle;
  const uint32_t rate = out->info.format.rate;

  auto shared = std::make_shared<PreviewShared>();
  // Copied now because `file` is moved into the job below.
  shared->start_ms = file->start_ms;
  shared->duration_ms = file->duration_ms;
  shared->output_rate = rate;
  // Two seconds of two channels: 192000 samples at 48000 Hz.
  SampleRing ring = new_sample_ring(uint64_t{4} * rate);

  auto job = std::make_shared<DecodeJob>(std::move(file), std::move(ring.producer), shared, rate);
  Status started = os::spawn_detached({"preview-decode", os::kDefaultStack}, [job]() mutable {
    job->run();
    // Drops this thread's share; start_preview holds another until it returns, and the last one to
    // go frees the file, decoder and ring producer.
    job.reset();
  });
  if (!started) return started.error();

  const uint64_t id = state.next_source_id++;
  auto player = std::make_unique<PreviewPlayer>(std::move(ring.consumer), shared);
  // A refused command releases the player, whose drop stops the decode thread.
  if (!push_mixer_command(mixer, MixerCommand::add_source(std::move(player), id, gain, true)))
    return make_error("The audio thread isn't responding.");
  if (paused) (void)push_mixer_command(mixer, MixerCommand::pause_source(id, true));

  PreviewRecord& r = *state.preview;
  // The old player is touched only after the mixer has accepted the new one, so the errors
  // returned above leave it playing.
  if (r.player) r.player->stop.store(true, std::memory_order_release);
  r.player.reset();
  if (r.source_id != 0 && r.source_id != id) (void)push_mixer_command(mixer, MixerCommand::remove_source(r.source_id));
  r.source_id = id;
  // Must be read before `shared` is moved into the record on the next line.
  r.duration_ms = shared->duration_ms;
  r.player = std::move(shared);
  r.paused = paused;
  r.gain = gain;
  r.end_reported = false;
  r.dropped = false;
  return {};
}

// ---- Player (audio thread) --------------------------------------------------

PreviewPlayer::PreviewPlayer(SampleRingConsumer r, std::shared_ptr<PreviewShared> s)
    : ring(std::move(r)), shared(std::move(s)), scratch(new float[kScratchSamples]) {}

// The mixer retires a finished source and frees it off the audio thread.
PreviewPlayer::~PreviewPlayer() {
  if (shared) shared->stop.store(true, std::memory_order_release);
}

bool PreviewPlayer::render(std::span<float> buffer, uint32_t rate) { return render_preview(*this, buffer, rate); }

// The rate is ignored because the ring already holds samples at the output rate.
bool render_preview(PreviewPlayer& p, std::span<float> buffer, uint32_t) {
  PreviewShared& s = *p.shared;
  const uint64_t count = buffer.size();
  const uint64_t available = p.ring.held();
  const uint64_t taken = std::min(count, available);
  // Rounded down to an even count so left and right stay in step: 7 held samples give 6, or 3
  // frames.
  const uint64_t n = taken & ~uint64_t{1};
  for (uint64_t done = 0; done < n;) {
    const uint64_t k = p.ring.read(std::span<float>(p.scratch.get(), std::min<uint64_t>(n - done, kScratchSamples)));
    if (k == 0) break;
    // Added rather than assigned, so what the buffer already holds is kept.
    for (uint64_t i = 0; i < k; ++i) buffer[done + i] += p.scratch[i];
    done += k;
  }
  s.frames_played.fetch_add(taken / 2, std::memory_order_relaxed);
  if (n < count) {
    // The flag is tested before the ring: once it is seen set, no more samples can arrive, so
    // empty really means the end. If the last samples exactly fill the buffer, the end is reported
    // on the next call.
    if (s.decode_finished.load(std::memory_order_acquire) && p.ring.held() == 0) {
      s.ended.store(true, std::memory_order_release);
      return false;
    }
    // The decoder has fallen behind; the rest of the buffer is left as it was and the source stays
    // in the mixer.
    s.underflows.fetch_add(1, std::memory_order_relaxed);
  }
  return !s.stop.load(std::memory_order_acquire);
}

bool push_preview_samples(SampleRingProducer& ring, std::span<const float> samples, const PreviewShared& shared) {
  while (!samples.empty()) {
    // Checked on each pass, so a thread waiting on a full ring that nobody drains any more still
    // gets out.
    if (shared.stop.load(std::memory_order_acquire)) return false;
    const uint64_t room = ring.free_slots();
    if (room == 0) {
      std::this_thread::sleep_for(kRingFullWait);
      continue;
    }
    // This thread is the ring's sole writer, so the room just measured can only grow and the write
    // fits.
    const uint64_t k = std::min<uint64_t>(room, samples.size());
    (void)ring.write_all(samples.first(k));
    samples = samples.subspan(k);
  }
  return true;
}

}  // namespace vt::audio
