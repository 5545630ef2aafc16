// The music library at size: browse and search over a 100,000-song catalogue
// (median and 95th percentile of each query kind: the whole search call, and
// its count and its page timed apart; target: every kind's whole call below
// 10 ms at the 95th percentile), and the scan of a generated 10,000-file tree,
// first and unchanged (files per second; target: 3,000 or more on the first).
// The catalogue is not analysed: the program never runs ANALYZE, so the plans
// timed here are the ones SQLite picks without statistics, as in the program.
// Read the figures from one run on one core: taskset -c N bench_library.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/volumes.h"
#include "vt-library/connection.h"
#include "vt-library/library.h"
#include "vt-library/scan.h"
#include "vt-library/search.h"
#include "vt-library/track.h"

using namespace vt::library;
namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 100'000;
constexpr int kTreeFiles = 10'000;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vt-lib-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct TempFolder {
  fs::path path = make_temp_dir();
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void must(const vt::Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error_text().c_str());
    std::abort();
  }
}

std::shared_ptr<Library> open_at(const fs::path& dir) {
  auto lib = open_library(dir, VolumeProbe(std::make_shared<vt::os::FakeVolumes>()));
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error_text().c_str());
    std::abort();
  }
  return *lib;
}

// 100,000 songs on one mounted drive: 2,000 artists (a few songs without
// one), words from a small vocabulary, tempos from tags or analysis, keys.
struct BigLibrary {
  TempFolder dir;
  std::shared_ptr<Library> lib = open_at(dir.path);

  BigLibrary() {
    auto conn = lib->lock();
    must(conn->exec("INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES "
                    "(1, 'serial:1', 'fixed', '/m', 1);"
                    "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES "
                    "(1, 1, 'Music', '/m/Music', 1); BEGIN"));
    static const char* kWords[] = {"deep", "house", "night", "drive", "love", "fire", "city", "dream",
                                   "bass", "soul",  "tech",  "dub",   "sun",  "moon", "rain", "echo"};
    static const char* kGenres[] = {"House", "Techno", "Drum & Bass", "Disco", "Hip Hop", "Trance"};
    static const char* kKeys[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                                  "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"};
    std::mt19937 rng(7);
    auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
    for (int i = 0; i < kTracks; ++i) {
      std::string title = std::string(pick(kWords)) + " " + pick(kWords) + " " + std::to_string(i % 977);
      std::string file = "t" + std::to_string(i) + ".mp3";
      std::string rel = "Music/" + std::to_string(i % 300) + "/" + file;
      double bpm = 70 + double(rng() % 1200) / 10.0;
      auto st = conn->prepare(
          "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, artist, album, genre, "
          "tag_bpm, bpm, tag_key, duration_ms, file_size, mtime_ms, date_added, last_scanned) "
          "VALUES (?1, 1, 1, ?2, ?3, 'mp3', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1)");
      if (!st) std::abort();
      st->bind(1, track_id_for("serial:1", rel)).bind(2, rel).bind(3, file);
      if (i % 50 == 0) st->bind(4, std::nullopt); else st->bind(4, title);
      if (i % 40 == 0) st->bind(5, std::nullopt); else st->bind(5, "Artist " + std::to_string(rng() % 2000));
      if (i % 3 == 0) st->bind(6, std::nullopt); else st->bind(6, "Album " + std::to_string(rng() % 8000));
      st->bind(7, pick(kGenres));
      if (i % 2) st->bind(8, bpm).bind(9, std::nullopt); else st->bind(8, std::nullopt).bind(9, bpm);
      st->bind(10, pick(kKeys)).bind(11, int64_t(120'000 + rng() % 300'000));
      st->bind(12, int64_t(1'000'000 + i)).bind(13, int64_t(1'700'000'000'000 + i)).bind(14, int64_t(i));
      must(st->run());
    }
    must(conn->exec("COMMIT"));
  }
};

BigLibrary& big() {
  static BigLibrary b;
  return b;
}

// p95 of each figure, for the closing summary.
std::map<std::string, double>& p95s() {
  static std::map<std::string, double> m;
  return m;
}

void report(benchmark::State& state, const std::string& figure, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
  state.counters["p95_ms"] = p95;
  p95s()[figure] = p95;
}

struct QueryKind {
  std::string name;
  SearchRequest req;
};

