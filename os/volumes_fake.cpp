// The in-process drive set tests drive: plug, unplug and change drives
// between two polls of the drive watcher.
#include <algorithm>

#include "os/volumes.h"

namespace vt::os {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Whether `root` is a whole-component prefix of `path`.
bool under_root(const std::string& path, const std::string& root) {
  // The check for an empty root also guards back() below, which needs at least one character.
  if (root.empty() || path.size() < root.size()) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  // "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab", where the character after the root is "b". A root
  // that itself ends in a separator, such as "D:\", needs no further one.
  return path.size() == root.size() || is_sep(root.back()) || is_sep(path[root.size()]);
}

}  // namespace

void FakeVolumes::plug(Drive drive) {
  std::lock_guard lock(mu_);
  std::string root = drive.root;
  // Plugging a root that is already present replaces its whole drive, label and serial included.
  drives_[root] = std::move(drive);
}

void FakeVolumes::unplug(const std::string& root) {
  std::lock_guard lock(mu_);
  drives_.erase(root);
}

void FakeVolumes::relabel(const std::string& root, std::string label) {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would plug a blank drive for an unknown root; here such a root is
  // ignored.
  if (auto it = drives_.find(root); it != drives_.end()) it->second.label = std::move(label);
}

void FakeVolumes::reserial(const std::string& root, uint32_t serial) {
  std::lock_guard lock(mu_);
  if (auto it = drives_.find(root); it != drives_.end()) it->second.serial = serial;
}

void FakeVolumes::set_readable(const std::string& root, bool readable) {
  std::lock_guard lock(mu_);
  if (auto it = drives_.find(root); it != drives_.end()) it->second.readable = readable;
}

std::vector<std::string> FakeVolumes::logical_drives() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [root, d] : drives_) out.push_back(root);
  return out;
}

std::string FakeVolumes::drive_set_signature() {
  // Like a drive-letter mask: only which roots exist, not what is in them.
  std::string sig;
  // logical_drives takes mu_ itself and the mutex is not recursive, so this method must not hold
  // it.
  for (auto& r : logical_drives()) sig += r + '\n';
  return sig;
}

DriveType FakeVolumes::drive_type(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = drives_.find(root);
  return it == drives_.end() ? DriveType::NoRootDir : it->second.type;
}

std::optional<VolumeInformation> FakeVolumes::volume_information(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = drives_.find(root);
  // An unreadable drive is still listed and keeps its type; only this information is withheld.
  if (it == drives_.end() || !it->second.readable) return std::nullopt;
  return VolumeInformation{it->second.label, it->second.serial, it->second.network_name};
}

std::optional<std::string> FakeVolumes::volume_path_name(const std::string& path) {
  std::lock_guard lock(mu_);
  // Points at a key of the map, which stays valid while the lock is held; the return copies it.
  // For "/mnt/usb/a" the root "/mnt/usb" wins over "/mnt".
  const std::string* best = nullptr;
  for (auto& [root, d] : drives_)
    if (under_root(path, root) && (!best || root.size() > best->size())) best = &root;
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> FakeVolumes::subst_target(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = drives_.find(root);
  if (it == drives_.end() || it->second.subst.empty()) return std::nullopt;
  return it->second.subst;
}

}  // namespace vt::os
