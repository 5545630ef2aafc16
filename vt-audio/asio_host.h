// Placeholder for the ASIO host session: no ASIO driver can play yet. The
// session slot is always empty and the "asio-driver" thread reports that
// ASIO output isn't available, handing its mixer back. The host session
// replaces this file.
#pragma once

#include "vt-audio/output_stream.h"

namespace vt::audio {

// Whether an ASIO session holds the process-wide slot.
inline bool asio_session_active() { return false; }

inline StreamThreadReturn asio_driver_thread(StreamThreadInputs in) {
  std::string text = "ASIO output isn't available in this build.";
  in.sender.send(text);
  in.sender.close();
  return StreamThreadReturn{StreamExit::failed(std::move(text)), std::move(in.mixer)};
}

}  // namespace vt::audio
