/*
 * Checks how folders and single files enter and leave the library, and how its songs are counted.
 * The tests call the library functions, then compare database rows, the scan queue and the
 * revision number with what should have changed. Since no scan runs, song rows are written
 * straight into the tracks table. A drive gets its row when its first folder is added, so volume
 * ids follow the order in which a test adds folders. Refused or failed calls are checked just as
 * closely, for they must leave all of this as it was.
 */
#include "vt-library/library_folders.h"

#include <thread>

#include "fixtures.h"
#include "vt-library/scan.h"
#include "vt-library/scan_queue.h"
#include "vt-library/track.h"

namespace vt::library::testing {
namespace {

// Two fixed drives mounted at temporary folders. The scan worker is kept from
// starting (its running flag is up), so queued folders stay in the queue.
struct FoldersFixture : FakeLibrary {
  // The base class is built before these members, so dir already exists when they use it.
  fs::path a = dir / "a";
  fs::path b = dir / "b";

  FoldersFixture() {
    fs::create_directories(a);
    fs::create_directories(b);
    // The serial number becomes the drive's key in the database: 1 turns into 'serial:00000001'.
    // The second drive is left without a label.
    drives->plug({.root = a.string(), .label = "ALPHA", .serial = 1});
    drives->plug({.root = b.string(), .serial = 2});
    lib->scan_running.store(true);
  }
  // This body runs before the base class lets go of the library, so lib can still be used here.
  ~FoldersFixture() { lib->scan_running.store(false); }

  // Adding a folder requires that it exists on disk. Returning the path lets a test create and add
  // it in one expression.
  fs::path folder(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // Copies the queue under its own mutex, which is separate from the lock on the database
  // connection.
  std::vector<int64_t> queue() {
    std::lock_guard lock(lib->scan_queue_mu);
    return {lib->scan_queue.begin(), lib->scan_queue.end()};
  }
  // One "id:volume:path " group for each folder, in order of id and with a space at the end. A
  // drive's top folder has an empty path, which gives for example "4:1: ".
  std::string roots() {
    std::string out;
    auto conn = lib->lock();
    auto st = conn->prepare("SELECT id, volume_id, rel_path FROM roots ORDER BY id");
    while (*st->step()) out += std::to_string(st->int64(0)) + ":" + std::to_string(st->int64(1)) + ":" + st->text(2) + " ";
    return out;
  }
  // A song row of the folder on drive `volume`.
  void song(const std::string& id, int64_t volume, std::optional<int64_t> root, const std::string& rel,
            const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The extra columns and values are appended as they stand, so both must begin with a comma and
    // match in order. Without a root the column gets NULL, which makes a song that belongs to no
    // folder.
    sql(*lib, "INSERT INTO tracks (id, volume_id, root_id, rel_path, file_name, ext, file_size, mtime_ms, "
              "date_added, last_scanned" + extra_columns + ") VALUES ('" + id + "', " + std::to_string(volume) + ", " +
                  (root ? std::to_string(*root) : "NULL") + ", '" + rel + "', 'f.mp3', 'mp3', 1, 1, 1, 1" +
                  extra_values + ")");
  }
};

TEST(LibraryFolders, AddFolderRefusesWhatTheLibraryHolds) {
  FoldersFixture f;
  fs::path music = f.folder(f.a / "Music");
  // May be a separate folder on disk, yet the library compares paths without regard to case and
  // treats it as Music.
  f.folder(f.a / "MUSIC");
  f.folder(f.a / "Music" / "House");
  f.folder(f.a / "Music2");
  f.folder(f.b / "Music");
  write_bytes(f.a / "song.mp3", "x");

  uint64_t rev = f.lib->rev();
  auto first = add_library_folder(f.lib, music.string());
  ASSERT_TRUE(first) << first.error_text();
  // One added folder raises the revision by exactly one, however many tables it touches.
  EXPECT_EQ(f.lib->rev(), rev + 1);
  EXPECT_EQ(f.queue(), std::vector<int64_t>{*first});
  EXPECT_EQ(sql_value(*f.lib, "SELECT display_path FROM roots"), music.string());
  EXPECT_EQ(sql_value(*f.lib, "SELECT label FROM volumes WHERE volume_key = 'serial:00000001'"), "ALPHA");

  // The message names the folder that holds the refused one, so refusing Music/House also shows
  // the path of Music.
  std::string held = "That folder is already in your library (" + music.string() + ").";
  // Music2/../Music2 leads to a folder that exists, but a path containing ".." is refused. The
  // last one exists too, but lies beside the two drives instead of on one of them.
  const std::pair<fs::path, std::string> refused[] = {
      {music, held},
      {f.a / "MUSIC", held},
      {f.a / "Music" / "House", held},
      {f.a / "song.mp3", "That folder doesn't exist or can't be opened."},
      {f.a / "deleted", "That folder doesn't exist or can't be opened."},
      {f.a / "Music2" / ".." / "Music2", "That folder doesn't exist or can't be opened."},
      {f.folder(f.dir / "nowhere"), "Couldn't identify the drive that folder is on."},
  };
  for (const auto& [path, text] : refused) {
    auto r = add_library_folder(f.lib, path.string());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error_text(), text) << path;
  }
  EXPECT_EQ(f.lib->rev(), rev + 1) << "refusals change nothing the page sees";

