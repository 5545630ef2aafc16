// vt-embed --root WEB_DIR [--root GENERATED_DIR ...] --blob OUT.bin --source OUT.c
// Writes the embedded file table of the front end and the C source that links it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"
#include "tools/vt-embed/asset_blob_builder.h"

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
