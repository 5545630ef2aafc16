// The stand-in's cloud drives: one made-up drive per provider and signed-in
// device (folders, songs of generated sound, other files, paging and
// search), each device's connections with their sync folders, and failures a
// test switches on ("reauth", "missing_scope", "rate_limited"). The routes of
// web_service.cpp answer from here; a test steers a device's drives through
// "/test/cloud/{device id}/{provider}".
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt::webservice {

struct CloudAnswer {
  int status = 200;
  nlohmann::json body;
};

class CloudDrives {
 public:
  static bool known_provider(const std::string& provider);

  nlohmann::json providers(const std::string& device);
  CloudAnswer files(const std::string& device, const std::string& provider, const std::string& folder_id,
                    const std::string& query, const std::string& page_token);
  // A drive file's bytes: a song of generated sound or an uploaded file.
  std::optional<std::string> content(const std::string& device, const std::string& provider, const std::string& id);
  CloudAnswer disconnect(const std::string& device, const std::string& provider);
  CloudAnswer select_folders(const std::string& device, const std::string& provider, const nlohmann::json& body);
  CloudAnswer sync(const std::string& device, const std::string& provider);
  CloudAnswer create_folder(const std::string& device, const std::string& provider, const nlohmann::json& body);
  CloudAnswer upload(const std::string& device, const std::string& provider, const std::string& name,
                     const std::string& parent_id, std::string bytes);
  // The outcome of the drive's sign-in ("connected" or "error") and its
  // message; a success connects the drive.
  std::pair<std::string, std::string> connect(const std::string& device, const std::string& provider);

  // Test controls: status, failure, connect outcome and message, the
  // connection's last error message.
  CloudAnswer steer(const std::string& device, const std::string& provider, const nlohmann::json& body);
  nlohmann::json state(const std::string& device);

  static nlohmann::json picker_session();
  static nlohmann::json integrations_config();

 private:
  struct Entry {
    std::string id, name, parent;
    bool folder = false;
    double hz = 0;  // a song's tone
    std::string bytes;  // an uploaded file's content
  };
  struct Drive {
    std::string status;  // "" (not connected), "connected", "reauth_required"
    std::string failure, connect_outcome = "connected", connect_message, last_error;
    long long connected_at = 0;  // when the connection was last made
    std::vector<std::pair<std::string, std::string>> selected;  // sync folders {id, name}
    std::set<std::string> synced;                               // files Sync Now already gave
    std::vector<Entry> added;                                   // new folders and uploads
    int made = 0;
  };

  Drive& drive_locked(const std::string& device, const std::string& provider);
  std::vector<Entry> entries_locked(const Drive& d) const;
  nlohmann::json entry_json(const std::string& provider, const Entry& e) const;
  std::optional<CloudAnswer> failure_locked(const Drive& d) const;

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Drive>> devices_;
};

}  // namespace vt::webservice
