// The stand-in's account side of the studio, one account per signed-in
// device (so page tests that run at once never see each other's state): the
// profile with its feature-tour flag, the first-mix progress and its two demo
// songs (generated tones), announcements a test published with their read
// state, help and usage reports, and for an administrator account the
// machine-state mirror: the live state the studio posts, a pending restore a
// test sets, and the restore logs. The routes of web_service.cpp answer from
// here; "/test/devices/{device id}/..." steers and reads a device's account.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/vt-webservice/cloud_drive.h"

namespace vt::webservice {

class StudioAccounts {
 public:
  // At approval: the role the approver chose, and whether the account has
  // already been past the first run (tour seen, first mix hidden).
  void sign_in(const std::string& device, bool admin, bool past_first_run);
  bool is_admin(const std::string& device);

  // The access answer's user, for this device's account.
  nlohmann::json user(const std::string& device);
  nlohmann::json profile(const std::string& device);
  CloudAnswer mark_tour(const std::string& device, const nlohmann::json& body);
  nlohmann::json first_mix(const std::string& device);
  CloudAnswer save_first_mix(const std::string& device, const nlohmann::json& body);
  // A demo song's WAV bytes; nothing for an unknown id.
  static std::optional<std::string> demo_audio(const std::string& id);

  nlohmann::json announcements(const std::string& device, bool whats_new);
  CloudAnswer announcement_event(const std::string& device, const std::string& id, const std::string& event);
  CloudAnswer read_all(const std::string& device);
  CloudAnswer report(const std::string& device, const std::string& kind, const nlohmann::json& body);

  // Administrators only: 403 for anyone else.
  CloudAnswer post_live_state(const std::string& device, const nlohmann::json& body);
  CloudAnswer pending_restore(const std::string& device);
  CloudAnswer clear_pending_restore(const std::string& device);
  CloudAnswer restore_log(const std::string& device, const std::string& snapshot_id, const nlohmann::json& body);

  // Test controls.
  CloudAnswer set_pending_restore(const std::string& device, const nlohmann::json& body);
  CloudAnswer publish(const std::string& device, const nlohmann::json& body);
  nlohmann::json state(const std::string& device);

 private:
  struct Account {
    bool admin = false;
    bool tour_seen = false;
    std::string tour_language;
    nlohmann::json first_mix = {{"done", false}, {"tracks", nlohmann::json::array()}, {"completedAt", nullptr}, {"hidden", false}};
    nlohmann::json announcements = nlohmann::json::array();  // {id, title, body, whatsNew, read, dismissed, events}
    long long usage_seconds = 0;
    nlohmann::json reports = nlohmann::json::array();  // help and usage reports, oldest first
    nlohmann::json live;                               // the latest mirrored state
    int live_posts = 0;
    nlohmann::json pending;                            // null, or {snapshotId, name, restoreMode, state}
    nlohmann::json restore_logs = nlohmann::json::array();
  };
  Account& account_locked(const std::string& device) { return accounts_[device]; }
  std::optional<CloudAnswer> refuse_non_admin_locked(const Account& a) const;

  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
};

}  // namespace vt::webservice