  ASSERT_TRUE(add_library_folder(f.lib, (f.a / "Music2").string())) << "a prefix that stops mid-name does not hold";
  ASSERT_TRUE(add_library_folder(f.lib, (f.b / "Music").string())) << "other drives never hold each other";
  // Music, Music2 and the second drive's Music are waiting; the refusals queued nothing.
  EXPECT_EQ(f.queue().size(), 3u);
}

TEST(LibraryFolders, AddFolderMergesTheFoldersInside) {
  FoldersFixture f;
  auto house = add_library_folder(f.lib, f.folder(f.a / "Sets" / "House").string());
  auto techno = add_library_folder(f.lib, f.folder(f.a / "Sets" / "Techno").string());
  auto other = add_library_folder(f.lib, f.folder(f.b / "Sets" / "Deep").string());
  ASSERT_TRUE(house && techno && other);
  // Drive a was added first and is volume 1; drive b is volume 2.
  f.song("d_1", 1, *house, "Sets/House/a.mp3");
  f.song("d_2", 1, *techno, "Sets/Techno/b.mp3");
  f.song("d_3", 2, *other, "Sets/Deep/c.mp3");

  auto sets = add_library_folder(f.lib, (f.a / "Sets").string());
  ASSERT_TRUE(sets) << sets.error_text();
  // House and Techno are gone and Sets stands in their place. It comes last because its new id is
  // higher than that of the folder on the other drive.
  EXPECT_EQ(f.roots(), std::to_string(*other) + ":2:Sets/Deep " + std::to_string(*sets) + ":1:Sets ");
  // Both songs now point to the new folder. Deleting the old folders before moving their songs
  // would have left NULL here.
  EXPECT_EQ(sql_value(*f.lib, "SELECT group_concat(root_id) FROM tracks WHERE volume_id = 1"),
            std::to_string(*sets) + "," + std::to_string(*sets));

  // The drive's top folder takes in every folder of that drive only.
  auto top = add_library_folder(f.lib, f.a.string());
  ASSERT_TRUE(top) << top.error_text();
  EXPECT_EQ(f.roots(), std::to_string(*other) + ":2:Sets/Deep " + std::to_string(*top) + ":1: ");
  EXPECT_EQ(sql_value(*f.lib, "SELECT root_id FROM tracks WHERE id = 'd_1'"), std::to_string(*top));
  EXPECT_EQ(sql_value(*f.lib, "SELECT root_id FROM tracks WHERE id = 'd_3'"), std::to_string(*other));
  // Once the top folder is in, it holds every path on that drive, including folders made later.
  auto inside = add_library_folder(f.lib, f.folder(f.a / "Anything").string());
  EXPECT_EQ(inside.error_text(), "That folder is already in your library (" + f.a.string() + ").");
}

TEST(LibraryFolders, FailedMergeLeavesTheLibraryAsItWas) {
  FoldersFixture f;
  auto house = add_library_folder(f.lib, f.folder(f.a / "Sets" / "House").string());
  ASSERT_TRUE(house);
  f.song("d_1", 1, *house, "Sets/House/a.mp3");
  // Makes the merge fail when it deletes the inner folder. RAISE(ABORT) undoes only the statement
  // it interrupts, so anything the merge wrote earlier has to be undone by its own rollback.
  sql(*f.lib, "CREATE TRIGGER no_delete BEFORE DELETE ON roots BEGIN SELECT RAISE(ABORT, 'no deleting'); END");
  std::string before = f.roots();
  uint64_t rev = f.lib->rev();

  auto sets = add_library_folder(f.lib, f.folder(f.a / "Sets").string());
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error_text(), "library database: no deleting");
  EXPECT_EQ(f.roots(), before);
  EXPECT_EQ(sql_value(*f.lib, "SELECT root_id FROM tracks WHERE id = 'd_1'"), std::to_string(*house));
  // Neither the revision nor the queue may move before the merge is certain, or a scan would be
  // waiting for a folder that doesn't exist.
  EXPECT_EQ(f.lib->rev(), rev);
  EXPECT_EQ(f.queue(), std::vector<int64_t>{*house});
}

TEST(LibraryFolders, AddFilesSkipsWhatIsNoSong) {
  FoldersFixture f;
  write_bytes(f.a / "notes.txt", "text");
  f.folder(f.a / "folder.mp3");
  write_bytes(f.a / "Song One.FLAC", "not really flac");
  write_bytes(f.a / "noext", "x");
  // A name that is only a dot and letters has no extension, so this isn't an MP3 file.
  write_bytes(f.a / ".mp3", "x");
  write_bytes(f.dir / "outside.mp3", "x");
  auto music = add_library_folder(f.lib, f.folder(f.a / "Music").string());
  ASSERT_TRUE(music);
  // Four bytes on disk, while the row below says 1. The difference shows later whether the row was
  // refreshed.
  write_bytes(f.a / "Music" / "kept.mp3", "0123");
  // The id is derived from the drive's key and the path on it. The row written here and the one
  // add_files works on therefore meet under the same id.
  std::string kept_id = track_id_for("serial:00000001", "Music/kept.mp3");
  f.song(kept_id, 1, *music, "Music/kept.mp3");

  std::vector<std::string> paths = {(f.a / "notes.txt").string(),     (f.a / "folder.mp3").string(),
                                    (f.a / "Song One.FLAC").string(), (f.a / "noext").string(),
                                    (f.a / ".mp3").string(),          (f.dir / "outside.mp3").string(),
                                    (f.a / "Song One.FLAC").string(), (f.a / "Music" / "kept.mp3").string(),
                                    (f.a / "missing.mp3").string(),   (f.a / "Music" / ".." / "Song One.FLAC").string()};
  uint64_t rev = f.lib->rev();
  auto ids = add_files(*f.lib, paths);
  ASSERT_TRUE(ids) << ids.error_text();
  std::string song_id = track_id_for("serial:00000001", "Song One.FLAC");
  // One id for each accepted path, in the order given, so the song listed twice appears twice. The
  // last path would lead to the same song but contains "..", and adds no third entry.
  EXPECT_EQ(*ids, (std::vector<std::string>{song_id, song_id, kept_id}));
  // The whole batch counts as one change.
  EXPECT_EQ(f.lib->rev(), rev + 1);

  auto song = track_by_id(*f.lib, song_id);
  ASSERT_TRUE(song && *song);
  EXPECT_EQ((*song)->status, "ok");
  EXPECT_EQ((*song)->ext, "flac");
  EXPECT_EQ((*song)->title, std::nullopt) << "unreadable tags add the song without them";
  // The length of "not really flac". Size and extension come from the file itself, so they are
  // known even when its tags can't be read.
  EXPECT_EQ((*song)->file_size, 15);
  // The file lies on the drive but outside Music, so it belongs to no folder. The song inside
  // Music keeps its folder.
  EXPECT_EQ(sql_value(*f.lib, "SELECT root_id FROM tracks WHERE id = '" + song_id + "'"), "NULL");
  EXPECT_EQ(sql_value(*f.lib, "SELECT root_id FROM tracks WHERE id = '" + kept_id + "'"), std::to_string(*music));
  EXPECT_EQ(sql_value(*f.lib, "SELECT file_size FROM tracks WHERE id = '" + kept_id + "'"), "4");
}

TEST(LibraryFolders, RemoveRootTakesItsSongsAndWaveforms) {
  FoldersFixture f;
  auto one = add_library_folder(f.lib, f.folder(f.a / "One").string());
  auto two = add_library_folder(f.lib, f.folder(f.a / "Two").string());
  ASSERT_TRUE(one && two);
  f.song("d_1", 1, *one, "One/a.mp3", ", waveform_ref", ", 'wf-1.json'");
  f.song("d_2", 1, *one, "One/b.mp3");
  f.song("d_3", 1, *two, "Two/c.mp3", ", waveform_ref", ", 'wf-3.json'");
  f.song("d_4", 1, std::nullopt, "loose.mp3");
  write_bytes(f.lib->waveforms_dir() / "wf-1.json", "{}");
  write_bytes(f.lib->waveforms_dir() / "wf-3.json", "{}");
  {
    std::lock_guard lock(f.lib->scan_queue_mu);
    // Replaces what adding the folders queued. The removed folder stands in the queue twice, and
    // both entries have to go.
    f.lib->scan_queue = {*one, *two, *one};
  }

  uint64_t rev = f.lib->rev();
  auto removed = remove_root(*f.lib, *one);
  ASSERT_TRUE(removed) << removed.error_text();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(f.lib->rev(), rev + 1);
  EXPECT_EQ(f.queue(), std::vector<int64_t>{*two});
  EXPECT_EQ(f.roots(), std::to_string(*two) + ":1:Two ");
  // Songs of the other folder stay, and so does the loose one, whose root is NULL.
  EXPECT_EQ(sql_value(*f.lib, "SELECT group_concat(id) FROM tracks"), "d_3,d_4");
  EXPECT_FALSE(fs::exists(f.lib->waveforms_dir() / "wf-1.json"));
  EXPECT_TRUE(fs::exists(f.lib->waveforms_dir() / "wf-3.json"));
  EXPECT_FALSE(f.lib->scan_state().cancel.load()) << "a queued folder is not the running scan";

  // An unknown id isn't an error: nothing is removed, yet the revision still rises.
  auto none = remove_root(*f.lib, 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(f.lib->rev(), rev + 2);
}

TEST(LibraryFolders, RemoveRootWaitsForItsScanToStop) {
  FoldersFixture f;
  auto one = add_library_folder(f.lib, f.folder(f.a / "One").string());
  ASSERT_TRUE(one);
  f.song("d_1", 1, *one, "One/a.mp3");
  ScanState& scan = f.lib->scan_state();
  // Plays a scan by hand: remove_root sees this folder as the one being scanned, and the phase set
  // below says whether the scan still runs.
  scan.root_id.store(*one);

  // A paused scan counts as running, because it could go on and write songs for a folder already
  // deleted.
  for (ScanPhase phase : {ScanPhase::Reading, ScanPhase::Paused}) {
    scan.phase.store(uint8_t(phase));
    // Lowered in each round, so the check below shows that this very call raised it.
    scan.cancel.store(false);
    auto busy = remove_root(*f.lib, *one, std::chrono::milliseconds(30));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error_text(), kFolderStillScanning);
    EXPECT_TRUE(scan.cancel.load()) << "the scan is asked to stop";
    EXPECT_EQ(sql_value(*f.lib, "SELECT COUNT(*) FROM tracks"), "1") << "nothing is deleted while it runs";
  }

  // The scan stops while the removal waits: the removal goes on.
  std::thread scanner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    scan.phase.store(uint8_t(ScanPhase::Cancelled));
  });
  // Thirty seconds is only the upper limit. The call goes on soon after the phase changes, about
  // 40 ms in.
  auto removed = remove_root(*f.lib, *one, std::chrono::seconds(30));
  scanner.join();
  ASSERT_TRUE(removed) << removed.error_text();
  EXPECT_EQ(*removed, 1);
}

