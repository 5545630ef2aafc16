/*
 * Makes a cloud song a local file. `ensure_cloud_song_local` looks up the row, takes that song's
 * lock and calls `fetch_cloud_song` unless a recorded copy is already there. The fetch streams the
 * website's answer through an `Attempt` into a `PartFile` beside the target, checks the byte count
 * and renames the file into place, so a broken transfer does not end up under the song's own name.
 * Progress and the table of song locks share `state.cloud.fetch.mu`, which is held only briefly,
 * while the song lock is held for the whole transfer.
 */
#include "app/cloud/cloud_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/account/website.h"
#include "app/http/http_client.h"
#include "app/state.h"
#include "os/strict_json.h"
#include "os/unicode.h"
#include "vt-library/cloud_tracks.h"
#include "vt-library/track.h"

namespace vt::app {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = size_t(1) << 20;
constexpr uint64_t kFreeSpaceMargin = 524'288'000;  // 500 MiB beyond the song
// An error answer is read whole to find its JSON "error"; past this it is
// not a JSON error worth reading.
constexpr size_t kMaxErrorBody = size_t(1) << 20;
constexpr const char* kOfflineReason = "a cloud song couldn't be fetched";

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

CloudFetchError failed(std::string message) { return {CloudFetchErrorKind::Other, std::move(message)}; }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// EDQUOT is a used-up disk quota; it gets the same answer as a device without space.
bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// The online state learns that the web service could not be reached.
void went_offline(WebLink& link) {
  if (link.net.set_online(false, kOfflineReason)) link.net.check_now().notify();
}

// At most 19 digits keeps the sum within 64 bits: 9999999999999999999 is still below 2^64, about
// 1.8e19. Text with anything but digits in it counts as no stated length.
std::optional<uint64_t> stated_length(const HeaderList& headers) {
  const std::string* text = headers.first("content-length");
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// The ".part" file of one attempt: written through the cache's disk with a
// 1 MiB buffer, and removed on every way out but the final move.
class PartFile {
 public:
  PartFile(os::Disk& disk, fs::path path) : disk_(disk), path_(std::move(path)) {}
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // errno on failure, 0 when open.
  int open() {
    // O_TRUNC empties whatever an earlier attempt left under the same name.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno;
    created_ = true;
    buffer_.reserve(kWriteBuffer);
    return 0;
  }
  bool is_open() const { return fd_ >= 0; }

  // errno of a failed write, 0 when the piece is in.
  int append(std::string_view piece) {
    // The piece goes in whole before the size is compared, so the buffer can grow past 1 MiB by
    // nearly one piece.
    buffer_.append(piece);
    return buffer_.size() >= kWriteBuffer ? flush() : 0;
  }

  // Writes what the buffer holds and closes the file; errno on failure.
  int finish() {
    int error = flush();
    // Some file systems report a failed write only at close, so its errno counts as a failure of
    // the song.
    if (error == 0 && ::close(fd_) != 0) error = errno;
    if (error == 0) fd_ = -1;
    return error;
  }

  // Moves the finished file onto `copy`, replacing any file there.
  std::error_code move_to(const fs::path& copy) {
    std::error_code ec;
    // The part file lies in the copy's own folder, so the rename stays within one file system and
    // puts the song in place in one step.
    fs::rename(path_, copy, ec);
    // The part name no longer belongs to this attempt, so `discard` must not unlink it.
    if (!ec) created_ = false;
    return ec;
  }

  // Runs again from the destructor after an explicit call; the fields reset here leave that second
  // run nothing to do.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    if (created_) ::unlink(path_.c_str());  // its own failure is ignored
    created_ = false;
  }

 private:
  // The disk's write answers a byte count or a negated errno. A short write goes on from where it
  // stopped and EINTR is tried again. A count of 0 becomes EIO, since trying again could loop for
  // ever. The buffer is emptied only when all of it is written.
  int flush() {
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      int64_t n = disk_.write(fd_, data, left);
      if (n < 0 && -n == EINTR) continue;
      if (n <= 0) return n < 0 ? int(-n) : EIO;
      data += n;
      left -= size_t(n);
    }
    buffer_.clear();
    return 0;
  }

  os::Disk& disk_;
  fs::path path_;
  int fd_ = -1;
  bool created_ = false;
  std::string buffer_;
};

// One attempt's answer as the streamed transfer hands it over: a success
// goes into the ".part" file piece by piece, an error answer is kept whole.
struct Attempt {
  AppState& state;
  const library::CloudTrackRow& row;
  PartFile part;

