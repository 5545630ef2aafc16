// The stems folder resolver: a song's stems sha in, the folder the stems
// cache keeps that song's stems in out, or a sentence for the user. Set-up
// builds it around the stems cache; every stems load gets its own copy.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "os/result.h"

namespace vt::app {

using StemsDirResolver = std::function<Result<std::filesystem::path>(std::string_view sha)>;

}  // namespace vt::app
