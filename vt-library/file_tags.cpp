/*
 * Reads an audio file's title, key, tempo, codec and stream figures, and notes when an MPEG file
 * holds less than it claims. TagLib comes first, with the reader the extension suggests and then
 * with whichever reader accepts the content; raw ADTS AAC goes through FFmpeg as the last resort.
 * One tag is chosen by file type, its items are cleaned into FileTags, and the length of an MPEG
 * stream is then counted from its frames or checked against the file size. Values that are missing
 * or out of range are left unset instead of failing the read.
 */
#include "vt-library/file_tags.h"

#include <aifffile.h>
#include <apefile.h>
#include <apetag.h>
#include <asffile.h>
#include <flacfile.h>
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4file.h>
#include <mp4properties.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <mpegproperties.h>
#include <xingheader.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <speexfile.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <trueaudiofile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>

#include "vt-library/path_text.h"

namespace vt::library {

// ---- Cleaning item texts ----

namespace {

// Byte range of `text` with Unicode white space removed at both ends.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = int32_t(text.size());
  int32_t begin = 0;
  // U8_NEXT moves i past one whole code point, so begin only ever rests between characters. A
  // negative c means bytes that are not valid UTF-8; they end the trimming and stay in the text.
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  // The backward pass stops at begin, so a text of nothing but white space gives an empty view and
  // no byte is looked at twice past that point.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(size_t(begin), size_t(end - begin));
}

}  // namespace

