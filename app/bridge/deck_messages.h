// The native end of the page's deck, master-level and sampler messages
// (`vantzDeck`, `vantzDeckMaster`, `vantzSampler`): each becomes one record of
// the main mixer's command ring, or, for a song or stems load, a load thread.
// Nothing is posted back; results reach the page as engine events and deck
// reports. Values are read leniently: a missing key or one of another kind
// takes the field's default.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "app/bridge/load_threads.h"
#include "app/bridge/stems_resolver.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-library/library.h"

namespace vt::app {

// Called first for every parsed web message; true when it took the message.
using DeckMessageHandler = std::function<bool(const nlohmann::json& message)>;

struct DeckMessageContext {
  audio::AudioEngine engine;
  StemsDirResolver stems_dir;
  std::shared_ptr<library::Library> library;
  DeckFileOpener open;  // empty: `open_deck_file`
  // Where load requests go; empty: a new thread each (tests run them inline).
  std::function<void(DeckLoadRequest)> start_deck_load;
  std::function<void(StemsLoadRequest)> start_stems_load;
};

bool handle_deck_message(const DeckMessageContext& context, const nlohmann::json& message);

DeckMessageHandler make_deck_message_handler(DeckMessageContext context);

// The record a `vantzDeck` command message sends, before the deck index is
// checked; none for "unload", loads, unknown names and a "stemGains" without
// four gains.
std::optional<audio::MixerCommand> deck_command_record(const nlohmann::json& deck_message);

// The effect kind of a page effect id; 255 (no effect) for anything else.
uint8_t fx_kind_from_name(std::string_view name);

}  // namespace vt::app
