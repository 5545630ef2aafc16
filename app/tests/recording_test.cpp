// The recording routes and what they stand on: names, the recordings folder
// and its settings file, the recording info, ranges of recorded files, MP3
// pieces and their swap, the folder choice and the reveal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/protocol/answers.h"
#include "app/protocol/rec_api.h"
#include "app/store/recording.h"
#include "app/tests/test_folder.h"
#include "os/files.h"
#include "vt-audio/recorder/recorder.h"
#include "vt-audio/tests/recorder_fixture.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A complete recording setup in a home folder of its own, with a fake disk and an engine that
// tests feed by hand. home has to stay the first member, because data is derived from it. HOME and
// XDG_CONFIG_HOME are set for the whole process and not put back, so with two of these alive at
// once both would go by the later one's home.
struct RecRoutes {
  test::TestFolder home;
  fs::path data = home / "data";
  std::shared_ptr<os::FakeDisk> disk = std::make_shared<os::FakeDisk>();
  RecRouteContext context;

  // With master false the engine has no native output to record from, which makes a start answer
  // 409.
  explicit RecRoutes(bool master = true) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    fs::create_directories(data);
    // 10 GiB, or 10,737,418,240 bytes. The cast has to come before the shift, since 10 << 30
    // doesn't fit an int.
    disk->set_free_bytes(uint64_t(10) << 30);
    context.settings = std::make_shared<RecordingSettings>(data);
    context.engine = test::engine_with_master(data, 48000, master);
    context.disk = disk;
  }
  // Calls the route handler directly with the page's own scheme and host; path and query go in
  // unescaped, so a test has to escape what needs it.
  ProtocolResponse call(const std::string& method, const std::string& path_and_query, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + path_and_query;
    r.body = std::move(body);
    return handle_rec_request(context, r);
  }
  // Checks the status with EXPECT, because ASSERT can't be used in a function that returns a
  // value. The body is parsed and returned even when the status is wrong, so a failed check
  // doesn't end the test here.
  json call_json(const std::string& method, const std::string& path, std::string body = "", int status = 200) {
    auto answer = call(method, path, std::move(body));
    EXPECT_EQ(answer.status, status) << path << " " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  // Where recordings go while no folder is set; it follows from the HOME set in the constructor.
  fs::path default_folder() const { return home.path() / "Music" / "Vantz Tolve" / "Recordings"; }
  // Starts, feeds `frames` and stops; answers the first file.
  std::string record(uint32_t frames = 480) {
    call_json("POST", "/__desktop/rec/start", R"({"name":"Set"})");
    // At 48000 Hz the usual 480 frames are 10 ms of sound.
    test::feed_block(context.engine, test::sine_block(0, frames), 0, 48000);
    auto stopped = call_json("POST", "/__desktop/rec/stop");
    return stopped["files"][0].get<std::string>();
  }
};

