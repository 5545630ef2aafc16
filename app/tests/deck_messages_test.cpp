/*
 * Feeds JSON messages from a page to the deck message handler and checks what leaves it. Commands
 * end up as records in the mixer's ring, which DeckRig pops and describe() turns into short text
 * to compare with the tables below. Loads of songs and stems leave through callbacks instead, and
 * DeckRig collects those requests. Other tests look at the state kept in the engine: deck slots,
 * master levels and the sample map. The last one leaves the mixer parked in the engine and checks
 * that commands take effect immediately.
 */
#include "app/bridge/deck_messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "app/bridge/web_message_bridge.h"
#include "test_folder.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/decks/native_decks.h"

namespace vt::app {
namespace {

using nlohmann::json;
namespace dc = audio::deck_cmd;

// Prints "-" for a field that was not given, so it can be told apart from one given with the
// default value: play without "at" is "4 d0 - 1", while an "at" of 0 would print 0.
std::string opt(bool given, double v) {
  if (!given) return "-";
  std::ostringstream s;
  s << v;
  return s.str();
}
template <class... T>
std::string fields(const T&... values) {
  // Numbers print with the stream's default six digits, so 1e9 reads "1e+09", and booleans print
  // as 1 or 0. The fold leaves one space after the last value, which is removed below.
  std::ostringstream s;
  ((s << values << ' '), ...);
  std::string out = s.str();
  if (!out.empty()) out.pop_back();
  return out;
}

// A command record as readable text: code, deck and the fields in record order.
std::string describe(const audio::MixerCommand& c) {
  std::string head = std::to_string(c.code) + " d" + std::to_string(c.deck);
  std::string body;
  switch (c.code) {
    // Both codes carry the same payload. Without a target the field still prints as 0, and only
    // the code, 0 instead of 1, tells that none was given.
    case dc::kServoNoTarget:
    case dc::kServo: {
      auto p = c.payload<audio::ServoPayload>();
      body = fields(p.target, opt(p.rate_given, p.rate), opt(p.hold_given, p.hold_ms), opt(p.at_given, p.at),
                    opt(p.mode_given, p.servo_mode), p.vel_only, p.pos_auth, p.fresh);
      break;
    }
    case dc::kPlay: {
      auto p = c.payload<audio::PlayPayload>();
      body = fields(opt(p.at_given, p.at), p.rate);
      break;
    }
    case dc::kSeek: {
      auto p = c.payload<audio::SeekPayload>();
      body = fields(opt(p.rate_given, p.rate), p.at, p.keep);
      break;
    }
    case dc::kRate:
    case dc::kScratchRate:
      body = fields(c.payload<audio::RatePayload>().rate);
      break;
    case dc::kKeyLock:
    case dc::kStemProbe:
      body = fields(c.payload<audio::OnPayload>().on);
      break;
    case dc::kLoop: {
      auto p = c.payload<audio::LoopPayload>();
      body = fields(p.in, p.out, p.on);
      break;
    }
    case dc::kMotor: {
      auto p = c.payload<audio::MotorPayload>();
      body = fields(p.start_ms, p.brake_ms, p.instant_start, p.instant_stop);
      break;
    }
    case dc::kScratch: {
      auto p = c.payload<audio::ScratchPayload>();
      body = fields(opt(p.base_given, p.base), p.active, p.jog, p.resume_motor);
      break;
    }
    case dc::kVinyl: {
      auto p = c.payload<audio::VinylConfig>();
      // The int() makes the mode print as a number even if its type is a character-sized one.
      body = fields(p.velocity_hold_ms, p.servo_gain, p.max_correction, p.release_torque, p.backspin_threshold,
                    p.velocity_smooth_ms, p.max_speed, int(p.servo_mode));
      break;
    }
    case dc::kGains: {
      auto p = c.payload<audio::DeckGains>();
      body = fields(p.trim, p.eq_low, p.eq_mid, p.eq_high, p.filter, p.fader, p.xf, p.pfl, p.af);
      break;
    }
    case dc::kFx: {
      auto p = c.payload<audio::FxPayload>();
      body = fields(p.wet, int(p.kind));
      break;
    }
    case dc::kStemGains: {
      auto p = c.payload<audio::StemGainsPayload>();
      body = fields(p.gains[0], p.gains[1], p.gains[2], p.gains[3], p.ramp_ms);
      break;
    }
    case dc::kStemMix: {
      auto p = c.payload<audio::StemMixPayload>();
      body = fields(p.ramp_ms, p.on);
      break;
    }
    // Master and sampler commands belong to no deck, so the head is replaced by the bare code and
    // the deck number is left out.
    case audio::cmd::kMasterLevels: {
      auto p = c.payload<audio::MasterLevelsPayload>();
      head = "25";
      body = fields(p.volume, p.program, p.hp_mix, p.hp_volume, p.cue_separate);
      break;
    }
    case audio::cmd::kSampler: {
      auto p = c.payload<audio::SamplerPayload>();
      head = "27";
      // For a trigger, `a` is the sample's id, `b` the pad and `c` the gain, stored as the bits of
      // a float: "27 2 1 7 65535 1" is operation 2, one-shot, sample 7, pad 65535, gain 1.
      body = fields(int(p.op), p.one_shot, p.a, p.b, std::bit_cast<float>(static_cast<uint32_t>(p.c)));
      // The volume operation carries its float bits in `b` instead, so the text is rebuilt with
      // just the operation and that value.
      if (p.op == audio::sampler_op::kVolume) body = fields(int(p.op), std::bit_cast<float>(p.b));
      break;
    }
    // Codes without a case print as head alone, such as "5 d0" for pause.
    default:
      break;
  }
  return body.empty() ? head : head + " " + body;
}

// An engine whose main mixer has been taken out, so commands stay in the
// ring for the test to read; load requests are kept instead of started.
struct DeckRig {
  // Members are initialised from top to bottom: the folder has to exist before the engine is given
  // a path in it, and the engine before its mixer can be moved out.
  test::TestFolder dir;
  audio::AudioEngine engine = audio::create_audio_engine(dir / "audio.json");
  std::unique_ptr<audio::Mixer> mixer = std::move(engine.lock()->parked_mixer);
  std::vector<DeckLoadRequest> loads;
  std::vector<StemsLoadRequest> stems;
  DeckMessageHandler handler;

