/*
 * Checks the desktop build step on a small made-up front end and on the table linked into the test
 * program. The first test runs apply_desktop_build on a complete list and compares record, file
 * hashes and page tags with each other. The second breaks one thing per case and expects a telling
 * error and an unchanged list. The last repeats the comparison on the embedded table, so it
 * depends on a build that has already run the step.
 */
#include "tools/vt-embed/desktop_build_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/assets/asset_table.h"

namespace vt::embed {
namespace {

using OJ = nlohmann::ordered_json;

// Written out by hand instead of taken from injected_files(), so a key renamed, dropped or moved
// there fails the tests.
const std::vector<std::string> kKeys = {"platform", "idle", "fonts", "library", "libraryCss", "nativeMidi", "nativeAudio",
                                        "nativeDecks", "secondScreen", "libraryWindow", "nativeSampler", "nativeRecorder",
                                        "stemsCache", "cloudLibrary", "windowsIntegration"};

// A page naming every injected file, once with an old query and once without.
std::string page_naming_all(bool with_query) {
  std::string html = "<html><head>";
  for (const auto& f : injected_files()) {
    const std::string url = std::string(f.path) + (with_query ? "?v=1" : "");
    html += f.path.ends_with(".css") ? "<link rel=\"stylesheet\" href=\"" + url + "\">\n" : "<script src=\"" + url + "\"></script>\n";
  }
  // This script is not an injected file, so its "?v=7" has to survive the stamping.
  return html + "<script src=\"/online/js/studio.js?v=7\"></script></head></html>";
}

std::vector<SourceFile> front_end() {
  std::vector<SourceFile> files;
  // The content includes the key, so every file hashes differently and a mix-up between two files
  // shows.
  for (const auto& f : injected_files()) files.push_back({std::string(f.path), "// " + std::string(f.key)});
  files.push_back({"/online/index.html", page_naming_all(true)});
  files.push_back({"/online/mobile/index.html", page_naming_all(false)});
  files.push_back({"/online/js/engine-ddj-v126.js", "engine"});
  // apply_desktop_build places its record by binary search and so needs a list in path order.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

// The pointer aims into `files` and is good only until that vector changes.
const SourceFile* named(const std::vector<SourceFile>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// The "?v=" of the tag naming `path` in `page`, or "" when none.
std::string query_of(const std::string& page, std::string_view path) {
  std::smatch m;
  // The inner replace puts a backslash before "." and "?", so platform.js matches only a real dot.
  // The pattern begins with =" and captures what stands between "?v=" and the closing quote.
  const std::regex tag("=\"" + std::regex_replace(std::string(path), std::regex(R"([.?])"), R"(\$&)") + R"(\?v=([^"]*)\")");
  return std::regex_search(page, m, tag) ? m[1].str() : "";
}

// ordered_json keeps the order of the parsed text; plain json would sort the names and hide a
// wrong order.
std::vector<std::string> keys_of(const OJ& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record["keys"].items()) out.push_back(k);
  return out;
}

TEST(DesktopBuildRecord, StampsBothPagesAndRecordsTheKeysInOrder) {
  auto files = front_end();
  const auto size_before = files.size();
  ASSERT_TRUE(apply_desktop_build(files, {1773065101042, 1772000000000}).ok());
  ASSERT_EQ(files.size(), size_before + 1);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
  const OJ record = OJ::parse(named(files, "/DESKTOP-BUILD.json")->bytes);
  // 1773065101042 ms is 1773065101 s and 42 ms, so this also checks that the milliseconds are
  // padded to three digits.
  EXPECT_EQ(record["builtAt"], "2026-03-09T14:05:01.042Z");
  EXPECT_EQ(keys_of(record), kKeys);
  std::vector<std::string> top;
  for (const auto& [k, v] : record.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"builtAt", "upstreamSyncedAt", "keys", "shells", "webAhead", "files"}));
  for (const auto& f : injected_files()) {
    // The recorded key is checked against the file's own hash and then against the tag in each
    // page, which ties all three together.
    const std::string key = record["keys"][std::string(f.key)];
    EXPECT_EQ(key, sha256_hex(named(files, f.path)->bytes).substr(0, 10)) << f.key;
    for (auto page : studio_pages()) EXPECT_EQ(query_of(named(files, page)->bytes, f.path), key) << page << " " << f.path;
  }
  for (auto page : studio_pages()) {
    const auto& shell = record["shells"][std::string(page.substr(1))];
    // A hash taken before stamping would differ here, because stamping changes the tags.
    EXPECT_EQ(shell["sha256"], sha256_hex(named(files, page)->bytes)) << "the hash of the stamped page";
    EXPECT_EQ(shell["applied"].front(), "drop-font-preconnect");
    EXPECT_EQ(shell["applied"].back(), "windows-integration-script");
  }
  EXPECT_NE(named(files, "/online/index.html")->bytes.find("/online/js/studio.js?v=7"), std::string::npos) << "other tags stay";
  EXPECT_EQ(record["files"]["online/js/engine-ddj-v126.js"]["applied"], OJ::array({"cached-waveform"}));
}