// The cases show the order of the steps. One extension is cut first, so "nul.wav" becomes "nul"
// and then, as a reserved device name, "Mix nul". Control characters turn into "-" while runs of
// spaces shrink to one. The cut to 120 characters comes after the "Mix " is added: the last case
// keeps "Mix aux." and 112 of its 125 letters.
TEST(RecordingNames, SafeStems) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Vantz Tolve Mix"},
      {" . . ", "Vantz Tolve Mix"},
      {"House: Set 1/2", "House- Set 1-2"},
      {"  Friday   night ", "Friday night"},
      {"my mix.WAV", "my mix"},
      {"my mix .wav", "my mix"},
      {"party.exe.exe", "party.exe"},
      {"track.exe.wav", "track.exe"},
      {"con", "Mix con"},
      {"Lpt1.live", "Mix Lpt1.live"},
      {"nul.wav", "Mix nul"},
      {"COM10", "COM10"},
      {"COM0", "Mix COM0"},
      {"a\tb\nc", "a-b-c"},
      {"???", "---"},
      {"caf\xC3\xA9\xE2\x80\x83mix", "caf\xC3\xA9 mix"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"aux." + std::string(125, 'y'), ("Mix aux." + std::string(125, 'y')).substr(0, 120)},
  };
  for (const auto& [typed, stem] : cases) EXPECT_EQ(sanitize_recording_name(typed), stem) << typed;
  // Repeats a whole character by its bytes, which std::string's count constructor can't do for one
  // that takes more than one byte.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Characters, not bytes, count towards the 120 (100 two-byte ones and 20
  // more make 220 bytes, which fit); the stem then keeps 220 bytes at most,
  // whole characters, so that the longest name of a part fits a file name.
  EXPECT_EQ(sanitize_recording_name(times("\xC3\xA9", 100) + times("x", 30)), times("\xC3\xA9", 100) + times("x", 20));
  // 73 characters of three bytes are 219 bytes; a 74th would make 222 and pass the 220.
  EXPECT_EQ(sanitize_recording_name(times("\xE9\x9F\xB3", 120)), times("\xE9\x9F\xB3", 73));
  // 55 characters of four bytes fill the 220 exactly.
  EXPECT_EQ(sanitize_recording_name(times("\xF0\x9F\x8E\xA7", 120)), times("\xF0\x9F\x8E\xA7", 55));
  // The single "a" shifts the sum: 1 + 54 * 4 is 217 and a 55th would make 221, so the stem ends
  // below the limit instead of splitting a character.
  EXPECT_EQ(sanitize_recording_name("a" + times("\xF0\x9F\x8E\xA7", 60)), "a" + times("\xF0\x9F\x8E\xA7", 54));
}

// A number is digits with at most one plus before them. 4294967295 is the largest that fits 32
// bits; one more gives no value rather than wrapping round to 0.
TEST(RecordingRequests, QueryNumbersAndPageSamples) {
  const std::pair<std::optional<std::string>, std::optional<uint32_t>> cases[] = {
      {"+7", 7u},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt},         {" 7", std::nullopt},         {std::nullopt, std::nullopt},
      {"0", 0u},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_query_u32(text), value) << text.value_or("<none>");
  // Samples travel as the raw bytes of 32-bit floats. Eight bytes give two samples, and the "ab"
  // after them is less than a whole one and is dropped. Values beyond 1.0 come through unchanged.
  float two[2] = {0.5f, -2.0f};
  std::string body(reinterpret_cast<const char*>(two), 8);
  body += "ab";
  auto samples = parse_page_samples(body);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], 0.5f);
  EXPECT_EQ(samples[1], -2.0f);
  EXPECT_TRUE(parse_page_samples("").empty());
}

TEST(RecordingFolder, SettingsFileAndDefault) {
  RecRoutes r;
  EXPECT_EQ(read_recordings_folder(r.data).path, r.default_folder());
  EXPECT_TRUE(read_recordings_folder(r.data).is_default);
  // No value in the second column means that the file names no folder and the default applies. An
  // empty text does count as a choice: the path is then empty and is_default is false.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"folder": null})", std::nullopt}, {R"({"folder": 5})", std::nullopt},
      {"[\"/x\"]", std::nullopt},           {"not json", std::nullopt},
      {R"({"folder": ""})", ""},             {R"({"folder": "/mnt/sets", "other": 1})", "/mnt/sets"},
      // Nested past the reader's limit: broken, whatever else it holds.
      {R"({"folder": "/mnt/sets", "x": )" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
  };
  for (const auto& [file, folder] : cases) {
    r.home.write("data/recording.json", file);
    auto got = read_recordings_folder(r.data);
    EXPECT_EQ(got.is_default, !folder.has_value()) << file;
    EXPECT_EQ(got.path, folder ? fs::path(*folder) : r.default_folder()) << file;
  }
  ASSERT_TRUE(r.context.settings->save(fs::path("/mnt/a \"b\"")));
  // Pins the file's exact text: two spaces of indent, escaped quotes and no line end after the
  // brace.
  EXPECT_EQ(r.home.read("data/recording.json"), "{\n  \"folder\": \"/mnt/a \\\"b\\\"\"\n}");
  // Without a body the route goes back to the default. It writes null into the file and doesn't
  // remove it.
  auto reset = r.call_json("POST", "/__desktop/rec/folder");
  EXPECT_EQ(reset["ok"], true);
  EXPECT_EQ(reset["info"]["isDefault"], true);
  EXPECT_EQ(r.home.read("data/recording.json"), "{\n  \"folder\": null\n}");
}

