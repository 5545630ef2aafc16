/*
 * Answers cloud drive requests from memory, with one Drive per device and provider. Each drive
 * shows the same built-in tree followed by the folders and uploads made in it. The public methods
 * that touch a drive take the mutex first, then use the helpers ending in _locked, which expect it
 * to be held. connect() or steer() must set the status to "connected" before listing, syncing,
 * selecting folders or uploading succeeds. steer() also sets the failure that files() and sync()
 * answer with.
 */
#include "tools/vt-webservice/cloud_drive.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tools/vt-webservice/sample_library.h"

namespace vt::webservice {
namespace {

using json = nlohmann::json;

// The built-in "sets" folder holds 60 songs and one folder, 61 entries, so it is listed as pages
// of 25, 25 and 11.
constexpr size_t kPageSize = 25;
constexpr double kSongSeconds = 0.5;
// Every file of the made-up drives was last changed then.
constexpr const char* kModified = "2024-05-01T10:00:00Z";
// The same moment as kModified, in milliseconds since 1970; change the two together, along with
// the Google text in entry_json().
constexpr long long kModifiedMs = 1714557600000LL;

// Works byte by byte. The cast matters because tolower is undefined for a negative char.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Judges by the ending in any letter case. The name has to be longer than the ending, so "Mix.MP3"
// counts and a file called just ".mp3" does not.
bool is_audio(const std::string& name) {
  const std::string n = lower(name);
  for (const char* ext : {".mp3", ".wav", ".flac", ".ogg", ".oga", ".m4a", ".aac", ".aiff", ".aif"})
    if (n.size() > std::string(ext).size() && n.ends_with(ext)) return true;
  return false;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Pads to two digits, so 7 gives "07" and 12 gives "12"; names padded this way sort in number
// order.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Gives a listed song's size without making its sound: 0.5 s at 44100 is 22050 frames of 4 bytes,
// plus 44, or 88244 bytes. It has to agree with what generated_wav() returns for kSongSeconds.
size_t song_bytes() { return 44 + size_t(kSongSeconds * 44100 + 0.5) * 4; }

// Any other name falls through to "OneDrive", so callers pass one of the three known providers.
const char* label_of(const std::string& provider) {
  if (provider == "google") return "Google Drive";
  if (provider == "dropbox") return "Dropbox";
  return "OneDrive";
}

}  // namespace

// The methods below do not call this themselves, and drive_locked() would create a drive for
// whatever name it is given, so callers have to check first.
bool CloudDrives::known_provider(const std::string& provider) {
  return provider == "google" || provider == "dropbox" || provider == "microsoft";
}

// The caller holds mutex_. A missing drive is created on first use, so even a read adds an entry.
// References into a std::map stay valid when other drives are added later.
CloudDrives::Drive& CloudDrives::drive_locked(const std::string& device, const std::string& provider) {
  return devices_[device][provider];
}

// The same tree in every drive, then what this drive made.
std::vector<CloudDrives::Entry> CloudDrives::entries_locked(const Drive& d) const {
  // The fields are id, name, parent, folder, hz and bytes. An empty parent means the top of the
  // drive. The two files that are not songs carry bytes, so content() returns that text and not a
  // generated sound.
  std::vector<Entry> all = {
      {"sets", "Sets", "", true, 0, {}},
      {"promos", "Promos", "", true, 0, {}},
      {"intro", "Intro.wav", "", false, 330, {}},
      {"warmups", "Warm-ups", "sets", true, 0, {}},
      {"cover", "cover.jpg", "promos", false, 0, "not a song"},
      {"notes", "notes.txt", "promos", false, 0, "not a song"},
  };
  // The tone tells songs apart by ear or by measuring: track 1 sounds at 205 Hz and track 60 at
  // 500 Hz.
  for (int i = 1; i <= 60; ++i) all.push_back({"set-" + two(i), "Set Track " + two(i) + ".wav", "sets", false, 200.0 + i * 5, {}});
  for (int i = 1; i <= 3; ++i) all.push_back({"warm-" + two(i), "Warm Up " + two(i) + ".wav", "warmups", false, 500.0 + i * 20, {}});
  for (int i = 1; i <= 5; ++i) all.push_back({"promo-" + two(i), "Promo " + two(i) + ".wav", "promos", false, 700.0 + i * 20, {}});
  // The result is a copy, so callers can change the drive while they walk through it.
  all.insert(all.end(), d.added.begin(), d.added.end());
  return all;
}

// Each provider answers in its own shape: Google gives the size as text and
// a resource key, OneDrive the time in milliseconds.
json CloudDrives::entry_json(const std::string& provider, const Entry& e) const {
  json j = {{"id", e.id}, {"name", e.name}, {"isFolder", e.folder}};
  if (e.folder) {
    j["mimeType"] = provider == "google" ? "application/vnd.google-apps.folder" : "folder";
    return j;
  }
  // Empty bytes mark a song whose sound is generated on request, so its size is computed instead
  // of measured.
  const size_t size = e.bytes.empty() ? song_bytes() : e.bytes.size();
  j["mimeType"] = is_audio(e.name) ? "audio/wav" : "application/octet-stream";
  if (provider == "google") {
    j["size"] = std::to_string(size);
    j["modifiedTime"] = "2024-05-01T10:00:00.000Z";
    j["resourceKey"] = "rk-" + e.id;
  } else if (provider == "dropbox") {
    j["size"] = size;
    j["modified"] = kModified;
  } else {
    j["size"] = size;
    j["modified"] = kModifiedMs;
  }
  return j;
}

// The caller holds mutex_. A failure text other than these three gives nullopt and acts as no
// failure. files() and sync() ask here before they check the connection, so a switched-on failure
// wins over "not connected".
std::optional<CloudAnswer> CloudDrives::failure_locked(const Drive& d) const {
  if (d.failure == "reauth")
    return CloudAnswer{401, {{"code", "reauth"}, {"error", "Reconnect this drive."}, {"message", "Reconnect this drive."}}};
  if (d.failure == "missing_scope")
    return CloudAnswer{403, {{"code", "missing_scope"}, {"error", "Missing scope."}, {"message", "The stand-in drive asks for updated file access."}}};
  if (d.failure == "rate_limited") return CloudAnswer{429, {{"code", "rate_limited"}, {"error", "Too many requests."}}};
  return std::nullopt;
}

json CloudDrives::providers(const std::string& device) {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const char* p : {"google", "dropbox", "microsoft"}) {
    const Drive& d = drive_locked(device, p);
    json connection = nullptr;
    // An empty status gives a null connection. Any other status, "reauth_required" included, still
    // shows the connection with its folders.
    if (!d.status.empty()) {
      json folders = json::array();
      for (const auto& [id, name] : d.selected) folders.push_back({{"id", id}, {"name", name}});
      connection = {{"status", d.status}, {"selectedFolders", folders}, {"connectedAt", d.connected_at},
                    {"lastErrorMessage", d.last_error.empty() ? json() : json(d.last_error)}};
    }
    list.push_back({{"provider", p}, {"label", label_of(p)}, {"enabled", true}, {"configured", true}, {"connection", connection}});
  }
  return {{"providers", list}, {"limits", {{"maxImport", 250}}}};
}

CloudAnswer CloudDrives::files(const std::string& device, const std::string& provider, const std::string& folder_id,
                               const std::string& query, const std::string& page_token) {
  std::lock_guard lock(mutex_);
  const Drive& d = drive_locked(device, provider);
  if (auto f = failure_locked(d)) return *f;
  if (d.status != "connected") return {401, {{"code", "reauth"}, {"error", "This drive is not connected."}}};
  // "root" and the empty id both name the top of the drive, which entries store as an empty
  // parent.
  const std::string folder = folder_id == "root" ? "" : folder_id;
  const std::string q = lower(query);
  std::vector<Entry> found;
  for (const Entry& e : entries_locked(d)) {
    // A query searches the whole drive by name and ignores the folder: "promo" in an untouched
    // drive finds the folder "Promos" and its five songs. Without a query, just the direct
    // children of the folder are listed.
    if (q.empty() ? e.parent == folder : lower(e.name).find(q) != std::string::npos) found.push_back(e);
  }
  // Folders come first, then names regardless of letter case. Equal names keep their drive order,
  // so the positions used as page tokens do not shift between calls on an unchanged drive.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    return lower(a.name) < lower(b.name);
  });
  size_t from = 0;
  // The token is a position in the sorted list. Text that is not a number reads as 0 and starts
  // over; a position past the end is cut to the list's size and gives an empty page.
  if (!page_token.empty()) from = std::min(found.size(), size_t(std::strtoul(page_token.c_str(), nullptr, 10)));
  const size_t to = std::min(found.size(), from + kPageSize);
  json entries = json::array();
  for (size_t i = from; i < to; ++i) entries.push_back(entry_json(provider, found[i]));
  // For 61 entries the tokens are "25" and "50", and the last page has null.
  return {200, {{"entries", entries}, {"nextPageToken", to < found.size() ? json(std::to_string(to)) : json()}}};
}

