// A scan writes one row per file inside a transaction, and the page looks
// songs up by id one at a time; both must stay well under a millisecond.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "os/volumes.h"
#include "vt-library/library.h"
#include "vt-library/track.h"
#include "vt-library/track_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace vt::library;

struct BenchLibrary {
  fs::path dir;
  std::shared_ptr<Library> lib;
  int64_t volume_id = 0;

  BenchLibrary() {
    std::string tmpl = (fs::temp_directory_path() / "vt-lib-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    lib = *open_library(dir, VolumeProbe(std::make_shared<vt::os::FakeVolumes>()));
    auto conn = lib->lock();
    volume_id = *upsert_volume(*conn, VolumeInfo{"serial:00000001", "/m", std::nullopt, VolumeKind::Fixed});
  }
  ~BenchLibrary() {
    lib.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TrackWrite song(int i) const {
    TrackWrite w;
    w.rel_path = "Music/Artist " + std::to_string(i % 97) + "/Song " + std::to_string(i) + ".mp3";
    w.id = track_id_for("serial:00000001", w.rel_path);
    w.volume_id = volume_id;
    w.file_path = "/m/" + w.rel_path;
    w.ext = "mp3";
    w.facts.size = 5'000'000 + uint64_t(i);
    FileTags t;
    t.title = "Song " + std::to_string(i);
    t.artist = "Artist " + std::to_string(i % 97);
    t.codec = "mp3";
    w.tags = t;
    return w;
  }
};

void BM_UpsertTrackInTransaction(benchmark::State& state) {
  BenchLibrary b;
  auto conn = open_library_db(b.lib->db_path());
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)(*conn)->exec("BEGIN");
    state.ResumeTiming();
    for (int k = 0; k < 100; ++k) benchmark::DoNotOptimize(upsert_track(**conn, b.song(i++)));
    state.PauseTiming();
    (void)(*conn)->exec("COMMIT");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_UpsertTrackInTransaction);

void BM_TrackById(benchmark::State& state) {
  BenchLibrary b;
  std::vector<std::string> ids;
  {
    auto conn = b.lib->lock();
    (void)conn->exec("BEGIN");
    for (int i = 0; i < 20000; ++i) {
      auto w = b.song(i);
      (void)upsert_track(*conn, w);
      if (i % 100 == 0) ids.push_back(w.id);
    }
    (void)conn->exec("COMMIT");
  }
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(track_by_id(*b.lib, ids[n++ % ids.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackById);

}  // namespace

BENCHMARK_MAIN();
