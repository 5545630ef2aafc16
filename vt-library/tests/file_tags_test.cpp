// Tag reading on files generated at test time, one per format, plus files
// whose tags or contents are odd or broken.
#include <flacfile.h>
#include <id3v2tag.h>
#include <apetag.h>
#include <mpegfile.h>
#include <xiphcomment.h>

#include "fixtures.h"
#include "vt-library/file_tags.h"

namespace vt::library {
namespace {

using namespace testing;

// Options for ffmpeg, with the values the tests expect to read back. The tests append it to their
// own options.
const std::string kMeta =
    "-metadata title=Intro -metadata artist=Vantz -metadata album=Warmup -metadata genre=House ";

TEST(TagText, CleaningTable) {
  struct Case {
    // A std::string, because a plain C string would end at the first NUL. The cases with NULs pass
    // their length for the same reason.
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Intro  ", "Intro"},
      {std::string("Intro\0\0", 7), "Intro"},
      {std::string("\0Intro", 6), "Intro"},
      {std::string("Intro \0", 7), "Intro "},  // no second trim
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u00a0\u3000Tokyo\u2003", "Tokyo"},  // Unicode white space
  };
  // Trimming comes before the NULs are removed. In "Intro \0" the NUL shields the space from the
  // trim, so "Intro " keeps it. Text with nothing left becomes no value, not an empty string.
  for (auto& c : cases) EXPECT_EQ(clean_tag_text(c.in), c.out) << c.in;
}

// A tempo must begin with a number, after optional spaces, and may be followed by text; a comma
// works as the decimal point. The accepted range includes 20 and 999, while 19.9 and 1000 fall
// outside. "1.2.3" is refused as a whole instead of being read as 1.2.
TEST(TagText, BpmAndKeyTable) {
  struct Bpm {
    const char* in;
    std::optional<double> out;
  } bpms[] = {
      {"128", 128.0},   {"128.50 BPM", 128.5}, {"127,9", 127.9},   {"19.9", std::nullopt},
      {"1000", std::nullopt}, {"BPM 128", std::nullopt}, {" 20 ", 20.0}, {"999", 999.0},
      {"1.2.3", std::nullopt}, {"", std::nullopt},     {".", std::nullopt},
  };
  for (auto& b : bpms) EXPECT_EQ(parse_tag_bpm(b.in), b.out) << b.in;
  struct Key {
    const char* in;
    std::optional<std::string> out;
  } keys[] = {{"8A", "8A"}, {" Abm ", "Abm"}, {"12345678", "12345678"}, {"123456789", std::nullopt},
              {"  ", std::nullopt}, {"F#m", "F#m"}};
  // A key is judged by length, not by musical meaning: eight characters pass, nine don't.
  for (auto& k : keys) EXPECT_EQ(clean_tag_key(k.in), k.out) << k.in;
}

// Needs the ffmpeg command-line tool with the encoders named in the table. Each file holds one
// second of tone, so its length is known as well as its tags.
TEST(FileTags, GeneratedFileOfEachFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string options;
    const char* codec;
    // The tone is made at 44100 Hz, but Opus works at 48000 Hz, so that file must report the
    // higher rate.
    uint32_t rate;
    // False for the files generated without tempo and key tags; their two fields are then not
    // checked.
    bool tempo_and_key;
  } cases[] = {
      {"a.mp3", "-c:a libmp3lame -b:a 128k -metadata TBPM=128 -metadata TKEY=8A " + kMeta, "mp3", 44100, true},
      {"a.flac", "-c:a flac -metadata BPM=128 -metadata INITIALKEY=8A " + kMeta, "flac", 44100, true},
      {"a.wav", "-c:a pcm_s16le " + kMeta, "wav", 44100, false},
      {"a.aiff", "-c:a pcm_s16be -write_id3v2 1 -metadata TBPM=128 -metadata TKEY=8A " + kMeta, "aiff", 44100, true},
      {"a.m4a", "-c:a aac -b:a 128k " + kMeta, "aac", 44100, false},
      {"b.m4a", "-c:a alac " + kMeta, "alac", 44100, false},
      {"a.ogg", "-c:a vorbis -strict -2 -ac 2 -metadata BPM=128 -metadata INITIALKEY=8A " + kMeta, "vorbis",
       44100, true},
      {"a.opus", "-c:a libopus -metadata BPM=128 -metadata INITIALKEY=8A " + kMeta, "opus", 48000, true},
      {"a.aac", "-c:a aac -b:a 128k -f adts -write_id3v2 1 -metadata TBPM=128 -metadata TKEY=8A " + kMeta, "aac",
       44100, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(make_audio(dir / c.name, c.options));
    auto t = read_file_tags(dir / c.name);
    ASSERT_TRUE(t) << t.error_text();
    // Two of the files end in .m4a, one with AAC and one with ALAC inside, so the extension can't
    // supply this answer.
    EXPECT_EQ(t->codec, c.codec);
    EXPECT_EQ(t->title, "Intro");
    EXPECT_EQ(t->artist, "Vantz");
    EXPECT_EQ(t->album, "Warmup");
    EXPECT_EQ(t->genre, "House");
    if (c.tempo_and_key) {
      EXPECT_EQ(t->tag_bpm, 128.0);
      EXPECT_EQ(t->tag_key, "8A");
    }
    ASSERT_TRUE(t->duration_ms);
    // Lossy codecs store whole frames and add padding, so the length is only close to one second.
    EXPECT_NEAR(double(*t->duration_ms), 1000.0, 150.0);
    EXPECT_EQ(t->sample_rate, c.rate);
    EXPECT_TRUE(t->channels && *t->channels >= 1);
    EXPECT_TRUE(t->bitrate_kbps && *t->bitrate_kbps > 0);
  }
}

TEST(FileTags, ContentDecidesWhenTheExtensionIsWrong) {
  TempDir dir;
  // ffmpeg picks the container from the file name. The files are therefore made under fitting
  // names first and copied to misleading ones afterwards.
  ASSERT_TRUE(make_audio(dir / "src.mp3", "-c:a libmp3lame " + kMeta));
  ASSERT_TRUE(make_audio(dir / "src.m4a", "-c:a aac " + kMeta));
  ASSERT_TRUE(make_audio(dir / "src2.m4a", "-c:a alac " + kMeta));
  fs::copy_file(dir / "src.mp3", dir / "mp3-named.flac");
  fs::copy_file(dir / "src.m4a", dir / "aac-named.mp3");
  fs::copy_file(dir / "src2.m4a", dir / "alac-named.ogg");
  fs::copy_file(dir / "src.mp3", dir / "no-extension");
  struct Case {
    const char* name;
    const char* codec;
  } cases[] = {{"mp3-named.flac", "mp3"}, {"aac-named.mp3", "aac"}, {"alac-named.ogg", "alac"},
               {"no-extension", "mp3"}};
  // Title and codec together show that the real format's reader was used: a reader chosen by
  // extension would look for FLAC data in an MP3 file.
  for (auto& c : cases) {
    auto t = read_file_tags(dir / c.name);
    ASSERT_TRUE(t) << c.name << ": " << t.error_text();
    EXPECT_EQ(t->codec, c.codec) << c.name;
    EXPECT_EQ(t->title, "Intro") << c.name;
  }
}

TEST(FileTags, PrimaryTagFormatWinsOverOthers) {
  TempDir dir;
  ASSERT_TRUE(make_audio(dir / "both.flac", "-c:a flac -metadata title=FromVorbis"));
  {
    TagLib::FLAC::File f((dir / "both.flac").c_str());
    // Passing true creates the tag when the file has none. The file now carries two titles that
    // contradict each other.
    f.ID3v2Tag(true)->setTitle("FromId3");
    ASSERT_TRUE(f.save());
  }
  {
    // Opened again to make sure both tags reached the disk. With only one of them there, the check
    // on the winner would prove nothing.
    TagLib::FLAC::File f((dir / "both.flac").c_str());
    ASSERT_TRUE(f.hasID3v2Tag() && f.hasXiphComment());
  }
  ASSERT_TRUE(make_audio(dir / "ape.mp3", "-c:a libmp3lame -write_id3v2 0 -write_xing 0"));
  {
    TagLib::MPEG::File f((dir / "ape.mp3").c_str());
    f.APETag(true)->setTitle("FromApe");
    // Writes the APE tag and strips the other kinds, so "FromApe" can come from nowhere else.
    ASSERT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers));
  }
  auto flac = read_file_tags(dir / "both.flac");
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->title, "FromVorbis");
  auto mp3 = read_file_tags(dir / "ape.mp3");
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->title, "FromApe");
}

