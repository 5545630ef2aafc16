// Pure helpers of the drive layer: the mount-table parser and the folding of
// Linux file-system identities into the 32-bit serials drive keys are made of.
#include "os/volumes.h"

#include <array>
#include <cctype>

namespace vt::os {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with fewer than three characters after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // The first digit is at most 3, so the value fits a byte: "\040" gives 0 * 64 + 4 * 8 + 0
        // = 32, a space.
        out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The views point into the text behind `line`, which must outlive them. Runs of spaces give no
// empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline gives npos; the substr above then took the whole rest, and
    // emptying `text` ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto f = split_spaces(line);
    // id parent major:minor root mount-point options [optional...] - type source super
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search for the dash starts past the six fixed fields, so a "-" among them is not taken
    // for the separator. A line with no separator, or with no type after it, is dropped.
    if (f.size() < 6 || dash + 1 >= f.size()) continue;
    MountEntry e;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    e.major = unsigned(std::strtoul(std::string(dev.substr(0, colon)).c_str(), nullptr, 10));
    e.minor = unsigned(std::strtoul(std::string(dev.substr(colon + 1)).c_str(), nullptr, 10));
    // Unescaped only after the split, or a space in a folder name would cut the field in two.
    e.root = unescape_octal(f[3]);
    e.mount_point = unescape_octal(f[4]);
    e.fs_type = unescape_octal(f[dash + 1]);
    e.source = dash + 2 < f.size() ? unescape_octal(f[dash + 2]) : std::string();
    out.push_back(std::move(e));
  }
  return out;
}

bool is_pseudo_file_system(std::string_view t) {
  // tmpfs and overlay are not in this list, so LinuxVolumes keeps them as drives.
  static constexpr std::array<std::string_view, 22> kPseudo = {
      "proc",     "sysfs",      "devtmpfs",  "devpts",  "cgroup",      "cgroup2",
      "securityfs", "debugfs",  "tracefs",   "configfs", "fusectl",    "mqueue",
      "hugetlbfs", "pstore",    "bpf",       "autofs",  "binfmt_misc", "efivarfs",
      "rpc_pipefs", "nsfs",     "selinuxfs", "fuse.portal"};
  for (auto p : kPseudo)
    if (t == p) return true;
  return false;
}

bool is_network_file_system(std::string_view t) {
  static constexpr std::array<std::string_view, 13> kNet = {
      "nfs",        "nfs4",  "cifs",       "smb3",  "smbfs",   "ncpfs", "afs",
      "fuse.sshfs", "ceph",  "glusterfs",  "davfs", "fuse.davfs2", "9p"};
  for (auto n : kNet)
    if (t == n) return true;
  return false;
}

uint32_t fnv1a_32(std::string_view text) {
  uint32_t h = 2166136261u;
  // Read as unsigned, so a byte above 0x7F is not sign-extended over the upper bits of `h`.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The accepted shapes differ in length, so at most one test matches: "1A2B-3C4D" gives 0x1A2B3C4D.
// Upper and lower case digits give the same serial, except in the fallback, which hashes the
// characters themselves.
uint32_t serial_from_uuid(std::string_view uuid) {
  auto hex_at = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (i >= uuid.size() || !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
    return true;
  };
  auto value = [&](std::string digits) { return uint32_t(std::strtoul(digits.c_str(), nullptr, 16)); };
  // FAT and exFAT: XXXX-XXXX.
  if (uuid.size() == 9 && uuid[4] == '-' && hex_at(0, 4) && hex_at(5, 4))
    return value(std::string(uuid.substr(0, 4)) + std::string(uuid.substr(5, 4)));
  // NTFS: 16 hex digits, of which the volume serial is the low half.
  if (uuid.size() == 16 && hex_at(0, 16)) return value(std::string(uuid.substr(8)));
  // 128-bit UUID, with or without dashes: its first 32 bits.
  if ((uuid.size() == 36 && uuid[8] == '-' && uuid[13] == '-' && uuid[18] == '-' && uuid[23] == '-' &&
       hex_at(0, 8) && hex_at(9, 4) && hex_at(14, 4) && hex_at(19, 4) && hex_at(24, 12)) ||
      (uuid.size() == 32 && hex_at(0, 32)))
    return value(std::string(uuid.substr(0, 8)));
  return fnv1a_32(uuid);
}

std::string unc_name_of_network_source(std::string_view source) {
  std::string s(source);
  // server:/export/path (NFS) -> server/export/path; //server/share stays.
  if (!(s.size() >= 2 && s[0] == '/' && s[1] == '/')) {
    // Only the first colon becomes a slash: "server:/export" turns into "server//export", and the
    // loop below folds the double slash into one separator.
    size_t colon = s.find(':');
    if (colon != std::string::npos) s = s.substr(0, colon) + "/" + s.substr(colon + 1);
  }
  std::string out = "\\\\";
  // Starts true because `out` already ends in a separator; this drops the leading slashes of
  // "//server/share".
  bool last_sep = true;
  for (char c : s) {
    bool sep = c == '/' || c == '\\';
    if (sep) {
      if (!last_sep) out += '\\';
    } else {
      out += c;
    }
    last_sep = sep;
  }
  // A source ending in a slash has its trailing backslash already; an empty one stays at the two
  // leading backslashes.
  if (out.back() != '\\') out += '\\';
  return out;
}

}  // namespace vt::os