  // The load callbacks capture this rig's address, so it has to stay where it was built for as
  // long as the handler is used.
  DeckRig() {
    DeckMessageContext ctx;
    ctx.engine = engine;
    ctx.stems_dir = [](std::string_view) -> Result<std::filesystem::path> { return Error{"none"}; };
    ctx.start_deck_load = [this](DeckLoadRequest r) { loads.push_back(std::move(r)); };
    ctx.start_stems_load = [this](StemsLoadRequest r) { stems.push_back(std::move(r)); };
    handler = make_deck_message_handler(std::move(ctx));
  }
  bool post(const std::string& text) { return handler(json::parse(text)); }
  // Empties the ring, so a second call returns only what was sent since the first.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto c = mixer->commands.pop()) out.push_back(describe(*c));
    return out;
  }
};

TEST(DeckMessages, EachCommandGivesItsRecord) {
  // The record is the text describe() gives: "6 d2 - 7 1" is code 6 for deck 2 with no rate,
  // position 7 and keep set.
  struct Case {
    const char* message;
    const char* record;  // empty: nothing sent
  };
  // A field of the wrong type counts as missing: "at":"12" prints "-". Numbers out of range are
  // clamped, so servoMode 12.8 becomes 9 and -3 becomes 0, while fractions are cut: 4.9 becomes 4.
  // A negative servoGain falls back to its default of 20 instead. Effect names match by case, and
  // an unknown one sends 255. Stem gains need at least four entries or nothing is sent; a fifth is
  // ignored. The deck must be an integer from 0 to 3, so 0.0 is dropped too.
  const Case cases[] = {
      {R"({"d":0,"c":"play"})", "4 d0 - 1"},
      {R"({"d":0,"c":"play","at":12.5,"rate":0})", "4 d0 12.5 0"},
      {R"({"d":3,"c":"play","at":"12","rate":true})", "4 d3 - 1"},
      {R"({"d":1,"c":"servo","rate":1.2})", "0 d1 0 1.2 - - - 0 0 1"},
      {R"({"d":1,"c":"servo","rate":1.2,"target":3})", "1 d1 3 1.2 - - - 0 0 1"},
      {R"({"d":1,"c":"servo","target":1,"holdMs":30,"at":99.5,"servoMode":12.8,"velOnly":true,"posAuth":true,"fresh":false})",
       "1 d1 1 - 30 99.5 9 1 1 0"},
      {R"({"d":1,"c":"servo","servoMode":-3})", "0 d1 0 - - - 0 0 0 1"},
      {R"({"d":1,"c":"servo","servoMode":4.9})", "0 d1 0 - - - 4 0 0 1"},
      {R"({"d":0,"c":"pause"})", "5 d0"},
      {R"({"d":2,"c":"seek","at":7,"keep":true})", "6 d2 - 7 1"},
      {R"({"d":2,"c":"seek","rate":-1})", "6 d2 -1 0 0"},
      {R"({"d":0,"c":"rate"})", "7 d0 1"},
      {R"({"d":0,"c":"rate","rate":1.08})", "7 d0 1.08"},
      {R"({"d":0,"c":"keyLock","on":true})", "8 d0 1"},
      {R"({"d":0,"c":"keyLock","on":1})", "8 d0 0"},
      {R"({"d":0,"c":"loop","in":1.5,"out":3,"on":true})", "9 d0 1.5 3 1"},
      {R"({"d":0,"c":"motor"})", "10 d0 40 120 0 0"},
      {R"({"d":0,"c":"motor","startMs":5,"brakeMs":1e3,"instantStop":true})", "10 d0 5 1000 0 1"},
      {R"({"d":0,"c":"scratch","base":4,"active":true,"jog":true,"resumeMotor":true})", "11 d0 4 1 1 1"},
      {R"({"d":0,"c":"scratch"})", "11 d0 - 0 0 0"},
      {R"({"d":0,"c":"scratchRate"})", "12 d0 0"},
      {R"({"d":0,"c":"hold"})", "14 d0"},
      {R"({"d":2,"c":"vinyl","servoGain":-5,"maxSpeed":0})", "15 d2 20 20 0.35 3.2 2.8 4 16 0"},
      {R"({"d":2,"c":"vinyl","velocityHoldMs":10,"maxCorrection":0.5,"releaseTorque":1,"backspinThreshold":2,"velocitySmoothMs":8,"servoMode":8})",
       "15 d2 10 20 0.5 1 2 8 16 8"},
      {R"({"d":0,"c":"gains","eq":[0.5]})", "16 d0 1 0.5 0 0 0 1 1 0 0"},
      {R"({"d":0,"c":"gains","trim":0.5,"eq":[0.1,"x",-0.3,9],"filter":-0.5,"fader":0.25,"xf":0,"pfl":true,"af":true})",
       "16 d0 0.5 0.1 0 -0.3 -0.5 0.25 0 1 1"},
      {R"({"d":0,"c":"gains","eq":0.5})", "16 d0 1 0 0 0 0 1 1 0 0"},
      {R"({"d":0,"c":"fx","id":null,"wet":0.5})", "17 d0 0.5 255"},
      {R"({"d":0,"c":"fx","id":"Echo"})", "17 d0 0.35 255"},
      {R"({"d":0,"c":"fx","id":"echo"})", "17 d0 0.35 2"},
      {R"({"d":0,"c":"fx","id":"distortion"})", "17 d0 0.35 8"},
      {R"({"d":0,"c":"stemGains","gains":[2,-1,"x",0.5]})", "19 d0 1.5 0 1 0.5 15"},
      {R"({"d":0,"c":"stemGains","gains":[1,1,1,1,0],"rampMs":5})", "19 d0 1 1 1 1 5"},
      {R"({"d":0,"c":"stemGains","gains":[1,1,1]})", ""},
      {R"({"d":0,"c":"stemGains"})", ""},
      {R"({"d":0,"c":"stemMix","on":true})", "20 d0 20 1"},
      {R"({"d":0,"c":"stemProbe","on":true})", "21 d0 1"},
      {R"({"d":1,"c":"report"})", "22 d1"},
      // Numbers beyond a control's range arrive at its edge.
      {R"({"d":0,"c":"gains","trim":1e39,"eq":[1e39,-1e39,2],"filter":-1e39,"fader":1e39,"xf":1e39})",
       "16 d0 4 1 -1 1 -1 1.5 1 0 0"},
      {R"({"d":0,"c":"rate","rate":-1e308})", "7 d0 -16"},
      {R"({"d":0,"c":"play","at":1e308,"rate":1e308})", "4 d0 86400 16"},
      {R"({"d":0,"c":"seek","rate":-1e300,"at":-1e300})", "6 d0 -16 -86400 0"},
      {R"({"d":0,"c":"servo","target":1e300,"rate":-1e300,"holdMs":1e300,"at":1e300})",
       "1 d0 86400 -16 60000 1e+09 - 0 0 1"},
      {R"({"d":0,"c":"loop","in":-1e300,"out":1e300,"on":true})", "9 d0 -86400 86400 1"},
      {R"({"d":0,"c":"motor","startMs":1e39,"brakeMs":-5})", "10 d0 60000 0 0 0"},
      {R"({"d":0,"c":"scratch","base":1e300})", "11 d0 86400 0 0 0"},
      {R"({"d":0,"c":"scratchRate","rate":1e300})", "12 d0 16"},
      {R"({"d":2,"c":"vinyl","servoGain":1e300,"maxSpeed":1e300,"velocityHoldMs":1e300})",
       "15 d2 1000 1000 0.35 3.2 2.8 4 16 0"},
      {R"({"d":0,"c":"fx","id":"echo","wet":1e39})", "17 d0 1 2"},
      {R"({"d":0,"c":"stemGains","gains":[1,1,1,1],"rampMs":1e39})", "19 d0 1 1 1 1 60000"},
      {R"({"d":0,"c":"stemMix","rampMs":-1e39})", "20 d0 0 0"},
      {R"({"d":0,"c":"unload"})", "3 d0"},
      // Taken, but nothing sent.
      {R"({"c":"pause"})", ""},
      {R"({"d":4,"c":"pause"})", ""},
      {R"({"d":-1,"c":"pause"})", ""},
      {R"({"d":0.0,"c":"pause"})", ""},
      {R"({"d":4,"c":"unload"})", ""},
      {R"({"d":0,"c":"Play"})", ""},
      {R"({"d":0,"c":13})", ""},
      {R"({"d":0})", ""},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps records and kept state from one message out of the next.
    DeckRig rig;
    // The handler reports a message as taken even when it sends nothing for it; its result tells
    // whose message it was, not whether it was valid.
    EXPECT_TRUE(rig.post(std::string(R"({"vantzDeck":)") + c.message + "}")) << c.message;
    auto sent = rig.sent();
    if (*c.record) {
      ASSERT_EQ(sent.size(), 1u) << c.message;
      EXPECT_EQ(sent[0], c.record) << c.message;
    } else {
      // The inner test guards the failure text, which must not index an empty list.
      EXPECT_TRUE(sent.empty()) << c.message << " sent " << (sent.empty() ? "" : sent[0]);
    }
    EXPECT_TRUE(rig.loads.empty() && rig.stems.empty()) << c.message;
  }
}

TEST(DeckMessages, OnlyTheThreeKeysAreTaken) {
  struct Case {
    const char* message;
    bool taken;
  };
  // What counts is an object with one of the keys vantzDeck, vantzSampler or vantzDeckMaster; the
  // value under it may even be null or a number. A foreign key beside one of them does no harm.
  const Case cases[] = {
      {"[1,2]", false},
      {"null", false},
      {"{}", false},
      {R"({"vantzMidiClock":1})", false},
      {R"({"vantzDeck":5})", true},
      {R"({"vantzDeck":{"d":0,"c":"pause"},"vantzMidiClock":1})", true},
      {R"({"vantzSampler":"x"})", true},
      {R"({"vantzDeckMaster":null})", true},
  };
  for (const auto& c : cases) {
    DeckRig rig;
    EXPECT_EQ(rig.post(c.message), c.taken) << c.message;
  }
}

TEST(DeckMessages, LoadsLeaveAsRequests) {
  DeckRig rig;
  // A "load" decides the path: the play command beside it sends no record. The generation is 2^32
  // + 5, so keeping the low 32 bits leaves 5.
  rig.post(R"({"vantzDeck":{"d":0,"c":"play","load":{"trackId":"d_1","at":2.5,"gen":4294967301}}})");
  // A stems message stays a stems request although it also has a "load", and without "d" it is
  // marked kNoDeck. Gain 2 is clamped to 1.5 and "x" becomes 1.
  rig.post(R"({"vantzDeck":{"c":"stems","sha":"ab","gains":[0.5,2,1,"x"],"gen":6,"on":true,"load":{}}})");
  // A gain list shorter than four is dropped as a whole: 0.5 is not used and the four gains become
  // 1.
  rig.post(R"({"vantzDeck":{"d":1,"c":"stems","gains":[0.5]}})");
  // A "load" that is not an object still makes a request, with an empty track id and generation 0.
  rig.post(R"({"vantzDeck":{"d":3,"load":7}})");
  EXPECT_TRUE(rig.sent().empty());

  ASSERT_EQ(rig.loads.size(), 2u);
  EXPECT_EQ(rig.loads[0].track_id, "d_1");
  EXPECT_EQ(rig.loads[0].deck, 0u);
  EXPECT_EQ(rig.loads[0].at, 2.5);
  EXPECT_EQ(rig.loads[0].gen, 5u);  // the low 32 bits
  // The request shares the rig's engine state; the comparison is with the same state, not a copy.
  EXPECT_EQ(rig.loads[0].engine.state, rig.engine.state);
  EXPECT_EQ(rig.loads[1].track_id, "");
  EXPECT_EQ(rig.loads[1].deck, 3u);
  EXPECT_EQ(rig.loads[1].gen, 0u);

  ASSERT_EQ(rig.stems.size(), 2u);
  EXPECT_EQ(rig.stems[0].sha, "ab");
  EXPECT_EQ(rig.stems[0].deck, kNoDeck);
  EXPECT_EQ(rig.stems[0].gains, (std::array<float, 4>{0.5f, 1.5f, 1, 1}));
  EXPECT_EQ(rig.stems[0].gen, 6u);
  EXPECT_TRUE(rig.stems[0].on);
  // Only checks that the folder lookup was handed on with the request; the rig's version would
  // answer with an error.
  EXPECT_TRUE(rig.stems[0].stems_dir);
  EXPECT_EQ(rig.stems[1].gains, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_FALSE(rig.stems[1].on);
}

TEST(DeckMessages, UnloadEmptiesTheSlot) {
  DeckRig rig;
  // Fills the slot by hand, as if a song were loaded. The lock is a temporary that ends with this
  // statement, before the message is posted.
  rig.engine.lock()->deck_slots[2] = audio::DeckSlot{"d_x", 3, nullptr, std::nullopt};
  rig.post(R"({"vantzDeck":{"d":2,"c":"unload"}})");
  EXPECT_FALSE(rig.engine.lock()->deck_slots[2]);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"3 d2"});
  EXPECT_EQ(rig.engine.lock()->load_generations[2], 0u);  // the wanted generation stays
}