TEST(FileTags, OddTagValuesAreCleanedOrDropped) {
  TempDir dir;
  ASSERT_TRUE(make_audio(dir / "odd.flac", "-c:a flac"));
  {
    TagLib::FLAC::File f((dir / "odd.flac").c_str());
    auto* x = f.xiphComment(true);
    // The length 13 is the 11 letters and spaces of "Night Drive" plus two NULs, which a plain
    // literal would lose.
    x->addField("TITLE", TagLib::String(std::string("Night Drive\0\0", 13), TagLib::String::UTF8));
    x->addField("ARTIST", "    ");
    x->addField("BPM", "fast");
    // Thirteen characters, over the limit of eight for a key, so the value is dropped and not
    // shortened.
    x->addField("INITIALKEY", "Much too long");
    x->addField("GENRE", "  Techno ");
    ASSERT_TRUE(f.save());
  }
  auto t = read_file_tags(dir / "odd.flac");
  ASSERT_TRUE(t) << t.error_text();
  EXPECT_EQ(t->title, "Night Drive");
  EXPECT_EQ(t->artist, std::nullopt);
  EXPECT_EQ(t->tag_bpm, std::nullopt);
  EXPECT_EQ(t->tag_key, std::nullopt);
  EXPECT_EQ(t->genre, "Techno");
  // Useless values cost only their own fields; the file still reads as a whole.
  EXPECT_EQ(t->codec, "flac");
}

