// Asking an ASIO driver that is not playing what it can do: create and
// initialise it on the calling thread, read its details, release it, and keep
// the answer (or the failure text) in the details cache under the caller's
// key. It never starts the driver, changes its rate or creates buffers.
//
// Calling rule: never while an ASIO session of this program plays (one driver
// at a time); the callers start a fresh thread for each probe.
#pragma once

#include <string>

#include "os/result.h"
#include "vt-audio/outputs/asio/asio_list.h"

namespace vt::audio {

Result<AsioDriverDetails> probe_asio_driver(const AsioDriverEntry& entry, const std::string& key);

}  // namespace vt::audio
