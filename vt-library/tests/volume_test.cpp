// Drive identity and the drive watcher, on the in-process drive set: keys,
// mounts and relative paths of each kind of drive, drive rows that follow a
// drive from mount to mount, and songs whose availability follows their drive.
#include "fixtures.h"
#include "vt-library/drive_watcher.h"
#include "vt-library/path_text.h"
#include "vt-library/track.h"
#include "vt-library/track_writer.h"

namespace vt::library {
namespace {

using namespace testing;
using os::DriveType;
using Drive = os::FakeVolumes::Drive;

// An empty extension ("song.") differs from none at all (".mp3" or "track"). A dot in a folder
// name does not count, and both kinds of slash end a folder. Lowering touches ASCII letters only:
// "ÄB" becomes "Äb", with its first letter kept.
TEST(PathText, FileExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  } cases[] = {
      {"Track.MP3", "mp3"},      {"C:\\A.b\\track", std::nullopt}, {".mp3", std::nullopt},
      {"a.tar.GZ", "gz"},        {"song.", ""},                    {"Ünï.FLAC", "flac"},
      {"", std::nullopt},        {"E:\\", std::nullopt},           {"/", std::nullopt},
      {"a/..", std::nullopt},    {"/music/Set.Wav", "wav"},        {"x/ÄÖ.ÄB", "Äb"},
  };
  for (auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

// The relative form uses forward slashes on both systems. "." parts and doubled slashes are
// dropped, but ".." is kept as written, so E:\Music\.\Live\..\A.mp3 gives Music/Live/../A.mp3. The
// mount itself gives an empty string, while a path outside it gives none.
TEST(PathText, RelativeToMountAndJoin) {
  struct Case {
    const char* mount;
    const char* path;
    std::optional<std::string> rel;
  } cases[] = {
      {"E:\\", "E:\\Music\\.\\Live\\..\\A.mp3", "Music/Live/../A.mp3"},
      {"S:\\", "S:\\Sets\\A.mp3", "Sets/A.mp3"},
      {"\\\\server\\share\\", "\\\\server\\share\\Music", "Music"},
      {"C:\\Mounts\\Backup\\", "C:\\Mounts\\Backup\\x//y\\", "x/y"},
      {"C:\\Mounts\\Backup\\", "C:\\Mounts\\BackupOld\\x", std::nullopt},
      {"E:\\", "E:\\", ""},
      {"E:\\", "F:\\Music", std::nullopt},
      {"/", "/home/dj/Music/A.mp3", "home/dj/Music/A.mp3"},
      {"/media/usb", "/media/usb/Sets/B.flac", "Sets/B.flac"},
      {"/media/usb", "/media/usb2/B.flac", std::nullopt},
      {"/media/usb", "media/usb/B.flac", std::nullopt},
  };
  // The mount has to match whole folder names: /media/usb2 begins with the text /media/usb but
  // lies outside it, as BackupOld lies outside Backup.
  for (auto& c : cases) EXPECT_EQ(path_relative_to_mount(c.mount, c.path), c.rel) << c.path;

  // Joining takes its slash from the mount: backslashes after E:\, forward ones after /media/usb.
  // Extra slashes in the relative part collapse, and an empty relative part gives back the mount
  // with nothing added.
  EXPECT_EQ(join_mount_path("E:\\", "Music/A.mp3"), "E:\\Music\\A.mp3");
  EXPECT_EQ(join_mount_path("C:\\Mounts\\Backup", "/x//y.mp3"), "C:\\Mounts\\Backup\\x\\y.mp3");
  EXPECT_EQ(join_mount_path("/media/usb", "Sets/B.flac"), "/media/usb/Sets/B.flac");
  EXPECT_EQ(join_mount_path("/", "home/a.mp3"), "/home/a.mp3");
  EXPECT_EQ(join_mount_path("/media/usb", ""), "/media/usb");
}

// The key has to name the drive and not the place where it is mounted, or a stick would become a
// new drive at each new letter. Local drives use the serial as eight upper-case hex digits, so
// 0xFF gives 000000FF. Substituted drives use their target folder, and network drives their share
// name.
TEST(VolumeIdentity, EachKindOfDriveGetsItsKey) {
  auto drives = std::make_shared<os::FakeVolumes>();
  drives->plug({.root = "E:\\", .type = DriveType::Removable, .label = "DJSTICK", .serial = 0x0A1B2C3D});
  drives->plug({.root = "S:\\", .subst = "D:\\Music"});
  // The serial is set on purpose: the key of a share must come from its name all the same.
  drives->plug({.root = "\\\\server\\share\\", .type = DriveType::Remote, .serial = 5});
  drives->plug({.root = "C:\\Mounts\\Backup\\", .serial = 0xFF});
  // Mounted at a local path, but its key comes from the network name, as it does for a share
  // reached by name.
  drives->plug({.root = "/mnt/nas", .type = DriveType::Remote, .network_name = "\\\\nas\\music\\"});
  drives->plug({.root = "R:\\", .type = DriveType::RamDisk, .serial = 1});
  drives->plug({.root = "Z:\\", .type = DriveType::CdRom, .serial = 2});
  drives->plug({.root = "U:\\", .type = DriveType::Unknown, .serial = 3});
  VolumeProbe probe(drives);

  struct Case {
    const char* path;
    const char* key;
    const char* mount;
    VolumeKind kind;
    std::optional<std::string> label;
    const char* rel;
  } cases[] = {
      {"E:\\Music\\A.mp3", "serial:0A1B2C3D", "E:\\", VolumeKind::Removable, "DJSTICK", "Music/A.mp3"},
      {"S:\\Sets\\A.mp3", "subst:D:\\Music", "S:\\", VolumeKind::Fixed, std::nullopt, "Sets/A.mp3"},
      {"\\\\server\\share\\Music", "unc:\\\\server\\share\\", "\\\\server\\share\\", VolumeKind::Network,
       std::nullopt, "Music"},
      {"C:\\Mounts\\Backup\\a.wav", "serial:000000FF", "C:\\Mounts\\Backup\\", VolumeKind::Fixed,
       std::nullopt, "a.wav"},
      {"/mnt/nas/House/b.mp3", "unc:\\\\nas\\music\\", "/mnt/nas", VolumeKind::Network, std::nullopt,
       "House/b.mp3"},
      {"R:\\x.mp3", "serial:00000001", "R:\\", VolumeKind::Fixed, std::nullopt, "x.mp3"},
      {"Z:\\x.mp3", "serial:00000002", "Z:\\", VolumeKind::Other, std::nullopt, "x.mp3"},
  };
  // One pass checks the whole answer for each path: key, mount, kind, label and the path below the
  // mount. RAM disks count as Fixed and CD drives as Other.
  for (auto& c : cases) {
    auto r = resolve_volume_path(probe, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->volume.volume_key, c.key) << c.path;
    EXPECT_EQ(r->volume.mount, c.mount) << c.path;
    EXPECT_EQ(r->volume.kind, c.kind) << c.path;
    EXPECT_EQ(r->volume.label, c.label) << c.path;
    EXPECT_EQ(r->rel_path, c.rel) << c.path;
  }
  EXPECT_FALSE(resolve_volume_path(probe, "U:\\x.mp3"));  // unknown drive type
  EXPECT_FALSE(resolve_volume_path(probe, "Q:\\x.mp3"));  // no such drive

  drives->set_readable("E:\\", false);  // an empty card reader
  EXPECT_FALSE(probe.identify_volume("E:\\Music\\A.mp3"));
  std::vector<std::string> listed;
  for (auto& v : probe.list_mounted_volumes()) listed.push_back(v.mount);
  EXPECT_EQ(listed, (std::vector<std::string>{"/mnt/nas", "C:\\Mounts\\Backup\\", "R:\\", "S:\\",
                                              "Z:\\", "\\\\server\\share\\"}));
}

// The watcher is a member, so it is built after the base class has made lib. Tests call start()
// and tick() themselves, which makes each refresh happen at a known point without a thread or a
// wait.
struct WatchedLibrary : FakeLibrary {
  DriveWatcher watcher{lib};

  // Stores the drive that holds path, as adding a folder or song would, and returns its row id.
  // The drive is looked up before the connection is locked. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  int64_t add_drive_row(const std::string& path) {
    auto r = resolve_volume_path(lib->volume_probe(), path);
    EXPECT_TRUE(r) << path;
    auto conn = lib->lock();
    auto id = upsert_volume(*conn, r->volume);
    EXPECT_TRUE(id) << id.error_text();
    return *id;
  }
  std::string row(const std::string& key, const char* column) {
    return sql_value(*lib, std::string("SELECT ") + column + " FROM volumes WHERE volume_key = '" + key + "'");
  }
};

TEST(DriveWatcher, DriveKeepsItsRowFromMountToMount) {
  WatchedLibrary w;
  w.drives->plug({.root = "E:\\", .type = DriveType::Removable, .serial = 0x0A1B2C3D});
  // The row is stored while the drive is present, so the refresh in start() finds nothing to
  // change.
  int64_t id = w.add_drive_row("E:\\Music");
  EXPECT_EQ(w.row("serial:0A1B2C3D", "label"), "NULL");
  w.watcher.start();
  EXPECT_EQ(w.lib->rev(), 1u);  // stored flags were already right

  w.drives->unplug("E:\\");
  w.watcher.tick();
  EXPECT_EQ(w.row("serial:0A1B2C3D", "mounted"), "0");
  // last_mount stays after the drive is gone; the paths of its songs are still built from it.
  EXPECT_EQ(w.row("serial:0A1B2C3D", "last_mount"), "E:\\");
  EXPECT_EQ(w.lib->rev(), 2u);

  // The same serial at another letter, now with a label. The key is equal, so the refresh must
  // update the old row and not add a second one.
  w.drives->plug({.root = "F:\\", .type = DriveType::Removable, .label = "GIGS", .serial = 0x0A1B2C3D});
  w.watcher.tick();
  EXPECT_EQ(w.row("serial:0A1B2C3D", "mounted"), "1");
  EXPECT_EQ(w.row("serial:0A1B2C3D", "last_mount"), "F:\\");
  EXPECT_EQ(w.row("serial:0A1B2C3D", "label"), "GIGS");
  EXPECT_EQ(w.row("serial:0A1B2C3D", "id"), std::to_string(id));
  EXPECT_EQ(sql_value(*w.lib, "SELECT COUNT(*) FROM volumes"), "1");
  // Flag, mount and label changed together but count as one step of rev, from 2 to 3.
  EXPECT_EQ(w.lib->rev(), 3u);

  // A later add without a label keeps the stored one.
  w.drives->relabel("F:\\", "");
  EXPECT_EQ(w.add_drive_row("F:\\Music"), id);
  EXPECT_EQ(w.row("serial:0A1B2C3D", "label"), "GIGS");

  // Unchanged drive set: nothing is written, rev stays.
  w.watcher.tick();
  EXPECT_EQ(w.lib->rev(), 3u);
}

TEST(DriveWatcher, WakesOnlyWhenDrivesComeOrGo) {
  WatchedLibrary w;
  w.drives->plug({.root = "E:\\", .type = DriveType::Removable, .serial = 1});
  w.drives->plug({.root = "\\\\server\\share\\", .type = DriveType::Remote});
  w.add_drive_row("E:\\Music");
  w.add_drive_row("\\\\server\\share\\Music");
  // A cloud row has no drive behind it, so a refresh that cleared the flag of each row without a
  // drive would wrongly take its songs away.
  sql(*w.lib, "INSERT INTO volumes (volume_key, kind, mounted) VALUES ('cloud:dropbox', 'cloud', 1)");
  // Stands for a flag left over from an earlier run; start() has to correct it although no drive
  // has come or gone since.
  sql(*w.lib, "UPDATE volumes SET mounted = 0 WHERE volume_key = 'serial:00000001'");  // stale flag

  w.drives->unplug("\\\\server\\share\\");  // a share reached by name is never listed
  w.watcher.start();
  EXPECT_EQ(w.row("serial:00000001", "mounted"), "1");
  EXPECT_EQ(w.row("unc:\\\\server\\share\\", "mounted"), "0");
  EXPECT_EQ(w.row("cloud:dropbox", "mounted"), "1");
  // Two rows were corrected in opposite directions, the stick to 1 and the share to 0, yet rev
  // moves only from 1 to 2.
  EXPECT_EQ(w.lib->rev(), 2u);

  // The medium changes inside a present drive: the drive set is the same.
  w.drives->reserial("E:\\", 2);
  w.watcher.tick();
  // tick() compares the set of drives, not what is in them, so the old medium still counts as
  // mounted.
  EXPECT_EQ(w.row("serial:00000001", "mounted"), "1");
  EXPECT_EQ(w.lib->rev(), 2u);

  // Another drive comes: the whole refresh runs and sees the new medium.
  w.drives->plug({.root = "G:\\", .serial = 9});
  w.watcher.tick();
  EXPECT_EQ(w.row("serial:00000001", "mounted"), "0");
  // The watcher only updates rows that exist. A drive gets a row when something on it is added,
  // not by being plugged in.
  EXPECT_EQ(sql_value(*w.lib, "SELECT COUNT(*) FROM volumes WHERE volume_key = 'serial:00000009'"), "0");
  EXPECT_EQ(w.lib->rev(), 3u);
}

TEST(DriveWatcher, ThreadBodyRefreshesThenPollsUntilTold) {
  WatchedLibrary w;
  w.drives->plug({.root = "E:\\", .serial = 1});
  w.add_drive_row("E:\\");
  int polls = 0;
  // The callback stands in for the wait between polls, and its answer says whether to go on. It
  // returns true for the first and second call (1 < 3, 2 < 3) and false for the third, which ends
  // the loop.
  drive_watch_thread(w.lib, [&] {
    // Unplugging inside the first call places the change after the opening refresh, so only a
    // later poll can notice it.
    if (polls++ == 0) w.drives->unplug("E:\\");
    return polls < 3;
  });
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(w.row("serial:00000001", "mounted"), "0");
  // The opening refresh changed nothing and the unplugging changed one flag, hence a single step
  // from 1 to 2.
  EXPECT_EQ(w.lib->rev(), 2u);
}

TEST(DriveWatcher, SongsFollowTheirDrive) {
  WatchedLibrary w;
  // A real folder acts as the mount point, because track_file_path looks at the file on disk.
  TempDir stick;
  write_bytes(stick / "Sets/a.mp3", "not really audio");
  std::string root = stick.path().string();
  w.drives->plug({.root = root, .type = DriveType::Removable, .serial = 0xABCD});
  int64_t vol = w.add_drive_row(root + "/Sets/a.mp3");
  // The id must be made from the drive's key, here 0xABCD padded to eight digits, and the path
  // below the mount. Neither changes when the drive moves, which is why the song can be found
  // again.
  std::string id = track_id_for("serial:0000ABCD", "Sets/a.mp3");
  {
    auto conn = w.lib->lock();
    // No root_id is given, so track_file_path treats the song as added on its own and asks only
    // for a regular file.
    TrackWrite tw{.id = id, .volume_id = vol, .rel_path = "Sets/a.mp3",
                  .file_path = stick / "Sets/a.mp3", .ext = "mp3", .facts = *file_facts(stick / "Sets/a.mp3"),
                  .tags = FileTags{.codec = "mp3"}};
    ASSERT_TRUE(upsert_track(*conn, tw));
  }
  w.watcher.start();
  auto t = track_by_id(*w.lib, id);
  ASSERT_TRUE(t && *t);
  EXPECT_TRUE((*t)->available);
  // Playable follows from extension, codec and status; the bytes written above are not audio and
  // are not looked at here.
  EXPECT_TRUE((*t)->playable);
  EXPECT_EQ((*t)->path, root + "/Sets/a.mp3");
  EXPECT_EQ(*track_file_path(*w.lib, id), root + "/Sets/a.mp3");

  w.drives->unplug(root);
  w.watcher.tick();
  t = track_by_id(*w.lib, id);
  EXPECT_FALSE((*t)->available);
  // An absent drive takes away available but not playable, since the format has not changed.
  EXPECT_TRUE((*t)->playable);
  EXPECT_EQ((*t)->path, root + "/Sets/a.mp3");  // last known place, still shown

  // Back at another mount point: the same song, found at its new place.
  TempDir other;
  // Moves the song's folder to the second mount point with the same path below it, as when the
  // same stick is mounted elsewhere.
  fs::rename(stick / "Sets", other / "Sets");
  w.drives->plug({.root = other.path().string(), .type = DriveType::Removable, .serial = 0xABCD});
  w.watcher.tick();
  t = track_by_id(*w.lib, id);
  EXPECT_TRUE((*t)->available);
  EXPECT_EQ((*t)->path, other.path().string() + "/Sets/a.mp3");
  EXPECT_EQ(*track_file_path(*w.lib, id), other.path().string() + "/Sets/a.mp3");
}

}  // namespace
}  // namespace vt::library

