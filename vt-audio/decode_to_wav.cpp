// Whole-file decoding over FFmpeg into interleaved floats, then one WAV
// buffer reserved at its final size. The file is read through our own I/O
// callbacks on one descriptor and demuxers may open nothing else, so a
// playlist-like container cannot reach other files or the network.
#include "vt-audio/decode_to_wav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "vt-audio/deck_decode.h"
#include "vt-audio/wav_encode.h"

namespace vt::audio {
namespace {

constexpr int kIoBuffer = 64 * 1024;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct OpenFile {
  std::FILE* file = nullptr;
  ~OpenFile() {
    if (file) std::fclose(file);
  }
};

// Hands FFmpeg whatever fread got, even if it is less than `size`; an error or end of file is
// reported only by a call that read nothing. When errno is 0 the error becomes EIO, since a code
// of 0 would not read as a failure. The error flag is cleared so that it does not mark a later
// read as failed.
int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<OpenFile*>(opaque);
  const size_t n = std::fread(buf, 1, static_cast<size_t>(size), f->file);
  if (n > 0) return static_cast<int>(n);
  if (std::ferror(f->file)) {
    const int err = errno ? errno : EIO;
    std::clearerr(f->file);
    return AVERROR(err);
  }
  return AVERROR_EOF;
}

// Seeks for the demuxer. A query with AVSEEK_SIZE must not move the read position, so the size is
// found by going to the end and back to `here`. AVSEEK_FORCE is masked off before a real seek,
// because fseeko knows only the plain SEEK_ values.
int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<OpenFile*>(opaque);
  static_assert(sizeof(off_t) == 8, "file offsets need 64 bits");
  if (whence & AVSEEK_SIZE) {
    const off_t here = ftello(f->file);
    if (here < 0 || fseeko(f->file, 0, SEEK_END) != 0) return AVERROR(errno);
    const off_t size = ftello(f->file);
    if (fseeko(f->file, here, SEEK_SET) != 0) return AVERROR(errno);
    return size;
  }
  if (fseeko(f->file, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return ftello(f->file);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Owns everything one decode needs, so `decode_whole` can return early at any step and the
// destructor releases what exists so far. `file` is a member, so it closes only after the
// destructor body has freed `io`, which reads through it.
struct Decoding {
  OpenFile file;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // The input form `swr` was last built for; `take_frame` compares each frame with these three and
  // rebuilds the converter on a difference.
  int swr_format = -1;
  int swr_rate = 0;
  AVChannelLayout swr_layout{};

  std::vector<float> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t max_samples = 0;  // what one WAV file of the chosen form can hold

  ~Decoding() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    avcodec_free_context(&codec);
    // With AVFMT_FLAG_CUSTOM_IO, closing the input leaves `pb` alone, so `io` is freed separately
    // and after it. The buffer is freed through `io->buffer` because FFmpeg may have replaced the
    // one first given, and avio_context_free does not free it.
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Appends one decoded buffer as interleaved floats.
  Status take_frame(AVFrame* f) {
    // Rate and channel count come from the frame itself, not from what the container declares. A
    // channel count that does not fit 16 bits becomes 0, and the frame is then skipped.
    rate = f->sample_rate > 0 ? static_cast<uint32_t>(f->sample_rate) : 0;
    const int n_channels = f->ch_layout.nb_channels;
    channels = n_channels > 0 && n_channels <= 0xffff ? static_cast<uint16_t>(n_channels) : 0;
    if (channels == 0 || rate == 0 || f->nb_samples < 1) return {};
    if (!swr || f->format != swr_format || f->sample_rate != swr_rate ||
        av_channel_layout_compare(&f->ch_layout, &swr_layout) != 0) {
      swr_free(&swr);
      av_channel_layout_uninit(&swr_layout);
      if (av_channel_layout_copy(&swr_layout, &f->ch_layout) < 0) return make_error("Out of memory.");
      // Input and output share rate and layout, so the converter changes only the sample format,
      // to interleaved floats.
      int r = swr_alloc_set_opts2(&swr, &f->ch_layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &f->ch_layout,
                                  static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      if (r >= 0) r = swr_init(swr);
      if (r < 0) return make_error(av_text(r));
      swr_format = f->format;
      swr_rate = f->sample_rate;
    }
    // Counts single values across channels, as `max_samples` does: 1152 frames in stereo are 2304.
    // The limit is checked before the vector grows, so a song that is too long fails without
    // allocating for the excess.
    const size_t count = size_t(f->nb_samples) * channels;
    if (samples.size() + count > max_samples) return make_error(kWavTooLongText);
    const size_t at = samples.size();
    samples.resize(at + count);
    // Taken after the resize, which may move the samples.
    auto* out = reinterpret_cast<uint8_t*>(samples.data() + at);
    const int got = swr_convert(swr, &out, f->nb_samples, const_cast<const uint8_t**>(f->extended_data),
                                f->nb_samples);
    if (got < 0) return make_error(av_text(got));
    // Trims the space to what was really converted, so no zero padding is left between two
    // buffers.
    samples.resize(at + size_t(got) * channels);
    return {};
  }

  // Takes every buffer the decoder holds; a damaged one is dropped.
  Status receive_all() {
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame);
      // EAGAIN means the decoder wants another packet, EOF that it is drained after the flush;
      // both are the normal end of this loop.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return make_error(av_text(r));
      Status took = take_frame(frame);
      // Released before the result is looked at, so a failed conversion does not keep the buffer.
      av_frame_unref(frame);
      if (!took) return took;
    }
  }
};

// The file's bytes unchanged. A short fread means end of file or an error, and ferror tells them
// apart after the loop. A file of exactly 64 KiB takes a second read that returns 0.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  OpenFile f;
  f.file = std::fopen(path.c_str(), "rbe");
  if (!f.file) return make_error(std::strerror(errno));
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.file);
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.file)) return make_error(std::strerror(errno ? errno : EIO));
  return bytes;
}

