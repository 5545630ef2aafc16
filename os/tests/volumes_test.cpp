// The drive layer: the mount-table parser, the folding of file-system
// identities into serials, and the Linux back end on this machine's drives.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/volumes.h"

namespace vt::os {
namespace {

// Pins the parsing and naming rules with literal inputs, then runs the drive queries against two
// sources. FakeVolumes holds only what the test plugs in, so its answers can be compared with
// fixed values. The object from system_volumes answers for the machine at hand, so there one query
// is mostly checked against another. Each test builds its own data and needs no other test to run
// first.
TEST(Volumes, ParsesMountTableLines) {
  const char* text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "36 28 8:17 / /media/dj/DJ\\040STICK rw,nosuid shared:5 master:1 - vfat /dev/sdb1 rw,fmask=0022\n"
      "40 28 8:2 /@home /home rw - btrfs /dev/sda2 rw\n"
      "41 28 0:50 / /mnt/nas rw - nfs4 nas:/export/music rw\n"
      "broken line\n";
  // Five lines go in and four entries come out: the malformed last line is dropped without
  // spoiling the rest.
  auto m = parse_mountinfo(text);
  ASSERT_EQ(m.size(), 4u);
  // The mount table writes a space as the octal escape \040, which the parser has to turn back.
  EXPECT_EQ(m[1].mount_point, "/media/dj/DJ STICK");
  // This line has two optional fields before the lone dash and the others have none, so type and
  // source must be located from the dash.
  EXPECT_EQ(m[1].fs_type, "vfat");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[1].major, 8u);
  EXPECT_EQ(m[1].minor, 17u);
  EXPECT_EQ(m[2].root, "/@home");
  EXPECT_EQ(m[3].source, "nas:/export/music");
  EXPECT_TRUE(is_pseudo_file_system(m[0].fs_type));
  EXPECT_FALSE(is_pseudo_file_system("ext4"));
  EXPECT_TRUE(is_network_file_system("nfs4"));
  EXPECT_FALSE(is_network_file_system("vfat"));
}

TEST(Volumes, SerialFoldingIsFixed) {
  struct Case {
    const char* uuid;
    uint32_t serial;
  } cases[] = {
      {"1A2B-3C4D", 0x1A2B3C4Du},                             // FAT, exFAT
      {"0123456789ABCDEF", 0x89ABCDEFu},                      // NTFS: low 32 bits
      {"3f1c2a90-58e1-4c1b-9d63-2a8e0c8c1f00", 0x3F1C2A90u},  // 128-bit: first 32 bits
      {"2020-01-01-12-00-00-00", fnv1a_32("2020-01-01-12-00-00-00")},
      {"not-hex!", fnv1a_32("not-hex!")},
  };
  // Texts of no known serial shape, such as the date form, fall back to the hash of the whole
  // text.
  for (auto& c : cases) EXPECT_EQ(serial_from_uuid(c.uuid), c.serial) << c.uuid;
  // With no byte to mix in, the hash is its plain starting value.
  EXPECT_EQ(fnv1a_32(""), 2166136261u);
  EXPECT_EQ(fnv1a_32("a"), 0xE40C292Cu);
}

TEST(Volumes, NetworkSourcesGetUncNames) {
  EXPECT_EQ(unc_name_of_network_source("//server/share"), "\\\\server\\share\\");
  EXPECT_EQ(unc_name_of_network_source("//server/share/"), "\\\\server\\share\\");
  EXPECT_EQ(unc_name_of_network_source("nas:/export/music"), "\\\\nas\\export\\music\\");
  // The root of an export adds no empty segment after the host.
  EXPECT_EQ(unc_name_of_network_source("host:/"), "\\\\host\\");
}

TEST(Volumes, FakeDrivesComeAndGo) {
  FakeVolumes v;
  v.plug({.root = "E:\\", .type = DriveType::Removable, .serial = 7});
  v.plug({.root = "/media/usb", .serial = 8});
  std::string sig = v.drive_set_signature();
  EXPECT_EQ(v.volume_path_name("E:\\Music\\a.mp3"), "E:\\");
  EXPECT_EQ(v.volume_path_name("/media/usb/a.mp3"), "/media/usb");
  // "/media/usb2" begins with the text "/media/usb", so a root may match only up to a whole path
  // component.
  EXPECT_EQ(v.volume_path_name("/media/usb2/a.mp3"), std::nullopt);
  v.relabel("E:\\", "NEW");
  EXPECT_EQ(v.volume_information("E:\\")->label, "NEW");
  // The signature covers which drives are present, not their labels: relabelling keeps it,
  // unplugging changes it.
  EXPECT_EQ(v.drive_set_signature(), sig);
  v.unplug("E:\\");
  EXPECT_NE(v.drive_set_signature(), sig);
  EXPECT_EQ(v.drive_type("E:\\"), DriveType::NoRootDir);
  EXPECT_FALSE(v.volume_information("E:\\"));
}

TEST(Volumes, SystemBackEndFindsTheDriveOfATempFolder) {
  auto v = system_volumes();
  auto tmp = std::filesystem::temp_directory_path().string();
  auto root = v->volume_path_name(tmp);
  ASSERT_TRUE(root);
  auto drives = v->logical_drives();
  // The root must be spelled exactly as in the drive list, since the two are compared as strings.
  EXPECT_NE(std::find(drives.begin(), drives.end(), *root), drives.end());
  EXPECT_NE(v->drive_type(*root), DriveType::NoRootDir);
  auto info = v->volume_information(*root);
  ASSERT_TRUE(info);
  // Identity is stable from one call to the next.
  EXPECT_EQ(v->volume_information(*root)->serial, info->serial);
  EXPECT_EQ(v->drive_set_signature(), v->drive_set_signature());
  EXPECT_EQ(v->drive_type("/no/such/mount/point"), DriveType::NoRootDir);
  EXPECT_FALSE(v->volume_information("/no/such/mount/point"));
}

}  // namespace
}  // namespace vt::os
