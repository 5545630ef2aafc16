// Why a cloud song could not be made local: what the fetch of a cloud song
// answers, and what the media and preview routes turn into their codes.
#pragma once

#include <string>

namespace vt::app {

enum class CloudFetchErrorKind { InternetRequired, CloudNotConnected, DiskFull, Other };

struct CloudFetchError {
  CloudFetchErrorKind kind = CloudFetchErrorKind::Other;
  std::string message;
};

}  // namespace vt::app
