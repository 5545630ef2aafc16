/*
 * Checks how figures in the shared deck reports and the locked engine state become JSON for events
 * and diagnostics, and how a latency report does. A writer brackets each block with begin_publish
 * and end_publish, and a reader gets no report while a block is half written. Diagnostics then
 * combine the report with the deck slots, which are guarded by the engine lock, so loaded songs
 * still show when the report can't be read. Figures that are not finite become null.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>

#include "sim_backend.h"
#include "vt-audio/decks/deck_reports_json.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_status.h"

using namespace vt::audio;
using nlohmann::json;

namespace {

// Passed to the snapshot in place of a clock, so that "nowUs" is a known number.
int64_t fixed_now() { return 5'000'000; }

// The simulation is a base class, so it is built before the engine member and outlives it. The
// settings path does not exist, which gives the engine its defaults.
struct Engine : FreshSim {
  AudioEngine engine = create_audio_engine(std::filesystem::temp_directory_path() / "vt-no-such-dir" / "audio.json");
  DeckReports& reports() { return *engine.reports; }
};

}  // namespace

TEST(DeckReportsRead, RoundsForTheEventAndRefusesAHalfWrittenRecord) {
  DeckReports r;
  r.begin_publish();
  r.rows[1].position_sec = 12.3456789;
  r.rows[1].speed = NAN;
  r.rows[1].meter = 0.12345f;
  r.rows[1].gen = 4;
  r.rows[1].events = 9;
  r.rows[1].playing = 2;  // any non-zero byte is true
  r.rows[1].loaded = 1;
  r.audible_at_us = 777;
  r.master_meters[0] = 0.8f;
  r.master_meters[1] = INFINITY;
  // The record is still open here, so the read gives up and returns nothing. The same read
  // succeeds once end_publish has closed the block.
  EXPECT_FALSE(read_deck_reports(r)) << "a writer mid-block for 1000 tries";
  r.end_publish();

  auto snap = read_deck_reports(r);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generation, 1u);
  const json e = decks_event(*snap);
  EXPECT_EQ(e["type"], "decks");
  EXPECT_EQ(e["at"], 777);
  // The position is rounded to six decimals, 12.3456789 to 12.345679, and the meter to three,
  // 0.12345 to 0.123. The NaN speed becomes null, and a playing byte of 2 is sent as 1.
  EXPECT_EQ(e["d"][1], json::array({4, 12.345679, 1, nullptr, 0, double(0.123f), 9, 1}))
      << "the meter is rounded in single precision";
  EXPECT_EQ(e["d"][0], json::parse(R"([0, 0.0, 0, 0.0, 0, 0.0, 0, 0])"));
  EXPECT_EQ(e["m"][0], double(0.8f)) << "widened, not rounded";
  EXPECT_EQ(e["m"][1], nullptr);
  // The number travels as a string. Keys come out in alphabetical order, whatever order they were
  // set in.
  EXPECT_EQ(sampler_event(9).dump(), R"({"playing":"9","type":"sampler"})");
}

TEST(DeckDiagnostics, EmptyDecksTelemetryAndABusyReport) {
  Engine f;
  DeckReportRow& row = f.reports().rows[2];
  // The low byte is the effect, the wet amount sits above it in thousandths (500 reads as 0.5),
  // and bits 24 and 25 are the auto fader and its cutting state.
  row.fx_state = 5u | (500u << 8) | (1u << 24) | (1u << 25);
  // Bit 31 is also the sign bit of the float, and it is set here. The blend still reads 0.25, so
  // the sign must not reach the result.
  row.stem_state = std::bit_cast<uint32_t>(-0.25f) | (1u << 31);
  f.reports().rows[3].fx_state = 10;
  f.reports().render_us_total = 900;
  auto st = f.engine.lock();

  DeckDiagnostics d = deck_diagnostics_snapshot(*st, fixed_now);
  // The block count is reported as at least 1, so the average is 900 / 1 and not a division by
  // zero.
  EXPECT_EQ(d.blocks, 1u) << "before the first block";
  EXPECT_EQ(d.render_avg_us, 900.0);
  EXPECT_FALSE(d.cue_separate) << "no output runs the main mixer";
  const json j = deck_diagnostics_json(d);
  const json& empty = j["decks"][0];
  EXPECT_EQ(empty["loaded"], false);
  EXPECT_EQ(empty["key"], nullptr);
  EXPECT_EQ(empty["sampleRate"], 0);
  EXPECT_EQ(empty["decodedSec"], 0.0);
  EXPECT_EQ(empty["memoryMb"], 0.0);
  EXPECT_EQ(empty["fx"], nullptr);
  EXPECT_EQ(empty["stems"], nullptr);
  EXPECT_EQ(j["decks"][2]["fx"], "flanger");
  EXPECT_NEAR(j["decks"][2]["fxWet"].get<double>(), 0.5, 1e-7);
  EXPECT_EQ(j["decks"][2]["autoFader"], true);
  EXPECT_EQ(j["decks"][2]["autoFaderCutting"], true);
  EXPECT_EQ(j["decks"][2]["stemBlend"], 0.25);
  EXPECT_EQ(j["decks"][3]["fx"], nullptr) << "effect byte 10 is no effect";
  EXPECT_EQ(j["nowUs"], 5'000'000);
  std::string keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "autoFader,autoFaderCutting,deck,decodedSec,decoding,fx,fxWet,gen,key,keyLockActive,loaded,memoryMb,"
            "playing,positionSec,rate,sampleRate,scratch,stemBlend,stemProbe,stems,underflows,");

  // A loaded song, and a report stuck mid-write: zeros for the reported figures.
  auto track = TrackAudio::make(0, 1048576, 1000);
  // The slot is written straight into the locked state, with no report to match it; the checks
  // below tell the two sources apart.
  st->deck_slots[1] = DeckSlot{"t1", 3, track, DeckSlotStems{"sha", nullptr, json{{"reused", true}}}};
  f.reports().rows[1].position_sec = 9.0;
  f.reports().rows[1].playing = 1;
  f.reports().master_meters[0] = 0.5f;
  // The sequence moves two steps for each block, one at its start and one at its end: 6 / 2 = 3.
  for (int i = 0; i < 6; ++i) f.reports().sequence += 1;  // three blocks published
  EXPECT_EQ(deck_diagnostics_snapshot(*st, fixed_now).blocks, 3u);
  f.reports().begin_publish();
  // With the block left open, the reported figures fall back to zeros and the block count to 1.
  // The loaded flag, key, generation and memory come from the slot and stay correct.
  d = deck_diagnostics_snapshot(*st, fixed_now);
  f.reports().end_publish();
  EXPECT_EQ(d.blocks, 1u);
  EXPECT_EQ(d.decks[1].position_sec, 0.0);
  EXPECT_FALSE(d.decks[1].playing);
  EXPECT_EQ(d.master_meters, (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_TRUE(d.decks[1].loaded);
  EXPECT_EQ(d.decks[1].key, "t1");
  EXPECT_EQ(d.decks[1].gen, 3u);
  // 1048576 * 4 bytes is exactly 4 MiB.
  EXPECT_EQ(d.decks[1].memory_mb, 4.0);
  EXPECT_TRUE(d.decks[1].decoding);
  const json loaded = deck_diagnostics_json(d)["decks"][1];
  // Without a rate the seconds can't be worked out, so the answer is null, unlike the 0.0 of an
  // empty deck.
  EXPECT_EQ(loaded["decodedSec"], nullptr) << "a song of rate 0";
  EXPECT_EQ(loaded["stems"], json::parse(R"({"reused": true})"));
}

TEST(LatencyReportJson, MembersAndAbsentFigures) {
  EXPECT_EQ(latency_report_json(std::nullopt), nullptr);
  LatencyReport r;
  r.kind = "native";
  r.device_name = "Speakers";
  r.requests = 3;
  r.matched = 2;
  r.min_ms = 10;
  r.median_ms = NAN;
  r.samples_ms = {10.0, INFINITY};
  r.measures = "output";
  // Unset optional members are written as null and unset plain numbers as 0.0, so the set of keys
  // stays the same. NaN and infinity become null too, also inside the sample list.
  EXPECT_EQ(latency_report_json(r).dump(),
            R"({"bufferMs":null,"deviceName":"Speakers","kind":"native","matched":2,"maxMs":0.0,"meanMs":0.0,)"
            R"("measures":"output","medianMs":null,"minMs":10.0,"p95Ms":0.0,"preset":null,"requests":3,)"
            R"("samplesMs":[10.0,null]})");
  r.preset = 2;
  r.buffer_ms = 5.0;
  const json j = latency_report_json(r);
  EXPECT_EQ(j["preset"], "lowLatency");
  EXPECT_EQ(j["bufferMs"], 5.0);
}