// Neither the connection status nor a switched-on failure is consulted here. An unknown id and a
// folder's id both give nullopt.
std::optional<std::string> CloudDrives::content(const std::string& device, const std::string& provider, const std::string& id) {
  std::lock_guard lock(mutex_);
  const Drive& d = drive_locked(device, provider);
  for (const Entry& e : entries_locked(d)) {
    if (e.id != id || e.folder) continue;
    if (!e.bytes.empty()) return e.bytes;
    return generated_wav(e.hz, kSongSeconds);
  }
  return std::nullopt;
}

CloudAnswer CloudDrives::disconnect(const std::string& device, const std::string& provider) {
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  d.status.clear();
  d.selected.clear();
  // Forgetting the synced ids lets a later sync give the same files again. What was added to the
  // drive and the steered outcomes stay.
  d.synced.clear();
  return {200, {{"ok", true}}};
}

CloudAnswer CloudDrives::select_folders(const std::string& device, const std::string& provider, const json& body) {
  // The whole body is checked before the lock is taken and anything is stored, so one bad row
  // leaves the earlier selection as it was.
  if (!body.is_object() || !body.value("folders", json()).is_array()) return {400, {{"error", "folders must be a list"}}};
  std::vector<std::pair<std::string, std::string>> folders;
  for (const json& f : body["folders"]) {
    if (!f.is_object() || !f.value("id", json()).is_string()) return {400, {{"error", "each folder needs an id"}}};
    folders.emplace_back(f["id"].get<std::string>(), f.value("name", json()).is_string() ? f["name"].get<std::string>() : "");
  }
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  if (d.status != "connected") return {401, {{"code", "reauth"}, {"error", "This drive is not connected."}}};
  // Replaces the selection but keeps the synced ids, so choosing a folder again does not repeat
  // its files.
  d.selected = std::move(folders);
  return {200, {{"ok", true}}};
}

