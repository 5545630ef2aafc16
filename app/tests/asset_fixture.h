// Builds an embedded file table in memory from a few named files, the same
// way the build lays out the real one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/assets/asset_table.h"
#include "tools/vt-embed/asset_blob_builder.h"

namespace vt::app::testing {

struct OwnedAssetTable {
  std::unique_ptr<std::string> blob;  // the table's views point into it
  AssetTable table;
};

inline OwnedAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<embed::SourceFile> sources;
  for (auto& [path, bytes] : files) sources.push_back({path, bytes});
  auto blob = embed::build_asset_blob(sources);
  EXPECT_TRUE(blob.ok()) << (blob.ok() ? "" : blob.error_text());
  OwnedAssetTable out;
  out.blob = std::make_unique<std::string>(blob.ok() ? *blob : std::string());
  auto table = parse_asset_blob(*out.blob);
  EXPECT_TRUE(table.ok());
  if (table.ok()) out.table = std::move(table).value();
  return out;
}

// A small front end with the shapes the router cares about.
inline OwnedAssetTable make_front_end_table() {
  return make_asset_table({
      {"/index.html", "<!DOCTYPE html><title>start</title>"},
      {"/home.js", "console.log('home');\r\n"},
      {"/site.webmanifest", "{\"name\":\"Vantz Tolve DJ\"}"},
      {"/icons/32x32.png", "\x89PNG fake"},
      {"/online/index.html", "<!DOCTYPE html><title>studio</title>"},
      {"/online/js/studio.js", "window.VantzStudio = {};"},
      {"/online/js/studioStore.js", "window.VantzStudioStore = {};"},
      {"/online/css/studio.css", "body{}"},
      {"/online/assets/runtime.wasm", std::string("\0asm\1\0\0\0", 8)},
      {"/online/assets/logo.svg", "<svg/>"},
      {"/online/assets/font.woff2", "wOF2"},
      {"/online/assets/worker.mjs", "export {};"},
      {"/screen/index.html", "<!DOCTYPE html><title>screen</title>"},
      {"/library-window/index.html", "<html><title>library</title></html>"},
      {"/desktop-spike/spike.html", "<!DOCTYPE html><title>spike</title>"},
      {"/LICENSE", "Plain licence text."},
      {"/docs/notes.md", "# Notes"},
  });
}

}  // namespace vt::app::testing