TEST(LibraryFolders, TrackCounts) {
  FoldersFixture f;
  auto empty = track_counts(*f.lib);
  ASSERT_TRUE(empty);
  // An empty library is no error; its counts are zero.
  EXPECT_EQ(empty->total + empty->available + empty->with_bpm, 0);
  // Volume 7 isn't mounted and volume 8 is, so the songs differ in their drive as well as their
  // status.
  sql(*f.lib, "INSERT INTO volumes (id, volume_key, kind, mounted) VALUES (7, 'serial:00000007', 'fixed', 0), "
              "(8, 'serial:00000008', 'fixed', 1)");
  f.song("d_1", 8, std::nullopt, "a.mp3", ", bpm", ", 120");
  f.song("d_2", 8, std::nullopt, "b.mp3", ", tag_bpm, status", ", 99, 'missing'");
  f.song("d_3", 8, std::nullopt, "c.mp3", ", status", ", 'unreadable'");
  f.song("d_4", 7, std::nullopt, "d.mp3");
  auto counts = track_counts(*f.lib);
  ASSERT_TRUE(counts);
  // The total takes in every song, whatever its status and whether or not its drive is mounted.
  EXPECT_EQ(counts->total, 4);
  EXPECT_EQ(counts->available, 2);
  // Either tempo column is enough: d_1 has bpm and d_2 only tag_bpm. That d_2 is missing doesn't
  // keep it out of this count.
  EXPECT_EQ(counts->with_bpm, 2);
}

}  // namespace
}  // namespace vt::library::testing
