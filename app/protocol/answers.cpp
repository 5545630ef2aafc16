#include "app/protocol/answers.h"

#include "app/http/url_decoding.h"
#include "os/strict_json.h"

namespace vt::app {

ProtocolResponse json_response(int status, const nlohmann::json& value) {
  ProtocolResponse response;
  response.status = status;
  response.headers.add("Content-Type", "application/json; charset=utf-8");
  response.headers.add("Cache-Control", "no-store");
  response.body.reserve(128);
  response.body += json_text(value);
  return response;
}

ProtocolResponse bytes_response(std::string bytes) {
  ProtocolResponse response;
  response.status = 200;
  response.headers.add("Content-Type", "application/octet-stream");
  response.headers.add("Cache-Control", "no-store");
  response.body = std::move(bytes);
  return response;
}

ProtocolResponse error_response(int status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return json_response(status, body);
}

ProtocolResponse error_response_owned(int status, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(message);
  return json_response(status, body);
}

ProtocolResponse internal_error_response(Error error) {
  return error_response_owned(500, std::move(error.text));
}

nlohmann::json cloud_error_json(CloudFetchError error) {
  std::string_view code = "cloud_failed";
  switch (error.kind) {
    case CloudFetchErrorKind::InternetRequired: code = "internet_required"; break;
    case CloudFetchErrorKind::CloudNotConnected: code = "cloud_not_connected"; break;
    case CloudFetchErrorKind::DiskFull: code = "disk_full"; break;
    case CloudFetchErrorKind::Other: break;
  }
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::string(code);
  body["error"] = std::move(error.message);
  return body;
}

std::string_view audio_mime_for_extension(std::string_view extension) {
  struct Row {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Row kRows[] = {
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},    {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},  {"aac", "audio/aac"},    {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},  {"opus", "audio/ogg"},   {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"}, {"wma", "audio/x-ms-wma"}, {"flac", "audio/flac"},
  };
  for (const auto& row : kRows) {
    if (row.extension == extension) return row.mime;
  }
  return "application/octet-stream";
}

namespace {

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return percent_decode_lossy(plus_as_space);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_query_params(std::string_view query) {
  std::unordered_map<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

nlohmann::json lenient_json_body(std::string_view body) {
  auto parsed = os::parse_json(body);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

std::vector<std::uint8_t> json_bytes_array(const nlohmann::json& value) {
  std::vector<std::uint8_t> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned()) {
      auto n = element.get<std::uint64_t>();
      if (n < 256) out.push_back(std::uint8_t(n));
    } else if (element.is_number_integer()) {
      auto n = element.get<std::int64_t>();
      if (n >= 0 && n < 256) out.push_back(std::uint8_t(n));
    }
  }
  return out;
}

}  // namespace vt::app