// Unlike read_recordings_folder, which looks at the file on each call, the settings object holds
// on to what it has read.
TEST(RecordingFolder, SettingsAreReadOnceThenKept) {
  RecRoutes r;
  RecordingSettings& settings = *r.context.settings;
  EXPECT_TRUE(settings.folder().is_default);
  // No file yet: it is looked for again next time.
  r.home.write("data/recording.json", R"({"folder": "/mnt/a"})");
  EXPECT_EQ(settings.folder().path, "/mnt/a");
  // Once read it is kept: only the program's own writes change it.
  r.home.write("data/recording.json", R"({"folder": "/mnt/b"})");
  // The route answers from the same kept value, so the "/mnt/b" written behind the program's back
  // doesn't show.
  EXPECT_EQ(r.call_json("GET", "/__desktop/rec")["folder"], "/mnt/a");
  ASSERT_TRUE(settings.save(fs::path("/mnt/c")));
  EXPECT_EQ(r.call_json("GET", "/__desktop/rec")["folder"], "/mnt/c");
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/folder")["info"]["isDefault"], true);
  EXPECT_TRUE(settings.folder().is_default);
}

TEST(RecordingFolder, InfoMeasuresTheNearestExistingFolder) {
  RecRoutes r;
  // Neither of the two folders exists, so there is nothing at the path itself that could be
  // measured.
  ASSERT_TRUE(r.context.settings->save(r.home / "gone" / "deeper"));
  auto info = r.call_json("GET", "/__desktop/rec");
  EXPECT_EQ(info["folder"], (r.home / "gone" / "deeper").string());
  EXPECT_EQ(info["isDefault"], false);
  EXPECT_EQ(info["defaultFolder"], r.default_folder().string());
  // Checked for its kind alone: the number comes from the real volume and not from the fake disk's
  // 10 GiB.
  EXPECT_TRUE(info["freeBytes"].is_number_unsigned());
  EXPECT_EQ(info["status"]["state"], "idle");
  // The real volume's free space moves between two reads; the rest is the same.
  auto again = r.call_json("GET", "/__desktop/rec/?x=1");
  again.erase("freeBytes");
  info.erase("freeBytes");
  EXPECT_EQ(again, info);
}

TEST(RecordingRoutes, UnknownRoutes) {
  RecRoutes r;
  // Method, letter case and the end of the path all have to match: "Start" and "start/" are
  // unknown, and so is a HEAD where GET is served. The slash that is accepted after the bare
  // "/__desktop/rec" is not accepted after the names below it.
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "/__desktop/rec"},        {"GET", "/__desktop/rec/start"}, {"PUT", "/__desktop/rec/stop"},
      {"POST", "/__desktop/rec/Start"},  {"HEAD", "/__desktop/rec"},      {"POST", "/__desktop/rec/file"},
      {"GET", "/__desktop/rec/mp3/done"}, {"POST", "/__desktop/rec/start/"},
  };
  for (const auto& [method, path] : cases) {
    auto answer = r.call(method, path);
    EXPECT_EQ(answer.status, 404) << method << " " << path;
    EXPECT_EQ(answer.body, R"({"error":"unknown recording endpoint"})") << method << " " << path;
  }
}

