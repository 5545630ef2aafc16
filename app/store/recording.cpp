/*
 * Keeps the choice of recordings folder, checks and measures folders, cleans recording names, and
 * reads, converts the names of and reveals recorded files. The folder comes from the settings file
 * or falls back to a default; once read or saved it is kept in memory under a lock, and a failed
 * save drops that copy. Names pass through UTF-32 so that characters, not bytes, are replaced and
 * cut. File work uses plain descriptors, with errno copied before a close can change it.
 */
#include "app/store/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "os/disk.h"
#include "os/files.h"
#include "os/json_values.h"
#include "os/opener.h"
#include "os/paths.h"
#include "os/strict_json.h"
#include "vt-audio/recorder/recorder.h"
#include "vt-audio/recorder/recorder_wav.h"

namespace vt::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Error os_error(int code) {
  // For example, code 13 on Linux gives "Permission denied (os error 13)".
  return Error{std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

json path_text(const fs::path& p) { return p.string(); }

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path default_recordings_folder(const fs::path& data_dir) {
  fs::path base = os::music_dir();
  // Without a music folder the result is "Recordings/Vantz Tolve/Recordings" inside the data
  // folder.
  if (base.empty()) base = data_dir / "Recordings";
  return base / "Vantz Tolve" / "Recordings";
}

namespace {

// The folder a settings file's bytes name, else the default.
RecordingsFolder folder_from_settings(const fs::path& data_dir, const std::optional<std::string>& text) {
  if (text) {
    auto doc = os::parse_json(*text);
    if (doc && doc->is_object()) {
      auto it = doc->find("folder");
      // save writes null for the default folder; null is not a string, so it falls through to the
      // default below, as a missing or malformed file does.
      if (it != doc->end() && it->is_string()) return {fs::path(it->get<std::string>()), false};
    }
  }
  return {default_recordings_folder(data_dir), true};
}

}  // namespace

RecordingsFolder read_recordings_folder(const fs::path& data_dir) {
  return folder_from_settings(data_dir, os::read_state_file(data_dir / kRecordingSettingsFile));
}

RecordingSettings::RecordingSettings(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

RecordingsFolder RecordingSettings::folder() const {
  // Held across the read as well, so a save cannot land between reading the old text and keeping
  // it.
  std::lock_guard lock(mu_);
  if (kept_) return *kept_;
  // A file that could not be read (none yet, most often) is looked for again
  // next time; one that was read, whatever it held, is not read again.
  auto text = os::read_state_file(data_dir_ / kRecordingSettingsFile);
  RecordingsFolder folder = folder_from_settings(data_dir_, text);
  if (text) kept_ = folder;
  return folder;
}

Status RecordingSettings::save(const std::optional<fs::path>& folder) {
  json doc = json::object();
  doc["folder"] = folder ? path_text(*folder) : json(nullptr);
  std::lock_guard lock(mu_);
  // With the replace handler, path bytes that are not valid UTF-8 become the replacement
  // character; the default handler would throw.
  Status written = os::write_file_atomic(data_dir_ / kRecordingSettingsFile,
                                         doc.dump(2, ' ', false, json::error_handler_t::replace));
  if (!written) {
    kept_.reset();  // the file may hold either text: read it again
    return written;
  }
  kept_ = folder ? RecordingsFolder{*folder, false} : RecordingsFolder{default_recordings_folder(data_dir_), true};
  return written;
}

// The folder may not have been made yet, so the nearest existing ancestor is measured. If
// "/home/u/Music/A/B" is chosen and just "/home/u/Music" exists, the walk goes B, A, Music and
// stops there. A relative path with no existing part runs out of parents and is asked about as
// given.
std::optional<uint64_t> recordings_free_bytes(const fs::path& folder) {
  fs::path candidate = folder;
  while (!exists_followed(candidate)) {
    if (!candidate.has_relative_path() || candidate.parent_path() == candidate || candidate.parent_path().empty()) {
      candidate = folder;
      break;
    }
    candidate = candidate.parent_path();
  }
  return os::disk_free_bytes(candidate);
}

json recording_info_json(const RecordingSettings& settings, const audio::AudioEngine& engine) {
  // Read once, so the path, the default flag and the free space all describe the same choice.
  RecordingsFolder folder = settings.folder();
  auto free = recordings_free_bytes(folder.path);
  json info = json::object();
  info["status"] = recording_status_to_json(audio::recorder_status_snapshot(engine));
  info["folder"] = path_text(folder.path);
  info["isDefault"] = folder.is_default;
  info["defaultFolder"] = path_text(default_recordings_folder(settings.data_dir()));
  info["freeBytes"] = os::or_null(free);
  return info;
}

json recording_status_to_json(const audio::RecorderStatus& status) { return audio::recorder_status_to_json(status); }

std::optional<fs::path> ask_for_recordings_folder(const RecordingSettings& settings, const FolderPicker& pick) {
  if (!pick) return std::nullopt;
  RecordingsFolder current = settings.folder();
  std::optional<fs::path> start;
  // The dialog is given a starting folder just when the current one exists.
  if (exists_followed(current.path)) start = current.path;
  auto answer = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto chosen_future = answer->get_future();
  pick("Choose the folder for your recordings (this window shows folders, not the recordings in them)", start,
       [answer](std::optional<fs::path> folder) {
         try {
           answer->set_value(std::move(folder));
         } catch (const std::future_error&) {
           // A second answer from the dialog is ignored.
         }
       });
  try {
    return chosen_future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the dialog went without answering
  }
}

// Tests the folder by really writing to it, since permission bits alone do not show a full or
// read-only disk. The folder and its parents are created on the way and stay.
Status check_recordings_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{"That folder can't be used: " + os_error(ec.value()).text};
  const fs::path probe = folder / ".vantz-write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, "ok", 2) == 2;
  // Copied at once, because the close below may overwrite errno.
  int err = errno;
  if (fd >= 0) {
    // Some file systems report a failed write at close. That error counts only when the write
    // itself seemed to succeed, so an earlier cause is kept.
    if (::close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
  }
  if (!written) return Error{"The system didn't allow writing in that folder: " + os_error(err).text};
  // The result is not looked at: a probe file that stays behind does not make the folder unusable.
  fs::remove(probe, ec);
  return {};
}

// --- names ---------------------------------------------------------------

namespace {

// Each bad byte becomes one U+FFFD and decoding resumes at the next byte, so broken input cannot
// fail or swallow the valid text after it.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. For C3 A9, C3 >> 5 is 6, so two bytes: 3 shifted
    // left by 6, joined with 29 hex, gives U+00E9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may carry. C0 AF would decode to 2F, a slash, but 2F is
    // below 80 hex and is refused. Surrogates and values above 10FFFF are refused too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The caller has already turned characters below 20 hex into dashes, so a tab inside a name ends
// up as a dash, not a space.
bool is_white(char32_t c) {
  return c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || (c >= 0x09 && c <= 0x0D);
}

void trim_dots_spaces(std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == U'.' || s[a] == U' ')) ++a;
  while (b > a && (s[b - 1] == U'.' || s[b - 1] == U' ')) --b;
  s = s.substr(a, b - a);
}

// The limits must match the branches of encode_utf8, because the byte cut in
// sanitize_recording_name relies on this count.
size_t utf8_bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
char32_t ascii_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

}  // namespace

// Turns free text into a file name stem that is never empty. For "  My: set/1.wav ", the colon and
// slash become dashes, white space runs shrink to single spaces and outer ones go, then ".wav" is
// dropped, leaving "My- set-1".
std::string sanitize_recording_name(std::string_view name) {
  std::u32string s = decode_utf8(name);
  for (char32_t& c : s) {
    if (c < 0x20 || c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' ||
        c == U'>' || c == U'|')
      c = U'-';
  }
  std::u32string joined;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && is_white(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_white(s[j])) ++j;
    if (j > i) {
      if (!joined.empty()) joined.push_back(U' ');
      joined.append(s, i, j - i);
    }
    i = j;
  }
  s = std::move(joined);
  trim_dots_spaces(s);
  static const char* const kEndings[] = {".exe", ".bat", ".cmd", ".com", ".scr", ".msi", ".ps1",
                                         ".vbs", ".js",  ".mjs", ".jar", ".sh",  ".dll", ".wav"};
  // Each ending is tried once, in list order, ignoring ASCII case: "a.wav.exe" loses ".exe" and
  // later ".wav".
  for (const char* ending : kEndings) {
    const size_t n = std::strlen(ending);
    if (s.size() < n) continue;
    bool match = true;
    for (size_t k = 0; k < n && match; ++k) match = ascii_lower(s[s.size() - n + k]) == static_cast<char32_t>(ending[k]);
    if (match) s.resize(s.size() - n);
  }
  // Removing an ending can expose another dot or space: "mix..wav" leaves "mix." and then "mix".
  trim_dots_spaces(s);
  if (s.empty()) return "Vantz Tolve Mix";
  // Windows reserves these device names whatever follows the first dot, so "con.live" is matched
  // by its stem "CON" and becomes "Mix con.live".
  std::u32string stem = s.substr(0, s.find(U'.'));
  for (char32_t& c : stem) c = ascii_upper(c);
  bool reserved = stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL";
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT")) && stem[3] >= U'0' && stem[3] <= U'9')
    reserved = true;
  if (reserved) s = U"Mix " + s;
  // Counted in code points, and done after the "Mix " prefix so that the prefix is included in the
  // limit.
  if (s.size() > 120) s.resize(120);
  // A file name is bytes: with every suffix the recorder may add, the stem's
  // must fit in one (120 CJK characters or emoji would not).
  constexpr size_t kMaxStemBytes = audio::kMaxFileNameBytes - audio::kLongestRecordingSuffixBytes;
  // Counts whole characters that fit, so the cut never falls inside a UTF-8 sequence.
  size_t keep = 0;
  for (size_t bytes = 0; keep < s.size() && bytes + utf8_bytes(s[keep]) <= kMaxStemBytes; ++keep)
    bytes += utf8_bytes(s[keep]);
  s.resize(keep);
  return encode_utf8(s);
}