TEST(DeckMessages, MasterLevelsAreClampedAndKept) {
  DeckRig rig;
  struct Step {
    const char* message;
    const char* record;
  };
  // The steps build on one another in a single rig. Volume 3 is clamped to 2 and still holds after
  // the empty message. Next, hpMix -1 becomes 0, and the wrongly typed hpVolume keeps its earlier
  // 1. Even the value 7, which is no object, sends the kept levels again.
  const Step steps[] = {
      {R"({"volume":3})", "25 2 1 0.5 1 0"},
      {R"({})", "25 2 1 0.5 1 0"},
      {R"({"program":0.25,"hpMix":-1,"hpVolume":"x"})", "25 2 0.25 0 1 0"},
      {R"({"volume":0.5,"hpVolume":9,"program":2,"hpMix":0.75})", "25 0.5 1 0.75 2 0"},
      {R"(7)", "25 0.5 1 0.75 2 0"},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(rig.post(std::string(R"({"vantzDeckMaster":)") + s.message + "}"));
    EXPECT_EQ(rig.sent(), std::vector<std::string>{s.record}) << s.message;
  }
  // The engine keeps the levels in the record's order: volume, program, headphone mix, headphone
  // volume.
  EXPECT_EQ(rig.engine.lock()->master_levels, (std::array<float, 4>{0.5f, 1, 0.75f, 2}));
}