TEST(RecordingRoutes, StartStopAndTheirBodies) {
  {
    // Kept in a block of its own so that it is gone before the next RecRoutes points HOME
    // elsewhere.
    RecRoutes off(false);
    auto refused = off.call_json("POST", "/__desktop/rec/start", "", 409);
    EXPECT_EQ(refused["error"], "Recording needs the native audio output: turn it on in Settings → Audio Output.");
  }
  RecRoutes r;
  // Values that don't fit don't stop the start. "WAV24" is not "wav24", so the format falls back
  // to wav16, and a name that is a number falls back to the standard one.
  auto started = r.call_json("POST", "/__desktop/rec/start", R"({"format":"WAV24","name":7})");
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["status"]["format"], "wav16");
  EXPECT_EQ(started["status"]["state"], "recording");
  EXPECT_EQ(started["status"]["files"][0], (r.default_folder() / "Vantz Tolve Mix.wav").string());
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/start", "{}", 409)["error"], "A recording is already running.");
  // Discarding takes the boolean true. The text "true" doesn't count, so the recording ends as
  // done and its file stays.
  auto stopped = r.call_json("POST", "/__desktop/rec/stop", R"({"discard":"true"})");
  EXPECT_EQ(stopped["state"], "done");
  EXPECT_TRUE(fs::exists(stopped["files"][0].get<std::string>()));
  auto again = r.call_json("POST", "/__desktop/rec/start", R"({"format":"wav24","name":"B"})");
  EXPECT_EQ(again["status"]["format"], "wav24");
  auto discarded = r.call_json("POST", "/__desktop/rec/stop", R"({"discard":true})");
  // A discarded recording goes back to idle, not to done, and its file is removed.
  EXPECT_EQ(discarded["state"], "idle");
  EXPECT_EQ(discarded["note"], "Recording discarded.");
  EXPECT_FALSE(fs::exists(r.default_folder() / "B.wav"));
}

