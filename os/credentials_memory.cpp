/*
 * Keeps secrets in a map by target, with one optional injected error for each of reading, writing
 * and removing. These operations look at their error first and, when it is set, return it without
 * touching the map. One mutex guards the map, the errors and the write count, so a test can inject
 * failures while other threads use the store.
 */
#include "os/credentials.h"

namespace vt::os {

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& target) {
  std::lock_guard lock(mutex_);
  if (read_error_) return Error{*read_error_};
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second.secret};
}

Status MemoryCredentialStore::write(const std::string& target, const std::string& user,
                                    const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (write_error_) return Error{*write_error_};
  entries_[target] = Entry{user, secret};
  // Counts successful writes, replacements included: two writes to one target add 2, a refused one
  // adds nothing.
  ++writes_;
  return {};
}

Status MemoryCredentialStore::remove(const std::string& target) {
  std::lock_guard lock(mutex_);
  if (remove_error_) return Error{*remove_error_};
  entries_.erase(target);
  return {};
}

void MemoryCredentialStore::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void MemoryCredentialStore::fail_removes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

// Looks past an injected read error, so a test can see what is stored while reads fail.
std::optional<std::string> MemoryCredentialStore::secret(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second.secret;
}

std::optional<std::string> MemoryCredentialStore::user(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second.user;
}

int MemoryCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vt::os
