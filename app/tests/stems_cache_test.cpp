/*
 * The tests exercise a disk cache that keeps the separated stems of each song in a folder named by
 * the song's sha. Uploads arrive as ".part" files; commit_stems renames them and writes stem.json,
 * and only then do lookups find the song. Lookups and deck loads move lastUsed forward, and
 * eviction uses that time to choose what goes when the total passes the cap. Unfinished folders
 * are removed by age instead. CacheRig supplies a temporary folder and a clock the tests set by
 * hand, so times can be compared exactly.
 */
#include "app/store/stems_cache.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_folder.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;

// Digits and the letters a to f give a valid sha; 'A' and 'g' give 64 characters that must be
// refused.
std::string sha_of(char c) { return std::string(64, c); }

struct CacheRig {
  test::TestFolder dir;
  int64_t now = kNow;
  // The clock reads this rig's own now, so setting now moves the cache's time. The captured
  // pointer ties the cache to this object, so a copied rig would still read the first one's clock.
  // The folder is declared earlier because its path is needed here.
  StemsCache cache{dir.path(), [this] { return now; }};

  fs::path song(const std::string& sha) const { return stems_song_dir(cache, sha); }

  void upload_all(const std::string& sha, const std::string& body = "RIFF....wave") {
    // The default body starts with RIFF and is saved as wav. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    for (auto stem : kStemNames) ASSERT_TRUE(save_stem_part(cache, sha, stem, body)) << stem;
  }
  // A saved song whose four files are sparse files of `mb_each` / 4 MiB each.
  void saved_song(const std::string& sha, uint64_t mb, int64_t last_used) {
    fs::create_directories(song(sha));
    J stems = J::object();
    for (auto stem : kStemNames) {
      std::string name = std::string(stem) + ".wav";
      { std::ofstream(song(sha) / name, std::ios::binary); }
      // The parameter mb is the size of the whole song: 600 gives 600 * 1048576 / 4 = 157286400
      // bytes for each of the four files. Resizing an empty file sets its length without writing
      // that much data.
      uint64_t size = mb * 1048576 / 4;
      fs::resize_file(song(sha) / name, size);
      stems[std::string(stem)] = {{"file", name}, {"bytes", size}};
    }
    // The entry has to give the files' real sizes, because a song whose recorded bytes differ from
    // the disk does not count as saved.
    ASSERT_TRUE(write_stem_json(song(sha), {{"sha256", sha}, {"stems", stems}, {"lastUsed", last_used}}));
  }
  void set_cap_file(const std::string& text) { dir.write("stems.json", text); }
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& f : list_stems_entries(cache)) names.push_back(f.name);
    // Directory order is not defined, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> files_of(const std::string& sha) const {
    std::vector<std::string> names;
    // The iterator throws if the song has no folder, so this is for songs known to have one.
    for (const auto& e : fs::directory_iterator(song(sha))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

void set_mtime(const fs::path& p, int64_t seconds) {
  // utimes takes the access time first and the modification time second; both get the same value.
  // Adding a file to a folder renews its modification time, so this has to come after the folder
  // is filled.
  timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(StemsCache, ShaAndStemNames) {
  EXPECT_TRUE(is_stems_sha(sha_of('a')));
  EXPECT_TRUE(is_stems_sha("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_stems_sha(sha_of('A')));
  // The letter g is the first one past the hex digits, and the lengths 63 and 65 below lie on
  // either side of the valid 64.
  EXPECT_FALSE(is_stems_sha(sha_of('g')));
  EXPECT_FALSE(is_stems_sha(std::string(63, 'a')));
  EXPECT_FALSE(is_stems_sha(std::string(65, 'a')));
  EXPECT_FALSE(is_stems_sha(""));
  EXPECT_TRUE(is_stem_name("vocals"));
  EXPECT_FALSE(is_stem_name("Vocals"));
  EXPECT_FALSE(is_stem_name("piano"));
}

TEST(StemsCache, CapFileAndCapChoices) {
  CacheRig rig;
  // Only a whole JSON number that is one of the offered sizes is taken. 3000 is not offered,
  // "2048" is a text, 2048.0 is a floating-point number and [2048] is not an object, so each falls
  // back to 4096.
  const std::pair<const char*, uint64_t> files[] = {
      {"", 4096},           {"not json", 4096},         {"{\"capMb\": 3000}", 4096}, {"{\"capMb\": \"2048\"}", 4096},
      {"{\"capMb\": -1}", 4096}, {"{\"capMb\": 2048.0}", 4096}, {"[2048]", 4096},          {"{\"capMb\": 2048}", 2048},
      {"{\"capMb\": 16384}", 16384},
  };
  EXPECT_EQ(read_stems_cap_mb(rig.cache), 4096u) << "no file";
  for (auto [text, mb] : files) {
    rig.set_cap_file(text);
    EXPECT_EQ(read_stems_cap_mb(rig.cache), mb) << text;
  }
  for (uint64_t bad : {0ull, 1000ull, 3072ull, 32768ull}) {
    auto r = set_stems_cap(rig.cache, bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error_text(), "Not one of the sizes offered.");
  }
  // The last row above left 16384 in the file, so reading it again shows that none of the refused
  // values was written.
  EXPECT_EQ(read_stems_cap_mb(rig.cache), 16384u) << "a refused cap leaves the file alone";
  for (uint64_t good : {1024ull, 16384ull}) {
    ASSERT_TRUE(set_stems_cap(rig.cache, good, {}));
    EXPECT_EQ(read_stems_cap_mb(rig.cache), good);
  }
  EXPECT_EQ(rig.dir.read("stems.json"), "{\n  \"capMb\": 16384\n}");
}

TEST(StemsCache, PartFormatsAndSizes) {
  CacheRig rig;
  std::string sha = sha_of('1');
  // The extension comes from the first bytes, and mp3 is the answer when nothing matches. "ftyp"
  // counts at offset 4 and only with more bytes after it: the 8-byte "xxxxftyp" stays mp3, while
  // the 9-byte "xxxxftypM" becomes m4a.
  const std::pair<std::string, const char*> bodies[] = {
      {"ab", "mp3"},          {"RIFF", "wav"},          {"fLaC", "flac"},         {"OggS", "ogg"},
      {"xxxxftyp", "mp3"},    {"xxxxftypM", "m4a"},     {"ID3\x03xxxxxx", "mp3"},
  };
  for (const auto& [body, ext] : bodies) {
    ASSERT_TRUE(save_stem_part(rig.cache, sha, "drums", body)) << body;
    // Each round uploads drums again in another format, so a single file means the part of the
    // round before was removed.
    EXPECT_EQ(rig.files_of(sha), std::vector<std::string>{std::string("drums.") + ext + ".part"}) << body;
  }
  // A later upload of the same stem replaces the earlier part whatever its format.
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "vocals", "ab"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "vocals", "RIFFxxxx"));
  EXPECT_EQ(rig.files_of(sha), (std::vector<std::string>{"drums.mp3.part", "vocals.wav.part"}));

  // Both sizes lie just outside the allowed range, which runs from 1 byte to kMaxStemPartBytes;
  // the upper limit itself is accepted below.
  for (size_t size : {size_t(0), kMaxStemPartBytes + 1}) {
    auto r = save_stem_part(rig.cache, sha_of('2'), "bass", std::string(size, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error_text(), "That isn't a stem file.");
  }
  EXPECT_FALSE(fs::exists(rig.song(sha_of('2')))) << "a refused part makes no folder";
  ASSERT_TRUE(save_stem_part(rig.cache, sha_of('2'), "bass", std::string(kMaxStemPartBytes, 'x')));
  EXPECT_EQ(fs::file_size(rig.song(sha_of('2')) / "bass.mp3.part"), kMaxStemPartBytes);
}

TEST(StemsCache, CommitLookupAndRead) {
  CacheRig rig;
  std::string sha = sha_of('b');
  EXPECT_EQ(commit_stems(rig.cache, sha, nullptr, {}).error_text(), "The stems weren't saved.");

  ASSERT_TRUE(save_stem_part(rig.cache, sha, "vocals", "RIFFvocals"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "drums", "fLaCdrums!"));
  auto missing = commit_stems(rig.cache, sha, nullptr, {});
  // Both bass and other are missing, but the commit stops at the first gap and names only bass.
  // Vocals and drums come earlier and have already lost their ".part" ending by then.
  EXPECT_EQ(missing.error_text(), "The bass stem is missing.");
  EXPECT_EQ(rig.files_of(sha), (std::vector<std::string>{"drums.flac", "vocals.wav"})) << "earlier stems stay renamed";
  EXPECT_FALSE(touch_stems_entry(rig.cache, sha));

  // Without an entry the renamed files are not taken up again: the page
  // uploads the whole set once more.
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "vocals", "RIFFvocals"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "drums", "fLaCdrums!"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "bass", "OggSbass"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "other", "other"));
  // The entry keeps a fixed set of job fields: "extra" is dropped and the absent durationSeconds
  // is stored as null.
  J job = {{"keyText", "8A"}, {"tempoBpm", 124.5}, {"fileName", "song.mp3"}, {"extra", 1}};
  auto entry = commit_stems(rig.cache, sha, job, {});
  ASSERT_TRUE(entry) << entry.error_text();
  // The total is the sum of the four uploaded bodies, 10 + 10 + 8 + 5 = 33 bytes.
  J expected = {
      {"sha256", sha},
      {"bytes", 10 + 10 + 8 + 5},
      {"job", {{"keyText", "8A"}, {"tempoBpm", 124.5}, {"fileName", "song.mp3"}, {"durationSeconds", nullptr}}},
      {"savedAt", kNow},
      {"lastUsed", kNow},
      {"stems",
       {{"vocals", {{"file", "vocals.wav"}, {"bytes", 10}}},
        {"drums", {{"file", "drums.flac"}, {"bytes", 10}}},
        {"bass", {{"file", "bass.ogg"}, {"bytes", 8}}},
        {"other", {{"file", "other.mp3"}, {"bytes", 5}}}}},
  };
  EXPECT_EQ(*entry, expected);
  EXPECT_EQ(rig.dir.read("cache/stems/" + sha + "/stem.json"), stems_pretty_json(expected));

  rig.now = kNow + 50;
  auto touched = touch_stems_entry(rig.cache, sha);
  ASSERT_TRUE(touched);
  EXPECT_EQ((*touched)["lastUsed"], kNow + 50);
  EXPECT_EQ((*read_stems_entry(rig.song(sha)))["lastUsed"], kNow + 50) << "the touch is written back";
  EXPECT_EQ(*read_stem_file(rig.cache, sha, "bass"), "OggSbass");

  // New parts for three stems over a saved song: "other" keeps its file; the
  // old wav of vocals goes when the new vocals come as flac.
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "vocals", "fLaCnewvocals"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "drums", "RIFFnewdrums"));
  ASSERT_TRUE(save_stem_part(rig.cache, sha, "bass", "RIFFnewbass"));
  rig.now = kNow + 100;
  // The job is replaced and not merged, so the keyText saved earlier becomes null. The old flac
  // and ogg files of drums and bass go in the same way as the old vocals.
  auto again = commit_stems(rig.cache, sha, {{"durationSeconds", 200}}, {});
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(rig.files_of(sha),
            (std::vector<std::string>{"bass.wav", "drums.wav", "other.mp3", "stem.json", "vocals.flac"}));
  EXPECT_EQ((*again)["stems"]["other"], (J{{"file", "other.mp3"}, {"bytes", 5}}));
  EXPECT_EQ((*again)["savedAt"], kNow + 100);
  EXPECT_EQ((*again)["job"]["durationSeconds"], 200);
  EXPECT_EQ((*again)["job"]["keyText"], nullptr);

  // No new part at all: the files stay, the entry is written afresh.
  rig.now = kNow + 200;
  auto bare = commit_stems(rig.cache, sha, nullptr, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["lastUsed"], kNow + 200);
  // The files are the same as after the last commit, so both totals are 13 + 12 + 11 + 5 = 41
  // bytes.
  EXPECT_EQ((*bare)["bytes"], (*again)["bytes"]);
}

