// The blob the build links in from the web front end (see web/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>

#include "app/assets/asset_table.h"

extern "C" const char vt_web_assets_blob[];
extern "C" const char vt_web_assets_blob_end[];

namespace vt::app {

const AssetTable& embedded_asset_table() {
  static const AssetTable table = [] {
    std::string_view blob(vt_web_assets_blob, size_t(vt_web_assets_blob_end - vt_web_assets_blob));
    Result<AssetTable> parsed = parse_asset_blob(blob);
    if (!parsed) {
      // The build wrote this blob; a damaged one is a broken executable.
      std::fprintf(stderr, "%s\n", parsed.error_text().c_str());
      std::_Exit(101);
    }
    return std::move(parsed).value();
  }();
  return table;
}

}  // namespace vt::app