  // Tells a transfer that got no answer at all from one that broke off after its head; only then
  // may the caller take the service for unreachable on a transport failure.
  bool head_seen = false;
  uint16_t status = 0;
  std::optional<uint64_t> length;  // as the answer stated it
  uint64_t total = 0;
  uint64_t done = 0;
  std::string error_body;
  int open_error = 0;
  int write_error = 0;

  Attempt(AppState& s, const library::CloudTrackRow& r, os::Disk& disk)
      : state(s), row(r), part(disk, part_path_for(r.path)) {}

  bool success() const { return status >= 200 && status <= 299; }

  // Exceptions must not cross the transfer's C callbacks.
  bool on_head(uint16_t code, const HeaderList& headers) noexcept {
    head_seen = true;
    status = code;
    // An error answer creates no file and no progress entry; its body is gathered for the message.
    if (!success()) return true;
    try {
      length = stated_length(headers);
      // The stated length, else the size the library has for the row, else 0 for unknown. A
      // negative library size counts as 0.
      total = length.value_or(uint64_t(std::max<int64_t>(row.file_size, 0)));
      // A false answer gives the transfer up, and the errno kept here tells the caller why.
      if ((open_error = part.open()) != 0) return false;
      std::lock_guard lock(state.cloud.fetch.mu);
      // The entry is not removed here: the `Held` guard in `ensure_cloud_song_local` erases it
      // however the fetch ends.
      state.cloud.fetch.value.in_flight[row.id] = FetchProgress{row.id, row.file_name, row.provider, 0, total};
      return true;
    } catch (...) {
      // Whatever was thrown is kept as ENOMEM, so the caller sees a local failure and does not
      // blame the connection.
      open_error = ENOMEM;
      return false;
    }
  }

  bool on_body(std::string_view piece) noexcept {
    try {
      if (!success()) {
        // The piece that would pass the limit is left out and ends the transfer; what came before
        // it stays and is tried as JSON.
        if (error_body.size() + piece.size() > kMaxErrorBody) return false;
        error_body.append(piece);
        return true;
      }
      if ((write_error = part.append(piece)) != 0) {
        // Removes the part file at once, which gives the space back when the disk is full.
        part.discard();
        return false;
      }
      // Counts the bytes accepted, of which the last may still be in the part file's buffer.
      done += piece.size();
      std::lock_guard lock(state.cloud.fetch.mu);
      auto it = state.cloud.fetch.value.in_flight.find(row.id);
      if (it != state.cloud.fetch.value.in_flight.end()) it->second.done = done;
      return true;
    } catch (...) {
      write_error = ENOMEM;
      part.discard();
      return false;
    }
  }

  HttpSink sink() {
    // Both callbacks hold `this`, so the attempt must stay where it is until the transfer has
    // ended.
    return HttpSink{[this](uint16_t code, const HeaderList& headers) { return on_head(code, headers); },
                    [this](std::string_view piece) { return on_body(piece); }};
  }
};

}  // namespace

fs::path cloud_cache_root(const fs::path& data_dir) { return data_dir / "cache" / "cloud"; }