TEST(DesktopBuildRecord, FailsNamingWhatIsMissingAndChangesNothing) {
  struct Case {
    std::string drop_file;
    std::string strip_tag_from;
    std::string says;
  };
  // The first three cases drop a file, the last removes a single tag; `says` is the part of the
  // message that must name the culprit.
  const std::vector<Case> cases = {
      {"/online/desktop/library-window.js", "", "/online/desktop/library-window.js (\"libraryWindow\"), which is missing"},
      {"/online/desktop/second-screen.js", "", "/online/desktop/second-screen.js (\"secondScreen\"), which is missing"},
      {"/online/mobile/index.html", "", "the studio page /online/mobile/index.html, which is missing"},
      {"", "/online/mobile/index.html", "/online/mobile/index.html has no tag for /online/desktop/stems-cache.js"},
  };
  for (const auto& c : cases) {
    auto files = front_end();
    // No path is empty, so the tag case removes no file here.
    std::erase_if(files, [&](const SourceFile& f) { return f.path == c.drop_file; });
    if (!c.strip_tag_from.empty()) {
      // Casting away const is allowed because `files` itself is not const.
      auto& page = const_cast<SourceFile*>(named(files, c.strip_tag_from))->bytes;
      // The pattern has no query, so it fits the mobile page; in /online/index.html the same tag
      // carries "?v=1" and would not match.
      page = std::regex_replace(page, std::regex("<script src=\"/online/desktop/stems-cache.js\"></script>"), "");
    }
    const auto before = files.size();
    // This page is handled before the mobile one, so in the last two cases it was already stamped
    // as a copy when the error came. Equal bytes show that the copy was not written back.
    const std::string page_before = named(files, "/online/index.html")->bytes;
    auto r = apply_desktop_build(files, {});
    ASSERT_FALSE(r.ok()) << c.says;
    EXPECT_NE(r.error_text().find(c.says), std::string::npos) << r.error_text();
    EXPECT_EQ(files.size(), before);
    EXPECT_EQ(named(files, "/online/index.html")->bytes, page_before);
  }
}

// The table this program links: its record's keys are the files' hashes and
// the "?v=" of their tags in both studio pages.
TEST(DesktopBuildRecord, TheProgramsTableHoldsTheRecordOfItsPages) {
  // No fixture here: the bytes come from the table linked into this program.
  const auto& table = app::embedded_asset_table();
  auto bytes = table.lookup_asset("/DESKTOP-BUILD.json");
  ASSERT_TRUE(bytes.has_value());
  const OJ record = OJ::parse(*bytes);
  EXPECT_EQ(keys_of(record), kKeys);
  for (auto page_path : studio_pages()) {
    auto page = table.lookup_asset(page_path);
    // Stops the test before an empty optional is read.
    ASSERT_TRUE(page.has_value()) << page_path;
    // Fails if anything altered a page between the writing of the record and the building of the
    // table.
    EXPECT_EQ(record["shells"][std::string(page_path.substr(1))]["sha256"], sha256_hex(*page));
    for (const auto& f : injected_files()) {
      auto file = table.lookup_asset(f.path);
      ASSERT_TRUE(file.has_value()) << f.path;
      EXPECT_EQ(record["keys"][std::string(f.key)], sha256_hex(*file).substr(0, 10)) << f.key;
      EXPECT_EQ(query_of(*page, f.path), record["keys"][std::string(f.key)].get<std::string>()) << page_path << " " << f.path;
    }
  }
}

}  // namespace
}  // namespace vt::embed
