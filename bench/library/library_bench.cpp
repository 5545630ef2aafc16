// The music library at size, in interleaved rounds so that a busy neighbour
// on the core falls on both sides of every ratio alike:
// - browse and search over catalogues of 100,000 and 200,000 songs: per
//   query kind the whole search call, its count and its page, each timed at
//   both sizes in turn (median and 95th percentile; target: every kind's
//   whole call below 10 ms at the 95th percentile at 200,000 songs), and the
//   page's time at 200,000 against 100,000 from each round (min, median and
//   max; a page whose cost does not grow with the catalogue stays near 1;
//   a page past the smaller catalogue's end, such as the middle page of the
//   larger at offset 100,000, has none);
// - the first scan of generated trees of 2,500, 5,000, 10,000 and 20,000
//   files (three in four MP3s with ID3 frames and artwork, the rest small
//   WAVs), each into a new library, the sizes taking turns in every round
//   with 20,000 files' worth of scans each: time per file against the
//   2,500-file tree's in the same round (target: 1.1 or less at 20,000),
//   files per second at 10,000 (target: 5,000 or more), the unchanged rescan
//   of the 10,000-file tree, and beside them a walk that reads every file's
//   tags and writes nothing, the part of a scan the catalogue cannot make
//   faster.
// The catalogues are not analysed: the program never runs ANALYZE, so the
// plans timed here are the ones SQLite picks without statistics, as in the
// program. Read the figures from one run on one core: taskset -c N
// bench_library.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "bench/spread.h"
#include "os/volumes.h"
#include "vt-library/connection.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/scan.h"
#include "vt-library/scan_walker.h"
#include "vt-library/search.h"
#include "vt-library/track.h"

using namespace vt::library;
using vt::bench::load_average;
using vt::bench::percentile;
using vt::bench::spread;
using vt::bench::Spread;
namespace fs = std::filesystem;

namespace {

constexpr std::array<int, 2> kCatalogues = {100'000, 200'000};
constexpr std::array<int, 4> kTrees = {2'500, 5'000, 10'000, 20'000};
constexpr int kQueryRounds = 40;
constexpr int kScanRounds = 5;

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

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double p95(const std::vector<double>& v) { return percentile(v, 0.95); }

// Songs on one mounted drive: 2,000 artists (a few songs without one), words
// from a small vocabulary, tempos from tags or analysis, keys.
struct Catalogue {
  TempFolder dir;
  std::shared_ptr<Library> lib = open_at(dir.path);

