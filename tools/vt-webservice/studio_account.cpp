/*
 * Keeps each device's account in memory and answers requests about it with JSON or with a status
 * and a body. An account comes into being at its first lookup, so an unknown device reads as a
 * fresh one without administrator rights. One mutex guards the whole map; the helpers ending in
 * _locked expect the caller to hold it, and since it is not recursive, a method that takes it must
 * not be called with it held. Bodies are checked before anything is stored, so a refused request
 * leaves the account's data as it was. Test controls plant announcements and a pending restore,
 * which the studio's calls then read and change.
 */
#include "tools/vt-webservice/studio_account.h"

#include <algorithm>
#include <cmath>

#include "tools/vt-webservice/sample_library.h"

namespace vt::webservice {
namespace {

using json = nlohmann::json;

// The extra fields must form an object, because indexing an array by a key throws.
CloudAnswer ok(json extra = json::object()) {
  extra["ok"] = true;
  return {200, extra};
}
CloudAnswer bad(int status, const std::string& error) { return {status, {{"error", error}}}; }

// The limit counts bytes, not characters. The contains test must come first: it is false for a
// body that is no object, and a const lookup of a missing key is undefined.
bool text_field(const json& body, const char* key, size_t max_len) {
  return body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty() &&
         body[key].get<std::string>().size() <= max_len;
}

}  // namespace

// The role is replaced at each sign-in, but the first-run flags are only ever set here: a later
// call with past_first_run false does not bring the tour back.
void StudioAccounts::sign_in(const std::string& device, bool admin, bool past_first_run) {
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  a.admin = admin;
  if (past_first_run) {
    a.tour_seen = true;
    a.first_mix["hidden"] = true;
  }
}

bool StudioAccounts::is_admin(const std::string& device) {
  std::lock_guard lock(mutex_);
  return account_locked(device).admin;
}

json StudioAccounts::user(const std::string& device) {
  bool admin = is_admin(device);
  return admin ? json{{"email", "admin@localhost"}, {"id", "local-admin"}, {"isAdmin", true}, {"name", "Local Admin"}, {"username", "localadmin"}}
               : json{{"email", "dj@localhost"}, {"id", "local-user"}, {"isAdmin", false}, {"name", "Local DJ"}, {"username", "localdj"}};
}

json StudioAccounts::profile(const std::string& device) {
  // This call locks the mutex itself, so it has to finish before the lock below is taken; the
  // other order would deadlock.
  json p = user(device);
  std::lock_guard lock(mutex_);
  p["featureTourSeen"] = account_locked(device).tour_seen;
  return {{"profile", p}};
}

CloudAnswer StudioAccounts::mark_tour(const std::string& device, const json& body) {
  // The null default lets one type test cover both a missing and a mistyped field. The object
  // check has to precede it, since value() throws on anything else.
  if (!body.is_object() || !body.value("seen", json()).is_boolean()) return bad(400, "seen (true or false) is required.");
  std::string lang = body.value("language", json()).is_string() ? body["language"].get<std::string>() : "";
  // An unsupported or absent language is stored as English rather than refused.
  if (lang != "en" && lang != "es") lang = "en";
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  a.tour_seen = body["seen"].get<bool>();
  a.tour_language = lang;
  return ok();
}

json StudioAccounts::first_mix(const std::string& device) {
  std::lock_guard lock(mutex_);
  return {{"firstMix", account_locked(device).first_mix}};
}

CloudAnswer StudioAccounts::save_first_mix(const std::string& device, const json& body) {
  if (!body.is_object()) return bad(400, "A JSON object is required.");
  // Only known fields are copied, and mistyped ones become false or null. The result replaces the
  // old progress whole, so a body of just {"done": true} also resets hidden and empties the
  // tracks.
  json next = {{"done", body.value("done", json()).is_boolean() && body["done"].get<bool>()},
               {"hidden", body.value("hidden", json()).is_boolean() && body["hidden"].get<bool>()},
               {"completedAt", body.value("completedAt", json()).is_string() ? body["completedAt"] : json()},
               {"tracks", json::array()}};
  const json tracks = body.value("tracks", json::array());
  // Unlike the fields above, a bad track list refuses the request. 32 entries of 40 bytes pass; a
  // 33rd entry or a 41st byte does not.
  if (!tracks.is_array() || tracks.size() > 32) return bad(400, "tracks is a short list of step names.");
  for (const auto& t : tracks) {
    if (!t.is_string() || t.get<std::string>().size() > 40) return bad(400, "tracks is a short list of step names.");
    next["tracks"].push_back(t);
  }
  std::lock_guard lock(mutex_);
  account_locked(device).first_mix = next;
  return ok({{"firstMix", next}});
}

// The song is synthesized anew on each call. At 22050 Hz the 124 BPM loop takes about 8 MB, half
// of what the default rate would need.
std::optional<std::string> StudioAccounts::demo_audio(const std::string& id) {
  // Two loops with a beat, two BPM apart, for a first blend that SYNC can match.
  if (id == "demo-groove") return beat_song_wav(124.0, 55.0, 48, 22050);
  if (id == "demo-lift") return beat_song_wav(126.0, 73.4, 48, 22050);
  return std::nullopt;
}

json StudioAccounts::announcements(const std::string& device, bool whats_new) {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& a : account_locked(device).announcements) {
    // Dismissing hides an item from the ordinary list only; a what's-new item stays in its own
    // list. Both flags can be read as booleans without a check because publish writes them for
    // each entry.
    if (a["whatsNew"].get<bool>() != whats_new || (!whats_new && a["dismissed"].get<bool>())) continue;
    // Works on a copy, so the erased bookkeeping fields remain in the account for state() to show.
    json item = a;
    item.erase("events");
    item.erase("dismissed");
    item.erase("whatsNew");
    out.push_back(item);
  }
  return whats_new ? json{{"items", out}} : json{{"announcements", out}};
}

