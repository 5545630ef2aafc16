/*
 * Follows a settings change through set_audio_config: route names are filled in, the settings are
 * sanitised and applied to the engine, the result goes to audio.json and a status event is sent.
 * SaveRig gives the engine a file in a temporary folder and collects its events. The tests then
 * compare the returned status, the engine's own config and the file read back, which have to
 * agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "vt-audio/engine/audio_settings_apply.h"
#include "wav_fixture.h"

using namespace vt::audio;
using nlohmann::json;

namespace {

// An engine whose "audio.json" lives in a data folder that does not exist yet,
// with the outputs looked at once and the events it sends kept.
struct SaveRig : EngineRig {
  // Has to stay above file, which is built from its path; members are initialised in declaration
  // order.
  TempDir dir;
  std::filesystem::path file = dir.path / "com.vantztolve.dj" / "audio.json";
  std::mutex lock;
  std::vector<json> events;

  SaveRig() {
    engine = create_audio_engine(file);
    install_event_sink(*engine.event_sink, std::make_shared<const std::function<void(json)>>([this](json e) {
                         // The sink runs on whichever thread sends the event, such as the savers
                         // of the concurrent test, so events needs the lock.
                         std::lock_guard g(lock);
                         events.push_back(std::move(e));
                       }));
    apply([](AudioConfig& c) { c.enabled = false; });
  }
  std::vector<std::string> types() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
};

AudioConfig with_master(std::string device, std::optional<std::string> name = {}) {
  AudioConfig c;
  c.master = Route{std::move(device), {0, 1}, std::move(name)};
  return c;
}

}  // namespace

TEST(SetAudioConfig, NamesTheRoutesAppliesAndSaves) {
  SaveRig r;
  AudioConfig c = with_master("default");
  // "gone" is not a listed device, yet the engine is expected to run: a missing cue does not stop
  // a working master.
  c.cue = Route{"gone", {0, 1}, "Old phones"};
  c.preset = AudioPreset::custom;
  c.custom.buffer_frames = 10;
  const EngineStatus status = set_audio_config(r.engine, c);

  EXPECT_EQ(status.state, uint8_t(EngineRunState::running)) << status.message.value_or("");
  const AudioConfig saved = load_audio_config(r.file);
  EXPECT_EQ(saved.master.name, "Speakers") << "the default output's name";
  EXPECT_EQ(saved.cue->name, "Old phones") << "a device that is not listed keeps the submitted name";
  EXPECT_EQ(saved.custom.buffer_frames, 32u) << "sanitised before it is applied and written";
  // Loading sanitises too, so the 32 read back proves little alone. This comparison does, since an
  // engine still holding 10 would differ.
  EXPECT_EQ(saved, r.engine.lock()->config);
  EXPECT_EQ(status.config, saved);
  EXPECT_EQ(r.types(), std::vector<std::string>{"status"}) << "WASAPI devices only: no device list";
  EXPECT_EQ(r.events.back()["status"], engine_status_json(status));
}

TEST(SetAudioConfig, AMissingMasterIsStillSaved) {
  SaveRig r;
  const EngineStatus status = set_audio_config(r.engine, with_master("usb-box", "USB box"));
  EXPECT_EQ(status.state, uint8_t(EngineRunState::lost));
  ASSERT_TRUE(status.message);
  EXPECT_NE(status.message->find("isn't connected"), std::string::npos) << *status.message;
  EXPECT_EQ(load_audio_config(r.file).master.device, "usb-box");
}

TEST(SetAudioConfig, AnAsioRouteRelistsTheOutputsFirst) {
  SaveRig r;
  AudioConfig c = with_master("speakers");
  // An ASIO cue is enough to send the device list, even with a master that is not ASIO.
  c.cue = Route{"asio:{0000}", {2, 3}, {}};
  (void)set_audio_config(r.engine, c);
  EXPECT_EQ(r.types(), (std::vector<std::string>{"devices", "status"}));
  EXPECT_TRUE(r.events[0]["devices"].is_array());
}

TEST(SetAudioConfig, ConcurrentSavesLeaveTheLastAppliedInTheFile) {
  SaveRig r;
  std::vector<std::thread> savers;
  for (const char* device : {"speakers", "headphones", "default", "speakers"})
    savers.emplace_back([&r, device] { (void)set_audio_config(r.engine, with_master(device)); });
  // Any of the savers may finish last, so the file is compared with the engine and not with a
  // fixed device. If applying and writing could interleave between savers, an older choice might
  // end up in the file.
  for (auto& t : savers) t.join();
  EXPECT_EQ(load_audio_config(r.file), r.engine.lock()->config);
}

TEST(ResolveRouteDeviceName, ByIdOrDefault) {
  EngineState st;
  st.devices.resize(2);
  st.devices[0].id = "a";
  st.devices[0].name = "A";
  st.devices[1].id = "b";
  st.devices[1].name = "B";
  // With no known default the submitted name stays. "B" is a device's name and not its id, so it
  // finds nothing.
  const struct {
    const char* device;
    std::optional<std::string> default_id, before, after;
  } cases[] = {
      {"b", {}, {}, "B"},
      {"default", "a", "x", "A"},
      {"default", {}, "x", "x"},
      {"B", "a", {}, {}},  // byte equality
  };
  for (const auto& c : cases) {
    st.default_output_id = c.default_id;
    Route route{c.device, {0, 1}, c.before};
    resolve_route_device_name(st, route);
    EXPECT_EQ(route.name, c.after) << c.device;
  }
}