namespace vt::library {
namespace {

using namespace testing;

// The Linux back end over a mount table written by the test, with folders of
// a temporary tree standing in for mount points.
TEST(LinuxDrives, MountTableGivesDrivesKindsAndKeys) {
  TempDir t;
  // "gone" is left out on purpose: the table below lists a mount there, but no such folder exists.
  for (const char* d : {"a/sub", "b", "nas", "over", "ram", "proc", "with space"}) fs::create_directories(t / d);
  std::string T = t.path().string();
  std::string table =
      "1 0 0:30 / " + T + "/a rw - ext4 /dev/vt-no-such-disk rw\n"
      "2 0 0:30 /sub " + T + "/b rw - ext4 /dev/vt-no-such-disk rw\n"
      "3 0 0:31 / " + T + "/nas rw - cifs //srv/music rw\n"
      "4 0 0:32 / " + T + "/over rw - tmpfs tmpfs rw\n"
      "5 0 0:33 / " + T + "/over rw - ext4 /dev/vt-other-disk rw\n"
      "6 0 0:34 / " + T + "/ram rw - tmpfs tmpfs rw\n"
      "7 0 0:35 / " + T + "/proc rw - proc proc rw\n"
      "8 0 0:36 / " + T + "/gone rw - ext4 /dev/vt-gone rw\n"
      "9 0 0:37 / " + T + "/with\\040space rw - vfat /dev/vt-stick rw\n";
  write_bytes(t / "mountinfo", table);
  auto drives = os::system_volumes((t / "mountinfo").string());

  // Nine lines give six drives: proc is no drive, "gone" has no folder, and the two mounts on
  // "over" count once. The escaped space comes back decoded.
  EXPECT_EQ(drives->logical_drives(),
            (std::vector<std::string>{T + "/a", T + "/b", T + "/nas", T + "/over", T + "/ram", T + "/with space"}));
  EXPECT_EQ(drives->volume_path_name(T + "/b/Sets/x.mp3"), T + "/b");
  EXPECT_EQ(drives->volume_path_name(T + "/bb/x.mp3"), std::nullopt);  // the tree itself is no mount here
  EXPECT_EQ(drives->drive_type(T + "/over"), os::DriveType::Fixed);  // the later mount hides the tmpfs
  EXPECT_EQ(drives->drive_type(T + "/ram"), os::DriveType::RamDisk);
  EXPECT_EQ(drives->drive_type(T + "/proc"), os::DriveType::NoRootDir);
  EXPECT_EQ(drives->drive_type(T + "/gone"), os::DriveType::NoRootDir);

  VolumeProbe probe(drives);
  auto bind = resolve_volume_path(probe, T + "/b/Sets/x.mp3");
  ASSERT_TRUE(bind);
  // The bind mount is keyed like a substituted drive, by the folder it shows: /sub of the device
  // mounted at a gives a/sub.
  EXPECT_EQ(bind->volume.volume_key, "subst:" + T + "/a/sub");
  EXPECT_EQ(bind->volume.kind, VolumeKind::Fixed);
  EXPECT_EQ(bind->rel_path, "Sets/x.mp3");

  auto share = resolve_volume_path(probe, T + "/nas/House/y.flac");
  ASSERT_TRUE(share);
  // The source //srv/music is turned into the backslash form that shares have on Windows, with a
  // closing backslash.
  EXPECT_EQ(share->volume.volume_key, "unc:\\\\srv\\music\\");
  EXPECT_EQ(share->volume.kind, VolumeKind::Network);
  EXPECT_EQ(share->rel_path, "House/y.flac");

  // Without a UUID the serial folds type, source and mount point.
  auto plain = probe.identify_volume(T + "/a/sub/z.wav");
  ASSERT_TRUE(plain);
  char hex[9];
  // Eight digits and the closing zero fill hex exactly. The separators are built as std::string(1,
  // '\0') because a literal "\0" would be read as an empty string.
  std::snprintf(hex, sizeof hex, "%08X",
                unsigned(os::fnv1a_32("ext4" + std::string(1, '\0') + "/dev/vt-no-such-disk" + std::string(1, '\0') +
                                      T + "/a")));
  EXPECT_EQ(plain->volume_key, std::string("serial:") + hex);
  EXPECT_EQ(probe.list_mounted_volumes().size(), 6u);
}

}  // namespace
}  // namespace vt::library
