/*
 * Loads a folder of prepared answers once, in the constructor, and then serves them from a map
 * keyed by API path. The manifest names the files. Each body is parsed only to prove it is JSON
 * and to pull out its tag, while the bytes kept are those read from disk. Nothing here changes the
 * map afterwards, so a pointer from the lookup holds until the catalogue is destroyed or assigned
 * over.
 */
#include "tools/vt-webservice/controller_catalogue.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

// An unopenable file gives an empty string, which then fails to parse, so absent and malformed
// files take the same path.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

std::string text_at(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
}

// The registry is versioned by its catalogue version, every package-made
// answer by the package's cache key.
std::string etag_of(const json& body) {
  if (auto v = text_at(body, "catalogVersion"); !v.empty()) return v;
  if (body.is_object() && body.contains("package")) return text_at(body["package"], "cacheKey");
  return text_at(body, "cacheKey");
}

}  // namespace

ControllerCatalogue::ControllerCatalogue(const std::filesystem::path& folder) {
  // With exceptions off, bad JSON becomes a discarded value, which fails the object test below.
  json manifest = json::parse(read_file(folder / "MANIFEST.json"), nullptr, false);
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_object()) return;
  for (const auto& [name, entry] : manifest["files"].items()) {
    const std::string api_path = text_at(entry, "apiPath");
    if (api_path.empty() || name.find('/') != std::string::npos) continue;
    std::string body = read_file(folder / name);
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) continue;
    // A later entry with the same apiPath replaces the earlier one.
    answers_[api_path] = CatalogueAnswer{std::move(body), etag_of(parsed)};
  }
}

const CatalogueAnswer* ControllerCatalogue::find(const std::string& api_path) const {
  auto it = answers_.find(api_path);
  return it == answers_.end() ? nullptr : &it->second;
}

// W/"abc" and "abc" both become abc; a lone quote is left as it is.
std::string bare_etag(std::string value) {
  if (value.starts_with("W/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

std::filesystem::path default_controller_catalogue() { return VT_WEBSERVICE_CONTROLLER_CATALOGUE; }

}  // namespace vt::webservice
