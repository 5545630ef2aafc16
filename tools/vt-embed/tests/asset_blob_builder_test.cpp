/*
 * Checks the blob builder from folder to finished bytes. The folder tests write real files under a
 * temporary directory and compare the collected paths and contents. The hash test looks at slot
 * counts for several sizes, and the blob test reads its result back with app::parse_asset_blob, so
 * writer and reader must agree on the format. The last test checks the text of the generated C
 * source.
 */
#include "tools/vt-embed/asset_blob_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "app/assets/asset_table.h"
#include "os/files.h"

namespace vt::embed {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path root;
  TempFolder() {
    // current_test_info() is null outside a running test, so a TempFolder must be made inside a
    // test body.
    root = fs::temp_directory_path() / ("vt-embed-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left, since stray files would turn up in the
    // collected list.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~TempFolder() { fs::remove_all(root); }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root / relative).parent_path());
    // ASSERT_TRUE returns from write only, and needs a void function; after a failure the calling
    // test is marked failed but goes on.
    ASSERT_TRUE(os::write_file_atomic(root / relative, bytes).ok());
  }
};

TEST(CollectFrontEndFiles, TakesEveryPageFileAndLeavesDeveloperFiles) {
  TempFolder web;
  for (const char* f : {"index.html", "home.js", "online/js/studioStore.js", "online/index.html",
                        "screen/index.html", "LICENSE"}) {
    // Each file holds its own relative path, so a content check also shows that paths and bytes
    // stay paired.
    web.write(f, f);
  }
  for (const char* f : {"tests/page.test.js", "node_modules/x/index.js", "package.json", "package-lock.json",
                        "CMakeLists.txt", ".eslintrc", "online/.cache/x.js"}) {
    web.write(f, "dev");
  }
  auto files = collect_front_end_files(web.root);
  ASSERT_TRUE(files.ok()) << files.error_text();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The order is by byte value: "L" (0x4C) comes before "h" (0x68), which puts /LICENSE first.
  std::vector<std::string> want = {"/LICENSE", "/home.js", "/index.html", "/online/index.html",
                                   "/online/js/studioStore.js", "/screen/index.html"};
  EXPECT_EQ(paths, want);
  EXPECT_EQ((*files)[1].bytes, "home.js");
}

TEST(CollectFrontEndFiles, ALaterFolderReplacesAFileAtTheSamePath) {
  TempFolder web, generated;
  web.write("online/js/live.js", "source");
  web.write("index.html", "page");
  generated.write("online/js/live.js", "keyed");
  generated.write("online/extra.json", "{}");
  auto files = collect_front_end_files(std::vector<fs::path>{web.root, generated.root});
  ASSERT_TRUE(files.ok()) << files.error_text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : *files) got.emplace_back(f.path, f.bytes);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/index.html", "page"}, {"/online/extra.json", "{}"}, {"/online/js/live.js", "keyed"}};
  EXPECT_EQ(got, want);
  // One unreadable folder fails the whole call, even when the others are fine.
  EXPECT_FALSE(collect_front_end_files(std::vector<fs::path>{web.root, "/nonexistent/vt-embed-folder"}).ok());
}

TEST(CollectFrontEndFiles, RefusesPathsTheTableCannotHold) {
  // The first three break the character rule (space, a non-ASCII letter, plus); the last is 133
  // characters long, over the limit of 125.
  for (const std::string& bad : std::vector<std::string>{"with space.js", "caf\xC3\xA9.css", "a+b.js", std::string(130, 'x') + ".js"}) {
    TempFolder web;
    web.write(bad, "x");
    EXPECT_FALSE(collect_front_end_files(web.root).ok()) << bad;
  }
  EXPECT_FALSE(collect_front_end_files("/nonexistent/vt-embed-folder").ok());
}

TEST(LayoutPerfectHash, GivesEveryPathItsOwnSlot) {
  for (size_t n : {size_t(1), size_t(2), size_t(5), size_t(6), size_t(707), size_t(3000)}) {
    std::vector<std::string> owned;
    for (size_t i = 0; i < n; ++i) owned.push_back("/online/js/file-" + std::to_string(i) + ".js");
    // The views point into `owned`, so they are taken only once it has stopped growing.
    std::vector<std::string_view> paths(owned.begin(), owned.end());
    auto layout = layout_perfect_hash(paths, 0xe207de9eb6020399ULL);
    ASSERT_TRUE(layout.ok()) << n;
    // Rounds up to whole buckets: 5 paths need one, 6 need two, 3000 need 600.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::set<size_t> seen(layout->slot_to_path.begin(), layout->slot_to_path.end());
    // Repeated indices collapse in the set, so a size of n means n different paths have a slot.
    EXPECT_EQ(seen.size(), n);
  }
  std::vector<std::string_view> twice = {"/a.js", "/a.js"};
  // Equal paths hash alike under every key, so no new key can part them and the call has to fail.
  EXPECT_FALSE(layout_perfect_hash(twice, 1).ok());
}

TEST(BuildAssetBlob, RoundTripsThroughTheProgramsReader) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 (file 0 is empty) to 299 * 37 = 11063 bytes, and the list is deliberately
    // not in path order.
    files.push_back({"/dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 3 ? ".js" : ".css"),
                     std::string(size_t(i) * 37, char('a' + i % 26))});
  }
  files.push_back({"/big.wasm", std::string(size_t(2) << 20, '\x01')});
  auto blob = build_asset_blob(files);
  ASSERT_TRUE(blob.ok()) << blob.error_text();
  auto table = app::parse_asset_blob(*blob);
  ASSERT_TRUE(table.ok()) << table.error_text();
  EXPECT_EQ(table->files.entries.size(), files.size());
  for (const auto& f : files) {
    auto bytes = table->lookup_asset(f.path);
    ASSERT_TRUE(bytes.has_value()) << f.path;
    EXPECT_EQ(*bytes, f.bytes) << f.path;
  }
  // Of the 300 numbered files, the 100 with i divisible by 3 are .css, which leaves 200 scripts to
  // hash.
  EXPECT_EQ(table->script_hashes.size(), 200u);
  EXPECT_TRUE(table->page_hashes.entries.empty());
  EXPECT_EQ(table->page_hashes.key, table->files.key);

  // No files at all must still give a blob the reader accepts, in which a lookup finds nothing.
  auto empty = build_asset_blob({});
  ASSERT_TRUE(empty.ok());
  auto empty_table = app::parse_asset_blob(*empty);
  ASSERT_TRUE(empty_table.ok());
  EXPECT_FALSE(empty_table->lookup_asset("/index.html").has_value());
}

TEST(IncbinSource, QuotesThePath) {
  std::string source = incbin_source("/build dir/a\"b\\c/web_assets.bin");
  // The path is escaped twice, for the assembler string and for the C literal around it: a quote
  // ends up behind three backslashes, and one backslash becomes four.
  EXPECT_NE(source.find(R"(.incbin \"/build dir/a\\\"b\\\\c/web_assets.bin\")"), std::string::npos) << source;
  EXPECT_NE(source.find("vt_web_assets_blob_end:"), std::string::npos);
}

}  // namespace
}  // namespace vt::embed