// New audio of the sync folders: each file once.
CloudAnswer CloudDrives::sync(const std::string& device, const std::string& provider) {
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  if (auto f = failure_locked(d)) return *f;
  if (d.status != "connected") return {401, {{"code", "reauth"}, {"error", "Reconnect this drive to sync it."}}};
  json files = json::array();
  for (const auto& [folder, name] : d.selected) {
    const std::string at = folder == "root" ? "" : folder;
    for (const Entry& e : entries_locked(d)) {
      // Direct children alone count: "sets" gives its 60 songs but not those in "Warm-ups" below
      // it. The id is recorded as soon as the file is listed, so a second sync, or a folder
      // selected twice, gives nothing new.
      if (e.folder || e.parent != at || !is_audio(e.name) || d.synced.count(e.id)) continue;
      d.synced.insert(e.id);
      json j = entry_json(provider, e);
      j.erase("isFolder");
      files.push_back(j);
    }
  }
  return {200, {{"files", files}}};
}

CloudAnswer CloudDrives::create_folder(const std::string& device, const std::string& provider, const json& body) {
  // A missing name and one that is not text both read as empty and get the same 400. The length
  // limit of 200 below counts bytes.
  const std::string name = body.is_object() && body.value("name", json()).is_string() ? body["name"].get<std::string>() : "";
  const std::string parent = body.is_object() && body.value("parentId", json()).is_string() ? body["parentId"].get<std::string>() : "";
  if (name.empty() || name.size() > 200) return {400, {{"error", "A folder needs a name."}}};
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  if (d.status != "connected") return {401, {{"code", "reauth"}, {"error", "This drive is not connected."}}};
  // Folders and uploads share this counter, so "made-1", "made-2" and so on stay unique within a
  // drive.
  std::string id = "made-" + std::to_string(++d.made);
  d.added.push_back({id, name, parent == "root" ? "" : parent, true, 0, {}});
  return {200, {{"ok", true}, {"id", id}}};
}

