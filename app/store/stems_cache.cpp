/*
 * Stores separated stems on disk, one folder per song named by its hash, with a "stem.json" entry
 * describing the files. save_stem_part puts uploads down under part names, commit_stems renames
 * them to their final names and writes the entry last, and read_stems_entry accepts a song only
 * when entry and files agree. Touching an entry updates its last use, which enforce_stems_cap
 * sorts by when it deletes songs to get under the size cap. Committing, changing the cap and
 * clearing hold the cache lock; entry writes and the kept cap value have mutexes of their own.
 */
#include "app/store/stems_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/strict_json.h"

namespace vt::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEntryName = "stem.json";
constexpr std::string_view kPartSuffix = ".part";

std::string errno_text(int err) { return std::generic_category().message(err); }

// Reads a whole file; the error is the system's text.
Result<std::string> read_whole_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error{errno_text(errno)};
  std::string bytes;
  char buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // The error code is taken before fclose, which may change errno.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return Error{errno_text(err)};
  return bytes;
}

// Creates or truncates `path` and writes `bytes`; the error is the system's text.
Status write_whole_file(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error{errno_text(errno)};
  // An empty view may have a null data pointer, so fwrite is not called for it.
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = written == bytes.size() ? 0 : errno;
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up first here. An
  // earlier write error is kept over this one.
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err) return Error{errno_text(err)};
  return {};
}

// A name the entry may give for a stem's file: one plain component of the
// song folder, so a damaged entry can never point outside it.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The "file" an entry names for `stem`, when it is a usable name.
std::optional<std::string> entry_file_for(const json& entry, std::string_view stem) {
  // The type is checked at each level down to the string, so a damaged entry gives nothing instead
  // of a JSON type exception.
  if (!entry.is_object()) return std::nullopt;
  auto stems = entry.find("stems");
  if (stems == entry.end() || !stems->is_object()) return std::nullopt;
  auto rec = stems->find(std::string(stem));
  if (rec == stems->end() || !rec->is_object()) return std::nullopt;
  auto file = rec->find("file");
  if (file == rec->end() || !file->is_string()) return std::nullopt;
  std::string name = file->get<std::string>();
  if (!plain_file_name(name)) return std::nullopt;
  return name;
}

// Names of the entries of `dir`, in listing order.
Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error{ec.message()};
  std::vector<std::string> names;
  // When increment fails the iterator becomes the end one and the loop stops as if finished. The
  // check after the loop is what tells a cut-off listing from a whole one.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{ec.message()};
  return names;
}

bool named_in(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The folder's last change in Unix seconds, when it can be read.
std::optional<int64_t> modified_seconds(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Counts just the regular files directly inside the folder, not links or subfolders. Whatever
// can't be read adds nothing, so the sum may be too low but the call does not fail.
uint64_t folder_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code item_ec;
    auto st = it->symlink_status(item_ec);
    if (item_ec || !fs::is_regular_file(st)) continue;
    uint64_t size = it->file_size(item_ec);
    if (!item_ec) total += size;
  }
  return total;
}

// Judged by the error code, not the number of removed items, so a folder that is already gone
// counts as removed.
bool remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

// Chooses the extension from the first bytes of the content. "ftyp" is looked for at bytes 4 to 7,
// after a size field, and only in bodies of at least 9 bytes. Anything not recognised is called
// "mp3".
const char* stem_extension(std::string_view body) {
  if (body.size() < 4) return "mp3";
  std::string_view magic = body.substr(0, 4);
  if (magic == "RIFF") return "wav";
  if (magic == "fLaC") return "flac";
  if (magic == "OggS") return "ogg";
  if (body.size() < 9) return "mp3";
  if (body.substr(4, 4) == "ftyp") return "m4a";
  return "mp3";
}

bool is_offered_cap(uint64_t mb) {
  return std::find(kStemsCapChoicesMb.begin(), kStemsCapChoicesMb.end(), mb) != kStemsCapChoicesMb.end();
}

}  // namespace