std::optional<std::string> clean_tag_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  // An item with nothing left counts as absent, so callers never get an empty string.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<double> parse_tag_bpm(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  // Collects the leading digits, points and commas, with a comma read as a decimal point: "128,5
  // BPM" gives the run "128.5", and the rest is ignored.
  std::string run;
  for (char c : t) {
    if ((c >= '0' && c <= '9') || c == '.') {
      run += c;
    } else if (c == ',') {
      run += '.';
    } else {
      break;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
  // The whole run must be one number. "1,234.5" becomes "1.234.5", where parsing stops at the
  // second point, so it is refused and not read as 1.234.
  if (run.empty() || ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  if (!(v >= 20.0 && v <= 999.0)) return std::nullopt;
  return v;
}

std::optional<std::string> clean_tag_key(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  // The limit is in bytes of UTF-8, not characters: "F♯m" takes 5 of the 8. A longer text is
  // dropped whole, not shortened.
  if (t.empty() || t.size() > 8) return std::nullopt;
  return std::string(t);
}

// ---- Reading with TagLib ----

namespace {

// Tells which TagLib class a file object really is. choose() casts by this value without a check,
// so a Type and the file opened for it must always be kept together.
enum class Type {
  Mpeg, Flac, Mp4, Vorbis, Opus, Speex, OggFlac, Wav, Aiff, Ape, Mpc, WavPack, Asf, TrueAudio
};

// The match is exact and the table is in lower case. The answer is only a first guess: an unknown
// extension, or one that doesn't fit the content, leads to the content tests.
std::optional<Type> type_for_extension(std::string_view ext) {
  static const std::pair<std::string_view, Type> kTable[] = {
      {"mp3", Type::Mpeg},  {"mp2", Type::Mpeg},    {"flac", Type::Flac},  {"m4a", Type::Mp4},
      {"mp4", Type::Mp4},   {"m4b", Type::Mp4},     {"m4p", Type::Mp4},    {"m4r", Type::Mp4},
      {"3g2", Type::Mp4},   {"m4v", Type::Mp4},     {"ogg", Type::Vorbis}, {"oga", Type::Vorbis},
      {"opus", Type::Opus}, {"spx", Type::Speex},   {"wav", Type::Wav},    {"aif", Type::Aiff},
      {"aiff", Type::Aiff}, {"aifc", Type::Aiff},   {"ape", Type::Ape},    {"mpc", Type::Mpc},
      {"mpp", Type::Mpc},   {"mp+", Type::Mpc},     {"wv", Type::WavPack}, {"wma", Type::Asf},
      {"asf", Type::Asf},   {"tta", Type::TrueAudio}};
  for (auto& [e, t] : kTable)
    if (e == ext) return t;
  return std::nullopt;
}

// TagLib asks its stream for the file's length at every chunk or frame it
// reads, and the file stream answers each time with a seek to the end and one
// back; the file is only read here, so its length is taken once.
class ReadStream : public TagLib::FileStream {
 public:
  using TagLib::FileStream::FileStream;
  long length() override {
    if (length_ < 0) length_ = TagLib::FileStream::length();
    return length_;
  }

 private:
  // -1 until the first call. The saved length is right only while the file doesn't change size
  // under the stream.
  long length_ = -1;
};

// Strict magic numbers first; MPEG's frame-sync search last, since it is the
// loosest test.
constexpr Type kContentOrder[] = {Type::Flac,  Type::Vorbis, Type::Opus,    Type::Speex,
                                  Type::OggFlac, Type::Mp4,  Type::Asf,     Type::Aiff,
                                  Type::Wav,   Type::Ape,    Type::Mpc,     Type::WavPack,
                                  Type::TrueAudio, Type::Mpeg};

// Builds a reader of class F on the stream. The readers have two constructor shapes, one of which
// also wants an ID3v2 frame factory, and the condition picks the one that F has. The result is
// null when the file can't be used, and the caller may then try another type on the same stream.
template <class F>
std::unique_ptr<TagLib::File> open_as(TagLib::IOStream* stream) {
  std::unique_ptr<F> f;
  if constexpr (std::is_constructible_v<F, TagLib::IOStream*, bool, TagLib::AudioProperties::ReadStyle>)
    f = std::make_unique<F>(stream, true, TagLib::AudioProperties::Average);
  else
    f = std::make_unique<F>(stream, TagLib::ID3v2::FrameFactory::instance(), true,
                            TagLib::AudioProperties::Average);
  // Some readers (MPEG above all) call almost any bytes valid; a file counts
  // as read only when its audio properties were found too.
  if (!f->isValid() || !f->audioProperties() || f->audioProperties()->sampleRate() <= 0) return nullptr;
  return f;
}

std::unique_ptr<TagLib::File> open_type(Type type, TagLib::IOStream* stream) {
  // An earlier attempt may have left the stream anywhere, and each reader has to begin at the
  // start.
  stream->seek(0);
  switch (type) {
    case Type::Mpeg: return open_as<TagLib::MPEG::File>(stream);
    case Type::Flac: return open_as<TagLib::FLAC::File>(stream);
    case Type::Mp4: return open_as<TagLib::MP4::File>(stream);
    case Type::Vorbis: return open_as<TagLib::Ogg::Vorbis::File>(stream);
    case Type::Opus: return open_as<TagLib::Ogg::Opus::File>(stream);
    case Type::Speex: return open_as<TagLib::Ogg::Speex::File>(stream);
    case Type::OggFlac: return open_as<TagLib::Ogg::FLAC::File>(stream);
    case Type::Wav: return open_as<TagLib::RIFF::WAV::File>(stream);
    case Type::Aiff: return open_as<TagLib::RIFF::AIFF::File>(stream);
    case Type::Ape: return open_as<TagLib::APE::File>(stream);
    case Type::Mpc: return open_as<TagLib::MPC::File>(stream);
    case Type::WavPack: return open_as<TagLib::WavPack::File>(stream);
    case Type::Asf: return open_as<TagLib::ASF::File>(stream);
    case Type::TrueAudio: return open_as<TagLib::TrueAudio::File>(stream);
  }
  return nullptr;
}

// Asks one reader whether the content looks like its format, without building the file object. The
// stream is rewound on both sides of the test, so the order of the tests can't affect their
// answers.
bool content_is(Type type, TagLib::IOStream* stream) {
  stream->seek(0);
  bool yes = false;
  switch (type) {
    case Type::Mpeg: yes = TagLib::MPEG::File::isSupported(stream); break;
    case Type::Flac: yes = TagLib::FLAC::File::isSupported(stream); break;
    case Type::Mp4: yes = TagLib::MP4::File::isSupported(stream); break;
    case Type::Vorbis: yes = TagLib::Ogg::Vorbis::File::isSupported(stream); break;
    case Type::Opus: yes = TagLib::Ogg::Opus::File::isSupported(stream); break;
    case Type::Speex: yes = TagLib::Ogg::Speex::File::isSupported(stream); break;
    case Type::OggFlac: yes = TagLib::Ogg::FLAC::File::isSupported(stream); break;
    case Type::Wav: yes = TagLib::RIFF::WAV::File::isSupported(stream); break;
    case Type::Aiff: yes = TagLib::RIFF::AIFF::File::isSupported(stream); break;
    case Type::Ape: yes = TagLib::APE::File::isSupported(stream); break;
    case Type::Mpc: yes = TagLib::MPC::File::isSupported(stream); break;
    case Type::WavPack: yes = TagLib::WavPack::File::isSupported(stream); break;
    case Type::Asf: yes = TagLib::ASF::File::isSupported(stream); break;
    case Type::TrueAudio: yes = TagLib::TrueAudio::File::isSupported(stream); break;
  }
  stream->seek(0);
  return yes;
}

// The codec name of the file type and the items of the chosen tag: the first
// tag of the type's primary format, else the first tag of another format.
struct Chosen {
  // "other" stands for the types given no name of their own here: Ogg FLAC, ASF and True Audio.
  std::string codec;
  TagLib::PropertyMap items;
};

// A null tag gives an empty map, so callers may pass on a tag that was not found.
template <class T>
TagLib::PropertyMap props(T* tag) {
  return tag ? tag->properties() : TagLib::PropertyMap();
}

// Tags are never merged: the first one present supplies all the items, even when it lacks some. An
// MPEG file with a title in ID3v2 and a BPM in APE therefore yields the title and no BPM. `type`
// must be the one the file was opened with, because the casts rely on it.
Chosen choose(Type type, TagLib::File* file) {
  using namespace TagLib;
  switch (type) {
    case Type::Mpeg: {
      auto* f = static_cast<MPEG::File*>(file);
      if (f->hasID3v2Tag()) return {"mp3", props(f->ID3v2Tag())};
      if (f->hasAPETag()) return {"mp3", props(f->APETag())};
      if (f->hasID3v1Tag()) return {"mp3", props(f->ID3v1Tag())};
      return {"mp3", {}};
    }
    case Type::Flac: {
      auto* f = static_cast<FLAC::File*>(file);
      if (f->hasXiphComment()) return {"flac", props(f->xiphComment())};
      if (f->hasID3v2Tag()) return {"flac", props(f->ID3v2Tag())};
      if (f->hasID3v1Tag()) return {"flac", props(f->ID3v1Tag())};
      return {"flac", {}};
    }
    case Type::Mp4: {
      auto* f = static_cast<MP4::File*>(file);
      // ALAC or AAC from the codec itself: the bit depth is reported for both.
      auto* p = dynamic_cast<MP4::Properties*>(f->audioProperties());
      // Whatever is not ALAC is named "aac", including a file whose properties are of another
      // class.
      std::string codec = p && p->codec() == MP4::Properties::ALAC ? "alac" : "aac";
      return {codec, f->hasMP4Tag() ? props(f->tag()) : PropertyMap()};
    }
    case Type::Vorbis: return {"vorbis", props(static_cast<Ogg::Vorbis::File*>(file)->tag())};
    case Type::Opus: return {"opus", props(static_cast<Ogg::Opus::File*>(file)->tag())};
    case Type::Speex: return {"speex", props(static_cast<Ogg::Speex::File*>(file)->tag())};
    case Type::OggFlac: return {"other", props(static_cast<Ogg::FLAC::File*>(file)->tag())};
    case Type::Wav: {
      auto* f = static_cast<RIFF::WAV::File*>(file);
      if (f->hasID3v2Tag()) return {"wav", props(f->ID3v2Tag())};
      if (f->hasInfoTag()) return {"wav", props(f->InfoTag())};
      return {"wav", {}};
    }
    case Type::Aiff: {
      auto* f = static_cast<RIFF::AIFF::File*>(file);
      return {"aiff", f->hasID3v2Tag() ? props(f->tag()) : PropertyMap()};
    }
    case Type::Ape:
    case Type::Mpc:
    case Type::WavPack: {
      const char* codec = type == Type::Ape ? "ape" : type == Type::Mpc ? "mpc" : "wavpack";
      // The three classes offer the same tag accessors, each on its own class, so each needs its
      // own cast before the common choice below.
      APE::Tag* ape = nullptr;
      ID3v1::Tag* v1 = nullptr;
      if (type == Type::Ape) {
        auto* f = static_cast<APE::File*>(file);
        if (f->hasAPETag()) ape = f->APETag();
        if (f->hasID3v1Tag()) v1 = f->ID3v1Tag();
      } else if (type == Type::Mpc) {
        auto* f = static_cast<MPC::File*>(file);
        if (f->hasAPETag()) ape = f->APETag();
        if (f->hasID3v1Tag()) v1 = f->ID3v1Tag();
      } else {
        auto* f = static_cast<WavPack::File*>(file);
        if (f->hasAPETag()) ape = f->APETag();
        if (f->hasID3v1Tag()) v1 = f->ID3v1Tag();
      }
      if (ape) return {codec, props(ape)};
      // v1 may still be null here, which gives no items but keeps the codec.
      return {codec, props(v1)};
    }
    case Type::Asf: return {"other", props(static_cast<ASF::File*>(file)->tag())};
    case Type::TrueAudio: return {"other", file->properties()};
  }
  return {"other", file->properties()};
}

// Takes the first value when a key has several, such as two artists, and gives it as UTF-8.
std::optional<std::string> first_item(const TagLib::PropertyMap& items, const char* key) {
  auto it = items.find(key);
  if (it == items.end() || it->second.isEmpty()) return std::nullopt;
  return it->second.front().to8Bit(true);
}

FileTags tags_from(const Chosen& chosen, const TagLib::AudioProperties* p) {
  FileTags t;
  t.codec = chosen.codec;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = first_item(chosen.items, key);
    return v ? clean_tag_text(*v) : std::nullopt;
  };
  t.title = text("TITLE");
  t.artist = text("ARTIST");
  t.album = text("ALBUM");
  t.genre = text("GENRE");
  // The raw text goes to these two parsers because they trim it themselves.
  if (auto bpm = first_item(chosen.items, "BPM")) t.tag_bpm = parse_tag_bpm(*bpm);
  if (auto key = first_item(chosen.items, "INITIALKEY")) t.tag_key = clean_tag_key(*key);
  if (p) {
    // TagLib reports 0 for a figure it doesn't know; only positive ones are stored, so unset means
    // unknown.
    if (p->lengthInMilliseconds() > 0) t.duration_ms = uint64_t(p->lengthInMilliseconds());
    if (p->sampleRate() > 0) t.sample_rate = uint32_t(p->sampleRate());
    // The upper bound keeps the cast to eight bits from wrapping: 256 would become 0.
    if (p->channels() > 0 && p->channels() < 256) t.channels = uint8_t(p->channels());
    if (p->bitrate() > 0) t.bitrate_kbps = uint32_t(p->bitrate());
  }
  return t;
}

// ---- Raw ADTS AAC through FFmpeg's demuxer ----

std::optional<std::string> av_item(AVDictionary* dict, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given and the first one present wins, even if its value is refused
  // later: an unusable "TBPM" is not made good by "bpm".
  for (const char* k : keys)
    if (AVDictionaryEntry* e = av_dict_get(dict, k, nullptr, 0)) return std::string(e->value);
  return std::nullopt;
}

// An ADTS frame header (12-bit sync, layer 0) at the start, after an
// optional ID3v2 tag.
bool starts_like_adts(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[10] = {};
  // A file shorter than ten bytes is refused here.
  if (!in.read(reinterpret_cast<char*>(h), 10)) return false;
  if (h[0] == 'I' && h[1] == 'D' && h[2] == '3') {
    // The ID3v2 size has seven bits to a byte: 00 00 02 01 means 2 * 128 + 1 = 257. It leaves out
    // the 10-byte header and the optional 10-byte footer, flagged by 0x10, so the audio starts at
    // 267, or at 277 with a footer.
    uint64_t size = (uint64_t(h[6] & 0x7f) << 21) | (uint64_t(h[7] & 0x7f) << 14) |
                    (uint64_t(h[8] & 0x7f) << 7) | uint64_t(h[9] & 0x7f);
    in.seekg(std::streamoff(10 + size + ((h[5] & 0x10) ? 10 : 0)));
    if (!in.read(reinterpret_cast<char*>(h), 2)) return false;
  }
  // The mask keeps the last four sync bits and the two layer bits, and ignores the MPEG version
  // and checksum bits. 0xF1 and 0xF9 pass, while 0xFB, an MP3 frame, gives 0xF2 and fails.
  return h[0] == 0xff && (h[1] & 0xf6) == 0xf0;
}

std::optional<FileTags> read_adts(const std::filesystem::path& path) {
  // This cheap look at the header spares other files the cost of FFmpeg's probing.
  if (!starts_like_adts(path)) return std::nullopt;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return std::nullopt;
  // Made only after a successful open, since a failed one frees the context itself. From here on
  // each return closes it.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> guard(
      ctx, [](AVFormatContext* c) { avformat_close_input(&c); });
  // FFmpeg picks the demuxer from the content, so it may still settle on another format.
  if (std::strcmp(ctx->iformat->name, "aac") != 0) return std::nullopt;
  if (avformat_find_stream_info(ctx, nullptr) < 0) return std::nullopt;
  int index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::nullopt;
  FileTags t;
  t.codec = "aac";
  AVDictionary* md = ctx->metadata;
  auto text = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    auto v = av_item(md, keys);
    return v ? clean_tag_text(*v) : std::nullopt;
  };
  t.title = text({"title"});
  t.artist = text({"artist"});
  t.album = text({"album"});
  t.genre = text({"genre"});
  if (auto bpm = av_item(md, {"TBPM", "bpm"})) t.tag_bpm = parse_tag_bpm(*bpm);
  if (auto key = av_item(md, {"TKEY", "initialkey", "key"})) t.tag_key = clean_tag_key(*key);
  const AVCodecParameters* par = ctx->streams[index]->codecpar;
  // FFmpeg counts the duration in microseconds; an unknown one is negative and stays unset.
  if (ctx->duration > 0) t.duration_ms = uint64_t(ctx->duration / 1000);
  if (par->sample_rate > 0) t.sample_rate = uint32_t(par->sample_rate);
  int ch = par->ch_layout.nb_channels;
  if (ch > 0 && ch < 256) t.channels = uint8_t(ch);
  // The stream's own rate is preferred, and the container's stands in when the stream has none.
  // Both are in bits per second.
  int64_t bit_rate = par->bit_rate > 0 ? par->bit_rate : ctx->bit_rate;
  if (bit_rate > 0) t.bitrate_kbps = uint32_t(bit_rate / 1000);
  return t;
}

