/*
 * Works out which drive a path lies on and records that drive in `volumes`. volume_info_for_root
 * does the identifying; the VolumeProbe methods feed it the root of one path or the roots of all
 * logical drives, and resolve_volume_path adds the path relative to the mount. upsert_volume then
 * turns the identity into the row id that song rows refer to.
 */
#include "vt-library/volume_probe.h"

#include <cstdio>

#include "vt-library/connection.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"

namespace vt::library {

// These texts are stored and compared in SQL: unanalyzed_track_ids tests for 'cloud', so changing
// one breaks existing rows.
const char* volume_kind_text(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Fixed: return "fixed";
    case VolumeKind::Removable: return "removable";
    case VolumeKind::Network: return "network";
    case VolumeKind::Other: return "other";
    case VolumeKind::Cloud: return "cloud";
  }
  return "other";
}

std::optional<VolumeInfo> volume_info_for_root(os::Volumes& volumes, const std::string& root) {
  // Must come first: a substituted drive is known by its target folder, whatever letter it has
  // now. Target D:\Music gives the key "subst:D:\Music", with no label and kind Fixed.
  if (auto target = volumes.subst_target(root))
    return VolumeInfo{"subst:" + *target, root, std::nullopt, VolumeKind::Fixed};

  VolumeKind kind;
  switch (volumes.drive_type(root)) {
    case os::DriveType::Removable: kind = VolumeKind::Removable; break;
    case os::DriveType::Fixed:
    case os::DriveType::RamDisk: kind = VolumeKind::Fixed; break;
    case os::DriveType::Remote: kind = VolumeKind::Network; break;
    case os::DriveType::CdRom: kind = VolumeKind::Other; break;
    default: return std::nullopt;
  }
  auto vi = volumes.volume_information(root);
  if (!vi) return std::nullopt;

  VolumeInfo info;
  info.mount = root;
  info.kind = kind;
  if (!vi->label.empty()) info.label = vi->label;
  // A root that is itself a share path is its own key. A share mounted under a letter uses its
  // network name, so both routes give one key when the two texts match exactly. The serial serves
  // only when neither applies.
  if (root.size() >= 2 && root[0] == '\\' && root[1] == '\\') {
    info.volume_key = "unc:" + root;
  } else if (!vi->network_name.empty()) {
    info.volume_key = "unc:" + vi->network_name;
  } else {
    // Eight digits and the terminator. Leading zeros are kept, so serial 0x1A2B3C becomes
    // "serial:001A2B3C".
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", unsigned(vi->serial));
    info.volume_key = std::string("serial:") + hex;
  }
  return info;
}

std::optional<VolumeInfo> VolumeProbe::identify_volume(const std::string& path) const {
  auto root = volumes_->volume_path_name(path);
  if (!root) return std::nullopt;
  return volume_info_for_root(*volumes_, *root);
}

std::vector<VolumeInfo> VolumeProbe::list_mounted_volumes() const {
  std::vector<VolumeInfo> out;
  for (const auto& root : volumes_->logical_drives())
    if (auto info = volume_info_for_root(*volumes_, root)) out.push_back(std::move(*info));
  return out;
}

std::optional<ResolvedPath> resolve_volume_path(const VolumeProbe& probe, const std::string& path) {
  auto info = probe.identify_volume(path);
  if (!info) return std::nullopt;
  // Needs info->mount, so it must run before `info` is moved into the result.
  auto rel = path_relative_to_mount(info->mount, path);
  if (!rel) return std::nullopt;
  return ResolvedPath{std::move(*info), std::move(*rel)};
}

// Marks the drive mounted on both insert and update; clearing that mark is not done here.
Result<int64_t> upsert_volume(Connection& conn, const VolumeInfo& info) {
  {
    auto st = conn.prepare(
        "INSERT INTO volumes (volume_key, label, kind, last_mount, mounted, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, 1, ?5)\n"
        "  ON CONFLICT(volume_key) DO UPDATE SET label = COALESCE(excluded.label, label), "
        "kind = excluded.kind,\n"
        "  last_mount = excluded.last_mount, mounted = 1, last_seen_at = excluded.last_seen_at");
    if (!st) return st.error();
    st->bind(1, info.volume_key)
        .bind(2, info.label)
        .bind(3, volume_kind_text(info.kind))
        .bind(4, info.mount)
        .bind(5, now_unix_ms());
    if (auto r = st->run(); !r) return r.error();
  }
  // The id is read back by key because SQLite's last insert id does not change when the upsert
  // takes the update branch.
  auto st = conn.prepare("SELECT id FROM volumes WHERE volume_key = ?1");
  if (!st) return st.error();
  st->bind(1, info.volume_key);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error{"library database: Query returned no rows"};
  return st->int64(0);
}

}  // namespace vt::library