// --- recorded files --------------------------------------------------------

std::optional<std::string> find_recorded_file(const audio::AudioEngine& engine, const std::string& path) {
  // Compares the exact text with the recorder's own list, so a path it did not list is not found,
  // nor is another spelling of a listed one.
  for (const auto& f : audio::recorder_status_snapshot(engine).files)
    if (f == path) return f;
  return std::nullopt;
}

// Returns at most the asked length: fewer bytes when the file ends first, and an empty string when
// the offset lies at or past its end.
Result<std::string> read_recorded_range(const fs::path& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // off_t is signed, so a larger offset would turn negative in the cast; it is answered as EINVAL
  // without seeking.
  if (offset > static_cast<uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
    ::close(fd);
    return os_error(e);
  }
  std::string out(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal interrupted the call before it read anything, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::optional<fs::path> mp3_path_for(const std::optional<std::string>& recorded) {
  if (!recorded) return std::nullopt;
  fs::path p(*recorded);
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so a file named just ".wav" gives
  // nothing.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  // Setting bit 20 hex lowers ASCII letters, so "WAV" and "Wav" match as well.
  if (ext.size() != 3 || (ext[0] | 0x20) != 'w' || (ext[1] | 0x20) != 'a' || (ext[2] | 0x20) != 'v')
    return std::nullopt;
  p.replace_extension("mp3");
  return p;
}

// Offset 0 starts the file afresh; a later piece must begin exactly where the file ends, and the
// returned sum is the next offset. Pieces of 4096 and 1000 bytes return 4096 and then 5096;
// sending the second again at 4096 is refused, as the size is now 5096.
Result<uint64_t> append_mp3_piece(uint64_t offset, const fs::path& mp3, std::string_view piece) {
  int fd = offset == 0 ? ::open(mp3.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                       : ::open(mp3.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  if (offset != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (static_cast<uint64_t>(st.st_size) != offset) {
      ::close(fd);
      return Error{"the MP3's pieces arrived out of order"};
    }
  }
  size_t done = 0;
  // write may take less than it was given, so the loop goes on from what was accepted.
  while (done < piece.size()) {
    ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) {
      ::close(fd);
      return Error{"failed to write whole buffer"};
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface here, so success is reported only after the close.
  if (::close(fd) != 0) return os_error(errno);
  return offset + piece.size();
}

Status reveal_recording(const audio::AudioEngine& engine, const std::optional<std::string>& file,
                        const fs::path& folder) {
  std::optional<std::string> target;
  if (file) {
    auto listed = find_recorded_file(engine, *file);
    // A file that is not listed, or is listed but gone from disk, is not an error: the folder is
    // opened in its place.
    if (listed && exists_followed(*listed)) target = listed;
  }
  if (target) return os::reveal_path(*target);
  std::error_code ec;
  // Made first because the folder may not exist before the first recording. A failure here is not
  // reported; the answer is what opening the folder returns.
  fs::create_directories(folder, ec);
  return os::open_path(folder.string());
}

}  // namespace vt::app
