// The machine's drives, as the music library needs to see them: which drive
// roots are present, what kind each is, its label and 32-bit serial, the root
// of the drive that holds a path, and the folder a SUBST-like drive maps to.
//
// The shape follows the classic drive-letter calls (logical drives, drive
// type, volume information, volume path name, DOS device target) so the
// library's identification rules read the same on every platform. Roots are
// texts: on Linux every mounted file system is a "drive" whose root is its
// mount point; the in-process fake takes whatever roots a test gives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::os {

// The drive type codes of the drive-letter interface, same numbers.
enum class DriveType : uint8_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

struct VolumeInformation {
  std::string label;  // empty when the drive has no label
  uint32_t serial = 0;
  // The share's name in UNC form (\\server\share\) for a network drive that
  // is mounted at a folder; empty for every other drive.
  std::string network_name;
};

class Volumes {
 public:
  virtual ~Volumes() = default;
  // Roots of the drives present now, in a stable order.
  virtual std::vector<std::string> logical_drives() = 0;
  // A change counter of the drive set: differs whenever a drive came or went.
  // Cheap enough to poll every few seconds.
  virtual std::string drive_set_signature() = 0;
  virtual DriveType drive_type(const std::string& root) = 0;
  // None when the drive cannot be read (an empty card reader, an empty disc).
  virtual std::optional<VolumeInformation> volume_information(const std::string& root) = 0;
  // Root of the drive that holds `path`; none when no drive does.
  virtual std::optional<std::string> volume_path_name(const std::string& path) = 0;
  // The folder a SUBST-like drive (on Linux: a bind mount of a folder of
  // another visible drive) maps to, without trailing separators; none for an
  // ordinary drive.
  virtual std::optional<std::string> subst_target(const std::string& root) = 0;
};

// The machine's real drives (on Linux: the kernel's mount table, udev's
// /dev/disk links, libblkid and sysfs). Tests may name another mount table.
std::shared_ptr<Volumes> system_volumes(std::string mount_table = "/proc/self/mountinfo");

// Drives held in memory for tests: plug, unplug, relabel and re-serial them.
// A path belongs to the plugged drive whose root is its longest whole-component
// prefix; "\" and "/" both separate components, letters compare exactly.
class FakeVolumes : public Volumes {
 public:
  struct Drive {
    std::string root{};
    DriveType type = DriveType::Fixed;
    std::string label{};
    uint32_t serial = 0;
    bool readable = true;  // false: present but unreadable (empty reader)
    std::string subst{};   // non-empty: a SUBST drive mapping to this folder
    std::string network_name{};
  };

  void plug(Drive drive);
  void unplug(const std::string& root);
  void relabel(const std::string& root, std::string label);
  void reserial(const std::string& root, uint32_t serial);
  void set_readable(const std::string& root, bool readable);

  std::vector<std::string> logical_drives() override;
  std::string drive_set_signature() override;
  DriveType drive_type(const std::string& root) override;
  std::optional<VolumeInformation> volume_information(const std::string& root) override;
  std::optional<std::string> volume_path_name(const std::string& path) override;
  std::optional<std::string> subst_target(const std::string& root) override;

 private:
  std::mutex mu_;
  std::map<std::string, Drive> drives_;  // by root; ordered like drive letters
};

// One line of the kernel's mount table (/proc/self/mountinfo), unescaped.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;         // the folder of the file system mounted here
  std::string mount_point;  // where it is mounted
  std::string fs_type;
  std::string source;       // device or share
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether a file-system type is a pseudo file system that holds no user files.
bool is_pseudo_file_system(std::string_view fs_type);
// Whether a file-system type reaches files over a network.
bool is_network_file_system(std::string_view fs_type);

// The 32-bit serial of a file system's UUID text as blkid reports it. A FAT or
// exFAT serial ("1A2B-3C4D") is itself; an NTFS serial (16 hex digits) gives
// its low 32 bits, as the drive-letter interface reports them; a 128-bit UUID
// gives its first 32 bits (the first 8 hex digits); anything else gives the
// FNV-1a hash of the text. Track ids are derived from this: never change it.
uint32_t serial_from_uuid(std::string_view uuid);

// FNV-1a, 32 bits: the serial of a file system that has no UUID, over a text
// naming it (type, source and folder).
uint32_t fnv1a_32(std::string_view text);

// The UNC form of a network mount's source: //server/share and server:/export
// both become \\server\share\ (with every "/" a "\" and one trailing "\").
std::string unc_name_of_network_source(std::string_view source);

}  // namespace vt::os
