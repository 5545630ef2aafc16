/*
 * Answers support questions from constant tables: the tiers by id, and the known controllers by
 * profile id or port name. A port name is first matched to a table row and then answered through
 * the same lookup as a profile id, so both routes give one verdict for one controller. Answers are
 * built afresh as JSON at each call, and what matches no row gets a bare tier record or the
 * on-screen controller's own.
 */
#include "app/desktop/controller_support.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::app {
namespace {

using json = nlohmann::json;

// The generic MIDI tier has to stay at index 3, where the lookup by id takes its fallback.
constexpr std::array<SupportTier, 4> kTiers{{
    {"fully-verified", "Fully Verified", "Every control tested on real hardware."},
    {"core-verified", "Core Verified", "The main controls tested on real hardware."},
    {"community-mapping", "Community Mapping",
     "A mapping is available, but it hasn't been fully tested on real hardware."},
    {"generic-midi", "Generic MIDI", "Set it up yourself with MIDI Learn."},
}};

// Kept out of the tier table, so it isn't among the labels and the lookup by id doesn't find it.
constexpr SupportTier kVirtual{"virtual", "Virtual", "The on-screen controller: no hardware involved."};
constexpr std::string_view kVirtualProfile = "vantz-virtual-2deck";

struct KnownController {
  std::string_view profile_id;
  std::array<std::string_view, 1> ports;  // "" ends the list
  // Has to be an id from kTiers; a mistyped one would read as generic MIDI without any error.
  std::string_view tier;
  std::string_view tested;
  std::string_view not_tested;
};

constexpr std::string_view kNoMapping = "No Vantz Tolve mapping yet: use MIDI Learn.";

// Order matters for port names: the first row that matches wins. Rows with an empty port can be
// reached by profile id only.
constexpr std::array<KnownController, 7> kControllers{{
    {"pioneer-ddj-sb3",
     {"DDJ-SB3"},
     "core-verified",
     "Play, cue and sync, jog wheels and scratching, pitch, channel faders, EQ and filter, crossfader and "
     "headphone cue, on a real DDJ-SB3 (and every mapped control with a stand-in DDJ-SB3 in each build's "
     "automated tests).",
     "Performance pads and Shift layers (the mapping marks them incomplete)."},
    {"pioneer-ddj-flx4", {"DDJ-FLX4"}, "generic-midi", "", kNoMapping},
    {"pioneer-ddj-400", {"DDJ-400"}, "generic-midi", "", kNoMapping},
    {"numark-mixtrack-platinum", {"Mixtrack Platinum"}, "generic-midi", "", kNoMapping},
    {"hercules-instinct-pseries", {"DJControl"}, "generic-midi", "", kNoMapping},
    {"generic-midi-controller", {""}, "generic-midi", "", ""},
    {"vantz-learn-starter", {""}, "generic-midi", "", ""},
}};

json tier_record(const SupportTier& t) {
  return json{{"id", std::string(t.id)}, {"meaning", std::string(t.meaning)}, {"name", std::string(t.name)}};
}

const SupportTier& tier_by_id(std::string_view id) {
  for (const SupportTier& t : kTiers)
    if (t.id == id) return t;
  return kTiers[3];
}

json known_answer(const KnownController& c) {
  json j = tier_record(tier_by_id(c.tier));
  j["tested"] = std::string(c.tested);
  j["notTested"] = std::string(c.not_tested);
  return j;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

json port_list(const KnownController& c) {
  json ports = json::array();
  for (std::string_view p : c.ports)
    if (!p.empty()) ports.push_back(std::string(p));
  return ports;
}

}  // namespace

json support_tier_json(std::string_view id) { return tier_record(tier_by_id(id)); }

json controller_profile_json(std::string_view profile_id, std::optional<std::string_view> source, uint64_t mappings) {
  for (const KnownController& c : kControllers)
    if (c.profile_id == profile_id) return known_answer(c);
  if (profile_id == kVirtualProfile) return tier_record(kVirtual);
  // Twelve mappings from a source "user" give community-mapping; no mappings, no source, or one of
  // the program's own gives generic-midi.
  bool community = source && *source != "builtin" && *source != "official" && mappings >= 1;
  return support_tier_json(community ? "community-mapping" : "generic-midi");
}

json match_controller_profile(std::string_view port_name) {
  const std::string port = ascii_lower(port_name);
  for (const KnownController& c : kControllers) {
    for (std::string_view p : c.ports) {
      // An empty text occurs in every string, so without the skip any unknown port would match the
      // first row that has one. A port called "2- DDJ-SB3" is compared in lower case and matches
      // "ddj-sb3".
      if (p.empty() || port.find(ascii_lower(p)) == std::string::npos) continue;
      json j = controller_profile_json(c.profile_id, "official", 0);
      j["profileId"] = std::string(c.profile_id);
      return j;
    }
  }
  // No profileId here, which tells a caller that no row matched.
  return support_tier_json("generic-midi");
}

json controller_support_info() {
  json labels = json::array();
  for (const SupportTier& t : kTiers) labels.push_back(tier_record(t));
  json controllers = json::array();
  for (const KnownController& c : kControllers) {
    json j = controller_profile_json(c.profile_id, "official", 0);
    j["profileId"] = std::string(c.profile_id);
    j["ports"] = port_list(c);
    controllers.push_back(std::move(j));
  }
  return json{{"controllers", std::move(controllers)}, {"labels", std::move(labels)}};
}

}  // namespace vt::app
