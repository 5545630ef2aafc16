// One input: the first line is the request path (raw bytes, anything at all),
// the second the Origin header, the rest the body. Whatever comes in, the
// answer must be one of the router's forms and a file answer must be a file
// of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/assets/asset_table.h"
#include "app/protocol/origin_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = input.find('\n');
  std::string_view path = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  auto second = rest.find('\n');
  std::string_view origin = rest.substr(0, second);
  std::string_view body = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  const vt::app::AssetTable& table = vt::app::embedded_asset_table();
  vt::app::AppHandle app{nullptr, &table, nullptr};
  vt::app::ProtocolRequest request;
  request.method = body.empty() ? "GET" : "POST";
  request.uri = "vantztolve://localhost" + std::string(path);
  if (!origin.empty()) request.headers.add("Origin", std::string(origin));
  request.body = std::string(body);
  vt::app::ProtocolResponse r = vt::app::handle_protocol_request(app, std::move(request));

  if (r.status == 403) {
    if (r.headers.first("x-content-type-options")) std::abort();
  } else if (r.headers.count("x-content-type-options") != 1) {
    std::abort();
  }
  if (r.status == 200 && r.headers.first("referrer-policy") == nullptr && r.body.size() > 0) {
    // A non-page file: its bytes must be exactly one stored file.
    bool found = false;
    for (const auto& entry : table.files.entries) {
      if (auto bytes = table.lookup_asset(entry.path); bytes && *bytes == r.body) found = true;
    }
    if (!found) std::abort();
  }
  return 0;
}