CloudAnswer StudioAccounts::announcement_event(const std::string& device, const std::string& id, const std::string& event) {
  std::lock_guard lock(mutex_);
  for (auto& a : account_locked(device).announcements) {
    if (a["id"] != id) continue;
    // Any event name is recorded, even one that changes no flag. "acknowledge" marks the item read
    // but leaves it listed, while "dismiss" does both that and the hiding.
    a["events"].push_back(event);
    if (event == "read" || event == "dismiss" || event == "acknowledge") a["read"] = true;
    if (event == "dismiss") a["dismissed"] = true;
    return ok();
  }
  return bad(404, "No such announcement.");
}

CloudAnswer StudioAccounts::read_all(const std::string& device) {
  std::lock_guard lock(mutex_);
  // Covers dismissed and what's-new items too, and adds no event, so state() can show an item as
  // read with an empty event list.
  for (auto& a : account_locked(device).announcements) a["read"] = true;
  return ok();
}

CloudAnswer StudioAccounts::report(const std::string& device, const std::string& kind, const json& body) {
  // Measured on the JSON written out again, not on the bytes that arrived.
  if (!body.is_object() || body.dump().size() > 4096) return bad(400, "A small JSON object is required.");
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  if (kind == "usage") {
    // Only usage reports have fields that must be present; other kinds are stored as they come.
    const json s = body.value("seconds", json());
    const std::string shell = body.value("shell", json()).is_string() ? body["shell"].get<std::string>() : "";
    // At most two credited seconds per second of a minute's report, with room for a late one.
    if (!s.is_number_integer() || s.get<long long>() < 0 || s.get<long long>() > 3600 || (shell != "desktop" && shell != "mobile"))
      return bad(400, "seconds (0 to 3600) and shell (desktop or mobile) are required.");
    // The total keeps growing across reports: 30 and then 45 seconds answer with a totalSeconds of
    // 75.
    a.usage_seconds += s.get<long long>();
  }
  // Dropping the oldest keeps at most 500 reports. The usage total is kept apart and does not
  // shrink with them.
  if (a.reports.size() >= 500) a.reports.erase(a.reports.begin());
  a.reports.push_back({{"kind", kind}, {"body", body}});
  return ok(kind == "usage" ? json{{"totalSeconds", a.usage_seconds}} : json::object());
}

// An empty result means go on. Callers ask this before they look at the body, so a
// non-administrator with a malformed body gets 403, not 400.
std::optional<CloudAnswer> StudioAccounts::refuse_non_admin_locked(const Account& a) const {
  if (!a.admin) return bad(403, "Administrators only.");
  return std::nullopt;
}