std::vector<QueryKind> query_kinds() {
  std::vector<QueryKind> out;
  out.push_back({"browse", {}});
  for (int s = 0; s <= int(SortBy::File); ++s) {
    for (bool desc : {false, true}) {
      SearchRequest r;
      r.sort = SortBy(s);
      r.desc = desc;
      out.push_back({std::string("sort_") + sort_by_text(r.sort) + (desc ? "_desc" : "_asc"), r});
    }
  }
  out.push_back({"deep_offset", {.offset = 90'000}});
  out.push_back({"full_text", {.query = "deep night"}});
  out.push_back({"tempo", {.query = "128"}});
  out.push_back({"tempo_range", {.query = "120-124"}});
  out.push_back({"key", {.query = "key:8A"}});
  // What the library view asks when it names no "all": every song, 400 rows.
  out.push_back({"page_view_browse", {.limit = 400, .all = true}});
  out.push_back({"page_view_deep_offset", {.offset = 60'000, .limit = 400, .all = true}});
  return out;
}

int64_t page_limit(const SearchRequest& req) { return std::clamp<int64_t>(req.limit, 1, 2000); }

// Runs `body` once per iteration and reports the median and 95th percentile.
template <class Body>
void time_each(benchmark::State& state, const std::string& figure, Body&& body) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, figure, ms);
}

// The search's count alone.
void BM_QueryCount(benchmark::State& state, std::string figure, SearchRequest req) {
  auto& b = big();
  SearchSql q = search_sql(req);
  time_each(state, figure, [&] {
    auto conn = b.lib->lock();
    auto n = count_matches(*conn, q);
    if (!n) std::abort();
    benchmark::DoNotOptimize(*n);
  });
}

// The search's page alone, placed by the count taken once before.
void BM_QueryPage(benchmark::State& state, std::string figure, SearchRequest req) {
  auto& b = big();
  SearchSql q = search_sql(req);
  int64_t total = 0;
  {
    auto conn = b.lib->lock();
    auto n = count_matches(*conn, q);
    if (!n) std::abort();
    total = *n;
  }
  size_t rows = 0;
  time_each(state, figure, [&] {
    auto conn = b.lib->lock();
    auto page = read_page(*conn, q, total, std::max<int64_t>(req.offset, 0), page_limit(req));
    if (!page) std::abort();
    rows = page->size();
    benchmark::DoNotOptimize(page->data());
  });
  state.counters["rows"] = double(rows);
}

// The whole search call, as the route runs it.
void BM_Search(benchmark::State& state, std::string figure, SearchRequest req) {
  auto& b = big();
  std::vector<double> ms;
  for (auto _ : state) {
    auto page = search_tracks(*b.lib, req);
    if (!page) std::abort();
    ms.push_back(page->took_ms);
  }
  report(state, figure, ms);
}

// A smallest valid WAV file: 16-bit mono, 8 samples of silence.
std::string tiny_wav() {
  std::string w = "RIFF";
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) w += char((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { w += char(v & 0xff); w += char(v >> 8); };
  u32(36 + 16);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  w += "data";
  u32(16);
  w.append(16, '\0');
  return w;
}

struct ScanTree {
  TempFolder dir;
  std::shared_ptr<Library> lib = open_at(dir.path / "data");
  fs::path music = dir.path / "drive" / "Music";

  ScanTree() {
    std::string wav = tiny_wav();
    for (int i = 0; i < kTreeFiles; ++i) {
      fs::path p = music / ("Artist " + std::to_string(i % 100)) / ("Album " + std::to_string(i % 7)) /
                   ("Song " + std::to_string(i) + ".wav");
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << wav;
    }
    auto conn = lib->lock();
    must(conn->exec("INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (1, 'serial:1', "
                    "'fixed', '" + (dir.path / "drive").string() + "', 1);"
                    "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (1, 1, 'Music', "
                    "'" + music.string() + "', 1)"));
  }
  void scan() {
    ScanTarget t{lib->db_path(), 1, 1, "serial:1", music, {}};
    reset_scan_state(lib->scan_state(), 1);
    auto r = scan_root(t, lib->scan_state(), ScanClock::now());
    if (!r) std::fprintf(stderr, "scan: %s\n", r.error_text().c_str());
    if (!r || !*r) std::abort();
  }
  void forget() {
    auto conn = lib->lock();
    auto r = conn->exec("DELETE FROM tracks");
    if (!r) std::fprintf(stderr, "forget: ");
    must(r);
  }
};

ScanTree& tree() {
  static ScanTree t;
  return t;
}

std::map<std::string, double>& files_per_s() {
  static std::map<std::string, double> m;
  return m;
}

void BM_FirstScan(benchmark::State& state) {
  auto& t = tree();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.forget();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    t.scan();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(kTreeFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
  files_per_s()["first scan"] = double(kTreeFiles) * double(state.iterations()) / seconds;
}

void BM_UnchangedRescan(benchmark::State& state) {
  auto& t = tree();
  t.forget();
  t.scan();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    t.scan();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(double(kTreeFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
  files_per_s()["unchanged rescan"] = double(kTreeFiles) * double(state.iterations()) / seconds;
}

BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int register_queries() {
  for (const auto& k : query_kinds()) {
    benchmark::RegisterBenchmark(("Count/" + k.name).c_str(), BM_QueryCount, "Count/" + k.name, k.req)
        ->Unit(benchmark::kMillisecond)->Iterations(40);
    benchmark::RegisterBenchmark(("Page/" + k.name).c_str(), BM_QueryPage, "Page/" + k.name, k.req)
        ->Unit(benchmark::kMillisecond)->Iterations(40);
    benchmark::RegisterBenchmark(("Search/" + k.name).c_str(), BM_Search, "Search/" + k.name, k.req)
        ->Unit(benchmark::kMillisecond)->Iterations(40);
  }
  return 0;
}
const int registered = register_queries();

// The table: per kind the whole call's p95 with its count's and
// page's, then the scans.
void print_summary() {
  std::printf("\n%-24s %12s %12s %12s  %s\n", "query kind (p95, ms)", "whole call", "count", "page", "target");
  for (const auto& k : query_kinds()) {
    auto at = [&](const char* part) {
      auto it = p95s().find(std::string(part) + "/" + k.name);
      return it == p95s().end() ? -1.0 : it->second;
    };
    if (at("Search") < 0) continue;
    std::printf("%-24s %12.2f %12.2f %12.2f  %s\n", k.name.c_str(), at("Search"), at("Count"), at("Page"),
                at("Search") < 10 ? "< 10 ok" : "< 10 MISSED");
  }
  for (const auto& [name, rate] : files_per_s()) {
    std::printf("%-24s %12.0f files/s%s\n", name.c_str(), rate,
                name == "first scan" ? (rate >= 3000 ? "   target >= 3000 ok" : "   target >= 3000 MISSED") : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