// "m:ss", the seconds rounded down.
std::string minutes_text(double ms) {
  // 245,900 ms is 245 whole seconds, which gives "4:05"; the zero is added when the seconds have
  // one digit.
  const auto seconds = int64_t(ms / 1000.0);
  std::string ss = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss;
}

using FormatContext = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>;

// The first audio stream (an MPEG file has no other); its codec is known
// before any stream information is read.
int audio_stream(const AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return int(i);
  return -1;
}

// Gives an empty pointer when the file can't be opened, so callers must test it before use.
FormatContext open_format(const std::filesystem::path& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) ctx = nullptr;
  return FormatContext(ctx, [](AVFormatContext* c) {
    if (c) avformat_close_input(&c);
  });
}

// An MPEG stream without a Xing or VBRI header has its length guessed from
// its first frame's bit rate, which is right only for a constant one. Frames
// at ten places through the file tell: frames of one constant rate differ in
// size by their padding byte at most. Of a variable rate, its frames are
// added up, as the decoder plays them; none for a constant rate.
bool constant_rate(const std::filesystem::path& path, uint64_t file_bytes, AVPacket* packet) {
  auto ctx = open_format(path);
  // True makes the caller give up counting and keep the length it has, so every doubt is answered
  // that way.
  if (!ctx) return true;
  int index = audio_stream(ctx.get());
  if (index < 0) return true;
  int smallest = INT32_MAX, largest = 0;
  for (int place = 0; place < 10; ++place) {
    // The places are byte offsets a tenth of the file apart: for 5,000,000 bytes they are 0,
    // 500,000 and so on up to 4,500,000. The first needs no seek, and a failed seek leaves the
    // judgement to the frames seen so far.
    if (place > 0 &&
        av_seek_frame(ctx.get(), index, int64_t(file_bytes / 10 * uint64_t(place)), AVSEEK_FLAG_BYTE) < 0)
      break;
    // The first frame after a seek may be cut; the next few are whole.
    for (int frame = 0; frame < 5 && av_read_frame(ctx.get(), packet) >= 0;) {
      // `frame` counts audio packets only, and the first at each place is not measured, so five
      // read give at most four sizes.
      if (packet->stream_index == index && frame++ > 0) {
        smallest = std::min(smallest, packet->size);
        largest = std::max(largest, packet->size);
      }
      av_packet_unref(packet);
    }
  }
  // At 128 kbit/s and 44.1 kHz a frame has 417 or 418 bytes, a difference of 1. If nothing was
  // measured the difference is negative, which also counts as constant.
  return largest - smallest <= 1;
}