CloudAnswer StudioAccounts::post_live_state(const std::string& device, const json& body) {
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  if (auto refused = refuse_non_admin_locked(a)) return *refused;
  if (!body.is_object() || !body.value("state", json()).is_object()) return bad(400, "state is required.");
  // Exactly 1048576 bytes still pass.
  if (body.dump().size() > (size_t(1) << 20)) return bad(413, "The machine state is too large.");
  a.live = {{"state", body["state"]}, {"machineLabel", body.value("machineLabel", json()).is_string() ? body["machineLabel"] : json("")}};
  // Counts accepted posts, so a repeat of the same state can still be told from no post at all.
  a.live_posts++;
  return ok();
}

CloudAnswer StudioAccounts::pending_restore(const std::string& device) {
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  if (auto refused = refuse_non_admin_locked(a)) return *refused;
  // Reading does not use the restore up: it is offered again until it is cleared or replaced, and
  // is null when there is none.
  return {200, {{"pending", a.pending}}};
}

CloudAnswer StudioAccounts::clear_pending_restore(const std::string& device) {
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  if (auto refused = refuse_non_admin_locked(a)) return *refused;
  // Clearing when nothing is pending succeeds as well, so a repeated call does no harm.
  a.pending = nullptr;
  return ok();
}

CloudAnswer StudioAccounts::restore_log(const std::string& device, const std::string& snapshot_id, const json& body) {
  std::lock_guard lock(mutex_);
  Account& a = account_locked(device);
  if (auto refused = refuse_non_admin_locked(a)) return *refused;
  if (!body.is_object() || !body.value("success", json()).is_boolean()) return bad(400, "success (true or false) is required.");
  if (body.dump().size() > 65536) return bad(413, "The restore log is too large.");
  if (a.restore_logs.size() >= 100) a.restore_logs.erase(a.restore_logs.begin());
  // The snapshot id is stored as given, without comparing it to the pending restore, which stays
  // in place until cleared by its own call.
  a.restore_logs.push_back({{"snapshotId", snapshot_id}, {"log", body}});
  return ok();
}

CloudAnswer StudioAccounts::set_pending_restore(const std::string& device, const json& body) {
  if (!body.is_object() || !text_field(body, "snapshotId", 100) || !body.value("state", json()).is_object())
    return bad(400, "snapshotId and state are required.");
  std::lock_guard lock(mutex_);
  // Replaces an earlier pending restore. The role is not checked, but the device can fetch it
  // through pending_restore only as an administrator. Without a name the snapshot id serves as
  // one, and the mode falls back to "full".
  account_locked(device).pending = {{"snapshotId", body["snapshotId"]},
                                    {"name", body.value("name", json()).is_string() ? body["name"] : body["snapshotId"]},
                                    {"restoreMode", body.value("restoreMode", json()).is_string() ? body["restoreMode"] : json("full")},
                                    {"state", body["state"]}};
  return ok();
}

CloudAnswer StudioAccounts::publish(const std::string& device, const json& body) {
  const json list = body.is_object() ? body.value("announcements", json()) : json();
  if (!list.is_array()) return bad(400, "announcements is a list.");
  json out = json::array();
  for (const auto& a : list) {
    if (!a.is_object() || !text_field(a, "id", 100) || !text_field(a, "title", 200)) return bad(400, "Each announcement has an id and a title.");
    // Entries start unread and without events, so publishing an id again forgets what the device
    // did with it. Of two entries with the same id, announcement_event reaches only the first.
    out.push_back({{"id", a["id"]}, {"title", a["title"]}, {"body", a.value("body", json()).is_string() ? a["body"] : json("")},
                   {"whatsNew", a.value("whatsNew", json()).is_boolean() && a["whatsNew"].get<bool>()},
                   {"read", false}, {"dismissed", false}, {"events", json::array()}});
  }
  std::lock_guard lock(mutex_);
  // The whole list is swapped at once, after all entries have passed: one bad entry keeps the old
  // list, and an empty list clears it.
  account_locked(device).announcements = out;
  return ok();
}

json StudioAccounts::state(const std::string& device) {
  std::lock_guard lock(mutex_);
  const Account& a = account_locked(device);
  return {{"admin", a.admin}, {"featureTourSeen", a.tour_seen}, {"tourLanguage", a.tour_language}, {"firstMix", a.first_mix},
          {"announcements", a.announcements}, {"usageSeconds", a.usage_seconds}, {"reports", a.reports}, {"live", a.live},
          {"livePosts", a.live_posts}, {"pending", a.pending}, {"restoreLogs", a.restore_logs}};
}

}  // namespace vt::webservice
