// The catalogue's file format: the statements every connection runs when it
// opens. Each is idempotent, so an existing file is brought up to date and
// loses nothing but indexes of earlier layouts.
#pragma once

namespace vt::library {

extern const char* const kSchemaBatch;
inline constexpr const char* kSchemaVersion = "1";

}  // namespace vt::library
