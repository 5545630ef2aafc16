// The page's way into the stems cache under "/__desktop/stems": the summary,
// the lookup of a song's saved stems, the upload of the four stems as parts
// and their commit, the reading of a saved stem, the size cap and the clear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt-audio/engine/engine.h"

namespace vt::app {

// The path with every leading "/__desktop/stems" removed.
std::string_view stems_sub_path(std::string_view path);

// The stems sha of each deck with stems loaded, in deck order, copied under
// the engine state lock.
std::vector<std::string> stems_in_use(const audio::AudioEngine& engine);

}  // namespace vt::app
