// The answer builders and input readers every native route family uses, so
// the page sees one answer form everywhere: a JSON body with its status, and
// on failure an object whose "error" holds a sentence for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/protocol/request.h"
#include "os/result.h"
#include "os/strict_json.h"

namespace vt::app {

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
// nlohmann's object is a std::map, so keys come out in ascending byte order.
inline std::string json_text(const nlohmann::json& value) { return os::dump_compact(value); }

// `status` with "Content-Type: application/json; charset=utf-8" then
// "Cache-Control: no-store", and the value's JSON text as body.
ProtocolResponse json_response(int status, const nlohmann::json& value);

// 200 with "Content-Type: application/octet-stream" then
// "Cache-Control: no-store", and the bytes as body.
ProtocolResponse bytes_response(std::string bytes);

// A JSON answer whose body is {"error": message}.
ProtocolResponse error_response(int status, std::string_view message);
ProtocolResponse error_response_owned(int status, std::string message);

// 500 with the failure's own description as the error sentence: the answer
// when a call into the desktop shell or into a blocking task failed.
ProtocolResponse internal_error_response(Error error);

// Why a cloud song could not be made local.
enum class CloudFetchErrorKind { InternetRequired, CloudNotConnected, DiskFull, Other };

struct CloudFetchError {
  CloudFetchErrorKind kind = CloudFetchErrorKind::Other;
  std::string message;
};

// {"code": ..., "error": message}; the caller picks the status.
nlohmann::json cloud_error_json(CloudFetchError error);

// The MIME type of a song file by its exact lower-case extension without the
// dot; anything else (upper case too) is "application/octet-stream".
std::string_view audio_mime_for_extension(std::string_view extension);

// application/x-www-form-urlencoded parsing of a query (without "?"): empty
// pieces skipped, "+" is a space, percent-decoded, invalid UTF-8 replaced; a
// key given twice keeps its last value.
std::unordered_map<std::string, std::string> parse_query_params(std::string_view query);

// A request body read leniently: an empty body or one that is not JSON
// counts as null.
nlohmann::json lenient_json_body(std::string_view body);

// The elements of a JSON array that are integers in 0..255, in order; every
// other element is skipped, and a value that is not an array gives nothing.
std::vector<std::uint8_t> json_bytes_array(const nlohmann::json& value);

}  // namespace vt::app