// Accepts lower-case hex only, so a text that passes holds no slash or dot and can serve as a
// single folder name.
bool is_stems_sha(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_stem_name(std::string_view text) {
  return std::find(kStemNames.begin(), kStemNames.end(), text) != kStemNames.end();
}

StemsCache::StemsCache(fs::path data_dir, std::function<int64_t()> now_seconds)
    : data_dir_(std::move(data_dir)), now_seconds_(std::move(now_seconds)) {}

fs::path StemsCache::root() const { return data_dir_ / "cache" / "stems"; }

// A clock handed to the constructor is used as it is; the floor at 0 applies to the system clock
// alone.
int64_t StemsCache::now() const {
  if (now_seconds_) return now_seconds_();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, s.count());
}

std::string stems_pretty_json(const json& value) {
  // With the replace handler, invalid UTF-8 is written as the replacement character; the default
  // handler would throw.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

fs::path stems_song_dir(const StemsCache& cache, std::string_view sha) { return cache.root() / std::string(sha); }

// Checks that the text is JSON but not its shape, which is left to the callers.
std::optional<json> read_stem_json(const fs::path& song_dir) {
  auto text = os::read_state_file(song_dir / kEntryName);
  if (!text) return std::nullopt;
  auto value = os::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<json> read_stems_entry(const fs::path& song_dir) {
  auto entry = read_stem_json(song_dir);
  if (!entry || !entry->is_object()) return std::nullopt;
  auto stems = entry->find("stems");
  if (stems == entry->end() || !stems->is_object()) return std::nullopt;
  // All stems must pass: one missing file or one wrong size makes the whole song count as
  // unfinished. An entry saying 1000 bytes for a file of 999 gives nothing, which catches files
  // cut short or replaced.
  for (std::string_view stem : kStemNames) {
    auto rec = stems->find(std::string(stem));
    if (rec == stems->end() || !rec->is_object()) return std::nullopt;
    auto file = entry_file_for(*entry, stem);
    if (!file) return std::nullopt;
    std::error_code ec;
    auto st = fs::status(song_dir / *file, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    auto bytes = rec->find("bytes");
    if (bytes == rec->end() || !bytes->is_number_integer()) return std::nullopt;
    // Negative numbers are refused before the unsigned read below, which would turn -1 into a huge
    // size.
    if (bytes->is_number_integer() && !bytes->is_number_unsigned() && bytes->get<int64_t>() < 0) return std::nullopt;
    uint64_t size = fs::file_size(song_dir / *file, ec);
    if (ec || bytes->get<uint64_t>() != size) return std::nullopt;
  }
  return entry;
}

Status write_stem_json(const fs::path& song_dir, const json& value) {
  // Lookups and deck loads touch entries without the cache lock; they share
  // the one part file name, so two writes at once could rename a torn entry.
  // Taken after the cache lock when both are held, never before it.
  static std::mutex entry_write_mu;
  std::lock_guard hold(entry_write_mu);
  // Written under the part name first and then renamed over the entry, so a reader finds either
  // the old entry or the new one and a failed write leaves the old one in place.
  fs::path part = song_dir / (std::string(kEntryName) + std::string(kPartSuffix));
  if (auto w = write_whole_file(part, stems_pretty_json(value)); !w) return w;
  std::error_code ec;
  fs::rename(part, song_dir / kEntryName, ec);
  if (ec) return Error{ec.message()};
  return {};
}

std::optional<json> touch_stems_entry(const StemsCache& cache, std::string_view sha) {
  fs::path dir = stems_song_dir(cache, sha);
  // Only a complete song is touched. A failed write of the new time is ignored: the caller still
  // gets the entry, and the song merely looks older when the cap is enforced.
  auto entry = read_stems_entry(dir);
  if (!entry) return std::nullopt;
  (*entry)["lastUsed"] = cache.now();
  (void)write_stem_json(dir, *entry);
  return entry;
}

Result<fs::path> stems_dir_for_deck(const StemsCache& cache, std::string_view sha) {
  // Checked before the text becomes part of a path.
  if (!is_stems_sha(sha)) return Error{"Not a song's stems."};
  if (!touch_stems_entry(cache, sha)) return Error{"This song's stems aren't saved on this PC."};
  return stems_song_dir(cache, sha);
}

Result<std::string> read_stem_file(const StemsCache& cache, std::string_view sha, std::string_view stem) {
  fs::path dir = stems_song_dir(cache, sha);
  auto entry = read_stems_entry(dir);
  if (!entry) return Error{"This song's stems aren't saved on this PC."};
  // The entry was checked for the known stems only, so any other requested name can still be
  // absent here.
  auto file = entry_file_for(*entry, stem);
  if (!file) return Error{"No such stem."};
  return read_whole_file(dir / *file);
}

Status save_stem_part(const StemsCache& cache, std::string_view sha, std::string_view stem,
                      std::string_view body) {
  // Refused before the folder is made, so a bad body leaves no empty song folder behind.
  if (body.empty() || body.size() > kMaxStemPartBytes) return Error{"That isn't a stem file."};
  fs::path dir = stems_song_dir(cache, sha);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"The stems can't be saved: " + ec.message()};
  // The dot belongs to the prefix, so a stem called "bass" would not match a file such as
  // "bassline.mp3".
  std::string prefix = std::string(stem) + ".";
  std::string part = prefix + stem_extension(body) + std::string(kPartSuffix);
  auto names = list_names(dir);
  if (!names) return names.error();
  // Drops earlier uploads of this stem whatever their extension. If an MP3 part stayed beside a
  // new WAV part, commit_stems would take whichever is listed first. Finished files are left
  // alone, so the song stays usable until the commit.
  for (const std::string& name : *names) {
    if (name.starts_with(prefix) && name.ends_with(kPartSuffix)) {
      std::error_code rm_ec;
      fs::remove(dir / name, rm_ec);
    }
  }
  if (auto w = write_whole_file(dir / part, body); !w) return Error{"The stems can't be saved: " + w.error_text()};
  return {};
}

Result<json> commit_stems(StemsCache& cache, std::string_view sha, const json& job,
                          const std::vector<std::string>& in_use) {
  // Held to the end, so cap enforcement at the bottom runs under the same lock.
  std::lock_guard hold(cache.lock());
  fs::path dir = stems_song_dir(cache, sha);
  auto listed = list_names(dir);
  if (!listed) return Error{"The stems weren't saved."};
  // One listing taken before any change serves all stems. Renames in the loop don't show in it,
  // which is fine because each stem looks only at names with its own prefix.
  const std::vector<std::string>& names = *listed;

  json stems = json::object();
  uint64_t total = 0;
  for (std::string_view stem : kStemNames) {
    std::string prefix = std::string(stem) + ".";
    auto part = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.starts_with(prefix) && n.ends_with(kPartSuffix);
    });
    std::string final_name;
    if (part != names.end()) {
      // Cuts off the part suffix: "bass.wav.part" becomes "bass.wav".
      final_name = part->substr(0, part->size() - kPartSuffix.size());
      // Older finished files of the stem go first, including those with another extension, which
      // the rename would not overwrite and which would go on taking space.
      for (const std::string& n : names) {
        if (n.starts_with(prefix) && !n.ends_with(kPartSuffix)) {
          std::error_code rm_ec;
          fs::remove(dir / n, rm_ec);
        }
      }
      std::error_code ec;
      fs::rename(dir / *part, dir / final_name, ec);
      if (ec) return Error{ec.message()};
    } else {
      // Without a new upload the stem keeps the file named by the entry on disk. That is still the
      // earlier entry, as the new one is written after the loop, so a song can be committed again
      // with only some stems replaced.
      auto earlier = read_stem_json(dir);
      auto file = earlier ? entry_file_for(*earlier, stem) : std::nullopt;
      std::error_code ec;
      if (!file || !fs::exists(dir / *file, ec)) return Error{"The " + std::string(stem) + " stem is missing."};
      final_name = *file;
    }
    std::error_code ec;
    uint64_t size = fs::file_size(dir / final_name, ec);
    if (ec) size = 0;
    total += size;
    stems[std::string(stem)] = {{"file", final_name}, {"bytes", size}};
  }

  // Gives null for an absent key or a job that is no object, so the saved entry has the same four
  // job keys every time.
  auto job_member = [&](const char* key) -> json {
    if (!job.is_object()) return nullptr;
    auto it = job.find(key);
    return it == job.end() ? json(nullptr) : *it;
  };
  json entry = json::object();
  entry["sha256"] = std::string(sha);
  entry["stems"] = std::move(stems);
  entry["bytes"] = total;
  entry["job"] = {{"keyText", job_member("keyText")},
                  {"tempoBpm", job_member("tempoBpm")},
                  {"fileName", job_member("fileName")},
                  {"durationSeconds", job_member("durationSeconds")}};
  entry["savedAt"] = cache.now();
  entry["lastUsed"] = cache.now();
  if (auto w = write_stem_json(dir, entry); !w) return w.error();

  // The song just saved joins the kept ones; otherwise a song larger than the cap would be deleted
  // right after its commit.
  std::vector<std::string> keep = in_use;
  keep.emplace_back(sha);
  enforce_stems_cap(cache, keep);
  return entry;
}

