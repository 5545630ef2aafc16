// The page's form of what a look at an ASIO driver found, kept apart from the
// details the output threads carry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/outputs/asio/asio_list.h"

namespace vt::audio {

// The page's form, members in their fixed order.
nlohmann::ordered_json asio_details_json(const AsioDriverDetails& details);

}  // namespace vt::audio
