// The ALSA back end: the machine's sound cards as render endpoints behind
// os/audio.h, so the output code that drives the simulation drives real
// devices unchanged.
//
// Endpoints, read afresh at every listing: the system "default" PCM when it
// opens (it is then the default endpoint; opened to see only after the sound
// devices or a sound server's sockets changed, or after it failed to open:
// a crashed server leaves its socket), and one per playback device of
// every card, "alsa:hw:CARD=<card id>,DEV=<n>", and the PCMs the options
// name, as "alsa:<PCM name>" (tests use "alsa:null" and "alsa:file:...").
// Only those open: an ALSA name can run a command ("file:'|...'"), so an id
// from a route or a settings file that is not listed is not found. Shared mode plays through the card's mixing path
// ("default:CARD=..." for its first device, else "plughw:...") in 32-bit
// float, and ALSA converts; exclusive mode opens "hw:" alone, in a format the
// hardware takes as it is. There are no small shared periods and no ASIO
// drivers. Loopback capture records the system default output from its
// sound server's monitor (PulseAudio's or PipeWire's, through ALSA's
// "pulse" plugin); a card's own device, and a default with no server behind
// it, refuse it with the reason.
//
// A stream wakes on its PCM's poll descriptors (bound to the render thread's
// event) once a period of the fill it was asked for has played, writes with
// non-blocking writes from a buffer made before it starts, and recovers an
// underrun in place. PCMs that never block ("null", "file") are paced by a
// monotonic period timer instead, as if a device played them in real time.
// A stream that a user-space sound server wakes (ALSA's "pulse" plugin)
// wakes at most once a millisecond whatever the plugin's descriptors say, so
// its thread is safe at real-time priority, and gets 20 ms periods where the
// kernel's own devices get 10 ms: the server wakes it on its own schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/audio.h"

namespace vt::os {

inline constexpr const char* kAlsaIdPrefix = "alsa:";

// The calls of a running stream that a test can make fail.
enum class AlsaCall : uint8_t { poll, avail, write, status };

struct AlsaOptions {
  // The PCM behind the "default" endpoint.
  std::string default_pcm = "default";
  // Further PCMs listed (and so opened) as "alsa:<name>", after the cards.
  std::vector<std::string> named_pcms;
  // The folders watched for a change before the default PCM is opened again
  // to see whether it is still there; none given: the system's (the sound
  // devices and the sound server's sockets).
  std::optional<std::vector<std::string>> watched_dirs;
  // Tests: told each time the default PCM is opened for that.
  std::function<void()> probed;
  // Tests: called before each of those calls on the audio thread; a negative
  // errno makes the call fail with it, 0 lets it run.
  std::function<int(AlsaCall)> fault;
};

std::shared_ptr<AudioBackend> make_alsa_audio(AlsaOptions options = {});

}  // namespace vt::os