  explicit Catalogue(int songs) {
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
    for (int i = 0; i < songs; ++i) {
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
    // Settled as a library is between scans: everything in the database file.
    must(conn->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
  }
};

Catalogue& catalogue(size_t i) {
  static Catalogue small(kCatalogues[0]), large(kCatalogues[1]);
  return i == 0 ? small : large;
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
  // The middle of the larger catalogue, the page farthest from both ends.
  out.push_back({"page_view_middle", {.offset = 100'000, .limit = 400, .all = true}});
  return out;
}

// Per query kind and catalogue: the times of the whole call, the count and
// the page; per round, the page's time at the larger catalogue against the
// smaller.
struct KindFigures {
  std::array<std::vector<double>, 2> whole, count, page;
  std::vector<double> page_growth;
};

std::map<std::string, KindFigures>& kind_figures() {
  static std::map<std::string, KindFigures> m;
  return m;
}

// One round: each part at each catalogue, the catalogues taking turns (the
// first one alternating from round to round).
void BM_Query(benchmark::State& state, std::string name, SearchRequest req) {
  const SearchSql q = search_sql(req);
  const int64_t limit = std::clamp<int64_t>(req.limit, 1, 2000), offset = std::max<int64_t>(req.offset, 0);
  std::array<int64_t, 2> totals{};
  for (size_t c = 0; c < 2; ++c) {
    auto conn = catalogue(c).lib->lock();
    auto n = count_matches(*conn, q);
    if (!n) std::abort();
    totals[c] = n->total;
  }
  KindFigures& f = kind_figures()[name];
  std::array<size_t, 2> rows{};
  int round = 0;
  for (auto _ : state) {
    std::array<double, 2> whole{}, page{};
    for (int turn = 0; turn < 2; ++turn) {
      const size_t c = size_t((turn + round) % 2);
      Library& lib = *catalogue(c).lib;
      auto call = search_tracks(lib, req);
      if (!call) std::abort();
      whole[c] = call->took_ms;
      rows[c] = call->rows.size();
      {
        // The call's two reads timed apart, in one read transaction as the
        // call runs them.
        auto conn = lib.lock();
        Transaction read(*conn);
        must(read.begin());
        auto t0 = std::chrono::steady_clock::now();
        auto n = count_matches(*conn, q);
        if (!n || n->total != totals[c]) std::abort();
        f.count[c].push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        auto p = read_page(*conn, q, *n, offset, limit);
        if (!p) std::abort();
        page[c] = ms_since(t0);
        must(read.commit());
        benchmark::DoNotOptimize(p->data());
      }
      f.whole[c].push_back(whole[c]);
      f.page[c].push_back(page[c]);
    }
    // A page past the smaller catalogue's end is empty there: no growth.
    if (rows[0] > 0) f.page_growth.push_back(page[1] / page[0]);
    ++round;
  }
  state.counters["rows"] = double(rows[1]);
  state.counters["p95_ms_100k"] = p95(f.whole[0]);
  state.counters["p95_ms_200k"] = p95(f.whole[1]);
  if (!f.page_growth.empty()) state.counters["page_200k_per_100k"] = spread(f.page_growth).median;
}

int register_queries() {
  for (const auto& k : query_kinds()) {
    benchmark::RegisterBenchmark(("Query/" + k.name).c_str(), BM_Query, k.name, k.req)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kQueryRounds);
  }
  return 0;
}
const int registered = register_queries();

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

// Front-cover artwork the size a shop's download carries: a JPEG's start
// and end around bytes that do not compress.
std::string cover_art() {
  std::string jpeg = "\xff\xd8\xff\xe0";
  jpeg += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  std::mt19937 rng(11);
  while (jpeg.size() < 40'000) jpeg += char(rng() & 0x7f);
  return jpeg + "\xff\xd9";
}

// A song as a real library holds one: an ID3v2.3 tag with the text frames a
// tagger writes, a comment, the front cover and the tagger's padding, then a
// third of a second of silent MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz).
std::string tagged_mp3(int i, const std::string& cover) {
  std::string frames;
  auto frame = [&](const char* id, const std::string& body) {
    frames += id;
    for (int b = 3; b >= 0; --b) frames += char((body.size() >> (8 * b)) & 0xff);
    frames += std::string(2, '\0');
    frames += body;
  };
  auto text = [&](const char* id, const std::string& value) { frame(id, std::string(1, '\0') + value); };
  text("TIT2", "Song " + std::to_string(i) + " (Extended Mix)");
  text("TPE1", "Artist " + std::to_string(i % 100));
  text("TALB", "Album " + std::to_string(i % 7));
  text("TCON", "House");
  text("TRCK", std::to_string(i % 12 + 1) + "/12");
  text("TYER", "2019");
  text("TBPM", std::to_string(118 + i % 12));
  text("TKEY", std::to_string(i % 12 + 1) + "A");
  frame("COMM", std::string("\0eng\0", 5) + "Purchased from a download shop");
  frame("APIC", std::string("\0image/jpeg\0\x03\0", 14) + cover);
  frames.append(2048, '\0');
  std::string mp3 = std::string("ID3\x03\x00\x00", 6);
  for (int b = 3; b >= 0; --b) mp3 += char((frames.size() >> (7 * b)) & 0x7f);
  mp3 += frames;
  std::string silent(417, '\0');
  silent[0] = '\xff', silent[1] = '\xfb', silent[2] = '\x90', silent[3] = '\x44';
  for (int f = 0; f < 12; ++f) mp3 += silent;
  return mp3;
}

// One folder per tree size on one drive, as artist and album folders: three
// songs in four tagged MP3s with artwork, the rest small WAVs.
struct Trees {
  TempFolder dir;
  fs::path drive = dir.path / "drive";

  Trees() {
    const std::string wav = tiny_wav(), cover = cover_art();
    for (int files : kTrees) {
      for (int i = 0; i < files; ++i) {
        const bool mp3 = i % 4 != 3;
        fs::path p = folder(files) / ("Artist " + std::to_string(i % 100)) / ("Album " + std::to_string(i % 7)) /
                     ("Song " + std::to_string(i) + (mp3 ? ".mp3" : ".wav"));
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << (mp3 ? tagged_mp3(i, cover) : wav);
      }
    }
  }
  static std::string rel(int files) { return "Music" + std::to_string(files); }
  fs::path folder(int files) const { return drive / rel(files); }
};

Trees& trees() {
  static Trees t;
  return t;
}

// A new library whose one chosen folder is the tree of `files` files.
struct ScanLibrary {
  TempFolder data;
  std::shared_ptr<Library> lib = open_at(data.path);
  ScanTarget target;

  explicit ScanLibrary(int files) {
    const Trees& t = trees();
    auto conn = lib->lock();
    must(conn->exec("INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (1, 'serial:1', "
                    "'fixed', '" + t.drive.string() + "', 1);"
                    "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (1, 1, '" +
                    Trees::rel(files) + "', '" + t.folder(files).string() + "', 1)"));
    target = ScanTarget{lib->db_path(), 1, 1, "serial:1", t.folder(files), {}};
  }
  // Milliseconds of one scan as the scan worker runs it.
  double scan() {
    reset_scan_state(lib->scan_state(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = scan_root(target, lib->scan_state(), ScanClock::now());
    const double ms = ms_since(t0);
    if (!r) std::fprintf(stderr, "scan: %s\n", r.error_text().c_str());
    if (!r || !*r) std::abort();
    return ms;
  }
};

// Milliseconds of a walk of the tree that reads every music file's tags, as
// the scan lists and reads them, and writes nothing. Stops the benchmark when
// a tagged song's title does not come back, which would time a reader that
// gave up early.
double tag_walk(int files) {
  size_t read = 0, titled = 0;
  WalkHooks hooks;
  hooks.enter = [](std::string_view, int) { return true; };
  hooks.visit = [&](const WalkEntry& e) {
    auto ext = e.type == WalkEntryType::File ? file_extension(e.path.native()) : std::nullopt;
    if (ext && is_scannable_extension(*ext)) {
      auto tags = read_file_tags(e.path);
      benchmark::DoNotOptimize(tags);
      ++read;
      if (tags && tags->title) ++titled;
    }
    return true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  walk_folder(trees().folder(files), hooks);
  const double ms = ms_since(t0);
  if (read != size_t(files) || titled != size_t(files - files / 4)) std::abort();
  return ms;
}

struct ScanFigures {
  std::map<int, std::vector<double>> first_us, walk_us;  // per file
  std::map<int, std::vector<double>> first_growth, walk_growth;  // against 2,500 files, per round
  std::vector<double> first_files_per_s, rescan_files_per_s;  // 10,000 files
};

ScanFigures& scan_figures() {
  static ScanFigures f;
  return f;
}

// One round: the tree sizes take turns, in an order that turns by one each
// round, and each turn covers 20,000 files, so that every size is timed over
// a stretch as long as the others' (eight first scans of the 2,500-file tree,
// each into a new library, against one of the 20,000-file tree); after each
// first scan of the 10,000-file tree, its unchanged rescan. Then the tag walks
// of the smallest and the largest tree take turns the same way.
void BM_Scans(benchmark::State& state) {
  ScanFigures& f = scan_figures();
  trees();
  constexpr int kTurnFiles = kTrees.back();
  int round = 0;
  for (auto _ : state) {
    std::map<int, double> first, walk;
    for (size_t turn = 0; turn < kTrees.size(); ++turn) {
      const int files = kTrees[(turn + size_t(round)) % kTrees.size()];
      double ms = 0, rescan_ms = 0;
      for (int n = 0; n < kTurnFiles / files; ++n) {
        ScanLibrary one(files);
        ms += one.scan();
        if (files == 10'000) rescan_ms += one.scan();
      }
      first[files] = ms * 1000 / kTurnFiles;
      if (files == 10'000) {
        f.first_files_per_s.push_back(kTurnFiles * 1000 / ms);
        f.rescan_files_per_s.push_back(kTurnFiles * 1000 / rescan_ms);
      }
    }
    for (int turn = 0; turn < 2; ++turn) {
      const int files = (turn + round) % 2 ? kTrees.back() : kTrees.front();
      double ms = 0;
      for (int n = 0; n < kTurnFiles / files; ++n) ms += tag_walk(files);
      walk[files] = ms * 1000 / kTurnFiles;
    }
    for (int files : kTrees) {
      f.first_us[files].push_back(first[files]);
      f.first_growth[files].push_back(first[files] / first[kTrees.front()]);
    }
    for (const auto& [files, us] : walk) {
      f.walk_us[files].push_back(us);
      f.walk_growth[files].push_back(us / walk[kTrees.front()]);
    }
    ++round;
  }
  state.counters["first_files_per_s_10k"] = spread(f.first_files_per_s).median;
  state.counters["per_file_20k_per_2k5"] = spread(f.first_growth[kTrees.back()]).median;
}
BENCHMARK(BM_Scans)->Unit(benchmark::kSecond)->Iterations(kScanRounds)->UseRealTime();

void print_spread(const char* name, const Spread& s, const char* target) {
  std::printf("%-44s %9.2f %9.2f %9.2f  %s\n", name, s.min, s.median, s.max, target);
}

void print_summary() {
  if (!kind_figures().empty()) {
    std::printf("\nload average %s\n", load_average().c_str());
    std::printf("%-22s %17s %17s %17s %17s %20s  %s\n", "query kind (ms)", "whole call median",
                "whole call p95", "count p95", "page p95", "page 200k/100k", "target: whole call");
    std::printf("%-22s %8s %8s %8s %8s %8s %8s %8s %8s %6s %6s %6s  %s\n", "", "100k", "200k", "100k", "200k", "100k",
                "200k", "100k", "200k", "min", "median", "max", "p95 < 10 ms at 200k");
    for (const auto& k : query_kinds()) {
      auto it = kind_figures().find(k.name);
      if (it == kind_figures().end()) continue;
      const KindFigures& f = it->second;
      const double at_large = p95(f.whole[1]);
      std::printf("%-22s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f", k.name.c_str(), spread(f.whole[0]).median,
                  spread(f.whole[1]).median, p95(f.whole[0]), at_large, p95(f.count[0]), p95(f.count[1]),
                  p95(f.page[0]), p95(f.page[1]));
      if (f.page_growth.empty()) {
        std::printf(" %6s %6s %6s", "-", "-", "-");
      } else {
        const Spread g = spread(f.page_growth);
        std::printf(" %6.2f %6.2f %6.2f", g.min, g.median, g.max);
      }
      std::printf("  %s\n", at_large < 10 ? "ok" : "MISSED");
    }
  }
  const ScanFigures& f = scan_figures();
  if (f.first_us.empty()) return;
  std::printf("\nload average %s\n", load_average().c_str());
  std::printf("%-44s %9s %9s %9s  %s\n", "scans (from interleaved rounds)", "min", "median", "max", "target");
  for (int files : kTrees) {
    const std::string n = std::to_string(files);
    print_spread(("first scan, us per file, " + n + " files").c_str(), spread(f.first_us.at(files)), "");
  }
  for (int files : kTrees) {
    if (files == kTrees.front()) continue;
    const Spread s = spread(f.first_growth.at(files));
    const bool target = files == kTrees.back();
    print_spread(("first scan per file, " + std::to_string(files) + " against 2500").c_str(), s,
                 target ? (s.median <= 1.1 ? "<= 1.1 ok" : "<= 1.1 MISSED") : "");
  }
  const Spread rate = spread(f.first_files_per_s);
  print_spread("first scan, files per second, 10000 files", rate, rate.median >= 5000 ? ">= 5000 ok" : ">= 5000 MISSED");
  print_spread("unchanged rescan, files per second, 10000", spread(f.rescan_files_per_s), "");
  for (const auto& [files, us] : f.walk_us) {
    print_spread(("tag walk, us per file, " + std::to_string(files) + " files").c_str(), spread(us), "");
  }
  print_spread("tag walk per file, 20000 against 2500", spread(f.walk_growth.at(kTrees.back())), "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