std::optional<uint64_t> counted_mpeg_length_ms(const std::filesystem::path& path, uint64_t file_bytes) {
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  // One packet serves both passes, as it is unreferenced after each read.
  if (!packet || constant_rate(path, file_bytes, packet.get())) return std::nullopt;
  // Opened afresh because the test above jumped about in its own context, and the count has to
  // begin at the first frame.
  auto ctx = open_format(path);
  if (!ctx) return std::nullopt;
  int index = audio_stream(ctx.get());
  if (index < 0) return std::nullopt;
  int64_t total = 0;
  // This reads the file to its end, which is why a constant rate is ruled out first.
  while (av_read_frame(ctx.get(), packet.get()) >= 0) {
    if (packet->stream_index == index && packet->duration > 0) total += packet->duration;
    av_packet_unref(packet.get());
  }
  if (total <= 0) return std::nullopt;
  // Converted once, after adding up, to avoid a rounding loss per frame. 10,000 frames of 1152
  // samples at 44.1 kHz last about 261,224 ms; at 26 whole ms each they would come to 260,000.
  return uint64_t(av_rescale_q(total, ctx->streams[index]->time_base, AVRational{1, 1000}));
}

}  // namespace

// Compares the stated length with what the file's bytes can hold at its bit rate. At 320 kbit/s,
// 6,000,000 bytes hold 48,000,000 / 320 = 150,000 ms, or 2:30. The tags are left as they are when
// the length or rate is unknown.
void fit_length_to_file(FileTags& tags, uint64_t file_bytes) {
  // Only an MPEG stream's bit rate is its bytes over its length (from its
  // Xing or VBRI header, or its frames): a lossless codec's names no size.
  if (tags.codec != "mp3" || !tags.duration_ms || !tags.bitrate_kbps || *tags.bitrate_kbps == 0) return;
  // A kilobit per second is a bit per millisecond.
  const double held_ms = double(file_bytes) * 8.0 / double(*tags.bitrate_kbps);
  // file_bytes includes tags and pictures, so held_ms tends to come out long rather than short.
  if (held_ms < kHeldShare * double(*tags.duration_ms)) {
    // The message quotes the stated length, so it has to be built before duration_ms is replaced.
    tags.damage = "cut short: it holds " + minutes_text(held_ms) + " of its " + minutes_text(double(*tags.duration_ms));
    // Less than a millisecond would be stored as 0, so the length is unset instead.
    if (held_ms >= 1.0)
      tags.duration_ms = uint64_t(held_ms);
    else
      tags.duration_ms.reset();
  }
}