namespace {

// Every doubtful case ends at the default: no file, broken JSON, a fraction, a negative number, or
// a size that is not among the offered choices.
uint64_t cap_from_text(const std::optional<std::string>& text) {
  if (!text) return kDefaultStemsCapMb;
  json value = os::parse_json_or_null(*text);
  if (!value.is_object()) return kDefaultStemsCapMb;
  auto cap = value.find("capMb");
  if (cap == value.end() || !cap->is_number_integer()) return kDefaultStemsCapMb;
  if (!cap->is_number_unsigned() && cap->get<int64_t>() < 0) return kDefaultStemsCapMb;
  uint64_t mb = cap->get<uint64_t>();
  return is_offered_cap(mb) ? mb : kDefaultStemsCapMb;
}

int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

uint64_t read_stems_cap_mb(const StemsCache& cache) {
  const fs::path file = cache.data_dir() / "stems.json";
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return kDefaultStemsCapMb;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  // The file's identity and the clock are taken before its content is read. If the file is
  // replaced in between, the kept record carries the old identity and the next call notices the
  // difference. The mb field is filled in after the read.
  StemsCache::CapRead now{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), nanoseconds(st.st_mtim),
                          nanoseconds(clock), 0};
  std::lock_guard hold(cache.cap_lock());
  auto& kept = cache.cap_read();
  // File times move in coarse steps, so a file rewritten just before or
  // after the last read could keep its time and size: only a read that came
  // a second after the file's last change is trusted.
  if (kept && kept->device == now.device && kept->inode == now.inode && kept->size == now.size &&
      kept->modified_ns == now.modified_ns && kept->read_ns - kept->modified_ns >= 1'000'000'000)
    return kept->mb;
  // Reached when nothing is kept, the file differs, or the kept read came too early: a file
  // changed at 10.0 s and read at 10.4 s is read again, while one read at 11.2 s is reused.
  now.mb = cap_from_text(os::read_state_file(file));
  kept = now;
  return now.mb;
}

Status set_stems_cap(StemsCache& cache, uint64_t mb, const std::vector<std::string>& in_use) {
  if (!is_offered_cap(mb)) return Error{"Not one of the sizes offered."};
  // The file must be written before the cap is enforced, because enforce_stems_cap reads the cap
  // back from it. A failed write returns here with no song deleted.
  if (auto w = os::write_file_atomic(cache.data_dir() / "stems.json", stems_pretty_json({{"capMb", mb}})); !w)
    return w;
  std::lock_guard hold(cache.lock());
  enforce_stems_cap(cache, in_use);
  return {};
}

std::vector<StemsFolder> list_stems_entries(const StemsCache& cache) {
  std::vector<StemsFolder> folders;
  std::error_code ec;
  fs::directory_iterator it(cache.root(), ec);
  if (ec) return folders;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // Errors of a single item have their own code, so one unreadable folder is skipped without
    // touching the code that the iteration uses.
    std::error_code item_ec;
    // Links are not followed: a link in the cache root is not one of its folders.
    auto st = it->symlink_status(item_ec);
    if (item_ec || !fs::is_directory(st)) continue;
    StemsFolder f;
    f.name = it->path().filename().string();
    f.bytes = folder_bytes(it->path());
    // Folders without a complete entry are listed too, with finished left unset, so their bytes
    // count and old uploads can be found.
    if (auto entry = read_stems_entry(it->path())) {
      f.finished = true;
      // The JSON number may be signed or unsigned. One too large for int64 is left out, so
      // last_used keeps its initial value instead of wrapping to a negative time.
      auto last = entry->find("lastUsed");
      if (last != entry->end() && last->is_number_integer()) {
        if (!last->is_number_unsigned())
          f.last_used = last->get<int64_t>();
        else if (last->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
          f.last_used = int64_t(last->get<uint64_t>());
      }
    }
    folders.push_back(std::move(f));
  }
  return folders;
}

// Expects the caller to hold the cache lock, as commit_stems and set_stems_cap do. With a cap of
// 1000 bytes and finished songs of 600 (used at 10) and 500 (used at 20), the total of 1100
// removes the first; the remaining 500 fits, so the second stays.
void enforce_stems_cap(const StemsCache& cache, const std::vector<std::string>& keep) {
  uint64_t cap = read_stems_cap_mb(cache) * 1048576ull;
  std::vector<StemsFolder> folders = list_stems_entries(cache);
  uint64_t total = 0;
  for (const auto& f : folders) total += f.bytes;
  // Unfinished folders come first, so space won from abandoned uploads is subtracted before any
  // finished song is judged. After them come the songs, least recently used first.
  std::stable_sort(folders.begin(), folders.end(), [](const StemsFolder& a, const StemsFolder& b) {
    if (a.finished != b.finished) return !a.finished;
    return a.last_used < b.last_used;
  });
  int64_t now = cache.now();
  for (const auto& f : folders) {
    if (named_in(keep, f.name)) continue;
    fs::path dir = cache.root() / f.name;
    bool remove = false;
    if (!f.finished) {
      auto modified = modified_seconds(dir);
      // Unfinished folders go by age alone, whatever the cap. One whose time can't be read or lies
      // ahead of the clock is kept, as it may be an upload still running.
      remove = modified && *modified <= now && now - *modified > kAbandonedUploadSeconds;
    } else {
      remove = total > cap;
    }
    // A folder that could not be removed stays in the total, so the next song is considered in its
    // place. The min keeps the unsigned total from wrapping below zero.
    if (remove && remove_folder(dir)) total -= std::min(total, f.bytes);
  }
}

uint64_t clear_stems_cache(StemsCache& cache, const std::vector<std::string>& in_use) {
  std::lock_guard hold(cache.lock());
  uint64_t freed = 0;
  for (const auto& f : list_stems_entries(cache)) {
    // Songs in use stay; everything else goes, unfinished uploads included.
    if (named_in(in_use, f.name)) continue;
    // Adds a folder's bytes only when its removal succeeded.
    if (remove_folder(cache.root() / f.name)) freed += f.bytes;
  }
  return freed;
}

json stems_cache_summary(const StemsCache& cache, const std::vector<std::string>& in_use) {
  uint64_t songs = 0, bytes = 0;
  for (const auto& f : list_stems_entries(cache)) {
    // Only complete songs are counted, while the bytes include unfinished folders, so the size can
    // be above zero with no songs.
    if (f.finished) ++songs;
    bytes += f.bytes;
  }
  json summary = json::object();
  summary["folder"] = cache.root().string();
  summary["songs"] = songs;
  summary["bytes"] = bytes;
  summary["capMb"] = read_stems_cap_mb(cache);
  summary["capChoicesMb"] = kStemsCapChoicesMb;
  summary["inUse"] = in_use;
  return summary;
}

}  // namespace vt::app
