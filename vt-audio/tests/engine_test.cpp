/*
 * Covers the engine object without opening an output: how it is created from a settings file, how
 * copies share it, how commands reach a mixer that no stream owns, how routes are matched to
 * devices, and how events get to the sink. Since nothing is opened, the mixer stays parked in the
 * engine state, and commands and events take effect within the call that sends them. That is why
 * most tests can check results at once, without waiting. Engines are created on files in temporary
 * directories, which must exist before the engine and are removed afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "os/strict_json.h"
#include "vt-audio/engine/engine.h"

using namespace vt::audio;
namespace fs = std::filesystem;

namespace {

// Owns a directory and deletes it with everything in it. The process id keeps parallel test runs
// apart, the counter separates directories within one run. Declare it before the engine that uses
// it, so that it is destroyed after it.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("vt-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // One number series for directories and for the files of engine_from. It is a plain int, so call
  // it from one thread only.
  static int& counter() {
    static int c = 0;
    return c;
  }
};

AudioEngine engine_from(const std::string& file_text) {
  // Static, so the directory lasts until the process ends and each call only adds a new file to
  // it.
  static TempDir dir;
  fs::path file = dir.path / ("audio-" + std::to_string(TempDir::counter()++) + ".json");
  // The stream is a temporary: it is closed, and the text written out, at the end of this
  // statement, before the engine reads the file.
  std::ofstream(file, std::ios::binary) << file_text;
  return create_audio_engine(file);
}

// Adds a constant 0.5 to the left samples of an interleaved buffer. The tests here only add and
// remove it as a source, so the sound does not matter.
struct Sine final : SignalSource {
  bool render(std::span<float> buf, uint32_t) override {
    for (size_t i = 0; i < buf.size(); i += 2) buf[i] += 0.5f;
    return true;
  }
};

}  // namespace

TEST(AudioEngine, FreshEngineIsOffWithParkedMixerAndDefaults) {
  TempDir dir;
  AudioEngine e = create_audio_engine(dir.path / "audio.json");
  EXPECT_EQ(e.settings_path, dir.path / "audio.json");
  EXPECT_FALSE(e.running->load());
  auto st = e.lock();
  EXPECT_EQ(st->state, 0);
  EXPECT_EQ(st->next_source_id, 1u);
  EXPECT_EQ(st->master_levels, (std::array<float, 4>{0.85f, 1.0f, 0.5f, 1.0f}));
  // With no stream to own it, the mixer waits here with its decks already built, so commands have
  // somewhere to go before the first output opens.
  ASSERT_TRUE(st->parked_mixer);
  EXPECT_TRUE(st->parked_mixer->decks);
  EXPECT_TRUE(st->streams.empty());
  EXPECT_EQ(st->config, AudioConfig{});
  EXPECT_FALSE(fs::exists(dir.path / "audio.json")) << "creation writes no file";
}

TEST(AudioEngine, SettingsFileIsReadSanitisedOrReplacedByDefaults) {
  const std::string valid_small_buffer =
      R"({"enabled": true, "master": {"device": "x", "channels": [0, 1]}, "preset": "custom",
          "custom": {"exclusive": false, "bufferFrames": 10}})";
  // A buffer of 10 frames is raised to 32 and the rest of the file is kept: a value out of range
  // does not cost the user the other settings.
  EXPECT_EQ(engine_from(valid_small_buffer).lock()->config.custom.buffer_frames, 32u);
  EXPECT_EQ(engine_from("   \n").lock()->config, AudioConfig{});
  // A complete document with more text after it is refused as a whole. The first part is not used
  // on its own, so the result is the defaults.
  EXPECT_EQ(engine_from(valid_small_buffer + " {}").lock()->config, AudioConfig{});
}

TEST(AudioEngine, CopiesShareOneEngine) {
  TempDir dir;
  AudioEngine a = create_audio_engine(dir.path / "audio.json");
  AudioEngine b = clone_audio_engine(a);
  a.lock()->next_source_id = 41;
  EXPECT_EQ(b.lock()->next_source_id, 41u);
  a.running->store(true);
  EXPECT_TRUE(b.running->load());
  EXPECT_EQ(a.reports, b.reports);
  EXPECT_EQ(a.lock()->decks_handle.reports, a.reports) << "the decks and the handle share the reports";
  // A weak pointer does not keep the state alive, so it shows whether b does. The block below
  // moves a into a local and destroys it, which leaves b as the only owner.
  std::weak_ptr<EngineStateCell> watch = a.state;
  { AudioEngine gone = std::move(a); }
  EXPECT_FALSE(watch.expired()) << "b still holds the engine";
}

TEST(AudioEngine, CommandsToAParkedMainMixerApplyAtOnce) {
  TempDir dir;
  AudioEngine e = create_audio_engine(dir.path / "audio.json");
  auto st = e.lock();
  // A parked mixer has no audio thread to pick the command up, so the send applies it itself and
  // the source list can be checked right away.
  ASSERT_TRUE(send_to_main_mixer(*st, MixerCommand::add_source(std::make_unique<Sine>(), 5, 1.0f, false)));
  EXPECT_EQ(st->parked_mixer->sources.size(), 1u);
  ASSERT_TRUE(send_to_main_mixer(*st, MixerCommand::remove_source(5)));
  EXPECT_TRUE(st->parked_mixer->sources.empty());
  // Takes back what the mixer retired, here the removed source.
  drain_mixer_retired(*st->mixer_handle);

  // A load on the parked mixer: the decks hand the earlier song
  // back through the return ring, freed by the engine side's drain.
  auto first = std::make_shared<TrackAudio>();
  // The song is moved into the command below, so this test holds no reference of its own and the
  // weak pointer expires exactly when the engine side frees it.
  std::weak_ptr<TrackAudio> watch = first;
  struct Load {
    double at;
    uint32_t gen;
  };
  ASSERT_TRUE(send_to_main_mixer(*st, MixerCommand::for_deck(cmd::kLoad, 0, Load{0, 1}, std::move(first))));
  // The second load pushes the first song out of deck 0. It goes into the return ring and is not
  // freed on the spot, so it lives until the drain.
  ASSERT_TRUE(send_to_main_mixer(*st, MixerCommand::for_deck(cmd::kLoad, 0, Load{0, 2}, std::make_shared<TrackAudio>())));
  EXPECT_FALSE(watch.expired()) << "waiting in the return ring";
  drain_deck_retired(st->decks_handle);
  EXPECT_TRUE(watch.expired());
}

TEST(AudioEngine, OutputIdentityAndNames) {
  TempDir dir;
  AudioEngine e = create_audio_engine(dir.path / "audio.json");
  auto st = e.lock();
  // The ASIO id is in this list but has no entry in devices. It still counts as present below, so
  // presence goes by the ids and only names come from the device list.
  st->output_ids = {"{ep-1}", "{ep-2}", "asio:{A}"};
  auto device = [](std::string id, std::string name) {
    OutputDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
  };
  st->devices = {device("{ep-1}", "Speakers"), device("{ep-2}", "Headphones")};

  // No default known yet.
  EXPECT_FALSE(resolve_output_id(*st, "default"));
  EXPECT_FALSE(route_device_present(*st, "default"));
  EXPECT_FALSE(same_output(*st, "default", "{ep-1}"));
  // Equal route strings match even while "default" cannot be resolved; only a comparison with a
  // real id needs the default to be known.
  EXPECT_TRUE(same_output(*st, "default", "default"));
  // The name is looked up in this order: the current name in the device list, then the one saved
  // in the route, then a fixed text. So "Stale" loses to "Headphones", while "Old name" is used
  // because the default is not known yet.
  EXPECT_EQ(output_display_name(*st, Route{"default", {0, 1}, {}}), "System default output");
  EXPECT_EQ(output_display_name(*st, Route{"default", {0, 1}, "Old name"}), "Old name");
  EXPECT_EQ(output_display_name(*st, Route{"{gone}", {0, 1}, {}}), "The audio output");
  EXPECT_EQ(output_display_name(*st, Route{"{ep-2}", {0, 1}, "Stale"}), "Headphones");
  EXPECT_TRUE(route_device_present(*st, "asio:{A}"));
  EXPECT_FALSE(route_device_present(*st, "{EP-1}")) << "ids compare byte for byte";

  // From here "default" stands for the first endpoint, in either argument position, and takes its
  // name from the list.
  st->default_output_id = "{ep-1}";
  EXPECT_EQ(resolve_output_id(*st, "default"), "{ep-1}");
  EXPECT_TRUE(route_device_present(*st, "default"));
  EXPECT_TRUE(same_output(*st, "default", "{ep-1}"));
  EXPECT_TRUE(same_output(*st, "{ep-1}", "default"));
  EXPECT_FALSE(same_output(*st, "default", "{ep-2}"));
  EXPECT_EQ(output_display_name(*st, Route{"default", {0, 1}, {}}), "Speakers");
}

TEST(EngineEvents, DroppedBeforeASinkAndDeliveredAfterInTheirJsonForm) {
  TempDir dir;
  AudioEngine e = create_audio_engine(dir.path / "audio.json");
  std::vector<std::string> got;
  std::mutex got_lock;
  // No sink is installed yet. The event is not queued for later, which the count at the end
  // confirms.
  emit_engine_event(e, recovered_event());
  install_event_sink(*e.event_sink, std::make_shared<const std::function<void(nlohmann::json)>>(
                                        [&](nlohmann::json ev) {
                                          std::lock_guard l(got_lock);
                                          got.push_back(vt::os::dump_compact(ev));
                                        }));
  // Keys are sorted in the text, and a missing message or key is sent as null, so a receiver
  // always finds the member.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {recovered_event(), R"({"type":"recovered"})"},
      {default_changed_event(), R"({"type":"defaultChanged"})"},
      {device_lost_event(std::nullopt), R"({"message":null,"type":"deviceLost"})"},
      {device_lost_event("Unplugged."), R"({"message":"Unplugged.","type":"deviceLost"})"},
      {restarted_event("{ep-1}"), R"({"device":"{ep-1}","type":"restarted"})"},
      {status_event({{"state", "off"}}), R"({"status":{"state":"off"},"type":"status"})"},
      {devices_event(nlohmann::json::array()), R"({"devices":[],"type":"devices"})"},
      {preview_event({{"playing", true}}), R"({"preview":{"playing":true},"type":"preview"})"},
      {preview_ended_event(std::nullopt), R"({"key":null,"type":"previewEnded"})"},
      {preview_ended_event("t1"), R"({"key":"t1","type":"previewEnded"})"},
  };
  for (const auto& [event, text] : cases) emit_engine_event(e, event);
  ASSERT_EQ(got.size(), cases.size()) << "the event before the sink was dropped";
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second);
}

TEST(EngineEvents, ConcurrentEmittersDoNotWaitForEachOther) {
  EventSinkSlot slot;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool both_inside = false;
  // Each call waits until the other call is inside the sink too: this only
  // finishes when the sink runs outside the slot lock.
  install_event_sink(slot, std::make_shared<const std::function<void(nlohmann::json)>>([&](nlohmann::json) {
                       // The wait releases m, so the second call can enter, raise the count to 2
                       // and wake the first. The ten seconds only put a bound on the wait.
                       std::unique_lock l(m);
                       if (++inside == 2) both_inside = true;
                       cv.notify_all();
                       cv.wait_for(l, std::chrono::seconds(10), [&] { return both_inside; });
                     }));
  std::thread a([&] { emit_engine_event(slot, recovered_event()); });
  std::thread b([&] { emit_engine_event(slot, default_changed_event()); });
  a.join();
  b.join();
  EXPECT_TRUE(both_inside);
}

TEST(EngineEvents, ASinkMayEmitFromInsideItsCall) {
  EventSinkSlot slot;
  std::vector<std::string> types;
  install_event_sink(slot, std::make_shared<const std::function<void(nlohmann::json)>>([&](nlohmann::json ev) {
                       types.push_back(ev["type"].get<std::string>());
                       // Only the first event emits another one; without this condition the sink
                       // would call itself without end. The type is stored before the nested call,
                       // so the outer event comes first in the list.
                       if (types.size() == 1) emit_engine_event(slot, recovered_event());
                     }));
  emit_engine_event(slot, default_changed_event());
  EXPECT_EQ(types, (std::vector<std::string>{"defaultChanged", "recovered"}));
}