TEST(DeckMessages, SamplerCommands) {
  DeckRig rig;
  // The entry's last number, 7, is the id that appears in the trigger records below.
  rig.engine.lock()->samples["k"] = audio::SampleEntry{1.0, 8, 0, 7};
  struct Step {
    const char* message;
    const char* record;
    uint64_t counter;  // the map's use counter afterwards
  };
  // Each trigger advances the counter, even with an unknown key or none, though those send
  // nothing; stop, stopAll and volume leave it alone. Pad 70000 is clamped to 65535 and gain 1e39
  // to 2, and a volume without a value is 0.85.
  const Step steps[] = {
      {R"({"c":"trigger","key":"k","pad":70000})", "27 2 1 7 65535 1", 1},
      {R"({"c":"trigger","key":"k","pad":3,"oneShot":false,"gain":0.5})", "27 2 0 7 3 0.5", 2},
      {R"({"c":"trigger","key":"other","pad":3})", "", 3},
      {R"({"c":"trigger"})", "", 4},
      {R"({"c":"stop","pad":12})", "27 3 0 12 0 0", 4},
      {R"({"c":"stopAll"})", "27 4 0 0 0 0", 4},
      {R"({"c":"volume"})", "27 5 0.85", 4},
      {R"({"c":"volume","v":1.25})", "27 5 1.25", 4},
      {R"({"c":"Stop","pad":1})", "", 4},
      {R"({"c":"trigger","key":"k","pad":3,"gain":1e39})", "27 2 1 7 3 2", 5},
      {R"({"c":"volume","v":-1e39})", "27 5 0", 5},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(rig.post(std::string(R"({"vantzSampler":)") + s.message + "}"));
    auto sent = rig.sent();
    if (*s.record) EXPECT_EQ(sent, std::vector<std::string>{s.record}) << s.message;
    else EXPECT_TRUE(sent.empty()) << s.message;
    EXPECT_EQ(rig.engine.lock()->sample_clock, s.counter) << s.message;
  }
  // Five triggers were counted in all, and the fifth named "k", so its stamp equals the counter.
  EXPECT_EQ(rig.engine.lock()->samples["k"].stamp, 5u);  // its last trigger
}