TEST(StemsCache, IncompleteEntriesAreNotSaved) {
  CacheRig rig;
  std::string sha = sha_of('c');
  rig.upload_all(sha, "RIFFdata");
  ASSERT_TRUE(commit_stems(rig.cache, sha, nullptr, {}));
  J good = *read_stem_json(rig.song(sha));
  // Each change is made on a fresh copy of the good entry, so a row tests only its own damage.
  auto with = [&](const std::function<void(J&)>& change) {
    J e = good;
    change(e);
    return e;
  };
  // The stored files are 8 bytes each. The row with 8.0 is equal in value but a floating-point
  // number, so it is refused for its type and not its size.
  const std::pair<const char*, J> broken[] = {
      {"not an object", J::array()},
      {"stems not an object", with([](J& e) { e["stems"] = 5; })},
      {"a stem missing", with([](J& e) { e["stems"].erase("bass"); })},
      {"file not a text", with([](J& e) { e["stems"]["drums"]["file"] = 7; })},
      {"file absent on disk", with([](J& e) { e["stems"]["drums"]["file"] = "gone.wav"; })},
      {"file outside the folder", with([](J& e) { e["stems"]["drums"]["file"] = "../x.wav"; })},
      {"bytes differ", with([](J& e) { e["stems"]["other"]["bytes"] = 9; })},
      {"bytes negative", with([](J& e) { e["stems"]["other"]["bytes"] = -8; })},
      {"bytes not whole", with([](J& e) { e["stems"]["other"]["bytes"] = 8.0; })},
  };
  for (const auto& [why, entry] : broken) {
    // Writing does not check the entry, which lets the test put broken ones on disk; the checks
    // happen on reading.
    ASSERT_TRUE(write_stem_json(rig.song(sha), entry));
    EXPECT_FALSE(read_stems_entry(rig.song(sha))) << why;
    EXPECT_FALSE(touch_stems_entry(rig.cache, sha)) << why;
  }
  rig.dir.write("cache/stems/" + sha + "/stem.json", "{broken");
  EXPECT_FALSE(read_stem_json(rig.song(sha)));

  // Putting the good entry back makes the song readable again, so the failed lookups did not
  // remove its files.
  ASSERT_TRUE(write_stem_json(rig.song(sha), good));
  ASSERT_TRUE(read_stems_entry(rig.song(sha)));
  EXPECT_EQ(read_stem_file(rig.cache, sha_of('d'), "vocals").error_text(),
            "This song's stems aren't saved on this PC.");
  EXPECT_EQ(read_stem_file(rig.cache, sha, "piano").error_text(), "No such stem.");
}

