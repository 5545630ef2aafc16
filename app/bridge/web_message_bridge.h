// The main web view's message handler: every message the page posts is
// parsed as JSON and offered first to the deck handler (deck, master-level
// and sampler messages), then handled by its own keys: the clock ping
// (`vantzMidiClock`, answered at once on the sending view so the page's
// round-trip measure is not stretched by a queue), MIDI output
// (`vantzMidiOut`; with `forget` true and a port `key`, the output forgets
// the values it last wrote there, so a repaint of that controller's lamps
// is written whole) and the paths of dropped files (`vantzPaths`). Anything
// else, and anything malformed, is dropped without an answer.
//
// Only pages of the program's own origins are listened to: a message from a
// page that navigated elsewhere could otherwise drive the decks, send MIDI
// or grant paths to the library routes.
#pragma once

#include <memory>

#include "app/bridge/deck_messages.h"
#include "app/bridge/dropped_paths.h"
#include "os/shell.h"
#include "vt-midi/service.h"

namespace vt::app {

inline constexpr size_t kMaxPathsRequestId = 64;  // bytes
inline constexpr size_t kMaxDroppedObjects = 1000;
inline constexpr int kMaxMessageDepth = 128;

struct WebMessageBridge {
  DeckMessageHandler deck;
  std::shared_ptr<midi::MidiService> midi;
  std::shared_ptr<DroppedPathStore> dropped;
};

// One message from `sender`'s page, on the window's event-loop thread.
void handle_web_message(const WebMessageBridge& bridge, const os::WebMessage& message, os::WebView& sender);

// Installs the handler on the window's web view, for the rest of the process.
void attach_web_message_handler(const std::shared_ptr<os::Window>& window, WebMessageBridge bridge);

// {"vantzMidi":{"clock":id,"t":now_us}}, written field by field.
std::string clock_reply_text(uint64_t id, int64_t now_us);

// Whether a JSON text nests arrays and objects deeper than `limit` levels
// (brackets inside strings do not count).
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace vt::app