// Names of 120 characters of three or four bytes each: a recording starts,
// a second one of the same name starts, and both split into parts when the
// output's rate changes.
TEST(RecordingRoutes, WideNamesRecordAgainAndSplitIntoParts) {
  for (const char* letter : {"\xE9\x9F\xB3", "\xF0\x9F\x8E\xA7"}) {
    SCOPED_TRACE(letter);
    RecRoutes r;
    std::string name;
    // 120 of these letters are 360 or 480 bytes, far more than the 255 a file name may usually
    // have, so cutting by characters alone would not be enough.
    for (int i = 0; i < 120; ++i) name += letter;
    // The second take meets the files of the first, so whatever sets its names apart has to fit
    // into the limit too.
    for (int take = 0; take < 2; ++take) {
      auto started = r.call_json("POST", "/__desktop/rec/start", json{{"name", name}}.dump());
      ASSERT_EQ(started["ok"], true) << started;
      ASSERT_TRUE(test::feed_block(r.context.engine, test::sine_block(0, 4800), 0, 48000));
      // 4800 frames at 48000 Hz last 100 ms, so this block starts at 100,000 microseconds, right
      // where the first one ended. What changes is the rate, and that is what starts the second
      // file.
      ASSERT_TRUE(test::feed_block(r.context.engine, test::sine_block(0, 4410, 44100), 100'000, 44100));
      auto stopped = r.call_json("POST", "/__desktop/rec/stop");
      EXPECT_EQ(stopped["state"], "done") << stopped;
      ASSERT_EQ(stopped["files"].size(), 2u) << stopped;
      for (const auto& f : stopped["files"]) {
        const fs::path file = f.get<std::string>();
        EXPECT_LE(file.filename().string().size(), 255u);
        EXPECT_TRUE(test::read_wav(file).valid()) << file;
      }
    }
  }
}

TEST(RecordingRoutes, PauseAnchorAndPage) {
  RecRoutes r;
  r.call_json("POST", "/__desktop/rec/start");
  // Pausing is the default: a missing body, a list or the text "no" all pause, and it takes the
  // boolean false to go on. The two false rows return to recording, so that each pause after them
  // is a real change.
  const std::pair<const char*, const char*> pauses[] = {
      {"", "paused"}, {R"({"paused":false})", "recording"}, {R"({"paused":"no"})", "paused"},
      {R"({"paused":false})", "recording"}, {"[1]", "paused"}};
  for (const auto& [body, state] : pauses) EXPECT_EQ(r.call_json("POST", "/__desktop/rec/pause", body)["state"], state) << body;
  r.call_json("POST", "/__desktop/rec/pause", R"({"paused":false})");  // also empties the anchors

  // What the routes placed is read straight from the recorder's page data, so each look at it
  // holds its lock.
  auto& bundle = *r.context.engine.recorder->bundle;
  // The count is the total so far. 1234.0 is not a whole number in JSON and the second row has no
  // frame, so neither is placed. A negative time is accepted. The last one, 2^64 - 1, is more than
  // a signed 64-bit number holds, so the total stays at 2. Each answer says ok all the same.
  const std::pair<const char*, size_t> anchors[] = {
      {R"({"frame":1.5,"qpcUs":1234.0})", 0}, {R"({"qpcUs":1234})", 0}, {R"({"frame":1.5,"qpcUs":1234})", 1},
      {R"({"frame":2,"qpcUs":-5})", 2},       {R"({"frame":2,"qpcUs":18446744073709551615})", 2}};
  for (const auto& [body, count] : anchors) {
    EXPECT_EQ(r.call_json("POST", "/__desktop/rec/anchor", body)["ok"], true);
    std::lock_guard lock(bundle.page->lock);
    EXPECT_EQ(bundle.page->value.anchors.size(), count) << body;
  }
  // A silent count is capped; without frame and rate nothing is placed.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/page?silent=5")["ok"], true);
  // Of the 5,000,000 silent frames 1,920,000 are placed, which is 20 seconds at 96000 Hz. Each
  // frame holds two samples, hence the factor 2 below.
  r.call_json("POST", "/__desktop/rec/page?frame=10&rate=96000&silent=5000000");
  {
    // The braces release the lock before the next request, which writes to the same page data.
    std::lock_guard lock(bundle.page->lock);
    EXPECT_EQ(bundle.page->value.base_frame, 10u);
    EXPECT_EQ(bundle.page->value.samples.size(), 2u * 1'920'000u);
  }
  float pair[2] = {0.25f, 0.5f};
  // Frame 1920010 is 10 + 1,920,000, so this pair follows the silence directly and adds a single
  // frame. "%2B96000" is unescaped to "+96000", which is a valid number, and the odd "xx" at the
  // end is dropped.
  r.call_json("POST", "/__desktop/rec/page?frame=1920010&rate=%2B96000",
              std::string(reinterpret_cast<const char*>(pair), 8) + "xx");
  std::lock_guard lock(bundle.page->lock);
  EXPECT_EQ(bundle.page->value.samples.size(), 2u * 1'920'001u);
  EXPECT_EQ(bundle.page->value.samples.back(), 0.5f);
}

TEST(RecordingRoutes, FileRanges) {
  RecRoutes r;
  const std::string wav = r.record();
  // Stretched beyond 8 MiB, so that the limit of a single answer can show; the start of the file
  // keeps its header.
  fs::resize_file(wav, 9'000'000);
  auto len = [&](const std::string& query) {
    auto answer = r.call("GET", "/__desktop/rec/file?path=" + wav + query);
    EXPECT_EQ(answer.status, 200) << query;
    EXPECT_EQ(*answer.headers.first("Content-Type"), "application/octet-stream");
    EXPECT_EQ(*answer.headers.first("Cache-Control"), "no-store");
    return answer.body.size();
  };
  // Without a length an answer holds up to 1 MiB (1,048,576 bytes); with one it holds up to 8 MiB
  // (8,388,608), however much is asked for.
  EXPECT_EQ(len(""), 1'048'576u);
  EXPECT_EQ(len("&length=99999999"), 8'388'608u);
  EXPECT_EQ(len("&length=0"), 0u);
  // 8,999,990 is ten bytes before the end, so ten of the hundred come back. Starting right at the
  // end gives an empty answer with 200, not an error.
  EXPECT_EQ(len("&offset=8999990&length=100"), 10u);
  EXPECT_EQ(len("&offset=9000000"), 0u);
  // An offset that isn't a number doesn't make the request fail.
  EXPECT_EQ(len("&offset=x&length=4"), 4u);
  EXPECT_EQ(r.call("GET", "/__desktop/rec/file?path=" + wav + "&length=4").body.substr(0, 4), "RIFF");
  // This offset is 2^63, one more than a signed 64-bit file position can hold. It gives 500 and
  // not the empty answer of an offset at the end.
  EXPECT_EQ(r.call("GET", "/__desktop/rec/file?path=" + wav + "&offset=9223372036854775808").status, 500);
  std::string upper = wav;
  upper.replace(upper.size() - 3, 3, "WAV");
  // The path has to be the recorded one letter for letter. "Set.WAV" and a path with a "." step in
  // it are turned away, and so is a folder that does exist.
  for (const std::string& other : {upper, std::string(fs::path(wav).parent_path() / "." / "Set.wav"), r.data.string()}) {
    auto answer = r.call("GET", "/__desktop/rec/file?path=" + other);
    EXPECT_EQ(answer.status, 404) << other;
    EXPECT_EQ(answer.body, R"({"error":"not a recording"})");
  }
  EXPECT_EQ(r.call("GET", "/__desktop/rec/file").status, 404);
}

TEST(RecordingRoutes, Mp3PiecesAndSwap) {
  RecRoutes r;
  const std::string wav = r.record();
  const std::string mp3 = fs::path(wav).replace_extension("mp3").string();
  // Nothing has been written yet, and a piece that doesn't start at 0 doesn't create the file.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav + "&offset=3", "abc", 500)["error"],
            "The MP3 couldn't be written: No such file or directory (os error 2)");
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3/done", json{{"wav", wav}}.dump(), 409)["error"],
            "The MP3 is missing: the WAV is kept.");
  // An empty first piece is accepted with 0 bytes in all, but the swap still treats the MP3 as
  // missing, so the WAV is not given up for nothing.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav, "")["bytes"], 0);
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3/done", json{{"wav", wav}}.dump(), 409)["error"],
            "The MP3 is missing: the WAV is kept.");
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav + "&offset=0", "old")["bytes"], 3);
  // A piece at offset 0 starts over: "ID3" replaces "old", so the total is 3 and not 6.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav + "&offset=0", "ID3")["bytes"], 3);
  // "bytes" is the size so far: 3 + 4 = 7. The next piece would have to start at 7.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav + "&offset=3", "data")["bytes"], 7);
  // The file already holds 7 bytes, so offset 3 is refused and what was written stays as it is.
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav + "&offset=3", "late", 500)["error"],
            "The MP3 couldn't be written: the MP3's pieces arrived out of order");
  EXPECT_EQ(test::read_wav(mp3).bytes, "ID3data");
  EXPECT_TRUE(fs::exists(wav));

  auto swapped = r.call_json("POST", "/__desktop/rec/mp3/done", json{{"wav", wav}, {"keepWav", false}}.dump());
  EXPECT_EQ(swapped, (json{{"ok", true}, {"mp3", mp3}, {"bytes", 7}, {"wavKept", false}}));
  EXPECT_FALSE(fs::exists(wav));
  // The recorder's status now lists the MP3 in the WAV's place, so the page learns the new name
  // from it.
  EXPECT_EQ(audio::recorder_status_snapshot(r.context.engine).files, std::vector<std::string>{mp3});
  // The swapped file is the MP3 itself: neither more pieces nor a second swap.
  EXPECT_EQ(r.call("POST", "/__desktop/rec/mp3?wav=" + mp3, "x").status, 404);
  EXPECT_EQ(r.call("POST", "/__desktop/rec/mp3/done", json{{"wav", mp3}}.dump()).status, 404);
  EXPECT_EQ(r.call("POST", "/__desktop/rec/mp3/done", json{{"wav", wav}}.dump()).status, 404);
  EXPECT_EQ(test::read_wav(mp3).bytes, "ID3data");
}