CloudAnswer CloudDrives::upload(const std::string& device, const std::string& provider, const std::string& name,
                                const std::string& parent_id, std::string bytes) {
  // Empty content must be refused: an entry without bytes would be taken for a generated song by
  // entry_json() and content().
  if (name.empty() || bytes.empty()) return {400, {{"error", "The upload holds no file."}}};
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  if (d.status != "connected") return {401, {{"code", "reauth"}, {"error", "This drive is not connected."}}};
  std::string id = "made-" + std::to_string(++d.made);
  d.added.push_back({id, name, parent_id == "root" ? "" : parent_id, false, 0, std::move(bytes)});
  return {200, {{"ok", true}, {"id", id}}};
}

std::pair<std::string, std::string> CloudDrives::connect(const std::string& device, const std::string& provider) {
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  // Success also clears a switched-on failure but keeps last_error. With the outcome "error" the
  // drive stays as it was.
  if (d.connect_outcome == "connected") {
    d.status = "connected";
    d.failure.clear();
    d.connected_at = now_ms();
  }
  return {d.connect_outcome, d.connect_message};
}

CloudAnswer CloudDrives::steer(const std::string& device, const std::string& provider, const json& body) {
  if (!body.is_object()) return {400, {{"error", "a JSON object is required"}}};
  // A key that is missing or not text leaves its field alone. An empty text does count, so
  // {"failure":""} switches a failure off.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  std::lock_guard lock(mutex_);
  Drive& d = drive_locked(device, provider);
  if (auto v = text("status")) {
    if (*v == "connected") d.connected_at = now_ms();  // a connection made anew
    d.status = *v;
  }
  if (auto v = text("failure")) d.failure = *v;
  // Every text but "error" is stored as "connected", so connect() deals with two outcomes.
  if (auto v = text("connect")) d.connect_outcome = *v == "error" ? "error" : "connected";
  if (auto v = text("message")) d.connect_message = *v;
  if (auto v = text("lastErrorMessage")) d.last_error = *v;
  return {200, {{"ok", true}}};
}

json CloudDrives::state(const std::string& device) {
  std::lock_guard lock(mutex_);
  json out = json::object();
  for (const char* p : {"google", "dropbox", "microsoft"}) {
    const Drive& d = drive_locked(device, p);
    json folders = json::array();
    for (const auto& [id, name] : d.selected) folders.push_back({{"id", id}, {"name", name}});
    json added = json::array();
    // Lists just what was made in this drive; the built-in tree is left out, so a test sees its
    // own uploads and folders.
    for (const Entry& e : d.added) added.push_back({{"id", e.id}, {"name", e.name}, {"parent", e.parent}, {"folder", e.folder}});
    out[p] = {{"status", d.status}, {"failure", d.failure}, {"selectedFolders", folders}, {"added", added}};
  }
  return out;
}

json CloudDrives::picker_session() {
  return {{"accessToken", "stand-in-picker-token"}, {"apiKey", "stand-in-picker-key"}, {"accountEmail", "dj@vantz.example"},
          {"appId", "123456789"}};
}

json CloudDrives::integrations_config() {
  return {{"dropbox", {{"appKey", "stand-in-dropbox-key"}}},
          {"google", {{"apiKey", "stand-in-picker-key"}, {"clientId", "123456789-standin.apps.googleusercontent.com"}, {"appId", "123456789"}}},
          {"onedrive", {{"clientId", "stand-in-onedrive-id"}}}};
}

}  // namespace vt::webservice
