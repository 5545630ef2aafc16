// The page's form of a stem alignment, kept apart from the alignment, which
// the deck render reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/stems/stem_align.h"

namespace vt::audio {

// The report object: keys offsetMs, driftPpm, stemRate, songRate, corr,
// residualMs, nominal, windows; non-finite numbers as null.
nlohmann::json alignment_report(const StemAlignment& a);

}  // namespace vt::audio
