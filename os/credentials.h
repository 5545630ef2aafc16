// The user's secrets kept by the desktop's secret store (the refresh token of
// the signed-in session). Two back ends: the Secret Service over D-Bus
// (GNOME Keyring, KWallet) and an in-process store that tests drive. There is
// deliberately no file back end: where no secret service answers, reading and
// writing report the store's error, and the sign-in lasts only for the run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/result.h"

namespace vt::os {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `target`; nothing when none is stored; an error
  // with the store's own description (message and code) otherwise.
  virtual Result<std::optional<std::string>> read(const std::string& target) = 0;
  // Stores or replaces the secret under `target`.
  virtual Status write(const std::string& target, const std::string& user,
                       const std::string& secret) = 0;
  // Deletes the secret; a missing one counts as done.
  virtual Status remove(const std::string& target) = 0;
};

// The desktop's Secret Service (libsecret). Every call blocks on D-Bus.
std::unique_ptr<CredentialStore> make_secret_service_store();

// An in-process store. Failures can be injected per operation; an injected
// error stays until it is cleared with an empty optional.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& target) override;
  Status write(const std::string& target, const std::string& user,
               const std::string& secret) override;
  Status remove(const std::string& target) override;

  void fail_reads(std::optional<std::string> error);
  void fail_writes(std::optional<std::string> error);
  void fail_removes(std::optional<std::string> error);

  std::optional<std::string> secret(const std::string& target) const;
  std::optional<std::string> user(const std::string& target) const;
  int writes() const;

 private:
  struct Entry {
    std::string user;
    std::string secret;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> read_error_, write_error_, remove_error_;
  int writes_ = 0;
};

}  // namespace vt::os
