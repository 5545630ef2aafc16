/*
 * Turns a collected front-end list into the desktop build: keyed script and stylesheet tags in the
 * studio pages, plus a JSON record of them. apply_desktop_build indexes the list by path, hashes
 * each injected file into a short key, stamps the keys into copies of the pages and hashes those
 * copies. Only then does it write to the list, so each error return leaves the list as it was. The
 * list must arrive in path order, because the record's place is found by binary search.
 */
#include "tools/vt-embed/desktop_build_record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

namespace vt::embed {

namespace {

// The steps that made the studio pages, in the order they were applied.
const std::vector<std::string_view>& page_steps() {
  // These names are only copied into each page's "applied" list; a name added here changes the
  // record, not the pages.
  static const std::vector<std::string_view> steps = {
      "drop-font-preconnect", "local-fonts", "platform-script", "idle-policy", "library-css", "library-script",
      "native-midi-script", "native-audio-script", "native-decks-script", "second-screen-script",
      "library-window-script", "native-sampler-script", "native-recorder-script", "stems-cache-script",
      "cloud-library-script", "windows-integration-script"};
  return steps;
}

// The other patched file and its step.
constexpr std::string_view kEnginePath = "/online/js/engine-ddj-v126.js";
constexpr std::string_view kEngineStep = "cached-waveform";
constexpr std::string_view kRecordPath = "/DESKTOP-BUILD.json";
constexpr size_t kKeyDigits = 10;

// Sets the query of every tag attribute naming `path` (src="/..."[?...]") to
// "?v=" + key; answers whether one was found.
bool stamp(std::string& page, std::string_view path, std::string_view key) {
  bool found = false;
  size_t at = 0;
  while ((at = page.find(path, at)) != std::string::npos) {
    const size_t end = at + path.size();
    // The path must start the attribute value, so a longer path that merely ends in this one is
    // passed over.
    const bool starts_value = at >= 2 && page[at - 1] == '"' && page[at - 2] == '=';
    // The path must also end here: a search for "/a.js" must not stamp "/a.json".
    if (!starts_value || end >= page.size() || (page[end] != '"' && page[end] != '?')) {
      at = end;
      continue;
    }
    const size_t close = page.find('"', end);
    // With no closing quote there is no value to replace; stamps made earlier in the page still
    // count as found.
    if (close == std::string::npos) break;
    const std::string query = "?v=" + std::string(key);
    // Replaces everything up to the closing quote, so /a.js?v=1" becomes /a.js?v=KEY". Without an
    // old query the replaced length is 0 and this is a plain insertion.
    page.replace(end, close - end, query);
    found = true;
    at = end + query.size();
  }
  return found;
}

}  // namespace

// The order here becomes the order of "keys" in the record, and each key must be distinct or a
// later file's hash would overwrite an earlier one's.
const std::vector<InjectedFile>& injected_files() {
  static const std::vector<InjectedFile> files = {
      {"platform", "/online/desktop/platform.js"},
      {"idle", "/online/desktop/idle-policy.js"},
      {"fonts", "/online/desktop/fonts/fonts.css"},
      {"library", "/online/desktop/library-bridge.js"},
      {"libraryCss", "/online/desktop/library-bridge.css"},
      {"nativeMidi", "/online/desktop/native-midi.js"},
      {"nativeAudio", "/online/desktop/native-audio.js"},
      {"nativeDecks", "/online/desktop/native-decks.js"},
      {"secondScreen", "/online/desktop/second-screen.js"},
      {"libraryWindow", "/online/desktop/library-window.js"},
      {"nativeSampler", "/online/desktop/native-sampler.js"},
      {"nativeRecorder", "/online/desktop/native-recorder.js"},
      {"stemsCache", "/online/desktop/stems-cache.js"},
      {"cloudLibrary", "/online/desktop/cloud-library.js"},
      {"windowsIntegration", "/online/desktop/windows-integration.js"},
  };
  return files;
}

const std::vector<std::string_view>& studio_pages() {
  static const std::vector<std::string_view> pages = {"/online/index.html", "/online/mobile/index.html"};
  return pages;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so byte 0x4f gives "4f"; a 32-byte SHA-256 digest gives 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string iso8601_utc(int64_t unix_ms) {
  // A negative time becomes 1970, which also keeps the millisecond remainder from going negative.
  const int64_t ms = std::max<int64_t>(unix_ms, 0);
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[96];  // room for any int the format could print
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return text;
}

Result<void> apply_desktop_build(std::vector<SourceFile>& files, const BuildTimes& times) {
  std::map<std::string_view, size_t> index;
  // The map's keys are views into the paths in `files`, so the list must not grow or be reordered
  // while the map is in use.
  for (size_t i = 0; i < files.size(); ++i) index.emplace(files[i].path, i);
  auto find = [&](std::string_view path) -> const SourceFile* {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &files[it->second];
  };
  // This also stops a second run over the same list.
  if (find(kRecordPath)) return Error{"The front end already holds " + std::string(kRecordPath) + ": the build writes it."};

  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  for (const auto& f : injected_files()) {
    const SourceFile* file = find(f.path);
    if (!file) return Error{"The desktop build needs " + std::string(f.path) + " (\"" + std::string(f.key) + "\"), which is missing."};
    keys[std::string(f.key)] = sha256_hex(file->bytes).substr(0, kKeyDigits);
  }

  std::vector<std::pair<size_t, std::string>> stamped;
  nlohmann::ordered_json shells = nlohmann::ordered_json::object();
  for (std::string_view page_path : studio_pages()) {
    const SourceFile* page = find(page_path);
    if (!page) return Error{"The desktop build needs the studio page " + std::string(page_path) + ", which is missing."};
    // Stamping a copy means a missing tag in the second page cannot leave the first one already
    // changed.
    std::string bytes = page->bytes;
    for (const auto& f : injected_files()) {
      if (!stamp(bytes, f.path, keys[std::string(f.key)].get<std::string>()))
        return Error{"The studio page " + std::string(page_path) + " has no tag for " + std::string(f.path) + "."};
    }
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (auto s : page_steps()) steps.push_back(std::string(s));
    // Hashed after stamping, so the hash covers the bytes that go into the table. The key drops
    // the leading slash: "online/index.html".
    shells[std::string(page_path.substr(1))] = {{"applied", steps}, {"sha256", sha256_hex(bytes)}};
    stamped.emplace_back(index[page_path], std::move(bytes));
  }

  nlohmann::ordered_json patched = nlohmann::ordered_json::object();
  // Unlike the injected files, this one may be absent; "files" is then an empty object.
  if (const SourceFile* engine = find(kEnginePath)) {
    patched[std::string(kEnginePath.substr(1))] = {{"applied", {std::string(kEngineStep)}}, {"sha256", sha256_hex(engine->bytes)}};
  }

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["builtAt"] = iso8601_utc(times.built_ms);
  record["upstreamSyncedAt"] = iso8601_utc(times.upstream_synced_ms);
  record["keys"] = std::move(keys);
  record["shells"] = std::move(shells);
  record["webAhead"] = nlohmann::ordered_json::object();
  record["files"] = std::move(patched);

  // Pages go back by index, so this must come before the insert below, which shifts later entries.
  for (auto& [i, bytes] : stamped) files[i].bytes = std::move(bytes);
  SourceFile out{std::string(kRecordPath), record.dump(2) + "\n"};
  // std::move is only a cast here: lower_bound still reads the path in `out` before insert moves
  // from it.
  files.insert(std::lower_bound(files.begin(), files.end(), out, [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; }),
               std::move(out));
  return {};
}

}  // namespace vt::embed