TEST(FileTags, UnreadableFilesGiveAnErrorNotACrash) {
  TempDir dir;
  ASSERT_TRUE(make_audio(dir / "whole.flac", "-c:a flac " + kMeta, 2.0));
  std::string bytes = read_bytes(dir / "whole.flac");
  write_bytes(dir / "text.mp3", "This is not music at all.\n");
  write_bytes(dir / "empty.m4a", "");
  write_bytes(dir / "noise.wav", std::string(4096, '\x5a'));
  // A FLAC file starts with a 4-byte marker, a 4-byte block header and 34 bytes of stream
  // information, 42 in all. Forty bytes end inside that block.
  write_bytes(dir / "head.flac", bytes.substr(0, 40));
  for (const char* name : {"text.mp3", "empty.m4a", "noise.wav", "head.flac"}) {
    auto t = read_file_tags(dir / name);
    EXPECT_FALSE(t) << name;
    if (!t) {
      EXPECT_FALSE(t.error_text().empty());
    }
  }
  auto missing = read_file_tags(dir / "nowhere.mp3");
  ASSERT_FALSE(missing);
  // A file that isn't there gives the system's own message, not a complaint about its format.
  EXPECT_EQ(missing.error_text(), "No such file or directory");

  // Cut short after its header: still read.
  write_bytes(dir / "cut.flac", bytes.substr(0, bytes.size() / 2));
  // The stream information and the tags stand at the front, so half of the file is enough for
  // both.
  auto cut = read_file_tags(dir / "cut.flac");
  ASSERT_TRUE(cut) << cut.error_text();
  EXPECT_EQ(cut->title, "Intro");
}

// An MPEG file cut short lasts what its bytes hold, not what its header
// says; a whole file keeps its length, and so does one whose tags carry a
// large picture; other codecs keep what their headers say.
TEST(FileTags, ACutMp3LastsWhatItHolds) {
  TempDir dir;
  // Ten seconds at 128 kbit/s make about 160,000 bytes, the figure the cases below build on.
  ASSERT_TRUE(make_audio(dir / "whole.mp3", "-c:a libmp3lame -b:a 128k", 10.0));
  // A constant rate needs no header naming the length.
  ASSERT_TRUE(make_audio(dir / "no header.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0", 10.0));
  const std::string mp3 = read_bytes(dir / "whole.mp3");
  // 30,000 bytes * 8 / 128 kbit/s = 1875 ms. The damage text shows whole seconds, hence "0:01".
  write_bytes(dir / "head.mp3", mp3.substr(0, 30000));
  const struct {
    const char* name;
    double ms;
    std::optional<std::string> damage;
  } cases[] = {{"whole.mp3", 10000, std::nullopt},
               {"no header.mp3", 10000, std::nullopt},
               {"head.mp3", 30000 * 8 / 128.0, "cut short: it holds 0:01 of its 0:10"}};
  for (const auto& c : cases) {
    auto t = read_file_tags(dir / c.name);
    ASSERT_TRUE(t && t->duration_ms) << c.name;
    EXPECT_NEAR(double(*t->duration_ms), c.ms, c.ms * 0.05) << c.name;
    EXPECT_EQ(t->damage, c.damage) << c.name;
  }
  FileTags tagged;
  tagged.codec = "mp3";
  tagged.duration_ms = 10000;
  tagged.bitrate_kbps = 128;
  // 3,000,000 bytes at 128 kbit/s would last 187,500 ms, far over the stated 10,000. The size may
  // only shorten a length, never extend it.
  fit_length_to_file(tagged, 3'000'000);  // 160 kB of audio and a picture
  EXPECT_EQ(tagged.duration_ms, 10000u);
  FileTags lossless = tagged;
  lossless.codec = "alac";
  // At the same rate 1000 bytes hold 62.5 ms, which would shorten an MP3. For ALAC the stated
  // length stands.
  fit_length_to_file(lossless, 1000);
  EXPECT_EQ(lossless.duration_ms, 10000u);
  // With no audio bytes at all the length becomes unknown instead of zero.
  fit_length_to_file(tagged, 0);
  EXPECT_FALSE(tagged.duration_ms);
}

}  // namespace
}  // namespace vt::library
