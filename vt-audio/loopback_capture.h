// Placeholder for a running loopback capture; the capture code replaces it
// (dropping the real one raises its stop flag and joins its thread).
#pragma once

namespace vt::audio {

struct LoopbackCapture {};

}  // namespace vt::audio
