// vt-embed --root WEB_DIR [--root GENERATED_DIR ...] --blob OUT.bin --source OUT.c
// Writes the embedded file table of the front end and the C source that links
// it, after the desktop build step stamped the studio pages and wrote its record.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"
#include "tools/vt-embed/asset_blob_builder.h"
#include "tools/vt-embed/desktop_build_record.h"

namespace {

namespace fs = std::filesystem;

int64_t ms_of(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// SOURCE_DATE_EPOCH keeps a reproducible build reproducible.
int64_t build_time_ms() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return std::atoll(epoch) * 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The studio's own files last changed when its front end was last copied in;
// the desktop folder is ours.
int64_t upstream_synced_ms(const fs::path& root) {
  int64_t newest = 0;
  std::error_code ec;
  const fs::path online = root / "online", desktop = online / "desktop";
  for (fs::recursive_directory_iterator it(online, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == desktop) { it.disable_recursion_pending(); continue; }
    if (it->is_regular_file(ec)) newest = std::max(newest, ms_of(it->last_write_time(ec)));
  }
  return newest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> roots;
  std::string blob_path, source_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--root") roots.emplace_back(argv[i + 1]);
    else if (flag == "--blob") blob_path = argv[i + 1];
    else if (flag == "--source") source_path = argv[i + 1];
  }
  if (roots.empty() || blob_path.empty() || source_path.empty()) {
    std::fprintf(stderr, "usage: vt-embed --root WEB_DIR [--root GENERATED_DIR ...] --blob OUT.bin --source OUT.c\n");
    return 2;
  }
  auto files = vt::embed::collect_front_end_files(roots);
  if (!files) {
    std::fprintf(stderr, "vt-embed: %s\n", files.error_text().c_str());
    return 1;
  }
  if (auto record = vt::embed::apply_desktop_build(*files, {build_time_ms(), upstream_synced_ms(roots.front())}); !record) {
    std::fprintf(stderr, "vt-embed: %s\n", record.error_text().c_str());
    return 1;
  }
  auto blob = vt::embed::build_asset_blob(*files);
  if (!blob) {
    std::fprintf(stderr, "vt-embed: %s\n", blob.error_text().c_str());
    return 1;
  }
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{blob_path, *blob},
                                    {source_path, vt::embed::incbin_source(blob_path)}}) {
    if (auto written = vt::os::write_file_atomic(path, bytes); !written) {
      std::fprintf(stderr, "vt-embed: cannot write %s: %s\n", path.c_str(), written.error_text().c_str());
      return 1;
    }
  }
  std::printf("vt-embed: %zu files\n", files->size());
  return 0;
}