Result<FileTags> read_file_tags(const std::filesystem::path& path) {
  ReadStream stream(path.c_str(), true);
  if (!stream.isOpen()) {
    // The system's reason when there is one (the file is gone, or may not be
    // read); a file it opens that the reader did not is the reader's failure.
    std::ifstream probe(path, std::ios::binary);
    // The stream may fail without setting errno; "no such file" is then the reason given.
    if (!probe) return Error{std::strerror(errno ? errno : ENOENT)};
    return Error{"the file could not be opened"};
  }

  // The file object uses the stream without owning it. Being declared later, it is destroyed
  // first, while the stream still exists.
  std::unique_ptr<TagLib::File> file;
  std::optional<Type> type = type_for_extension(file_extension(path.string()).value_or(""));
  if (type) file = open_type(*type, &stream);
  if (!file) {
    // The extension's type no longer holds; it is set again only together with a file that opened.
    type.reset();
    for (Type t : kContentOrder) {
      if (!content_is(t, &stream)) continue;
      // Passing the content test is not enough: a file that then fails to open, or has no sample
      // rate, goes on to the next type.
      if ((file = open_type(t, &stream))) {
        type = t;
        break;
      }
    }
  }
  if (file) {
    FileTags t = tags_from(choose(*type, file.get()), file->audioProperties());
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    const auto* mpeg = *type == Type::Mpeg ? dynamic_cast<const TagLib::MPEG::Properties*>(file->audioProperties())
                                           : nullptr;
    std::optional<uint64_t> counted;
    // Counting may read the whole file, so it is kept for MPEG streams without a header that
    // states their length. A file size that can't be read rules out both the count and the check
    // below.
    if (mpeg && !mpeg->xingHeader() && !ec) counted = counted_mpeg_length_ms(path, bytes);
    if (counted && *counted > 0) {
      // The frames' own length; the bit rate is their average.
      t.duration_ms = *counted;
      // Bits per millisecond equal kilobits per second: 5,000,000 bytes over 200,000 ms give 200.
      t.bitrate_kbps = uint32_t(double(bytes) * 8.0 / double(*counted));
    } else if (!ec) {
      // A counted length skips this check, because it already comes from the frames that are
      // there.
      fit_length_to_file(t, bytes);
    }
    return t;
  }
  // None of the TagLib types above stands for raw ADTS, so such a file gets here once they have
  // all refused it.
  if (auto adts = read_adts(path)) return *adts;
  return Error{"not an audio file that can be read, or its data is damaged"};
}

}  // namespace vt::library
