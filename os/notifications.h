// Desktop notifications: libnotify when a notification daemon answers,
// otherwise each notification is recorded and nothing is shown.
#pragma once

#include <string>
#include <vector>

namespace vt::os {

struct Notification {
  std::string title;
  std::string body;
};

class Notifier {
 public:
  // Connects lazily on the first notification.
  explicit Notifier(std::string app_name);
  // True when a daemon showed it; false when it was only recorded.
  bool show(const Notification& n);
  // Every notification asked for, shown or not (newest last, at most 100).
  std::vector<Notification> recorded() const;
  bool daemon_available();

 private:
  std::string app_name_;
};

}  // namespace vt::os
