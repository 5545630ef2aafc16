/*
 * Builds the answers of the native routes and reads their inputs. The JSON answers, errors
 * included, go through `json_response`, which keeps their headers and text form the same; only raw
 * bytes take a separate path. The number readers report bad input as an empty optional, leaving
 * the caller to choose a default or an error.
 */
#include "app/protocol/answers.h"

#include <nlohmann/json.hpp>

#include "app/http/url_decoding.h"
#include "os/strict_json.h"

namespace vt::app {

std::string json_text(const nlohmann::json& value) { return os::dump_compact(value); }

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

// Takes the message by value and moves it into the body, sparing the copy that the view form has
// to make.
ProtocolResponse error_response_owned(int status, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(message);
  return json_response(status, body);
}

ProtocolResponse internal_error_response(Error error) {
  return error_response_owned(500, std::move(error.text));
}

// Gives a body without a status, so it still has to pass through `json_response` to become an
// answer.
nlohmann::json cloud_error_json(CloudFetchError error) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = cloud_error_code(error.kind);
  body["error"] = std::move(error.message);
  return body;
}

std::string_view audio_mime_for_extension(std::string_view extension) {
  struct Row {
    std::string_view extension;
    std::string_view mime;
  };
  // Static storage keeps the returned view valid after the call.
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

std::unordered_map<std::string, std::string> request_query_map(const ProtocolRequest& request) {
  return parse_query_params(request.query());
}

std::optional<std::string> query_param(const std::unordered_map<std::string, std::string>& params,
                                       const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Absent and empty text both give none. "+5" reads as 5 and "007" as 7, while "+", "++5", "-1" and
// " 5" are refused.
std::optional<uint64_t> parse_u64_param(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a last digit of 5 gives exactly 2^64-1 and passes; for a 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint32_t> parse_query_u32(const std::optional<std::string>& text) {
  auto v = parse_u64_param(text);
  // Range-checked before the cast, which would otherwise cut off the high bits: 4294967295 passes,
  // 4294967296 gives none instead of 0.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

ProtocolResponse io_error_response(const Error& error) { return error_response(500, error.text); }

ProtocolResponse json_ok_response(nlohmann::json value) { return json_response(200, value); }

// A body holding the JSON text `null` can't be told apart here from an unreadable one.
nlohmann::json lenient_json_body(std::string_view body) { return os::parse_json_or_null(body); }

}  // namespace vt::app
