/*
 * Checks how engine state is turned into the figures and JSON documents that a page reads. Stream
 * figures are computed from hand-filled OutputStream objects with a fixed clock, so no device is
 * opened and the results are exact. The status document is built from an engine on the simulated
 * system, first idle and then with master and cue open, and the device list from plain structs.
 * Many documents are compared as dumped text, where keys come out sorted, so a renamed, added or
 * dropped member fails the test, as does a null that turns into a missing key.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>

#include "sim_backend.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/outputs/output_config.h"

using namespace vt::audio;
using nlohmann::json;
using vt::os::SimEndpointSpec;

namespace {

// Microseconds, standing in for the clock. A stream with start_us at 1,000,000 has then been up
// for exactly 2 s.
int64_t fixed_now() { return 3'000'000; }

// The plan is fixed at 480 frames a period and 960 a buffer, 10 and 20 ms at 48000. The rate
// argument goes into the format only, so a case can give the format a rate that differs from the
// plan's.
std::unique_ptr<OutputStream> stream_with(std::string backend, bool exclusive, uint32_t rate, double reported_ms) {
  auto s = std::make_unique<OutputStream>();
  s->info.backend = std::move(backend);
  s->info.plan = StreamPlan{48000, 480, 960, exclusive, false};
  s->info.format = WaveFormat{rate, 2, 32, 32, SampleKind::float32};
  s->info.reported_latency_ms = reported_ms;
  s->counters = std::make_shared<StreamCounters>();
  s->carries_master = true;
  return s;
}

}  // namespace

TEST(StreamStatsFigures, LatencyAndLoadFromPlanAndCounters) {
  struct Case {
    const char* what;
    std::string backend;
    bool exclusive;
    uint32_t rate;
    int64_t asio_latency;  // < 0: no shared ASIO record
    std::string driver;
    double period_ms, buffer_ms, latency_ms;
  };
  // Shared mode adds 10 ms to the 20 ms buffer, exclusive mode adds nothing. At rate 0 the divisor
  // becomes 1, so 480 frames read as 480 * 1000 / 1 = 480,000 ms. For ASIO the driver's own
  // figure, 1024 frames or about 21.3 ms, replaces the buffer time when the shared record exists.
  const Case cases[] = {
      {"shared", "wasapi", false, 48000, -1, "ALSA shared", 10.0, 20.0, 30.0},
      {"exclusive", "wasapi", true, 48000, -1, "ALSA exclusive", 10.0, 20.0, 20.0},
      {"rate 0 divides by 1", "wasapi", true, 0, -1, "ALSA exclusive", 480'000.0, 960'000.0, 960'000.0},
      {"asio driver latency wins", "asio", false, 48000, 1024, "ASIO", 10.0, 20.0, 1024 * 1000.0 / 48000},
      {"asio without record", "asio", false, 48000, -1, "ASIO", 10.0, 20.0, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = stream_with(c.backend, c.exclusive, c.rate, 10.0);
    if (c.asio_latency >= 0) {
      s->asio_shared = std::make_shared<AsioShared>(std::vector<AsioChannelName>{{4, "Out 5"}});
      s->asio_shared->output_latency = c.asio_latency;
    }
    const StreamStats st = build_output_stats(*s, fixed_now);
    EXPECT_EQ(st.driver, c.driver);
    EXPECT_DOUBLE_EQ(st.period_ms, c.period_ms);
    EXPECT_DOUBLE_EQ(st.buffer_ms, c.buffer_ms);
    EXPECT_DOUBLE_EQ(st.estimated_latency_ms, c.latency_ms);
    // No callbacks, no frames, never started.
    EXPECT_EQ(st.avg_render_us, 0.0);
    EXPECT_EQ(st.load_pct, 0.0);
    EXPECT_EQ(st.thread_cpu_pct, 0.0);
    EXPECT_EQ(st.uptime_s, 0.0);
  }

  auto s = stream_with("wasapi", false, 48000, 10.0);
  // Worked through: 50,000 us over 100 callbacks is 500 us each; the same 50,000 us against 1 s of
  // audio is a load of 5 %; 200,000 us of CPU time over the 2 s since the start is 10 %.
  s->counters->callbacks = 100;
  s->counters->frames = 48000;  // one second of audio
  s->counters->render_us_total = 50'000;
  s->counters->start_us = 1'000'000;
  s->counters->cpu_us = 200'000;
  s->counters->dropout_us = 1500;
  const StreamStats st = build_output_stats(*s, fixed_now);
  EXPECT_DOUBLE_EQ(st.avg_render_us, 500.0);
  EXPECT_DOUBLE_EQ(st.load_pct, 5.0);
  EXPECT_DOUBLE_EQ(st.thread_cpu_pct, 10.0);
  EXPECT_DOUBLE_EQ(st.uptime_s, 2.0);
  EXPECT_DOUBLE_EQ(st.dropout_ms, 1.5);
}

TEST(StreamStatsFigures, AsioPeaksAreTakenOnce) {
  auto s = stream_with("asio", false, 48000, 10.0);
  s->asio_shared = std::make_shared<AsioShared>(std::vector<AsioChannelName>{{0, "L"}, {1, "R"}});
  const float peak = 0.8f;
  // Levels are stored as the bit pattern of a float in an integer, so the test has to write the
  // bits and not the value.
  s->asio_shared->levels[1] = std::bit_cast<uint32_t>(peak);
  s->asio_shared->overloads = 3;
  const json first = *build_output_stats(*s, fixed_now).asio;
  // The float 0.8 widened to double is not the double 0.8, so the expected number is dumped from
  // the same conversion. Parsing and dumping the whole text again gives both sides one form.
  EXPECT_EQ(first.dump(), json::parse(R"({"outputs":[{"index":0,"name":"L","peak":0.0},)"
                                      R"({"index":1,"name":"R","peak":)" +
                                      json(double(peak)).dump() + R"(}],"overloads":3})")
                              .dump());
  // Building the figures reads a peak and resets it, so a second build without new audio shows 0.
  // A caller that builds them twice for one update would lose the peak.
  EXPECT_EQ((*build_output_stats(*s, fixed_now).asio)["outputs"][1]["peak"], 0.0);
}

TEST(EngineStatusJson, NoOutputAndAScriptedSituation) {
  FreshSim f;
  AudioEngine engine = create_audio_engine(std::filesystem::temp_directory_path() / "vt-no-such-dir" / "audio.json");
  auto st = engine.lock();
  json idle = engine_status_json(build_stream_status(*st));
  EXPECT_EQ(idle["state"], "off");
  EXPECT_EQ(idle["driver"], "ALSA");
  EXPECT_EQ(idle["outputs"], json::array());
  EXPECT_EQ(idle["meters"], json::array({0.0, 0.0}));
  // Joins the keys in the object's own sorted order, so the comparison covers the complete set of
  // members.
  std::string keys;
  for (auto it = idle.begin(); it != idle.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "config,counters,decks,driver,latency,message,meters,outputs,preview,state,warning,webLatency,");
  EXPECT_EQ(idle["config"].dump(),
            R"({"cue":null,"custom":{"bufferFrames":480,"exclusive":false,"sampleRate":null},"enabled":true,)"
            R"("master":{"channels":[0,1],"device":"default","name":null},"nativeDecks":false,"preset":"balanced"})");

  st->config.cue = Route{"headphones", {0, 1}, "Phones"};
  // Ids, default id and device list are filled in by hand before the config is applied: the master
  // route is "default", which resolves to nothing while no default id is known.
  auto ids = collect_output_ids();
  st->output_ids = ids.ids;
  st->default_output_id = ids.default_id;
  st->devices = collect_output_devices();
  apply_output_config(*st);
  json s = engine_status_json(build_stream_status(*st));
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["message"], nullptr);
  EXPECT_EQ(s["warning"], nullptr);
  // The user reads the system's mode name; what the page goes by stays.
  EXPECT_EQ(s["driver"], "ALSA shared");
  EXPECT_EQ(s["outputs"][0]["driver"], "ALSA shared");
  EXPECT_EQ(s["outputs"][0]["backend"], "wasapi");
  // Two streams were opened but opens is 1: it counts applying the configuration, not the single
  // streams.
  EXPECT_EQ(s["counters"].dump(), R"({"defaultChanges":0,"deviceLosses":0,"opens":1,"recoveries":0})");
  EXPECT_EQ(s["config"]["cue"]["name"], "Phones");
  ASSERT_EQ(s["outputs"].size(), 2u);
  // References into s, which has to stay alive and unchanged while they are used.
  const json& master = s["outputs"][0];
  const json& phones = s["outputs"][1];
  EXPECT_EQ(master["roles"], json::array({"master"}));
  EXPECT_EQ(master["deviceId"], "speakers");
  EXPECT_EQ(master["master"], json::array({0, 1}));
  EXPECT_EQ(master["cue"], nullptr);
  EXPECT_EQ(master["format"].dump(), R"({"bits":32,"channels":2,"rate":48000,"sample":"f32","validBits":32})");
  // For a stream that is not ASIO the member is left out altogether, while an unused role such as
  // "cue" is present as null.
  EXPECT_FALSE(master.contains("asio"));
  EXPECT_EQ(phones["roles"], json::array({"cue"}));
  EXPECT_EQ(phones["deviceId"], "headphones");
  EXPECT_EQ(phones["master"], nullptr);
  stop_output_streams(*st);
}

TEST(OutputDevicesJson, OptionalMembers) {
  OutputDevice plain;
  plain.id = "x";
  plain.name = "X";
  plain.error = "no format";
  OutputDevice asio;
  asio.id = "asio:1";
  asio.name = "Box";
  asio.kind = "asio";
  asio.mix_format = WaveFormat{44100, 2, 24, 24, SampleKind::int24_packed};
  asio.mix_format_label = "44.1 kHz";
  asio.channel_names = {"Out 1", "Out 2"};
  AsioDriverDetails details;
  details.driver_name = "Box";
  // JSON has no NaN, so an unknown rate has to appear as null in the text below.
  details.rate = NAN;
  details.outputs = {{"Out 1", 0, 18, true}};
  asio.asio = details;
  const json list = output_devices_json({plain, asio});
  // Caps and formats that are not known are written as null, but "channelNames" and "asio" do not
  // appear at all for a device without them.
  EXPECT_EQ(list[0].dump(),
            R"({"caps":null,"error":"no format","exclusiveRates":[],"id":"x","isDefault":false,"kind":"wasapi",)"
            R"("mixFormat":null,"mixFormatLabel":null,"name":"X"})");
  EXPECT_EQ(list[1]["channelNames"], json::array({"Out 1", "Out 2"}));
  EXPECT_EQ(list[1]["mixFormat"]["sample"], "i24");
  EXPECT_EQ(list[1]["asio"].dump(),
            R"({"allowedBuffers":[],"buffer":{"granularity":0,"max":0,"min":0,"preferred":0},"driverName":"Box",)"
            R"("error":null,"inputs":0,"outputLatency":0,"outputs":[{"index":0,"name":"Out 1","sampleType":18,)"
            R"("supported":true}],"rate":null,"rates":[]})");
}