// Looks at the path itself without following it, so a symbolic link to a song is not a plain file.
// A missing path gives false and does not throw.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The extension is kept inside the part name: "song.mp3" gives "song.mp3.part". Without one, "bin"
// stands in: "song" gives "song.bin.part", and ".hidden", whose only dot comes first, gives
// ".hidden.bin.part".
fs::path part_path_for(const fs::path& copy) {
  std::string name = copy.filename().string();
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot > 0 && name != "..") {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  // Invalid UTF-8 does not survive the round trip unchanged.
  if (ext.empty() || os::utf16_to_utf8(os::utf8_to_utf16(ext)) != ext) ext = "bin";
  return copy.parent_path() / (stem + "." + ext + ".part");
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A slash becomes "%2F", which keeps a file
// id within its one segment of the URL's path.
std::string percent_encode(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  // Unsigned, so that the shift below gives an index of 0 to 15 for bytes above 127 too.
  for (unsigned char c : component) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~!'()*").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The dots pass `percent_encode` unchanged, and as a whole path segment "." or ".." would be read
// as a step within the URL, not as a file.
bool is_cloud_file_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

const HttpClient& cloud_download_client(CloudSongs& cloud) {
  // The first caller builds the client while others arriving meanwhile wait; from then on they all
  // share it.
  std::call_once(cloud.client_once, [&] {
    HttpClientSettings s = https_client_settings(website_origin());
    s.connect_timeout = std::chrono::seconds(8);
    s.follow_redirects = true;
    s.max_redirects = 3;
    cloud.client = std::make_unique<HttpClient>(s);
  });
  return *cloud.client;
}

// The caller must hold the song's lock: two fetches of one row would write the same ".part" file.
// Returns the number of bytes fetched.
CloudResult<uint64_t> fetch_cloud_song(AppState& state, const library::CloudTrackRow& row) {
  WebLink& link = *state.web;
  const std::string label = library::cloud_provider_label(row.provider);
  const std::string name = quoted(row.file_name);
  const CloudFetchError needs_internet{CloudFetchErrorKind::InternetRequired,
                                       name + " is on " + label +
                                           ": playing it needs the internet. Choose Available Offline while "
                                           "online to keep it on this PC."};
  // For failures that show the service can't be reached: marks the program offline besides giving
  // the answer.
  auto offline_ending = [&] {
    went_offline(link);
    return needs_internet;
  };

  if (!is_cloud_file_id(row.file_id)) return failed(name + " can't be fetched: " + label + " gave it no usable file id.");
  if (!link.net.online()) return needs_internet;

  const fs::path folder = row.path.has_parent_path() ? row.path.parent_path() : cloud_cache_root(state.data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed("The cloud cache folder can't be made: " + ec.message());

  std::shared_ptr<os::Disk> disk = state.cloud.disk ? state.cloud.disk : os::system_disk();
  const uint64_t size = uint64_t(std::max<int64_t>(row.file_size, 0));
  // A song of 10,000,000 bytes needs 534,288,000 free. When the free space can't be read the fetch
  // goes on, and a full disk then shows at a write.
  if (auto free = disk->free_bytes(folder); free && *free < size + kFreeSpaceMargin) {
    return CloudFetchError{CloudFetchErrorKind::DiskFull, "Not enough disk space for " + name + " (" +
                                                              std::to_string(*free / 1048576) + " MB free)."};
  }

  std::string url = link.origin + "/api/cloud/" + row.provider + "/files/" + percent_encode(row.file_id) +
                    "/content?name=" + percent_encode(row.file_name);
  if (row.resource_key && !row.resource_key->empty()) url += "&resourceKey=" + percent_encode(*row.resource_key);

  bool retried = false;
  for (;;) {
    std::optional<std::string> token;
    TokenOutcome got = get_access_token(link);
    if (got.kind == TokenOutcome::Token) token = got.token;
    // Only being offline ends the fetch here. Any other outcome without a token sends the request
    // without an Authorization header and lets the answer decide.
    if (got.kind == TokenOutcome::Failed && got.error.kind == WebsiteError::Offline) return offline_ending();

    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds::zero();
    request.headers.add("User-Agent", user_agent(link));
    request.headers.add("X-Vantz-Client", "desktop/" + link.version);
    if (token) request.headers.add("Authorization", "Bearer " + *token);

    // Made anew on each turn, so a retry starts with zero counts and an empty error body.
    Attempt attempt(state, row, *disk);
    HttpOutcome outcome = cloud_download_client(state.cloud).stream(request, attempt.sink(), state.cloud.stall_limit);

    if (auto* error = std::get_if<HttpError>(&outcome)) {
      if (!attempt.head_seen) {
        // Without a head, a broken or stalled connection means offline; other failures are told in
        // their own words.
        if (error->kind == HttpFailure::Transport || error->kind == HttpFailure::Stalled) return offline_ending();
        return failed(error->text);
      }
      if (attempt.success()) {
        // A callback that refuses also ends the transfer with an error, so the errnos it kept are
        // read before the connection is blamed.
        if (attempt.open_error) return failed("The song can't be saved: " + system_text(attempt.open_error));
        if (attempt.write_error) {
          if (is_disk_full(attempt.write_error))
            return CloudFetchError{CloudFetchErrorKind::DiskFull, "The disk filled up while fetching " + name + "."};
          return failed("The song can't be saved: " + system_text(attempt.write_error));
        }
        // A connection closed short of the stated length ended the body; the
        // count below tells. Anything else broke it off.
        if (error->kind != HttpFailure::Truncated || !attempt.length) {
          attempt.part.discard();
          went_offline(link);
          return CloudFetchError{CloudFetchErrorKind::InternetRequired,
                                 "The connection to " + label + " was lost while fetching " + name + "."};
        }
      }
      // An error answer whose body broke off counts as one without JSON.
    }

    // One retry, and only if a token was sent: dropping it makes the next turn ask for another in
    // case this one had expired. A second 401 goes on to the reconnect message below.
    if (attempt.status == 401 && token && !retried) {
      retried = true;
      drop_access_token(link);
      continue;
    }

    if (!attempt.success()) {
      nlohmann::json body = nlohmann::json();
      // A body that does not parse leaves null here, so both pointers below are null and the
      // status text makes the message.
      if (auto parsed = os::parse_json(attempt.error_body)) body = std::move(*parsed);
      const nlohmann::json* message = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
      const nlohmann::json* code = body.is_object() && body.contains("code") ? &body["code"] : nullptr;
      std::string base = message && message->is_string()
                             ? message->get<std::string>()
                             : label + " answered " + http_status_text(attempt.status) + ".";
      bool reconnect = attempt.status == 401 || attempt.status == 403;
      if (code && code->is_string()) {
        const auto& c = code->get_ref<const std::string&>();
        // A substring test, so a code with something before or after "not_connected" counts as
        // well.
        reconnect = reconnect || c == "reauth" || c.find("not_connected") != std::string::npos;
      }
      if (reconnect)
        return CloudFetchError{CloudFetchErrorKind::CloudNotConnected,
                               base + " Reconnect " + label + " in the library's Cloud view."};
      return failed(std::move(base));
    }

    // The whole body is in: a full disk at the last write is still a full disk.
    if (int error = attempt.part.finish(); error != 0) {
      attempt.part.discard();
      if (is_disk_full(error))
        return CloudFetchError{CloudFetchErrorKind::DiskFull, "The disk filled up while fetching " + name + "."};
      return failed("The song can't be saved: " + system_text(error));
    }
    // With a total of 5,000,000, a body of 4,200,000 bytes is refused. With a total of 0 there is
    // nothing to compare, and anything but an empty body passes.
    if (attempt.done == 0 || (attempt.total != 0 && attempt.done != attempt.total)) {
      attempt.part.discard();
      return CloudFetchError{CloudFetchErrorKind::InternetRequired,
                             "The connection to " + label + " ended before " + name + " arrived (" +
                                 std::to_string(attempt.done) + " of " + std::to_string(attempt.total) +
                                 " bytes)."};
    }
    if (auto moved = attempt.part.move_to(row.path)) {
      attempt.part.discard();
      return failed("The song can't be saved: " + moved.message());
    }
    state.cloud.fetched_songs.fetch_add(1);
    state.cloud.fetched_bytes.fetch_add(attempt.done);
    (void)library::record_cloud_fetch(*state.library, row.id, attempt.done);
    state.library->bump_rev();
    return attempt.done;
  }
}

CloudResult<fs::path> ensure_cloud_song_local(AppState& state, std::string_view track_id) {
  library::Library& lib = *state.library;
  auto found = library::cloud_track_by_id(lib, track_id);
  // The outer result is the lookup's own failure, the inner one a song the library does not have.
  if (!found) return failed(found.error_text());
  if (!*found) return failed("That song isn't in your library.");
  const library::CloudTrackRow row = std::move(**found);
  // Both the library's record and the file are needed: a copy deleted from the cache, or a file
  // without a record, goes on to be fetched.
  if (row.local_bytes && is_plain_file(row.path)) return row.path;

  std::shared_ptr<FifoLock> song_lock;
  {
    // Guards only the table. It is released before the wait for the song's lock, so other songs
    // and progress updates are not held up by a long fetch.
    std::lock_guard lock(state.cloud.fetch.mu);
    auto& slot = state.cloud.fetch.value.fetch_locks[row.id];
    if (!slot) slot = std::make_shared<FifoLock>();
    song_lock = slot;
  }
  song_lock->lock();
  // Unlocks last, after the progress entry has gone, whatever way this ends.
  struct Held {
    // These refer to locals declared before the guard, which are therefore destroyed after it.
    AppState& state;
    FifoLock& lock;
    const std::string& id;
    ~Held() {
      {
        // The inner scope lets this mutex go before the song lock passes to the next caller.
        std::lock_guard l(state.cloud.fetch.mu);
        state.cloud.fetch.value.in_flight.erase(id);
      }
      lock.unlock();
    }
  } held{state, *song_lock, row.id};

  // Another caller may have fetched it while this one waited.
  if (is_plain_file(row.path)) {
    // `row` was read before the wait, so the record is looked up again to see a fetch that ended
    // meanwhile.
    auto again = library::cloud_track_by_id(lib, track_id);
    if (again && *again && (**again).local_bytes) return row.path;
  }
  auto fetched = fetch_cloud_song(state, row);
  if (!fetched) return fetched.error();
  return row.path;
}

}  // namespace vt::app
