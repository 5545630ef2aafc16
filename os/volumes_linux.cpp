// The machine's drives on Linux. Every mounted file system that can hold
// files is a drive whose root is its mount point (Linux has no drive letters,
// so drives mounted at a folder are listed too). Identity comes from the
// file system itself, so a USB stick keeps its key wherever it is mounted:
//   - the UUID and label from udev's /dev/disk/by-uuid and by-label links
//     (readable without rights to the device), else from libblkid;
//   - the UUID is folded to 32 bits by serial_from_uuid; a mount of a folder
//     inside a file system (a btrfs subvolume, a bind mount whose file system
//     is not visible whole) folds the UUID, a NUL and that folder with FNV-1a;
//   - a file system without UUID (overlay, tmpfs) folds type, source and
//     mount point with FNV-1a, which is stable while it stays mounted there;
//   - a network mount is named by its share (unc key), not by a serial.
// A bind mount of a folder of another visible drive is a SUBST-like drive.
#include <blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "os/files.h"
#include "os/volumes.h"

namespace vt::os {

namespace {

namespace fs = std::filesystem;

bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The drives of the mount table: one entry per mount point (the last mount
// at a point hides the ones before it), folders only, sorted by mount point.
std::vector<MountEntry> drive_entries(const std::string& mount_table) {
  auto text = read_file(mount_table);
  if (!text) return {};
  std::vector<MountEntry> all = parse_mountinfo(*text);
  std::vector<MountEntry> out;
  for (auto& e : all) {
    if (is_pseudo_file_system(e.fs_type)) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const MountEntry& o) { return o.mount_point == e.mount_point; });
    if (same != out.end()) out.erase(same);
    out.push_back(e);
  }
  std::erase_if(out, [](const MountEntry& e) { return !is_dir(e.mount_point); });
  std::sort(out.begin(), out.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
  return out;
}

std::optional<MountEntry> entry_for_root(const std::string& mount_table, const std::string& root) {
  std::string want = root;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  for (auto& e : drive_entries(mount_table))
    if (e.mount_point == want) return e;
  return std::nullopt;
}

dev_t device_of(const MountEntry& e) {
  struct stat st{};
  if (!e.source.empty() && e.source[0] == '/' && ::stat(e.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode))
    return st.st_rdev;
  return makedev(e.major, e.minor);
}

// udev escapes unusual characters of labels in link names as \xHH.
std::string unescape_udev(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit((unsigned char)s[i + 2]) &&
        std::isxdigit((unsigned char)s[i + 3])) {
      out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> udev_link_name(const char* folder, dev_t dev) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev)
      return unescape_udev(it->path().filename().string());
  }
  return std::nullopt;
}

struct FsIdentity {
  std::string uuid, label;
};

FsIdentity identity_of(const MountEntry& e) {
  FsIdentity id;
  dev_t dev = device_of(e);
  if (auto u = udev_link_name("/dev/disk/by-uuid", dev)) id.uuid = *u;
  if (auto l = udev_link_name("/dev/disk/by-label", dev)) id.label = *l;
  if (id.uuid.empty() && !e.source.empty() && e.source[0] == '/') {
    if (blkid_probe pr = blkid_new_probe_from_filename(e.source.c_str())) {
      blkid_probe_enable_superblocks(pr, 1);
      blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
      if (blkid_do_safeprobe(pr) == 0) {
        const char* v = nullptr;
        if (blkid_probe_lookup_value(pr, "UUID", &v, nullptr) == 0 && v) id.uuid = v;
        if (blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) id.label = v;
      }
      blkid_free_probe(pr);
    }
  }
  return id;
}

bool is_removable_device(dev_t dev) {
  std::error_code ec;
  fs::path sys = fs::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                                   std::to_string(minor(dev)),
                               ec);
  if (ec) return false;
  std::string s = sys.string();
  if (s.find("/usb") != std::string::npos || s.find("/mmc") != std::string::npos) return true;
  fs::path disk = fs::exists(sys / "partition") ? sys.parent_path() : sys;
  auto flag = read_file(disk / "removable");
  return flag && !flag->empty() && (*flag)[0] == '1';
}

bool under_mount(const std::string& path, const std::string& mount) {
  if (mount == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

class LinuxVolumes : public Volumes {
 public:
  explicit LinuxVolumes(std::string mount_table) : table_(std::move(mount_table)) {}

  std::vector<std::string> logical_drives() override {
    std::vector<std::string> out;
    for (auto& e : drive_entries(table_)) out.push_back(e.mount_point);
    return out;
  }

  std::string drive_set_signature() override {
    std::string sig;
    for (auto& e : drive_entries(table_))
      sig += e.mount_point + '\t' + std::to_string(e.major) + ':' + std::to_string(e.minor) + '\t' +
             e.source + '\n';
    return sig;
  }

  DriveType drive_type(const std::string& root) override {
    auto e = entry_for_root(table_, root);
    if (!e) return DriveType::NoRootDir;
    if (is_network_file_system(e->fs_type)) return DriveType::Remote;
    if (e->fs_type == "iso9660" || e->fs_type == "udf") return DriveType::CdRom;
    if (e->fs_type == "tmpfs" || e->fs_type == "ramfs") return DriveType::RamDisk;
    if (is_removable_device(device_of(*e))) return DriveType::Removable;
    return DriveType::Fixed;
  }

  std::optional<VolumeInformation> volume_information(const std::string& root) override {
    auto e = entry_for_root(table_, root);
    if (!e || ::access(e->mount_point.c_str(), R_OK | X_OK) != 0) return std::nullopt;
    VolumeInformation info;
    if (is_network_file_system(e->fs_type)) {
      info.network_name = unc_name_of_network_source(e->source);
      info.serial = fnv1a_32(info.network_name);
      return info;
    }
    FsIdentity id = identity_of(*e);
    info.label = id.label;
    if (id.uuid.empty())
      info.serial = fnv1a_32(e->fs_type + '\0' + e->source + '\0' + e->mount_point);
    else if (e->root == "/")
      info.serial = serial_from_uuid(id.uuid);
    else
      info.serial = fnv1a_32(id.uuid + '\0' + e->root);
    return info;
  }

  std::optional<std::string> volume_path_name(const std::string& path) override {
    std::error_code ec;
    std::string abs = fs::absolute(path, ec).string();
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    for (auto& e : drive_entries(table_))
      if (under_mount(abs, e.mount_point) && (!best || e.mount_point.size() > best->size()))
        best = e.mount_point;
    return best;
  }

  std::optional<std::string> subst_target(const std::string& root) override {
    auto e = entry_for_root(table_, root);
    if (!e || e->root == "/" || is_network_file_system(e->fs_type)) return std::nullopt;
    for (auto& o : drive_entries(table_)) {
      if (o.major != e->major || o.minor != e->minor || o.mount_point == e->mount_point) continue;
      if (!under_mount(e->root, o.root)) continue;
      std::string rest = o.root == "/" ? e->root : e->root.substr(o.root.size());
      std::string target = o.mount_point == "/" ? rest : o.mount_point + rest;
      while (target.size() > 1 && target.back() == '/') target.pop_back();
      return target;
    }
    return std::nullopt;
  }

 private:
  std::string table_;
};

}  // namespace

std::shared_ptr<Volumes> system_volumes(std::string mount_table) {
  return std::make_shared<LinuxVolumes>(std::move(mount_table));
}

}  // namespace vt::os
