// Starting the engine and keeping its outputs playing. The start opens the
// outputs once on its own thread and starts "audio-watch", the supervisor:
// every 250 ms it frees what the audio threads gave back, notices an output
// thread that ended (device unplugged, driver reset, failure), pauses the
// decks and reports the loss, follows devices coming and going and the
// default output changing, and reopens the outputs when their device is back.
// Events are collected under the engine state lock and sent after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/engine/engine.h"

namespace vt::audio {

inline constexpr std::chrono::milliseconds kWatchPeriod{250};
inline constexpr std::chrono::seconds kAsioRetryDelay{5};
inline constexpr std::chrono::milliseconds kResumeDelay{1500};

// One supervisor round after its sleep, with the engine state lock held by
// the caller. `round` counts from 1; every fourth round checks the outputs.
// Returns the events to send once the lock is released. Opening outputs that
// may start an ASIO driver needs `asio_use_held` (the caller holds
// `asio_driver_use_lock`); without it such an opening waits for a later
// check.
std::vector<nlohmann::json> audio_watch_round(EngineState& state, uint64_t round,
                                              std::chrono::steady_clock::time_point now, bool asio_use_held = false);

// One round as "audio-watch" runs it: takes the one-driver lock first when
// the round may start an ASIO driver (so a running probe or settings change
// is waited for, without the engine state lock), then the engine state lock,
// sends the events and restarts a preview dropped by a reopening.
void audio_watch_step(const AudioEngine& engine, uint64_t round, std::chrono::steady_clock::time_point now);

// The body of "audio-watch": rounds every 250 ms while the engine runs.
void audio_watch_loop(AudioEngine engine);

// Installs the event sink; the first call also looks at the outputs, opens
// them, sends the first status and starts "audio-watch". A later call only
// replaces the sink.
void start_audio_engine(EngineEventSink sink, AudioEngine engine);

// After a resume from suspend (and `delay`): reopens the outputs when native
// audio is enabled and sends the status.
void reopen_outputs_after_resume(AudioEngine engine, std::chrono::milliseconds delay = kResumeDelay);

}  // namespace vt::audio
