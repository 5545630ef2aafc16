// The settings route's body reader: what it takes and the exact refusal
// texts, in its fault order.
#include "app/protocol/audio/audio_settings_body.h"

#include <gtest/gtest.h>

#include "os/strict_json.h"

using nlohmann::json;
using vt::app::audio_config_from_body;
using namespace vt::audio;

namespace {

// A complete valid body which the tests below change one piece at a time. It has a null cue and a
// null rate, so both optional values also appear in their empty form.
const char* const kGood =
    R"({"enabled":true,"master":{"device":"dev-1","channels":[0,1],"name":"Speakers"},"cue":null,)"
    R"("preset":"balanced","custom":{"exclusive":false,"bufferFrames":480,"sampleRate":null},"nativeDecks":true})";

// The good body with one key of the top object (or of master/custom) replaced
// or removed.
json edited(const std::string& path, const json* value) {
  // Parsed afresh on each call, so one row's change never reaches another.
  json body = json::parse(kGood);
  json* at = &body;
  std::string key = path;
  // Splits at the first dot only: "master.channels" edits the key "channels" inside "master", and
  // a path without a dot edits the top object. Deeper paths are not supported.
  if (auto dot = path.find('.'); dot != std::string::npos) {
    at = &body[path.substr(0, dot)];
    key = path.substr(dot + 1);
  }
  // A null pointer removes the key, while a pointer to a JSON null sets it to null. The two lead
  // to different refusals, "missing field" and "invalid type: null".
  if (value)
    (*at)[key] = *value;
  else
    at->erase(key);
  return body;
}

// For rows written as text, such as the array forms. Text that does not parse becomes null, which
// would then show up as the refusal for null.
json parsed(const std::string& text) {
  auto v = vt::os::parse_json(text);
  return v ? *v : json(nullptr);
}

// Goes through text, as a request body does. A json value holds each key once, so bodies with a
// repeated key cannot be tested this way.
vt::Result<AudioConfig> read(const json& body) { return audio_config_from_body(body.dump()); }

}  // namespace

