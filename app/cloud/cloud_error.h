// Why a cloud song could not be made local: what the fetch of a cloud song
// answers, and what the media and preview routes turn into their codes.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vt::app {

enum class CloudFetchErrorKind { InternetRequired, CloudNotConnected, DiskFull, Other };

struct CloudFetchError {
  CloudFetchErrorKind kind = CloudFetchErrorKind::Other;
  std::string message;
};

// "internet_required", "cloud_not_connected", "disk_full" or "cloud_failed".
inline const char* cloud_error_code(CloudFetchErrorKind kind) {
  switch (kind) {
    case CloudFetchErrorKind::InternetRequired: return "internet_required";
    case CloudFetchErrorKind::CloudNotConnected: return "cloud_not_connected";
    case CloudFetchErrorKind::DiskFull: return "disk_full";
    case CloudFetchErrorKind::Other: break;
  }
  return "cloud_failed";
}

// A value, or the cloud error with its kind.
template <class T>
class [[nodiscard]] CloudResult {
 public:
  CloudResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  CloudResult(CloudFetchError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  const CloudFetchError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CloudFetchError> v_;
};

}  // namespace vt::app
