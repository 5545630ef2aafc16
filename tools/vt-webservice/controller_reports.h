// The stand-in's controller reports: a DJ's issue reports and community
// beta submissions, kept in memory for the tests to read back. An issue
// report is refused unless it holds only the fields a report may carry.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/vt-webservice/cloud_drive.h"

namespace vt::webservice {

class ControllerReports {
 public:
  CloudAnswer issue_report(const std::string& device, const nlohmann::json& body);
  CloudAnswer beta_submit(const std::string& device, const nlohmann::json& body);

  nlohmann::json issue_reports() const;
  nlohmann::json beta_submissions() const;

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> issues_;       // oldest first, each with its device
  std::vector<nlohmann::json> submissions_;  // likewise
};

}  // namespace vt::webservice