TEST(AudioSettingsBody, RefusalTexts) {
  // These are named because edited takes a pointer. The numbers sit just outside or well past a
  // type's range: 4294967296 is one more than a u32 holds, and 70000 is above the u16 limit of
  // 65535.
  const json null_v = nullptr, spaces = "Balanced", str1 = "1", neg = -1, flt = 0.0, one = json::array({0}),
             three = json::array({0, 1, 2}), frac_pair = parsed("[0.0, 1]"), big_u32 = 4294967296ull,
             wide_pair = json::array({0, 70000});
  // The texts stand without the "bad settings: " that the route adds. In a pair the first faulty
  // element is reported, so [0.0, 1] names 0.0 and [0, 70000] names 70000. In array form the
  // length counts: four values stop short of custom, and a seventh is one too many.
  const struct {
    json body;
    std::string error;
  } rows[] = {
      {nullptr, "invalid type: null, expected struct AudioConfig"},
      {json("x"), "invalid type: string \"x\", expected struct AudioConfig"},
      {json(3), "invalid type: integer `3`, expected struct AudioConfig"},
      {edited("custom", nullptr), "missing field `custom`"},
      {edited("enabled", nullptr), "missing field `enabled`"},
      {edited("enabled", &str1), "invalid type: string \"1\", expected a boolean"},
      {edited("preset", &spaces),
       "unknown variant `Balanced`, expected one of `safe`, `balanced`, `lowLatency`, `custom`"},
      {edited("preset", &null_v), "invalid type: null, expected string or map"},
      {edited("master.channels", &one), "invalid length 1, expected an array of length 2"},
      {edited("master.channels", &three), "invalid length 3, expected fewer elements in array"},
      {edited("master.channels", &frac_pair), "invalid type: floating point `0.0`, expected u16"},
      {edited("master.channels", &wide_pair), "invalid value: integer `70000`, expected u16"},
      {edited("master.device", &null_v), "invalid type: null, expected a string"},
      {edited("master", &null_v), "invalid type: null, expected struct Route"},
      {edited("custom.bufferFrames", &neg), "invalid value: integer `-1`, expected u32"},
      {edited("custom.bufferFrames", &big_u32), "invalid value: integer `4294967296`, expected u32"},
      {edited("custom.bufferFrames", &flt), "invalid type: floating point `0.0`, expected u32"},
      {edited("custom.exclusive", nullptr), "missing field `exclusive`"},
      {edited("custom.sampleRate", &neg), "invalid value: integer `-1`, expected u32"},
      // Keys are read in byte order before any missing key is reported: the
      // master's channels fault comes before the missing custom.
      {parsed(R"({"enabled":true,"master":{"device":"d"},"preset":"safe"})"), "missing field `channels`"},
      // cue sorts before custom, so its fault wins over custom's.
      {parsed(R"({"cue":{"device":5,"channels":[0,1]},"custom":{"exclusive":1}})"),
       "invalid type: integer `5`, expected a string"},
      {parsed(R"({"custom":{"exclusive":1},"enabled":"no"})"), "invalid type: integer `1`, expected a boolean"},
      {parsed(R"({"enabled":true,"master":{"device":"d","channels":[0,1]},"custom":{"exclusive":true,"bufferFrames":1}})"),
       "missing field `preset`"},
      {parsed(R"([true,["d",[0,1]],null,"safe"])"), "invalid length 4, expected struct AudioConfig with 6 elements"},
      {parsed(R"([true,["d"],null,"safe",[true,1,null]])"), "invalid length 1, expected struct Route with 3 elements"},
      {parsed(R"([true,["d",[0,1]],null,"safe",[true,1]])"), "invalid length 2, expected struct Custom with 3 elements"},
      {parsed(R"([true,["d",[0,1]],null,"safe",[true,1,null],false,7])"),
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& r : rows) {
    auto got = read(r.body);
    // Asserted first, because a body that was accepted has no error text to compare.
    ASSERT_FALSE(got) << r.body.dump();
    EXPECT_EQ(got.error_text(), r.error) << r.body.dump();
  }
}

// A key given twice is refused wherever it stands, known or not, before any
// other fault; text that is not JSON still reads as null.
TEST(AudioSettingsBody, RefusesKeysGivenTwice) {
  // The rows are built as text, since only text can carry a key twice.
  const std::string good = kGood;
  // Inserts just before the closing brace, so the added text becomes the last part of the top
  // object.
  auto before_end = [&](const std::string& more) { return std::string(good).insert(good.size() - 1, more); };
  // The second row replaces zero characters before "channels", which puts another "device" into
  // the master. The third repeats a key inside a value that is otherwise skipped. In the fourth
  // the repeat wins over the wrong type of "no". The last lacks its closing brace, so it is read
  // as null despite the repeat.
  const std::pair<std::string, std::string> rows[] = {
      {before_end(R"(,"enabled":false)"), "duplicate field `enabled`"},
      {std::string(good).replace(good.find(R"("channels")"), 0, R"("device":"other",)"), "duplicate field `device`"},
      {before_end(R"(,"status":{"x":[1],"x":[2]})"), "duplicate field `x`"},
      {R"({"enabled":"no","enabled":"no"})", "duplicate field `enabled`"},
      {R"({"enabled":true,"enabled":false)", "invalid type: null, expected struct AudioConfig"},
  };
  for (const auto& [body, error] : rows) {
    auto got = audio_config_from_body(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error_text(), error) << body;
  }
}

// Compares whole configurations, so a field that was filled wrongly or left unset shows up even if
// no line names it.
TEST(AudioSettingsBody, TakesEveryAcceptedForm) {
  AudioConfig want;
  want.enabled = true;
  want.master = Route{"dev-1", {0, 1}, "Speakers"};
  want.preset = AudioPreset::balanced;
  want.custom = Custom{false, 480, std::nullopt};
  want.native_decks = true;

  auto good = audio_config_from_body(kGood);
  ASSERT_TRUE(good) << good.error_text();
  EXPECT_EQ(*good, want);

  // Unknown keys are skipped.
  auto extra = audio_config_from_body(std::string(kGood).replace(1, 0, R"("status":{"x":[1]},)"));
  ASSERT_TRUE(extra) << extra.error_text();
  EXPECT_EQ(*extra, want);

  // Without nativeDecks it is off; without cue there is none.
  json plain = edited("nativeDecks", nullptr);
  plain.erase("cue");
  auto no_decks = read(plain);
  ASSERT_TRUE(no_decks) << no_decks.error_text();
  EXPECT_FALSE(no_decks->native_decks);
  EXPECT_FALSE(no_decks->cue);

  // Array forms, with their last values left off, and the preset as a map.
  auto arrays = audio_config_from_body(R"([true,["dev-1",[0,1],"Speakers"],["hp",[2,3]],{"balanced":null},[false,480,null]])");
  ASSERT_TRUE(arrays) << arrays.error_text();
  want.native_decks = false;
  want.cue = Route{"hp", {2, 3}, std::nullopt};
  EXPECT_EQ(*arrays, want);

  // Out-of-range values the sanitiser fixes later are taken as sent.
  const json wide = json::array({200, 300}), rate = 192000, frames = 16;
  // The reader checks only that a value fits its type, and 200 and 300 both fit a u16. Limiting
  // them is a later step: the settings route answers [127,127] for this same pair.
  json odd = edited("master.channels", &wide);
  odd["custom"]["sampleRate"] = rate;
  odd["custom"]["bufferFrames"] = frames;
  auto taken = read(odd);
  ASSERT_TRUE(taken) << taken.error_text();
  EXPECT_EQ(taken->master.channels, (std::array<uint16_t, 2>{200, 300}));
  EXPECT_EQ(taken->custom.sample_rate, 192000u);
}