TEST(RecordingRoutes, Mp3SwapKeepingTheWav) {
  RecRoutes r;
  const std::string wav = r.record();
  // A piece without an offset starts the file, as offset 0 does.
  r.call_json("POST", "/__desktop/rec/mp3?wav=" + wav, "ID3");
  auto swapped = r.call_json("POST", "/__desktop/rec/mp3/done", json{{"wav", wav}, {"keepWav", true}}.dump());
  EXPECT_EQ(swapped["wavKept"], true);
  EXPECT_TRUE(fs::exists(wav));
}

TEST(RecordingRoutes, FolderChoice) {
  RecRoutes r;
  std::optional<fs::path> answer;
  std::string asked_title;
  std::optional<fs::path> asked_start;
  // Stands in for the folder dialog: it notes what it was asked and answers at once, within the
  // request. Since answer is held by reference, setting it before a call picks the reply, and an
  // empty one means that the user cancelled.
  r.context.pick_folder = [&](const std::string& title, const std::optional<fs::path>& start,
                              std::function<void(std::optional<fs::path>)> done) {
    asked_title = title;
    asked_start = start;
    done(answer);
  };
  auto cancelled = r.call_json("POST", "/__desktop/rec/folder/choose");
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["info"]["isDefault"], true);
  // Cancelling writes no settings, not even the default.
  EXPECT_FALSE(fs::exists(r.data / "recording.json"));
  EXPECT_EQ(asked_title, "Choose the folder for your recordings (this window shows folders, not the recordings in them)");
  EXPECT_FALSE(asked_start);

  // Neither of the two folders exists yet; choosing them creates both.
  answer = r.home / "new" / "sets";
  auto chosen = r.call_json("POST", "/__desktop/rec/folder/choose");
  EXPECT_EQ(chosen["ok"], true);
  EXPECT_EQ(chosen["info"]["folder"], answer->string());
  EXPECT_EQ(chosen["info"]["isDefault"], false);
  EXPECT_TRUE(fs::is_directory(*answer));
  // No trace of a write test may stay behind in the chosen folder.
  EXPECT_FALSE(fs::exists(*answer / ".vantz-write-test"));
  r.call_json("POST", "/__desktop/rec/folder/choose");
  // A later dialog opens at the folder chosen before; the first one was given no start.
  EXPECT_EQ(asked_start, answer);

  r.home.write("plain", "x");
  // "plain" is a file, so no folder can be made below it. The system's error 20 ends up in the
  // message, and the earlier choice stays in force.
  answer = r.home / "plain" / "sub";
  auto bad = r.call_json("POST", "/__desktop/rec/folder/choose", "", 409);
  EXPECT_EQ(bad["error"], "That folder can't be used: Not a directory (os error 20)");
  EXPECT_EQ(read_recordings_folder(r.data).path, r.home / "new" / "sets");

  // Root may write whatever the mode bits say, so the refusal can't be brought about there.
  if (::geteuid() != 0) {
    answer = r.home / "locked";
    fs::create_directories(*answer);
    ::chmod(answer->c_str(), 0500);
    auto locked = r.call_json("POST", "/__desktop/rec/folder/choose", "", 409);
    EXPECT_EQ(locked["error"], "The system didn't allow writing in that folder: Permission denied (os error 13)");
    ::chmod(answer->c_str(), 0700);
  }
  // Without a dialog every choice counts as cancelled.
  r.context.pick_folder = nullptr;
  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/folder/choose")["cancelled"], true);
}

