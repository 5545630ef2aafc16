// Asking one installed ASIO driver what it offers without playing through
// it, for the settings card. The answer is also kept in the process-wide
// details cache, so the next fresh device list shows it under the driver.
//
// ASIO allows one driver per process. Two probes at once, or a probe beside
// a settings change or the supervisor's reopening of an ASIO output, could
// start a second driver, so all of them hold `asio_driver_use_lock` while
// they may start one (taken before the engine's save and state locks). A
// driver that never returns from the probe therefore also holds back
// settings changes and ASIO reopenings until it does.
#pragma once

#include <mutex>
#include <string>

#include "os/result.h"
#include "vt-audio/outputs/asio/asio_list.h"
#include "vt-audio/engine/engine.h"

namespace vt::audio {

inline constexpr const char* kDriverHasNotSaid = "The driver hasn't said yet.";
inline constexpr const char* kAnotherAsioPlaying = "Another ASIO driver is playing (ASIO allows one at a time).";
inline constexpr const char* kAsioProbeCrashed = "The ASIO driver crashed while being asked about itself.";

// Serialises everything that may start an ASIO driver on the page's behalf.
std::mutex& asio_driver_use_lock();

// `id` is "asio:" followed by the driver's class id (any letter case). The
// driver playing as an output is not asked: its cached details answer. After
// a successful probe the outputs are listed afresh and a "devices" event is
// posted. Throws only when the probe thread cannot be started.
Result<AsioDriverDetails> asio_probe_task(AudioEngine engine, std::string id);

}  // namespace vt::audio
