// The router's embedded-file branch: turns a request path into the candidate
// files of the table (index pages, ".html" forms, the studio page for its
// extension-less paths) and answers the first one found with its content
// type, cache rule and, for pages, the security policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/assets/asset_table.h"
#include "app/protocol/request.h"

namespace vt::app {

// The ordered candidates for a route path (raw, not yet percent-decoded).
std::vector<std::string> embedded_file_candidates(std::string_view path);

// The MIME type guessed for a stored file from its path's extension, or
// from its first bytes when the name has none.
std::string guess_mime_type(std::string_view found_path, std::string_view bytes);

// The Content-Type of an answer: by the candidate's path for the types the
// front end relies on, else the type guessed for the file found.
std::string embedded_content_type(std::string_view candidate, std::string_view guessed_mime);

// The Content-Security-Policy every embedded page is answered with.
const std::string& page_content_security_policy();

inline constexpr std::string_view kNotInBundleText = "Not found in the Vantz Tolve DJ bundle";

// 200 with the first candidate found, else 404 with kNotInBundleText.
ProtocolResponse serve_embedded_file(const AssetTable& table, std::string_view path);

}  // namespace vt::app
