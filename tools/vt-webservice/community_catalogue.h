// The stand-in's older community catalogue: whole controller profiles that
// DJs share, with versions, installs, ratings, tests and reports, the
// contribution terms, each device's private copies and the match for a
// connected controller. One entry point answers every path below
// /api/controllers/community for a signed-in device.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/vt-webservice/cloud_drive.h"

namespace vt::webservice {

class CommunityCatalogue {
 public:
  // path: what follows /api/controllers/community ("" or "/..."), query
  // parameters decoded.
  CloudAnswer answer(const std::string& device, const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& query, const nlohmann::json& body);

 private:
  struct Version {
    std::string version;
    nlohmann::json profile;
    std::string changelog;
  };
  struct Mapping {
    std::string id, owner, name, description, manufacturer, model, status = "new", base;
    std::vector<Version> versions;
    std::map<std::string, int> stars;
    unsigned installs = 0, tests_passed = 0, reports = 0;
    bool withdrawn = false, deprecated = false;
  };
  nlohmann::json summary(const Mapping& m) const;
  CloudAnswer submit(const std::string& device, const nlohmann::json& body, const std::string& base);
  CloudAnswer on_mapping(const std::string& device, const std::string& method, const std::vector<std::string>& parts,
                         const std::map<std::string, std::string>& query, const nlohmann::json& body);

  std::mutex mutex_;
  std::map<std::string, Mapping> mappings_;                                   // by id
  std::map<std::string, std::map<std::string, nlohmann::json>> private_;      // device -> id -> record
  std::set<std::string> terms_;                                              // devices that accepted
  unsigned long next_ = 1;
};

}  // namespace vt::webservice