TEST(StemsCache, EvictionByLastUseAndAge) {
  CacheRig rig;
  ASSERT_TRUE(set_stems_cap(rig.cache, 1024, {}));
  std::string s10 = sha_of('1'), s20 = sha_of('2'), s30 = sha_of('3');
  rig.saved_song(s10, 600, 10);
  rig.saved_song(s20, 600, 20);
  rig.saved_song(s30, 600, 30);
  // The three songs add up to 1800 MB against a cap of 1024. Dropping the one used at 10 leaves
  // 1200, dropping the one used at 20 leaves 600, and that fits.
  enforce_stems_cap(rig.cache, {});
  EXPECT_EQ(rig.folders(), std::vector<std::string>{s30});

  rig.saved_song(s10, 600, 10);
  rig.saved_song(s20, 600, 20);
  // The oldest song is in use and is passed over, so both newer ones have to go before the total
  // falls from 1800 to 600 MB.
  enforce_stems_cap(rig.cache, {s10});
  EXPECT_EQ(rig.folders(), std::vector<std::string>{s10}) << "an in-use song stays, the others go";

  // Abandoned uploads go by age alone, whatever the total; a folder named
  // by no sha is one of them.
  for (const char* name : {"young", "old", "future"}) fs::create_directories(rig.cache.root() / name);
  // A folder exactly at the age limit stays and one a second older goes. A time in the future does
  // not count as old.
  set_mtime(rig.cache.root() / "young", kNow - kAbandonedUploadSeconds);
  set_mtime(rig.cache.root() / "old", kNow - kAbandonedUploadSeconds - 1);
  set_mtime(rig.cache.root() / "future", kNow + 100'000);
  // Changing the cap runs the eviction itself, which is why "old" is gone below without another
  // call. The raised cap rules out the total as the reason.
  ASSERT_TRUE(set_stems_cap(rig.cache, 16384, {}));
  EXPECT_EQ(rig.folders(), (std::vector<std::string>{s10, "future", "young"}));

  // A saved song whose file changed size counts as abandoned.
  std::ofstream(rig.song(s10) / "bass.wav", std::ios::app) << "x";
  // The extra byte makes bass.wav differ from its recorded size, so the song is no longer a saved
  // one and its folder's age decides.
  set_mtime(rig.song(s10), kNow - kAbandonedUploadSeconds - 5);
  enforce_stems_cap(rig.cache, {});
  EXPECT_EQ(rig.folders(), (std::vector<std::string>{"future", "young"}));
}

TEST(StemsCache, CommitEvictsButKeepsItselfAndInUse) {
  CacheRig rig;
  ASSERT_TRUE(set_stems_cap(rig.cache, 1024, {}));
  rig.saved_song(sha_of('1'), 600, 10);
  rig.saved_song(sha_of('2'), 600, 20);
  std::string fresh = sha_of('f');
  rig.upload_all(fresh);
  // The two old songs hold 1200 MB and the new one only 48 bytes. The song used at 10 is protected
  // by the in-use list and the new one by being the one committed, so the song used at 20 goes.
  ASSERT_TRUE(commit_stems(rig.cache, fresh, nullptr, {sha_of('1')}));
  EXPECT_EQ(rig.folders(), (std::vector<std::string>{sha_of('1'), fresh}));
}

TEST(StemsCache, ClearSummaryAndDeckFolder) {
  CacheRig rig;
  std::string kept = sha_of('a'), other = sha_of('b');
  rig.upload_all(kept, "RIFF1234");
  ASSERT_TRUE(commit_stems(rig.cache, kept, nullptr, {}));
  // These parts are left without a commit, so in the summary they add 4 * 6 = 24 bytes to the
  // total but no song to the count.
  rig.upload_all(other, "RIFF12");
  fs::create_directories(rig.cache.root() / "stray");

  J summary = stems_cache_summary(rig.cache, {kept});
  uint64_t kept_bytes = 0;
  // The size of the saved song is taken from the cache's own listing, so the summary is compared
  // with that listing and not with a figure worked out from the uploads.
  for (const auto& f : list_stems_entries(rig.cache))
    if (f.name == kept) kept_bytes = f.bytes;
  EXPECT_EQ(summary["folder"], rig.cache.root().string());
  EXPECT_EQ(summary["songs"], 1);
  EXPECT_EQ(summary["bytes"], kept_bytes + 4 * 6);
  EXPECT_EQ(summary["capMb"], 4096);
  EXPECT_EQ(summary["capChoicesMb"], (J{1024, 2048, 4096, 8192, 16384}));
  EXPECT_EQ(summary["inUse"], (J{kept}));

  // The return value is the number of bytes freed: 24 from the uncommitted parts and nothing from
  // the empty stray folder.
  EXPECT_EQ(clear_stems_cache(rig.cache, {kept}), 4u * 6);
  EXPECT_EQ(rig.folders(), std::vector<std::string>{kept});

  rig.now = kNow + 9;
  auto dir = stems_dir_for_deck(rig.cache, kept);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, rig.song(kept));
  EXPECT_EQ((*read_stems_entry(rig.song(kept)))["lastUsed"], kNow + 9) << "a deck load is a use";
  // This name fails the sha check before any lookup, while the next one is well formed but was
  // cleared above, so the two messages differ.
  EXPECT_EQ(stems_dir_for_deck(rig.cache, sha_of('A')).error_text(), "Not a song's stems.");
  EXPECT_EQ(stems_dir_for_deck(rig.cache, other).error_text(), "This song's stems aren't saved on this PC.");
}

TEST(StemsCache, TouchesAtOnceLeaveAWholeEntry) {
  CacheRig rig;
  std::string sha = sha_of('e');
  rig.upload_all(sha);
  ASSERT_TRUE(commit_stems(rig.cache, sha, nullptr, {}));
  // Both threads may add to this count, hence the atomic.
  std::atomic<int> lost{0};
  auto touch = [&] {
    // Each touch reads stem.json and writes it back. If one thread could see the other's file half
    // written, the entry would look broken and the lookup would fail, which counts as lost.
    for (int i = 0; i < 200; ++i)
      if (!touch_stems_entry(rig.cache, sha)) ++lost;
  };
  std::thread lookups(touch), deck_loads(touch);
  lookups.join();
  deck_loads.join();
  EXPECT_EQ(lost.load(), 0);
  // After 400 touches the file on disk must still be a complete entry, which the count of lost
  // lookups alone would not show for the last write.
  EXPECT_TRUE(read_stems_entry(rig.song(sha)));
}

}  // namespace
}  // namespace vt::app