// Opens the file behind the callbacks above, picks one audio stream, feeds its packets through
// `Decoding` and encodes the gathered floats. All samples are held in memory until the end, and
// any error returned on the way discards them.
Result<std::string> decode_whole(const std::filesystem::path& path, uint64_t max_data_bytes) {
  // FFmpeg's log level is global to the process, so it is set once, by whichever decode comes
  // first.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  Decoding d;
  errno = 0;
  d.file.file = std::fopen(path.c_str(), "rbe");
  if (!d.file.file) return make_error(std::strerror(errno));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return make_error("Out of memory.");
  d.io = avio_alloc_context(buffer, kIoBuffer, 0, &d.file, read_packet, nullptr, seek_file);
  if (!d.io) {
    // Until avio_alloc_context succeeds, `d` does not own the buffer, so this path must free it.
    av_free(buffer);
    return make_error("Out of memory.");
  }
  d.fmt = avformat_alloc_context();
  if (!d.fmt) return make_error("Out of memory.");
  d.fmt->pb = d.io;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->io_open = refuse_nested_open;

  // The prober sees the extension only as a name hint; it opens nothing by it.
  const auto hint = extension_hint(path);
  const std::string probe_name = hint ? "song." + *hint : std::string();
  if (int r = avformat_open_input(&d.fmt, probe_name.c_str(), nullptr, nullptr); r < 0) {
    d.fmt = nullptr;  // freed by the failed open
    return make_error("not a supported audio file: " + av_text(r));
  }
  (void)avformat_find_stream_info(d.fmt, nullptr);

  d.stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d.stream < 0) return make_error("no audio track");
  const AVCodecParameters* par = d.fmt->streams[d.stream]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) return make_error("no audio codec");

  // Prefers the real sample depth over the stored one. From 17 bits up the WAV is written as
  // floats, since 16-bit output would lose detail: 24 gives floats, 16 gives 16-bit, and 0, when
  // neither depth is declared, gives 16-bit too.
  const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  const bool as_float = bits >= 17;
  // Bytes turned into single values: a limit of 1,000,000 bytes allows 250,000 floats or 500,000
  // 16-bit samples, all channels together.
  d.max_samples = std::min(max_data_bytes, kWavMaxDataBytes) / (as_float ? 4 : 2);

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return make_error(std::string("can't decode this codec: no decoder for ") + avcodec_get_name(par->codec_id));
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) return make_error("can't decode this codec: out of memory");
  if (int r = avcodec_parameters_to_context(d.codec, par); r < 0) return make_error("can't decode this codec: " + av_text(r));
  d.codec->pkt_timebase = d.fmt->streams[d.stream]->time_base;
  if (int r = avcodec_open2(d.codec, codec, nullptr); r < 0) return make_error("can't decode this codec: " + av_text(r));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) return make_error("Out of memory.");

  for (;;) {
    int r = av_read_frame(d.fmt, d.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) return make_error(av_text(r));
    // Packets of other streams, such as cover art, are dropped before they reach the audio
    // decoder.
    if (d.packet->stream_index != d.stream) {
      av_packet_unref(d.packet);
      continue;
    }
    r = avcodec_send_packet(d.codec, d.packet);
    av_packet_unref(d.packet);
    if (r == AVERROR_INVALIDDATA) continue;  // a damaged packet is dropped
    if (r < 0 && r != AVERROR(EAGAIN)) return make_error(av_text(r));
    // Emptying the decoder after a packet leaves it room to accept the next one.
    if (Status s = d.receive_all(); !s) return s.error();
  }
  // The decoder may still hold the song's last buffers.
  if (avcodec_send_packet(d.codec, nullptr) >= 0) {
    // The null packet put the decoder into draining, so this call ends on EOF instead of EAGAIN.
    if (Status s = d.receive_all(); !s) return s.error();
  }

  // Damaged packets are dropped silently, so a file with nothing usable is first noticed here and
  // gives an error, not an empty WAV.
  if (d.rate == 0 || d.channels == 0 || d.samples.empty()) return make_error("no audio decoded");
  return as_float ? encode_wav_f32(d.samples.data(), d.samples.size(), d.rate, d.channels)
                  : encode_wav_i16(d.samples.data(), d.samples.size(), d.rate, d.channels);
}

}  // namespace

// Without `convert` the file is returned as it is, and `max_data_bytes` plays no part.
Result<std::string> decode_to_wav_task(const std::filesystem::path& path, bool convert, uint64_t max_data_bytes) {
  if (!convert) return read_whole_file(path);
  return decode_whole(path, max_data_bytes);
}

}  // namespace vt::audio