TEST(DeckMessages, AParkedMixerAppliesTheCommandAtOnce) {
  test::TestFolder dir;
  audio::AudioEngine engine = audio::create_audio_engine(dir / "audio.json");
  DeckMessageContext ctx;
  // Unlike DeckRig, this engine keeps its parked mixer, so the handler can apply commands to it
  // directly.
  ctx.engine = engine;
  auto handler = make_deck_message_handler(ctx);
  handler(json::parse(R"({"vantzDeck":{"d":1,"c":"keyLock","on":true}})"));
  handler(json::parse(R"({"vantzDeck":{"d":1,"c":"fx","id":"reverb","wet":0.5}})"));
  // Held to the end of the test, because the deck pointer below reaches into the state it guards.
  auto state = engine.lock();
  auto* decks = dynamic_cast<audio::NativeDecks*>(state->parked_mixer->decks.get());
  ASSERT_NE(decks, nullptr);
  // Checking deck 0 as well shows that the command reached deck 1 alone.
  EXPECT_TRUE(decks->deck(1).key_lock);
  EXPECT_FALSE(decks->deck(0).key_lock);
  EXPECT_EQ(decks->deck(1).fx_rack->kind, audio::kFxReverb);
  // Nothing is left in the ring, so the commands were not queued to be applied a second time.
  EXPECT_FALSE(state->parked_mixer->commands.pop());
}

}  // namespace
}  // namespace vt::app
