// The outcome of one exchange with the web service: the whole answer, or an
// error that says whether the service could not be reached.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "app/http/http_headers.h"

namespace vt::app {

struct WebsiteAnswer {
  uint16_t status = 0;
  HeaderList headers;
  std::string body;
};

struct WebsiteError {
  enum Kind { Offline, Other };
  Kind kind = Other;
  std::string text;
  // An `Other` that is the service's fault: an answer too large or not HTTP.
  bool bad_answer = false;
};

const char* website_error_name(WebsiteError::Kind kind);  // "Offline", "Other"

using WebsiteOutcome = std::variant<WebsiteAnswer, WebsiteError>;

}  // namespace vt::app
