// Per-request costs of the scheme's hot path: the guard and route choice
// (a handful of prefix comparisons), and an embedded-file answer, which is
// one hash, one comparison and a full decompression every time (generated
// files, and the real script bench/loopback fetches).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/assets/asset_table.h"
#include "app/protocol/origin_guard.h"
#include "app/protocol/router.h"
#include "tools/vt-embed/asset_blob_builder.h"

namespace {

struct BenchTable {
  std::string blob;
  vt::app::AssetTable table;
};

// 700 script-sized files and one large runtime-sized file.
const BenchTable& bench_table() {
  static const BenchTable* built = [] {
    std::vector<vt::embed::SourceFile> files;
    for (int i = 0; i < 700; ++i) {
      std::string text;
      for (int line = 0; line < 400; ++line) text += "window.Vantz" + std::to_string(i) + ".x" + std::to_string(line) + " = 1;\n";
      files.push_back({"/online/js/file" + std::to_string(i) + ".js", text});
    }
    std::string big;
    for (int i = 0; big.size() < (size_t(4) << 20); ++i) big += std::to_string(i * 2654435761u) + ",";
    files.push_back({"/online/assets/runtime.wasm", big});
    auto* out = new BenchTable;
    out->blob = std::move(vt::embed::build_asset_blob(files)).value();
    out->table = std::move(vt::app::parse_asset_blob(out->blob)).value();
    return out;
  }();
  return *built;
}

void BM_ChooseRouteFamily(benchmark::State& state) {
  const char* paths[] = {"/api/v1/me", "/__desktop/library/browse", "/__desktop/stems/lookup", "/__desktop/info",
                         "/online/js/studio.js"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vt::app::choose_route_family(paths[i++ % 5], "GET"));
  }
}
BENCHMARK(BM_ChooseRouteFamily);

void BM_FindEntry(benchmark::State& state) {
  const auto& table = bench_table().table;
  for (auto _ : state) benchmark::DoNotOptimize(table.find("/online/js/file350.js"));
}
BENCHMARK(BM_FindEntry);

void BM_ServeScript(benchmark::State& state) {
  vt::app::AppHandle app{nullptr, &bench_table().table, nullptr};
  for (auto _ : state) {
    vt::app::ProtocolRequest request;
    request.uri = "vantztolve://localhost/online/js/file350.js";
    request.headers.add("Origin", "vantztolve://localhost");
    benchmark::DoNotOptimize(vt::app::handle_protocol_request(app, std::move(request)));
  }
}
BENCHMARK(BM_ServeScript);

// The loopback benchmark's script from the table linked into the program:
// real front-end text, whose decompression costs several times the
// generated files' above.
void BM_ServeFrontEndScript(benchmark::State& state) {
  vt::app::AppHandle app{nullptr, &vt::app::embedded_asset_table(), nullptr};
  for (auto _ : state) {
    vt::app::ProtocolRequest request;
    request.uri = "vantztolve://localhost/online/js/cloud.js";
    benchmark::DoNotOptimize(vt::app::handle_protocol_request(app, std::move(request)));
  }
}
BENCHMARK(BM_ServeFrontEndScript);

void BM_ServeLargeFile(benchmark::State& state) {
  vt::app::AppHandle app{nullptr, &bench_table().table, nullptr};
  int64_t bytes = 0;
  for (auto _ : state) {
    vt::app::ProtocolRequest request;
    request.uri = "vantztolve://localhost/online/assets/runtime.wasm";
    bytes += int64_t(vt::app::handle_protocol_request(app, std::move(request)).body.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServeLargeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
