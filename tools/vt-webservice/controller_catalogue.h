// The controller catalogue the stand-in serves: the build's carried copy of
// the web service's answers (written by tools/vt-controller-data and signed
// with the build's registry key), looked up by their web-service address.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vt::webservice {

struct CatalogueAnswer {
  std::string body;
  std::string etag;  // the catalogue version or the package's cache key; empty: none
};

class ControllerCatalogue {
 public:
  ControllerCatalogue() = default;
  // Reads the folder's MANIFEST.json and every answer it lists; a missing or
  // broken folder leaves the catalogue empty (every route answers 404).
  explicit ControllerCatalogue(const std::filesystem::path& folder);
  const CatalogueAnswer* find(const std::string& api_path) const;

 private:
  std::map<std::string, CatalogueAnswer> answers_;
};

// An If-None-Match value without a weak prefix and quotes.
std::string bare_etag(std::string value);

// The build's carried catalogue.
std::filesystem::path default_controller_catalogue();

}  // namespace vt::webservice
