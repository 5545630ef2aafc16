// The answer builders and input readers every native route family uses, so
// the page sees one answer form everywhere: a JSON body with its status, and
// on failure an object whose "error" holds a sentence for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "app/cloud/cloud_error.h"
#include "app/protocol/request.h"
#include "os/result.h"

namespace vt::app {

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
// nlohmann's object is a std::map, so keys come out in ascending byte order.
std::string json_text(const nlohmann::json& value);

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

// {"code": ..., "error": message}; the caller picks the status.
nlohmann::json cloud_error_json(CloudFetchError error);

// The MIME type of a song file by its exact lower-case extension without the
// dot; anything else (upper case too) is "application/octet-stream".
std::string_view audio_mime_for_extension(std::string_view extension);

// The request's query (after "?") decoded as form data; a repeated name
// keeps its last value; empty without a query.
std::unordered_map<std::string, std::string> request_query_map(const ProtocolRequest& request);
// The parameter's text, or none when absent.
std::optional<std::string> query_param(const std::unordered_map<std::string, std::string>& params,
                                       const std::string& name);
// Decimal digits with one optional leading "+"; none for anything else or
// a value above 2^64-1 (2^32-1 for the 32-bit form).
std::optional<uint64_t> parse_u64_param(const std::optional<std::string>& value);
std::optional<uint32_t> parse_query_u32(const std::optional<std::string>& text);

// 500 {"error": the error's text}, and 200 with the value.
ProtocolResponse io_error_response(const Error& error);
ProtocolResponse json_ok_response(nlohmann::json value);

// A request body read leniently: an empty body or one that is not JSON
// counts as null.
nlohmann::json lenient_json_body(std::string_view body);

}  // namespace vt::app
