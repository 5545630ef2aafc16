// How well the program supports a DJ controller: the four support tiers and
// the known controllers, as constant data, and the three questions the page
// and the diagnostic report ask of them. Pure functions; nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vt::app {

struct SupportTier {
  std::string_view id;
  std::string_view name;
  std::string_view meaning;
};

// {id, meaning, name} of the tier with exactly this id; the "generic-midi"
// tier for any other.
nlohmann::json support_tier_json(std::string_view id);

// The support of a profile the page chose: a known controller's tier with
// `tested` and `notTested`; the on-screen controller's own record; else a
// bare tier record, "community-mapping" when the profile has mappings from a
// source other than the program's own.
nlohmann::json controller_profile_json(std::string_view profile_id, std::optional<std::string_view> source,
                                       uint64_t mappings);

// The first known controller whose port name occurs in `port_name` (ASCII
// case ignored), its answer with `profileId`; else the "generic-midi" tier.
nlohmann::json match_controller_profile(std::string_view port_name);

// {controllers, labels}: every known controller with its `profileId` and
// `ports`, and the four tiers.
nlohmann::json controller_support_info();

}  // namespace vt::app
