/*
 * Checks how the small state files are read and written: settings, update settings, device id, and
 * the size limit they share with the other stores. Reading does not fail outward: a missing or
 * broken file gives defaults, or a new id in the case of the device file. Most tests plant exact
 * bytes in a fresh folder, call the reader and compare the value, and several then compare the
 * file as well, since some readers must leave it alone and others write it.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <regex>
#include <string>

#include "app/store/recording.h"
#include "app/store/session.h"
#include "app/store/settings.h"
#include "app/store/stems_cache.h"
#include "os/shell.h"
#include "os/window_state.h"
#include "test_folder.h"
#include "vt-audio/engine/audio_config.h"

using vt::app::Prefs;
using vt::app::UpdatePrefs;
using vt::test::TestFolder;

namespace {
// Lower-case hex in groups of 8, 4, 4, 4 and 12, matched from end to end.
const std::regex kDeviceId("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
}

TEST(Settings, PrefsFileReadingRules) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    Prefs want;
  };
  // A file counts whole or not at all. In the "string flag" row keepAwake has the wrong type, so
  // the valid notifications:false is lost with it and both come out true. An array gives the
  // fields in order and may be shorter than the record, but not longer. White space around the
  // value is accepted, a byte-order mark is not.
  const Case cases[] = {
      {"missing", nullptr, {true, true}},
      {"empty", "", {true, true}},
      {"only keepAwake", R"({"keepAwake":false})", {false, true}},
      {"both, any order, unknown keys", R"({"x":[1],"notifications":false,"keepAwake":false})", {false, false}},
      {"keepAwake twice", R"({"keepAwake":false,"keepAwake":false})", {true, true}},
      {"string flag", R"({"keepAwake":"false","notifications":false})", {true, true}},
      {"array of one", "[false]", {false, true}},
      {"array of three", "[false,false,false]", {true, true}},
      {"byte-order mark", "\xEF\xBB\xBF{\"keepAwake\":false}", {true, true}},
      {"trailing text", R"({"keepAwake":false} x)", {true, true}},
      {"white space around", " \r\n\t{\"keepAwake\":false}\n ", {false, true}},
      {"not a record", "false", {true, true}},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    if (c.bytes) dir.write("desktop.json", c.bytes);
    EXPECT_EQ(vt::app::read_prefs(dir / "desktop.json"), c.want) << c.name;
    // Nothing is repaired.
    EXPECT_EQ(dir.read("desktop.json"), c.bytes ? c.bytes : "<missing>") << c.name;
  }
}

TEST(Settings, UpdatePrefsChannelIsExact) {
  struct Case {
    const char* bytes;
    UpdatePrefs want;
  };
  // An unknown channel name falls back to stable by itself, so " beta" still keeps its autoCheck
  // of false. A channel of the wrong type breaks the whole file instead: with null, autoCheck
  // returns to true although the file says false.
  const Case cases[] = {
      {R"({"channel":"beta"})", {"beta", true}},
      {R"({"channel":"Beta"})", {"stable", true}},
      {R"({"channel":" beta","autoCheck":false})", {"stable", false}},
      {R"({"channel":"nightly"})", {"stable", true}},
      {R"({"channel":null,"autoCheck":false})", {"stable", true}},
      {R"({"autoCheck":false})", {"stable", false}},
      {R"(["beta",false])", {"beta", false}},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    dir.write("updates.json", c.bytes);
    EXPECT_EQ(vt::app::read_update_prefs(dir / "updates.json"), c.want) << c.bytes;
  }
}

TEST(Settings, WrittenFormsAreExactAndReadBack) {
  EXPECT_EQ(vt::app::prefs_file_text({}), "{\n  \"keepAwake\": true,\n  \"notifications\": true\n}");
  EXPECT_EQ(vt::app::prefs_file_text({false, true}), "{\n  \"keepAwake\": false,\n  \"notifications\": true\n}");
  EXPECT_EQ(vt::app::update_prefs_file_text({"beta", false}), "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}");

  TestFolder dir;
  ASSERT_TRUE(vt::app::write_prefs(dir / "desktop.json", {false, false}));
  EXPECT_EQ(vt::app::read_prefs(dir / "desktop.json"), (Prefs{false, false}));
  ASSERT_TRUE(vt::app::write_update_prefs(dir / "updates.json", {"beta", false}));
  EXPECT_EQ(vt::app::read_update_prefs(dir / "updates.json"), (UpdatePrefs{"beta", false}));
  // A write into a folder that is gone fails and leaves nothing behind.
  EXPECT_FALSE(vt::app::write_prefs(dir / "gone" / "desktop.json", {}));
}

TEST(Settings, DeviceIdFromBytes) {
  std::array<uint8_t, 16> b{};
  // Multiples of 17 give both hex digits the same value: byte 10 is 170 = aa and byte 15 is 255 =
  // ff. Each byte can thus be found in the text, which shows that they keep their order and that
  // no bits are replaced, not even in 66 and 88.
  for (size_t i = 0; i < 16; ++i) b[i] = uint8_t(i * 17);
  EXPECT_EQ(vt::app::device_id_from_bytes(b), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Settings, DeviceIdKeptOrMade) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* kept;   // nullptr: a new id is made and written
  };
  // Arrays nested 129 deep. The string needs a name because the table keeps only a pointer into
  // it, which must stay valid through the loop.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // An id needs to be a string, and eight characters are enough where three are not. It is kept as
  // written, spaces included. Unlike the settings above, a repeated key does not break this file.
  const Case cases[] = {
      {"missing", nullptr, nullptr},
      {"empty", "", nullptr},
      {"three characters", R"({"deviceId":"abc"})", nullptr},
      {"not a string", R"({"deviceId":12345678})", nullptr},
      {"not an object", R"(["abcdefgh"])", nullptr},
      {"broken", R"({"deviceId":"abcdefgh")", nullptr},
      {"too deep", deep.c_str(), nullptr},
      {"eight characters and unknown keys", R"({"x":{"y":[1]},"deviceId":"abcdefgh"})", "abcdefgh"},
      {"untrimmed", R"({"deviceId":"  spaced id  "})", "  spaced id  "},
      {"repeated key, the last counts", R"({"deviceId":"first-id-1","deviceId":"second-id"})", "second-id"},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    if (c.bytes) dir.write("device.json", c.bytes);
    std::string id = vt::app::load_or_create_device_id(dir / "device.json");
    if (c.kept) {
      EXPECT_EQ(id, c.kept) << c.name;
      // A usable id leaves the file untouched, unknown keys included; it is rewritten only when a
      // new id had to be made.
      EXPECT_EQ(dir.read("device.json"), c.bytes) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(id, kDeviceId)) << c.name << ": " << id;
      EXPECT_EQ(dir.read("device.json"), "{\"deviceId\":\"" + id + "\"}") << c.name;
      // The next start keeps it.
      EXPECT_EQ(vt::app::load_or_create_device_id(dir / "device.json"), id) << c.name;
    }
  }
  // An unwritable folder still gives an id for this run.
  EXPECT_TRUE(std::regex_match(vt::app::load_or_create_device_id("/nonexistent-folder/device.json"), kDeviceId));
}

// Every file the program keeps its state in is read only up to
// kMaxStateFileBytes: one past it is broken, as one that does not parse, and
// gives the reader's defaults (a planted file of a few MB would otherwise
// cost the start-up a gigabyte). Each row's content is valid and padded
// with white space to the limit, then to one byte past it.
TEST(StateFiles, AFilePastTheSizeLimitIsBrokenAndGivesItsDefaults) {
  // One state file and how to read it. The read function boils the result down to a short text, to
  // be compared with kept at the limit and with broken one byte past it. A null broken means the
  // result cannot be foretold, as with a newly made device id, and then it only has to differ from
  // kept.
  struct Row {
    const char* file;
    std::string content;
    std::function<std::string(const TestFolder&)> read;
    const char* kept;
    const char* broken;
  };
  const std::string sha(64, 'a');
  // Both strings must outlive the table, which points into this one and whose reader refers to the
  // other.
  const std::string stem_json = "cache/stems/" + sha + "/stem.json";
  vt::audio::AudioConfig quiet;
  // The only change from the defaults, so "off" proves that the file was read and "on" that it was
  // not.
  quiet.enabled = false;
  const Row rows[] = {
      {".window-state.json", R"({"main":{"width":1200,"height":700,"x":1,"y":1}})",
       [](const TestFolder& d) {
         auto g = vt::os::WindowStateStore(d / ".window-state.json").load("main", 100, 100);
         return g ? std::to_string(g->width) : std::string("none");
       },
       "1200", "none"},
      {"device.json", R"({"deviceId":"kept-device-id"})",
       [](const TestFolder& d) { return vt::app::load_or_create_device_id(d / "device.json"); }, "kept-device-id",
       nullptr},
      {"desktop.json", R"({"keepAwake":false,"notifications":false})",
       [](const TestFolder& d) { return std::string(vt::app::read_prefs(d / "desktop.json").keep_awake ? "on" : "off"); },
       "off", "on"},
      {"recording.json", R"({"folder":"/mix/here"})",
       [](const TestFolder& d) {
         auto f = vt::app::read_recordings_folder(d.path());
         return f.is_default ? std::string("default") : f.path.string();
       },
       "/mix/here", "default"},
      {"stems.json", R"({"capMb":2048})",
       [](const TestFolder& d) { return std::to_string(vt::app::read_stems_cap_mb(vt::app::StemsCache(d.path()))); },
       "2048", "4096"},
      {stem_json.c_str(), R"({"sha256":"x"})",
       [&](const TestFolder& d) {
         auto entry = vt::app::read_stem_json(d / ("cache/stems/" + sha));
         return std::string(entry ? "read" : "none");
       },
       "read", "none"},
      {"session.json", R"({"pid":4242,"startedMs":1,"closed":false,"version":"1.0.0"})",
       [](const TestFolder& d) {
         // Run as pid 1, so the open marker of 4242 counts as a crashed run whenever it can be
         // read.
         auto s = vt::app::open_session(d / "session.json", 1, 2, "1.0.0");
         return s.previous ? std::to_string(s.previous->pid) : std::string("none");
       },
       "4242", "none"},
      {"audio.json", vt::audio::audio_config_text(quiet),
       [](const TestFolder& d) { return std::string(vt::audio::load_audio_config(d / "audio.json").enabled ? "on" : "off"); },
       "off", "on"},
  };
  for (const Row& r : rows) {
    for (size_t size : {vt::os::kMaxStateFileBytes, vt::os::kMaxStateFileBytes + 1}) {
      // A new folder for each size, since some readers write: the device id and the session marker
      // would otherwise replace the file under test.
      TestFolder dir;
      // Needed for the stem file, which lies several folders down; for the others the parent is
      // the test folder itself.
      std::filesystem::create_directories((dir / r.file).parent_path());
      std::string bytes = r.content;
      bytes.resize(size, ' ');
      dir.write(r.file, bytes);
      std::string got = r.read(dir);
      const char* want = size > vt::os::kMaxStateFileBytes ? r.broken : r.kept;
      if (want) EXPECT_EQ(got, want) << r.file << " of " << size << " bytes";
      else EXPECT_NE(got, r.kept) << r.file << " of " << size << " bytes";  // a new one is made
    }
  }
}
