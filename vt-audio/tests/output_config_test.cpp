/*
 * Applies audio configs to an engine rig over simulated endpoints and checks which streams open,
 * what the user is told and where the mixer ends up. A test edits the config through `apply`, then
 * reads the outcome from the state behind `engine.lock()`. Guards sit in nested scopes where a
 * later step applies again, so the lock is released first. A failing master leaves nothing open,
 * while a failing headphone route costs only a warning and moves the cue onto the master stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "wait_for.h"
#include "os/audio_sim.h"
#include "engine_rig.h"
#include "wait_for.h"
#include "vt-audio/outputs/output_config.h"
#include "vt-audio/preview/preview_player.h"
#include "vt-audio/preview/preview_tasks.h"
#include "wav_fixture.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using vt::os::make_wave_format;
using vt::os::SimAudio;
using vt::os::SimEndpointSpec;

namespace {

using Rig = EngineRig;

// The defaults give the first stereo pair and no display name. A name is what the messages quote
// when the device is missing.
Route route(std::string device, uint16_t left = 0, uint16_t right = 1, std::optional<std::string> name = {}) {
  return Route{std::move(device), {left, right}, std::move(name)};
}

}  // namespace

// Off is a chosen state and carries no message, whereas a missing master is `lost` and does.
TEST(OutputConfig, OffAndMissingMasterOpenNothingAndKeepTheMixerParked) {
  Rig r;
  r.apply([](AudioConfig& c) { c.enabled = false; });
  {
    auto st = r.engine.lock();
    EXPECT_EQ(st->state, uint8_t(EngineRunState::off));
    EXPECT_TRUE(st->streams.empty());
    EXPECT_FALSE(st->message || st->warning);
    EXPECT_TRUE(st->parked_mixer);
  }
  // Nothing adds `usb-box` to the simulation, so the master can't be found. The headphone route
  // must not open on its own then.
  r.apply([](AudioConfig& c) {
    c.enabled = true;
    c.master = route("usb-box", 0, 1, "USB Box");
    c.cue = route("headphones");
  });
  auto st = r.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
  EXPECT_EQ(*st->message,
            "\u201cUSB Box\u201d isn't connected. Native audio will start when it is back, or choose another output in "
            "Settings \u2192 Audio.");
  EXPECT_FALSE(st->warning);
  EXPECT_TRUE(st->streams.empty());
  EXPECT_TRUE(st->parked_mixer);
  EXPECT_EQ(r.sim->running_streams("headphones"), 0);
  // The master was never found, so no open is counted.
  EXPECT_EQ(st->opens, 0u);
}

// Sharing depends on the endpoint a route resolves to, not on its text: "default" and "speakers"
// meet on one stream here, in either order.
TEST(OutputConfig, CueOnTheMastersDeviceSharesOneStream) {
  struct Case {
    const char* what;
    Route master, cue;
    bool separate;
  };
  const Case cases[] = {
      {"default and its own id, distinct pairs", route("default"), route("speakers", 2, 3), true},
      {"same device, same pair", route("speakers"), route("default"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    // The pair 2, 3 needs a device with four channels.
    r.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.mix_format = make_wave_format(48000, 4, 32, 32, true); });
    r.apply([&](AudioConfig& cfg) {
      cfg.master = c.master;
      cfg.cue = c.cue;
    });
    auto st = r.engine.lock();
    ASSERT_EQ(st->state, uint8_t(EngineRunState::running)) << st->message.value_or("");
    ASSERT_EQ(st->streams.size(), 1u);
    const auto& s = *st->streams[0];
    EXPECT_TRUE(s.main && s.carries_master && s.carries_cue);
    EXPECT_EQ(s.info.cue_channels, (DeviceChannels{c.cue.channels[0], c.cue.channels[1]}));
    EXPECT_EQ(cue_separate(*st), c.separate);
    EXPECT_FALSE(st->warning);
    EXPECT_FALSE(st->parked_mixer);
    EXPECT_EQ(r.sim->running_streams("headphones"), 0);
  }
}

TEST(OutputConfig, SeparateHeadphonesAndTheirFallbacks) {
  Rig r;
  r.apply([](AudioConfig& c) { c.cue = route("headphones", 0, 1, "Phones"); });
  {
    auto st = r.engine.lock();
    ASSERT_EQ(st->state, uint8_t(EngineRunState::running)) << st->message.value_or("");
    ASSERT_EQ(st->streams.size(), 2u);
    EXPECT_TRUE(st->streams[0]->main);
    EXPECT_FALSE(st->streams[0]->carries_cue);
    EXPECT_FALSE(st->streams[1]->main);
    EXPECT_FALSE(st->streams[1]->carries_master);
    EXPECT_TRUE(st->streams[1]->carries_cue);
    // Two streams don't make this true. In these tests it holds only when one shared stream
    // carries the cue on a different channel pair from the master.
    EXPECT_FALSE(cue_separate(*st));
    EXPECT_FALSE(st->warning);
  }
  EXPECT_EQ(r.sim->running_streams("headphones"), 1);

  // Unplugged: the master plays on and carries the headphone bus itself.
  r.sim->remove_endpoint("headphones");
  // An edit that changes nothing still applies the config again, and that is when the removed
  // endpoint is noticed.
  r.apply([](AudioConfig&) {});
  {
    auto st = r.engine.lock();
    EXPECT_EQ(st->state, uint8_t(EngineRunState::running));
    ASSERT_EQ(st->streams.size(), 1u);
    EXPECT_TRUE(st->streams[0]->carries_cue);
    EXPECT_EQ(*st->warning,
              "\u201cPhones\u201d (headphones) isn't connected. The preview plays on the master output instead.");
  }

  // Present but failing to open: its own text inside the warning.
  r.sim->add_endpoint(SimAudio::stereo_float_endpoint("headphones", "Headphones"));
  // The endpoint stays listed and fails only on activation, so this reaches the open attempt
  // instead of the check for a missing device.
  r.sim->update_endpoint("headphones", [](SimEndpointSpec& s) { s.activate_error = vt::os::kAudioFail; });
  r.apply([](AudioConfig&) {});
  auto st = r.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::running));
  EXPECT_EQ(st->streams.size(), 1u);
  EXPECT_EQ(*st->warning,
            "The headphone output didn't open: Unspecified error The preview plays on the master output instead.");
}

TEST(OutputConfig, TwoAsioDriversNeverOpenTogether) {
  Rig r;
  r.apply([](AudioConfig& c) {
    c.master = route("asio:A");
    c.cue = route("asio:B", 2, 3);
  });
  auto st = r.engine.lock();
  // Neither driver is listed among the outputs here, so the master is lost
  // before the headphone route is looked at; the warning case needs both
  // present.
  EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
  // Both ids go straight into the locked state, which is then applied directly. The drivers now
  // count as present although neither is installed, so the conflict warning and the master's own
  // open error appear side by side.
  st->output_ids.push_back("asio:A");
  st->output_ids.push_back("asio:B");
  apply_output_config(*st);
  EXPECT_EQ(*st->warning,
            "ASIO allows one driver at a time: put the headphones on the master's ASIO device (other outputs) or on an "
            "ALSA output. The preview plays on the master output meanwhile.");
  EXPECT_EQ(st->state, uint8_t(EngineRunState::error));  // the driver is not installed
  EXPECT_EQ(*st->message, "This ASIO driver isn't installed on this PC any more.");
  EXPECT_TRUE(st->parked_mixer);
}

// The headphone device is fine here, yet it must not play on without a master. No headphone
// warning is added, since the master's error already explains the silence.
TEST(OutputConfig, MasterFailureStopsTheHeadphonesAndParksTheMixer) {
  Rig r;
  r.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.activate_error = vt::os::kAudioFail; });
  r.apply([](AudioConfig& c) { c.cue = route("headphones"); });
  auto st = r.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::error));
  EXPECT_EQ(*st->message, "Unspecified error");
  EXPECT_FALSE(st->warning);
  EXPECT_TRUE(st->streams.empty());
  EXPECT_TRUE(st->parked_mixer);
  EXPECT_EQ(r.sim->running_streams("headphones"), 0);
}

TEST(OutputConfig, RepeatedCallsLeaveOneSetOfStreamsAndCountOpens) {
  Rig r;
  for (int i = 1; i <= 3; ++i) {
    r.apply([](AudioConfig& c) { c.cue = route("headphones"); });
    auto st = r.engine.lock();
    // One apply counts as one open however many streams it starts: the counter reads 1, 2, 3 while
    // two streams run each time.
    EXPECT_EQ(st->opens, uint64_t(i));
    EXPECT_EQ(st->streams.size(), 2u);
    // One running stream per device shows that the previous set was stopped, not left beside the
    // new one.
    EXPECT_EQ(r.sim->running_streams("speakers"), 1);
    EXPECT_EQ(r.sim->running_streams("headphones"), 1);
  }
  // The reopened main stream really plays.
  std::shared_ptr<StreamCounters> counters;
  {
    auto st = r.engine.lock();
    // The shared pointer is copied under the lock so that the wait below can poll the counter
    // without holding it.
    counters = st->streams[0]->counters;
  }
  EXPECT_TRUE(wait_for([&] { return counters->callbacks.load() >= 10; }));
  r.apply([](AudioConfig& c) { c.enabled = false; });
  EXPECT_EQ(r.sim->running_streams("speakers"), 0);
  EXPECT_EQ(r.sim->running_streams("headphones"), 0);
  EXPECT_TRUE(r.engine.lock()->parked_mixer);
}

// Applying a config drops the player but keeps the preview record. Restarting is a separate step,
// because it opens the file and that must happen outside the lock.
TEST(OutputConfig, APausedPreviewRestartsPausedWhereItStood) {
  Rig r;
  TempDir dir;
  const auto file = dir.path / "song.wav";
  // Four seconds of mono audio, so the 2.5 s start lies inside the file.
  write_float_wav(file, 8000, 1, std::vector<float>(8000 * 4, 0.1f));
  r.apply([](AudioConfig& c) { c.cue = route("headphones"); });
  std::shared_ptr<PreviewShared> first;
  {
    auto st = r.engine.lock();
    st->preview = PreviewRecord{};
    st->preview->path = file.string();
    auto opened = open_preview_file(file, 2.5);
    ASSERT_TRUE(opened) << opened.error_text();
    ASSERT_TRUE(start_preview(*st, std::move(*opened), 0.6f, true));
    first = st->preview->player;
    ASSERT_TRUE(first);

    apply_output_config(*st);
    ASSERT_EQ(st->state, uint8_t(EngineRunState::running));
    EXPECT_FALSE(st->preview->player) << "the file is not opened under the lock";
    EXPECT_TRUE(dropped_preview_waiting(*st));
  }
  // The guard above is gone by now; this call takes the engine itself, not a locked state.
  ASSERT_TRUE(restart_dropped_preview(r.engine));
  auto st = r.engine.lock();
  ASSERT_TRUE(st->preview->player);
  EXPECT_NE(st->preview->player, first);
  // The preview was paused, so it resumes exactly at 2.5 s, or 2500 ms. Gain and the paused flag
  // come back from the record too.
  EXPECT_EQ(st->preview->player->start_ms, 2500u);
  EXPECT_TRUE(st->preview->paused);
  EXPECT_FLOAT_EQ(st->preview->gain, 0.6f);
  EXPECT_FALSE(dropped_preview_waiting(*st));

  // With the engine off the position is still kept, but the preview doesn't count as waiting
  // because no stream could play it.
  st->config.enabled = false;
  apply_output_config(*st);
  EXPECT_FALSE(st->preview->player);
  EXPECT_EQ(st->preview->position_ms, 2500u);
  EXPECT_FALSE(dropped_preview_waiting(*st)) << "nothing open: nothing to restart";
}
