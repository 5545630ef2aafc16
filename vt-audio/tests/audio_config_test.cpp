/*
 * Exercises the audio settings from JSON text to AudioConfig and back, and then through a file.
 * Reading has two stages: the parser refuses text with the wrong shape or types, and sanitising
 * repairs values that are well formed but out of range. Many cases take the valid text of
 * FileParts and replace one member through with(), so a different result can be traced to that
 * member. Refused text ends as the default settings, both in parse_sanitised here and in
 * load_audio_config.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "vt-audio/engine/audio_config.h"
#include "vt-audio/engine/audio_config_json.h"

using namespace vt::audio;
namespace fs = std::filesystem;

namespace {

// A valid file with the pieces a case wants to change.
struct FileParts {
  // Each part holds the key together with its value, so a case can clear it to drop the key,
  // repeat the key, or slip in extra members beside it.
  std::string enabled = R"("enabled": true)";
  std::string master = R"("master": {"device": "default", "channels": [0, 1]})";
  std::string cue = R"("cue": null)";
  std::string preset = R"("preset": "balanced")";
  std::string custom = R"("custom": {"exclusive": false, "bufferFrames": 480, "sampleRate": null})";
  std::string native = R"("nativeDecks": true)";
  std::string text() const {
    std::string out = "{";
    for (const std::string* p : {&enabled, &master, &cue, &preset, &custom, &native}) {
      if (p->empty()) continue;
      // A size above 1 means something already follows the opening brace. Testing that, and not
      // the position in the list, keeps the commas right when the first part is the one cleared.
      if (out.size() > 1) out += ", ";
      out += *p;
    }
    return out + "}";
  }
};

// Starts from a fresh valid set on each call, so one case's change cannot reach the next.
std::string with(std::function<void(FileParts&)> change) {
  FileParts p;
  change(p);
  return p.text();
}

// Both arguments are pasted in as raw JSON, which lets a case pass 480.0, -1 or a number too large
// for 32 bits.
std::string custom_with(const std::string& frames, const std::string& rate = "null") {
  return R"("custom": {"exclusive": false, "bufferFrames": )" + frames + R"(, "sampleRate": )" + rate + "}";
}

// The device is raw JSON as well, so the caller supplies the quotes; this is how escapes and raw
// UTF-8 bytes get into the name.
std::string master_with(const std::string& device, const std::string& channels) {
  return R"("master": {"device": )" + device + R"(, "channels": )" + channels + "}";
}

// Falls back to the defaults on a refusal, so a refused text and a text that spells out the
// defaults give the same result; the base differs from the defaults to keep the two apart.
AudioConfig parse_sanitised(const std::string& text) {
  auto parsed = parse_audio_config(text);
  return sanitize_audio_config(parsed ? *parsed : AudioConfig{});
}

}  // namespace

TEST(AudioConfig, ReadingAndSanitisingRules) {
  const AudioConfig defaults;
  // The base file differs from the defaults only by nativeDecks: a result
  // with nativeDecks false where the base sets it true means "rejected".
  AudioConfig base = defaults;
  base.native_decks = true;

  // Numbers show the two stages. 480.0, -1 and 4294967296, one past the largest unsigned 32-bit
  // value, are refused by the parser. 0, 10 and 31 parse and are raised to 32, and 9000 is lowered
  // to 8192. A sample rate such as 44000 or 192000 also parses, but sanitising turns it back into
  // null, which equals the base.
  struct Case {
    std::string what;
    std::string text;
    std::function<void(AudioConfig&)> expect;  // applied to `base`; empty: the defaults
  };
  // An empty std::function tests as false, which is how the loop recognises a refusal. A case that
  // should leave the base unchanged needs a callable that does nothing instead.
  auto rejected = std::function<void(AudioConfig&)>{};
  auto is = [](std::function<void(AudioConfig&)> f) { return f; };
  // Routes follow the same split. A channel list that does not hold exactly two entries, or holds
  // a negative one, is refused, while an index above 127 is lowered: [300, 2] becomes {127, 2}.
  // Equal channels are allowed. A device that is empty or made up of white space, including U+3000
  // and U+00A0, becomes "default", but padding around a real name is kept.
  const Case cases[] = {
      {"empty file", "", rejected},
      {"white space only", " \n\t\r ", rejected},
      {"byte-order mark", "\xEF\xBB\xBF" + FileParts{}.text(), rejected},
      {"just null", "null", rejected},
      {"just a number", "42", rejected},
      {"trailing character", FileParts{}.text() + " x", rejected},
      {"trailing white space is fine", FileParts{}.text() + " \n", is([](AudioConfig&) {})},
      {"no nativeDecks means false", with([](FileParts& p) { p.native.clear(); }),
       is([](AudioConfig& c) { c.native_decks = false; })},
      {"nativeDecks null", with([](FileParts& p) { p.native = R"("nativeDecks": null)"; }), rejected},
      {"no cue key", with([](FileParts& p) { p.cue.clear(); }), is([](AudioConfig&) {})},
      {"a cue route", with([](FileParts& p) { p.cue = R"("cue": {"device": "hp", "channels": [2, 3], "name": "Phones"})"; }),
       is([](AudioConfig& c) { c.cue = Route{"hp", {2, 3}, "Phones"}; })},
      {"no preset", with([](FileParts& p) { p.preset.clear(); }), rejected},
      {"no custom", with([](FileParts& p) { p.custom.clear(); }), rejected},
      {"no enabled", with([](FileParts& p) { p.enabled.clear(); }), rejected},
      {"no master", with([](FileParts& p) { p.master.clear(); }), rejected},
      {"enabled twice", with([](FileParts& p) { p.enabled = R"("enabled": true, "enabled": false)"; }), rejected},
      {"an unknown key twice", with([](FileParts& p) { p.enabled = R"("enabled": true, "x": 1, "x": 2)"; }), rejected},
      {"enabled null", with([](FileParts& p) { p.enabled = R"("enabled": null)"; }), rejected},
      {"preset Balanced", with([](FileParts& p) { p.preset = R"("preset": "Balanced")"; }), rejected},
      {"preset low-latency", with([](FileParts& p) { p.preset = R"("preset": "low-latency")"; }), rejected},
      {"preset lowLatency", with([](FileParts& p) { p.preset = R"("preset": "lowLatency")"; }),
       is([](AudioConfig& c) { c.preset = AudioPreset::low_latency; })},
      {"bufferFrames 480.0", with([](FileParts& p) { p.custom = custom_with("480.0"); }), rejected},
      {"bufferFrames -1", with([](FileParts& p) { p.custom = custom_with("-1"); }), rejected},
      {"bufferFrames 4294967296", with([](FileParts& p) { p.custom = custom_with("4294967296"); }), rejected},
      {"bufferFrames 0", with([](FileParts& p) { p.custom = custom_with("0"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 32; })},
      {"bufferFrames 31", with([](FileParts& p) { p.custom = custom_with("31"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 32; })},
      {"bufferFrames 10", with([](FileParts& p) { p.custom = custom_with("10"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 32; })},
      {"bufferFrames 32", with([](FileParts& p) { p.custom = custom_with("32"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 32; })},
      {"bufferFrames 8192", with([](FileParts& p) { p.custom = custom_with("8192"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 8192; })},
      {"bufferFrames 9000", with([](FileParts& p) { p.custom = custom_with("9000"); }),
       is([](AudioConfig& c) { c.custom.buffer_frames = 8192; })},
      {"sampleRate 44100", with([](FileParts& p) { p.custom = custom_with("480", "44100"); }),
       is([](AudioConfig& c) { c.custom.sample_rate = 44100; })},
      {"sampleRate 96000", with([](FileParts& p) { p.custom = custom_with("480", "96000"); }),
       is([](AudioConfig& c) { c.custom.sample_rate = 96000; })},
      {"sampleRate 44000", with([](FileParts& p) { p.custom = custom_with("480", "44000"); }), is([](AudioConfig&) {})},
      {"sampleRate 0", with([](FileParts& p) { p.custom = custom_with("480", "0"); }), is([](AudioConfig&) {})},
      {"sampleRate 192000", with([](FileParts& p) { p.custom = custom_with("480", "192000"); }), is([](AudioConfig&) {})},
      {"no sampleRate key", with([](FileParts& p) { p.custom = R"("custom": {"exclusive": true, "bufferFrames": 64})"; }),
       is([](AudioConfig& c) {
         // A missing sampleRate reads as null, and the other two members still apply; 64 is within
         // the limits and stays as it is.
         c.custom.exclusive = true;
         c.custom.buffer_frames = 64;
       })},
      {"channels [0, 1, 2]", with([](FileParts& p) { p.master = master_with(R"("x")", "[0, 1, 2]"); }), rejected},
      {"channels [0]", with([](FileParts& p) { p.master = master_with(R"("x")", "[0]"); }), rejected},
      {"channels [0, -1]", with([](FileParts& p) { p.master = master_with(R"("x")", "[0, -1]"); }), rejected},
      {"channels [300, 2]", with([](FileParts& p) { p.master = master_with(R"("x")", "[300, 2]"); }),
       is([](AudioConfig& c) { c.master = Route{"x", {127, 2}, {}}; })},
      {"channels [3, 3]", with([](FileParts& p) { p.master = master_with(R"("x")", "[3, 3]"); }),
       is([](AudioConfig& c) { c.master = Route{"x", {3, 3}, {}}; })},
      {"device empty", with([](FileParts& p) { p.master = master_with(R"("")", "[0, 1]"); }), is([](AudioConfig&) {})},
      {"device spaces", with([](FileParts& p) { p.master = master_with(R"("  ")", "[0, 1]"); }), is([](AudioConfig&) {})},
      {"device of Unicode spaces", with([](FileParts& p) { p.master = master_with("\"\xE3\x80\x80\\u00a0\"", "[0, 1]"); }),
       is([](AudioConfig&) {})},
      {"device with padding kept", with([](FileParts& p) { p.master = master_with(R"(" Speakers ")", "[0, 1]"); }),
       is([](AudioConfig& c) { c.master.device = " Speakers "; })},
      {"cue sanitised too",
       with([](FileParts& p) { p.cue = R"("cue": {"device": "", "channels": [200, 1], "name": null})"; }),
       is([](AudioConfig& c) { c.cue = Route{"default", {127, 1}, {}}; })},
      {"unknown keys at every level",
       with([](FileParts& p) {
         // This one string places an unknown member inside the route and another beside master at
         // the top level. Both are ignored, nested values included, though an unknown key given
         // twice is refused, as an earlier case shows.
         p.master = R"("master": {"device": "d", "extra": [1, {"a": null}], "channels": [0, 1]}, "later": 1)";
       }),
       is([](AudioConfig& c) { c.master.device = "d"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioConfig want = c.expect ? base : defaults;
    // The test for an empty function has to come first, since calling one throws
    // std::bad_function_call.
    if (c.expect) c.expect(want);
    EXPECT_EQ(parse_sanitised(c.text), want);
  }
}

TEST(AudioConfig, RefusalsNameTheProblemAndTheKey) {
  struct Case {
    std::string text;
    std::string starts;
  };
  const Case cases[] = {
      {with([](FileParts& p) { p.preset.clear(); }), "missing field `preset`"},
      {with([](FileParts& p) { p.enabled = R"("enabled": true, "enabled": true)"; }), "duplicate field `enabled`"},
      {with([](FileParts& p) { p.preset = R"("preset": "fast")"; }),
       "unknown variant `fast`, expected one of `safe`, `balanced`, `lowLatency`, `custom`"},
  };
  for (const Case& c : cases) {
    auto r = parse_audio_config(c.text);
    ASSERT_FALSE(r) << c.text;
    // Just the beginning is compared, so the parser may add details behind it. substr shortens the
    // count when the message is too short, so that shows up as a mismatch and not as an exception.
    EXPECT_EQ(r.error_text().substr(0, c.starts.size()), c.starts) << r.error_text();
  }
}

TEST(AudioConfig, WrittenFormIsExactAndReadsBack) {
  AudioConfig c;
  c.master.name = "Speakers";
  const std::string expected =
      "{\n"
      "  \"enabled\": true,\n"
      "  \"master\": {\n"
      "    \"device\": \"default\",\n"
      "    \"channels\": [\n"
      "      0,\n"
      "      1\n"
      "    ],\n"
      "    \"name\": \"Speakers\"\n"
      "  },\n"
      "  \"cue\": null,\n"
      "  \"preset\": \"balanced\",\n"
      "  \"custom\": {\n"
      "    \"exclusive\": false,\n"
      "    \"bufferFrames\": 480,\n"
      "    \"sampleRate\": null\n"
      "  },\n"
      "  \"nativeDecks\": false\n"
      "}";
  // Absent values are written in two ways: cue and sampleRate appear as null, while a route
  // without a name leaves the key out, as the second half of the test checks.
  EXPECT_EQ(audio_config_text(c), expected);

  AudioConfig full;
  full.enabled = false;
  full.master = Route{"asio:{A}", {4, 5}, {}};
  // Mixes characters with different treatment: the two-byte UTF-8 letter goes out unchanged, tab,
  // backspace, form feed, line feed and carriage return get their short escapes, and the other
  // control characters get four lower-case hex digits.
  full.cue = Route{"{0.0.0}.\"q\"\\/", {6, 7}, std::string("Ph\xC3\xB6nes\t\x01\x1F\b\f\n\r")};
  full.preset = AudioPreset::custom;
  full.custom = Custom{true, 128, 96000};
  full.native_decks = true;
  const std::string text = audio_config_text(full);
  EXPECT_NE(text.find(R"("device": "{0.0.0}.\"q\"\\/")"), std::string::npos) << "solidus as it is";
  EXPECT_NE(text.find("\"name\": \"Ph\xC3\xB6nes\\t\\u0001\\u001f\\b\\f\\n\\r\""), std::string::npos);
  EXPECT_NE(text.find("      5\n    ]\n  },\n  \"cue\""), std::string::npos) << "no name: route ends after channels";
  auto back = parse_audio_config(text);
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, full);
  // Equal settings alone would not show a change in layout or escaping, so the text is written a
  // second time and compared as well.
  EXPECT_EQ(audio_config_text(*back), text) << "byte for byte";
}

TEST(AudioConfig, LoadGivesDefaultsForMissingOrRefusedFilesAndLeavesThemAlone) {
  // The process id keeps test runs at the same time from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("vt-audio-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "audio.json";
  EXPECT_EQ(load_audio_config(file), AudioConfig{});
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file));

  // The extra closing brace spoils otherwise readable text. Without it the 10 would become 32 and
  // nativeDecks would be true, so getting the plain defaults shows that nothing is salvaged from a
  // refused file.
  const std::string broken = with([](FileParts& p) { p.custom = custom_with("10"); }) + "}";
  { std::ofstream(file, std::ios::binary) << broken; }
  EXPECT_EQ(load_audio_config(file), AudioConfig{});
  EXPECT_EQ(*vt::os::read_file(file), broken) << "a refused file is not rewritten";

  AudioConfig saved;
  saved.custom.buffer_frames = 10;  // sanitised on load, not on write
  ASSERT_TRUE(write_audio_json(file, saved));
  EXPECT_EQ(*vt::os::read_file(file), audio_config_text(saved));
  // The file still holds 10, as the line above confirms, so the 32 comes from loading.
  EXPECT_EQ(load_audio_config(file).custom.buffer_frames, 32u);
  fs::remove_all(dir);
}

TEST(AudioConfig, AParsedBodyReadsByTheSameRules) {
  // This path takes a value that is already parsed. An nlohmann::json object holds one value per
  // key, so a repeated key cannot be noticed here, but a missing one gives the same message as the
  // text path.
  auto body = nlohmann::json::parse(FileParts{}.text());
  auto ok = audio_config_from_json(body);
  ASSERT_TRUE(ok) << ok.error_text();
  EXPECT_TRUE(ok->native_decks);
  body.erase("master");
  auto refused = audio_config_from_json(body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "missing field `master`");
}