// Where no file manager answers on the session bus (here: no bus at all), a
// reveal opens the folder; the bus's side is os/tests/desktop_bus_test.cpp.
TEST(RecordingRoutes, RevealStartsTheFileManagerWithArguments) {
  RecRoutes r;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (r.home / "no-bus").string()).c_str(), 1);
  // A stand-in opener on PATH notes the argument it was given.
  const fs::path bin = r.home / "bin";
  fs::create_directories(bin);
  const fs::path log = r.home / "opened";
  {
    // The block closes the script before it is run: Linux refuses to start a file that is still
    // open for writing.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(r.call_json("POST", "/__desktop/rec/reveal")["ok"], true);
  // The reveal creates the folder when nothing has been recorded yet.
  EXPECT_TRUE(fs::is_directory(r.default_folder()));
  const std::string wav = r.record();
  r.call_json("POST", "/__desktop/rec/reveal", json{{"file", wav}}.dump());
  // A file that isn't a recording is not opened; the recordings folder is opened in its place, and
  // the log's third line shows it.
  r.call_json("POST", "/__desktop/rec/reveal", json{{"file", "/etc/passwd"}}.dump());
  // The opener runs apart from the request that started it, so its lines may come later. The log
  // is read without a check further down, so the test has to stop here if they don't arrive.
  ASSERT_TRUE(test::eventually([&] {
    auto text = os::read_file(log);
    return text && std::count(text->begin(), text->end(), '\n') == 3;
  }));
  const std::string folder = r.default_folder().string();
  // All three lines name the folder: opened this way, a recording's own path is not handed over
  // either.
  EXPECT_EQ(*os::read_file(log), folder + "\n" + folder + "\n" + folder + "\n");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vt::app
