/*
 * Turns the page's JSON messages for decks, master levels and sampler into commands for the main
 * mixer. handle_deck_message refuses non-finite numbers, then picks one handler by the message's
 * key. The handlers read fields through small helpers that supply defaults and clamp to a range,
 * then send one command under the engine state lock. Loading a track or stems takes another path:
 * a request is filled in and handed to a start function, and no command is sent from here.
 */
#include "app/bridge/deck_messages.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vt-audio/decks/deck.h"
#include "vt-audio/fx/fx_rack.h"
#include "vt-audio/outputs/output_config.h"
#include "vt-audio/engine/sample_map.h"

namespace vt::app {
namespace {

using nlohmann::json;
namespace dc = audio::deck_cmd;

// Answers nullptr for a non-object as well as for a missing key, so the readers built on it treat
// a malformed parent as one with no fields. The pointer refers into the object and lasts only as
// long as it does.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The ranges of the controls the page sends. Every number reaches the audio
// thread inside its control's range: a value far outside one (a trim of 1e39
// is an infinity in 32 bits) would otherwise put infinities and NaN on the master.
constexpr double kMaxSeconds = 86'400;  // positions and loop points: longer than any song
constexpr double kMaxClock = 1e9;       // the engine clock's seconds
constexpr double kMaxSpeed = 16;        // a deck's speed, as the hand's
constexpr double kMaxRampMs = 60'000;   // motor, ramps and holds
constexpr double kMaxTrim = 4, kMaxFader = 1.5, kMaxSamplerGain = 2;

// Whether every number in `v`, at any depth, is finite: a message that
// carries another is refused whole.
bool all_finite(const json& v) {
  // Only floating-point values can be infinite or NaN; integers, strings and booleans pass.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

// A number in a string, such as "1", counts as missing; integers and floats are both accepted.
std::optional<double> opt_number(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
double number(const json& o, const char* key, double fallback) { return opt_number(o, key).value_or(fallback); }
// The fallback is clamped too. std::clamp lets a NaN through, so this relies on
// handle_deck_message having run all_finite first.
double ranged(const json& o, const char* key, double fallback, double lo, double hi) {
  return std::clamp(number(o, key, fallback), lo, hi);
}
// Keeps a missing field apart from a zero, which the payloads with a has-value flag need.
std::optional<double> opt_ranged(const json& o, const char* key, double lo, double hi) {
  auto v = opt_number(o, key);
  if (v) v = std::clamp(*v, lo, hi);
  return v;
}
// The clamp is done in double, before narrowing, so a trim of 1e39 becomes 4 instead of
// overflowing the float.
float ranged32(const json& o, const char* key, double fallback, double lo, double hi) {
  return static_cast<float>(ranged(o, key, fallback, lo, hi));
}


// Takes only values the JSON library stores as unsigned: -1 and 2.0 give nothing, and so does a
// value built in code from a signed int.
std::optional<uint64_t> integer(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

bool flag(const json& o, const char* key, bool fallback) {
  const json* v = member(o, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string text(const json& o, const char* key) {
  const json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Clamping comes first because converting an out-of-range double to uint8_t is undefined. The
// fraction is dropped: 2.9 gives 2, and 12 gives 9.
uint8_t servo_mode(double x) { return static_cast<uint8_t>(std::clamp(x, 0.0, 9.0)); }

// The first four elements of `gains`, each a number or 1.0, clamped to
// [0, 1.5]; none without an array of at least four.
std::optional<std::array<float, 4>> stem_gains(const json& o) {
  const json* v = member(o, "gains");
  if (!v || !v->is_array() || v->size() < 4) return std::nullopt;
  std::array<float, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    // The array [0.5, "x", 2, 0] gives 0.5, 1, 1.5, 0.
    const json& e = (*v)[i];
    out[i] = static_cast<float>(std::clamp(e.is_number() ? e.get<double>() : 1.0, 0.0, 1.5));
  }
  return out;
}

// A missing value counts as 0, and larger ones keep their low 32 bits: 4294967297 gives 1.
uint32_t low32(std::optional<uint64_t> v) { return static_cast<uint32_t>(v.value_or(0)); }

// The deck is left at 0 as a placeholder; handle_deck fills in the real one before sending.
template <class P>
audio::MixerCommand record(uint64_t code, const P& payload) {
  return audio::MixerCommand::for_deck(code, 0, payload);
}
struct NoFields {};

// Under the engine state lock: to the main mixer, applied at once while parked.
void send_locked(audio::EngineState& state, audio::MixerCommand command) {
  (void)audio::send_to_main_mixer(state, std::move(command));  // a full ring loses it
}

// The order of the checks matters: "stems" wins over a "load" member, and both come before the
// deck range check, so their requests can carry kNoDeck or a number of 4 or more.
void handle_deck(const DeckMessageContext& ctx, const json& m) {
  const uint64_t deck = integer(m, "d").value_or(kNoDeck);
  const json* c = member(m, "c");
  const std::string name = c && c->is_string() ? c->get<std::string>() : std::string();
  const bool named = c && c->is_string();

  if (named && name == "stems") {
    StemsLoadRequest r;
    r.sha = text(m, "sha");
    r.engine = audio::clone_audio_engine(ctx.engine);
    r.stems_dir = ctx.stems_dir;
    r.deck = deck;
    r.gains = stem_gains(m).value_or(std::array<float, 4>{1, 1, 1, 1});
    r.gen = low32(integer(m, "gen"));
    r.on = flag(m, "on", false);
    // The context's own starter takes precedence when set; the same choice is made for deck loads.
    if (ctx.start_stems_load) ctx.start_stems_load(std::move(r));
    else start_stems_load(std::move(r));
    return;
  }
  // The mere presence of "load" makes this a load, whatever "c" says. If it is not an object, the
  // request goes out with an empty track id and the default values.
  if (const json* load = member(m, "load")) {
    DeckLoadRequest r;
    r.track_id = text(*load, "trackId");
    r.engine = audio::clone_audio_engine(ctx.engine);
    r.library = ctx.library;
    r.deck = deck;
    r.at = ranged(*load, "at", 0.0, 0.0, kMaxSeconds);
    r.gen = low32(integer(*load, "gen"));
    r.keep = flag(*load, "keep", false);
    r.open = ctx.open;
    if (ctx.start_deck_load) ctx.start_deck_load(std::move(r));
    else start_deck_load(std::move(r));
    return;
  }
  // The number indexes deck_slots and is narrowed to uint8_t later, where 256 would turn into deck
  // 0.
  if (!named || deck >= 4) return;
  if (name == "unload") {
    // The slot is cleared and the command sent under one lock, so no other holder of the lock sees
    // one without the other. This is why unload is handled here and not in deck_command_record,
    // which has no access to the state.
    auto state = ctx.engine.lock();
    state->deck_slots[deck].reset();
    send_locked(*state, audio::MixerCommand::for_deck(dc::kUnload, static_cast<uint8_t>(deck), NoFields{}));
    return;
  }
  // The record is built before the lock is taken, which keeps JSON reading out of the locked
  // section; an unknown command never locks at all.
  auto command = deck_command_record(m);
  if (!command) return;
  command->deck = static_cast<uint8_t>(deck);
  auto state = ctx.engine.lock();
  send_locked(*state, std::move(*command));
}

// Levels persist in the engine state between messages. A field that is absent keeps its stored
// level, and all four are sent each time: {"volume": 0.5} changes levels[0] and repeats the other
// three. A value that is not an object just resends the stored levels.
void handle_master(const DeckMessageContext& ctx, const json& m) {
  auto state = ctx.engine.lock();
  std::array<float, 4>& levels = state->master_levels;
  // keys, top and levels are matched by index, and the payload takes the levels in the same order;
  // a change to one needs the others changed too.
  const char* keys[] = {"volume", "program", "hpMix", "hpVolume"};
  const double top[] = {2, 1, 1, 2};
  for (size_t i = 0; i < 4; ++i) levels[i] = ranged32(m, keys[i], levels[i], 0.0, top[i]);
  send_locked(*state, audio::MixerCommand::master_levels(audio::MasterLevelsPayload{
                          levels[0], levels[1], levels[2], levels[3], audio::cue_separate(*state)}));
}

void handle_sampler(const DeckMessageContext& ctx, const json& m) {
  auto state = ctx.engine.lock();
  // Capped before narrowing, since 65536 would otherwise wrap to pad 0.
  const auto pad = static_cast<uint16_t>(std::min<uint64_t>(integer(m, "pad").value_or(0), 65535));
  const std::string c = text(m, "c");
  // The payload's last three fields change meaning with the operation. A trigger carries slot, pad
  // and gain; a stop puts the pad first; a volume puts its level second. Gains travel as the bits
  // of a float, so 1.0 is sent as 0x3F800000.
  audio::SamplerPayload p{};
  if (c == "trigger") {
    auto slot = audio::sample_map_use(state->samples, state->sample_clock, text(m, "key"));
    // A key without a slot sends nothing.
    if (!slot) return;
    p = {audio::sampler_op::kTrigger, flag(m, "oneShot", true), *slot, pad,
         std::bit_cast<uint32_t>(ranged32(m, "gain", 1.0, 0.0, kMaxSamplerGain))};
  } else if (c == "stop") {
    p = {audio::sampler_op::kStopPad, false, pad, 0, 0};
  } else if (c == "stopAll") {
    p = {audio::sampler_op::kStopAll, false, 0, 0, 0};
  } else if (c == "volume") {
    p = {audio::sampler_op::kVolume, false, 0, std::bit_cast<uint32_t>(ranged32(m, "v", 0.85, 0.0, kMaxSamplerGain)), 0};
  } else {
    return;
  }
  send_locked(*state, audio::MixerCommand::sampler(p));
}

}  // namespace

// Names match exactly and by case. An unknown or empty name gives kFxNone, so an "fx" message
// without a usable "id" still produces a command, one that selects no effect.
uint8_t fx_kind_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, uint8_t> kinds[] = {
      {"filter", audio::kFxFilter},   {"delay", audio::kFxDelay},   {"echo", audio::kFxEcho},
      {"pingpong", audio::kFxPingpong}, {"flanger", audio::kFxFlanger}, {"phaser", audio::kFxPhaser},
      {"chorus", audio::kFxChorus},   {"reverb", audio::kFxReverb}, {"distortion", audio::kFxDistortion},
  };
  for (auto [n, k] : kinds)
    if (n == name) return k;
  return audio::kFxNone;
}

// Reads only the message, so it needs no lock. A missing field gets its default or, where the
// payload has a presence flag, a cleared flag with value 0. An unknown "c" gives no record, and so
// does "stemGains" without a usable array.
std::optional<audio::MixerCommand> deck_command_record(const json& m) {
  const std::string c = text(m, "c");
  if (c == "servo") {
    auto target = opt_ranged(m, "target", -kMaxSeconds, kMaxSeconds);
    auto rate = opt_ranged(m, "rate", -kMaxSpeed, kMaxSpeed);
    auto hold = opt_ranged(m, "holdMs", 0.0, kMaxRampMs);
    auto at = opt_ranged(m, "at", -kMaxClock, kMaxClock);
    auto mode = opt_number(m, "servoMode");
    audio::ServoPayload p{target.value_or(0), rate.has_value(), rate.value_or(0), hold.has_value(), hold.value_or(0),
                          at ? 1u : 0u, at.value_or(0), mode.has_value(), mode ? servo_mode(*mode) : uint8_t{0},
                          flag(m, "velOnly", false), flag(m, "posAuth", false), flag(m, "fresh", true)};
    // A missing target selects a different command code, because the payload has no presence flag
    // for it and its 0 would read as a real position.
    return record(target ? dc::kServo : dc::kServoNoTarget, p);
  }
  if (c == "play") {
    auto at = opt_ranged(m, "at", -kMaxSeconds, kMaxSeconds);
    return record(dc::kPlay, audio::PlayPayload{at.has_value(), at.value_or(0),
                                                ranged(m, "rate", 1.0, -kMaxSpeed, kMaxSpeed)});
  }
  if (c == "pause") return record(dc::kPause, NoFields{});
  if (c == "seek") {
    auto rate = opt_ranged(m, "rate", -kMaxSpeed, kMaxSpeed);
    // A seek without "at" goes to 0, while a missing rate is flagged as absent and not replaced by
    // a speed.
    return record(dc::kSeek, audio::SeekPayload{rate.has_value(), rate.value_or(0),
                                                ranged(m, "at", 0.0, -kMaxSeconds, kMaxSeconds), flag(m, "keep", false)});
  }
  if (c == "rate") return record(dc::kRate, audio::RatePayload{ranged(m, "rate", 1.0, -kMaxSpeed, kMaxSpeed)});
  if (c == "keyLock") return record(dc::kKeyLock, audio::OnPayload{flag(m, "on", false)});
  if (c == "loop") {
    return record(dc::kLoop, audio::LoopPayload{ranged(m, "in", 0.0, -kMaxSeconds, kMaxSeconds),
                                                ranged(m, "out", 0.0, -kMaxSeconds, kMaxSeconds), flag(m, "on", false)});
  }
  if (c == "motor") {
    return record(dc::kMotor, audio::MotorPayload{ranged32(m, "startMs", 40, 0.0, kMaxRampMs),
                                                  ranged32(m, "brakeMs", 120, 0.0, kMaxRampMs),
                                                  flag(m, "instantStart", false), flag(m, "instantStop", false)});
  }
  if (c == "scratch") {
    auto base = opt_ranged(m, "base", -kMaxSeconds, kMaxSeconds);
    return record(dc::kScratch, audio::ScratchPayload{base ? 1u : 0u, base.value_or(0), flag(m, "active", false),
                                                      flag(m, "jog", false), flag(m, "resumeMotor", false)});
  }
  if (c == "scratchRate") {
    return record(dc::kScratchRate, audio::RatePayload{ranged(m, "rate", 0.0, -kMaxSpeed, kMaxSpeed)});
  }
  if (c == "hold") return record(dc::kHold, NoFields{});
  if (c == "vinyl") {
    // Zero and negative values are replaced by the default, not raised to a minimum: a
    // maxCorrection of 0 gives 0.35, and one of 20 is cut to 16.
    auto positive = [&](const char* key, double fallback, double top) {
      auto v = opt_number(m, key);
      return v && *v > 0 ? std::min(*v, top) : fallback;
    };
    auto mode = opt_number(m, "servoMode");
    audio::VinylConfig v{positive("velocityHoldMs", 20.0, 1000),   positive("servoGain", 20.0, 1000),
                         positive("maxCorrection", 0.35, kMaxSpeed), positive("releaseTorque", 3.2, 100),
                         positive("backspinThreshold", 2.8, kMaxSpeed), positive("velocitySmoothMs", 4.0, 1000),
                         positive("maxSpeed", 16.0, kMaxSpeed),        mode ? servo_mode(*mode) : uint8_t{0}};
    return record(dc::kVinyl, v);
  }
  if (c == "gains") {
    // Bands that are missing or not numbers stay at 0: [0.5, "x"] gives 0.5, 0, 0.
    std::array<float, 3> eq{};
    if (const json* e = member(m, "eq"); e && e->is_array()) {
      for (size_t i = 0; i < 3 && i < e->size(); ++i)
        if ((*e)[i].is_number()) eq[i] = static_cast<float>(std::clamp((*e)[i].get<double>(), -1.0, 1.0));
    }
    // The record is complete each time: a field left out returns to its default and does not keep
    // its previous value, unlike the master levels.
    audio::DeckGains g{ranged32(m, "trim", 1, 0.0, kMaxTrim), eq[0], eq[1], eq[2], ranged32(m, "filter", 0, -1.0, 1.0),
                       ranged32(m, "fader", 1, 0.0, kMaxFader), ranged32(m, "xf", 1, 0.0, 1.0), flag(m, "pfl", false),
                       flag(m, "af", false)};
    return record(dc::kGains, g);
  }
  if (c == "fx") {
    return record(dc::kFx, audio::FxPayload{ranged32(m, "wet", 0.35, 0.0, 1.0), fx_kind_from_name(text(m, "id"))});
  }
  if (c == "stemGains") {
    auto gains = stem_gains(m);
    // Without four gains there is no command, whereas a "stems" load falls back to 1 for each.
    if (!gains) return std::nullopt;
    return record(dc::kStemGains, audio::StemGainsPayload{*gains, ranged32(m, "rampMs", 15, 0.0, kMaxRampMs)});
  }
  if (c == "stemMix") {
    return record(dc::kStemMix, audio::StemMixPayload{ranged32(m, "rampMs", 20, 0.0, kMaxRampMs), flag(m, "on", false)});
  }
  if (c == "stemProbe") return record(dc::kStemProbe, audio::OnPayload{flag(m, "on", false)});
  if (c == "report") return record(dc::kReport, NoFields{});
  return std::nullopt;
}

// Answers whether the message was one of these three kinds, not whether it took effect. The keys
// are tried in order and only the first one found is handled, so a message carrying both a deck
// and a sampler part applies the deck part alone.
bool handle_deck_message(const DeckMessageContext& ctx, const json& message) {
  if (!message.is_object() || message.empty()) return false;
  if (!all_finite(message)) {  // taken, never applied
    return member(message, "vantzDeck") || member(message, "vantzDeckMaster") || member(message, "vantzSampler");
  }
  if (const json* d = member(message, "vantzDeck")) {
    // A value that is not an object is dropped, yet the message still counts as taken.
    if (d->is_object()) handle_deck(ctx, *d);
    return true;
  }
  if (const json* m = member(message, "vantzDeckMaster")) {
    handle_master(ctx, *m);
    return true;
  }
  if (const json* s = member(message, "vantzSampler")) {
    if (s->is_object()) handle_sampler(ctx, *s);
    return true;
  }
  return false;
}

DeckMessageHandler make_deck_message_handler(DeckMessageContext context) {
  // The handler and its copies share one constant context, which lives until the last copy is
  // gone.
  auto ctx = std::make_shared<const DeckMessageContext>(std::move(context));
  return [ctx](const json& message) { return handle_deck_message(*ctx, message); };
}

}  // namespace vt::app
