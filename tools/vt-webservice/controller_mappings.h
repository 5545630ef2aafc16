// The stand-in's controller mappings: each signed-in device's own saved
// mappings (overlays over a controller package) and the community shares
// anyone signed in can list. Bodies are checked as the real service checks
// them; a refusal answers 422 with every problem found.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/vt-webservice/cloud_drive.h"

namespace vt::webservice {

class ControllerMappings {
 public:
  // The problems of a save body, each {path, message}; empty when it is good.
  static nlohmann::json validate(const nlohmann::json& body);

  nlohmann::json list_mine(const std::string& device, const std::string& package_id);
  CloudAnswer create(const std::string& device, const nlohmann::json& body);
  CloudAnswer update(const std::string& device, const std::string& id, const nlohmann::json& body);
  CloudAnswer remove(const std::string& device, const std::string& id);

  // Each item says whether `device` shared it (`isMine`).
  nlohmann::json list_community(const std::string& package_id, const std::string& device = {});
  CloudAnswer share(const std::string& device, const nlohmann::json& body);
  // A new version of a share; only its owner may add one. It stays the same
  // mapping: its installs and rating carry over.
  CloudAnswer share_version(const std::string& device, const std::string& id, const nlohmann::json& body);
  // A DJ's install, rating (1 to 5 stars, one per device) and report (a
  // reason of at most 1000 characters) of a community share.
  CloudAnswer install_share(const std::string& id);
  CloudAnswer rate_share(const std::string& device, const std::string& id, const nlohmann::json& body);
  CloudAnswer report_share(const std::string& device, const std::string& id, const nlohmann::json& body);

 private:
  struct Share {
    std::string owner;
    nlohmann::json item;
    std::map<std::string, int> stars;  // by device
    std::vector<std::string> reports;
  };
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, nlohmann::json>> mine_;  // device -> id -> item
  std::map<std::string, Share> community_;                            // by id
  unsigned long next_ = 1;
};

}  // namespace vt::webservice
