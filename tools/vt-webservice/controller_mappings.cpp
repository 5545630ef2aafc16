/*
 * Keeps two in-memory stores behind one mutex: saved items per device, and community shares open
 * to every device. A body that creates or replaces an item is validated first, outside the lock
 * because that touches only the argument, and then rebuilt field by field into the stored item.
 * That order matters, since the rebuilding step reads required fields without checking them. Both
 * stores draw ids from one counter, so a number is used once across the m- and c- prefixes.
 */
#include "tools/vt-webservice/controller_mappings.h"

#include <algorithm>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxDescription = 1000;
constexpr std::size_t kMaxEntries = 2000;

void problem(json& errors, const std::string& path, const std::string& message) {
  errors.push_back({{"path", path}, {"message", message}});
}

bool text(const json& v, std::size_t max) {
  return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().size() <= max;
}

// Gives an empty string for a non-string as well as for blanks, so callers test missing, mistyped
// and blank values with one check. "  Deck A \n" starts at 2 and ends at 7, giving the six
// characters "Deck A".
std::string trimmed(const json& v) {
  if (!v.is_string()) return {};
  std::string s = v.get<std::string>();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Appends each problem and carries on, so one answer can report several. It returns early only
// where the later checks could not run or would have too much to walk.
void check_overlay(const json& o, json& errors) {
  if (!o.is_object()) return problem(errors, "$.overlay", "must be an object");
  // A missing key reads as null, which differs from 1 and is reported the same way as a wrong
  // version.
  if (o.value("overlaySchemaVersion", json()) != json(1)) problem(errors, "$.overlay.overlaySchemaVersion", "must be 1");
  const json kind = o.value("kind", json());
  if (kind != json("personal") && kind != json("community")) problem(errors, "$.overlay.kind", "must be personal or community");
  const json add = o.value("add", json::array());
  const json remove = o.value("remove", json::array());
  if (!add.is_array()) problem(errors, "$.overlay.add", "must be a list");
  if (!remove.is_array()) problem(errors, "$.overlay.remove", "must be a list");
  if (o.contains("controls") && !o["controls"].is_object()) problem(errors, "$.overlay.controls", "must be an object");
  // A missing list defaulted to an empty one above and passes; an explicit null did not. The loops
  // below need both to be arrays.
  if (!add.is_array() || !remove.is_array()) return;
  // The limit covers both lists together: 1500 additions and 501 removals are refused. Returning
  // here also keeps the error list from growing with an oversized body.
  if (add.size() + remove.size() > kMaxEntries) return problem(errors, "$.overlay", "has more than 2000 changes");
  // Empty lists are accepted when controls is a non-empty object, because that alone is a change.
  if (add.empty() && remove.empty() && !(o.contains("controls") && o["controls"].is_object() && !o["controls"].empty()))
    problem(errors, "$.overlay", "changes nothing");
  for (std::size_t i = 0; i < add.size(); ++i) {
    const std::string at = "$.overlay.add[" + std::to_string(i) + "]";
    const json& e = add[i];
    if (!e.is_object()) { problem(errors, at, "must be an object"); continue; }
    // Missing, mistyped, empty and over-long values share one message; the path tells them apart
    // by place, such as $.overlay.add[3].control.
    for (const char* key : {"id", "control", "action"})
      if (!text(e.value(key, json()), 128)) problem(errors, at + "." + key, "is required");
    if (e.contains("params") && !e["params"].is_object()) problem(errors, at + ".params", "must be an object");
    if (e.value("action", json()) == json("deck.motor_state")) problem(errors, at + ".action", "is not a user assignment");
  }
  for (std::size_t i = 0; i < remove.size(); ++i)
    if (!text(remove[i], 128)) problem(errors, "$.overlay.remove[" + std::to_string(i) + "]", "must be an entry id");
}

CloudAnswer refused(const json& errors) {
  return {422, {{"error", "The mapping did not pass validation."}, {"errors", errors}}};
}

// Needs a body that passed validate: packageId, name and overlay are read directly. Fields not
// named here are dropped, a null description is stored as "", and a basedOn or definition that is
// not an object is left out without an error.
json item_of(const std::string& id, const json& body, unsigned version) {
  json item = {{"id", id},
               {"packageId", body["packageId"]},
               {"name", trimmed(body["name"])},
               {"description", body.contains("description") && body["description"].is_string() ? body["description"] : json("")},
               {"overlay", body["overlay"]},
               {"version", version}};
  if (body.contains("basedOn") && body["basedOn"].is_object()) item["basedOn"] = body["basedOn"];
  if (body.contains("definition") && body["definition"].is_object()) item["definition"] = body["definition"];
  return item;
}

}  // namespace

json ControllerMappings::validate(const json& body) {
  json errors = json::array();
  // value() throws on anything but an object, so this has to return before the field checks.
  if (!body.is_object()) {
    problem(errors, "$", "must be an object");
    return errors;
  }
  if (!text(body.value("packageId", json()), 200)) problem(errors, "$.packageId", "is required");
  // The limit applies to the trimmed name, which is also the form item_of stores.
  const std::string name = trimmed(body.value("name", json()));
  if (name.empty()) problem(errors, "$.name", "is required");
  else if (name.size() > kMaxName) problem(errors, "$.name", "is longer than 120 characters");
  const json desc = body.value("description", json(""));
  if (!desc.is_string() && !desc.is_null()) problem(errors, "$.description", "must be text");
  else if (desc.is_string() && desc.get<std::string>().size() > kMaxDescription) problem(errors, "$.description", "is longer than 1000 characters");
  check_overlay(body.value("overlay", json()), errors);
  return errors;
}

// An empty package_id lists everything. Indexing by device adds an empty entry for an unknown one,
// so even this listing writes to the map. Items come in string order of id: m-10 before m-2.
json ControllerMappings::list_mine(const std::string& device, const std::string& package_id) {
  std::lock_guard lock(mutex_);
  json items = json::array();
  for (const auto& [id, item] : mine_[device])
    if (package_id.empty() || item["packageId"] == json(package_id)) items.push_back(item);
  return {{"items", items}};
}

CloudAnswer ControllerMappings::create(const std::string& device, const json& body) {
  if (json errors = validate(body); !errors.empty()) return refused(errors);
  std::lock_guard lock(mutex_);
  const std::string id = "m-" + std::to_string(next_++);
  json item = item_of(id, body, 1);
  mine_[device][id] = item;
  return {201, {{"item", item}}};
}

// The id is sought only among the device's own items, so another device's id answers 404 just like
// an unknown one. The new item replaces the old one whole: a basedOn left out of the body is gone
// afterwards.
CloudAnswer ControllerMappings::update(const std::string& device, const std::string& id, const json& body) {
  if (json errors = validate(body); !errors.empty()) return refused(errors);
  std::lock_guard lock(mutex_);
  auto& mine = mine_[device];
  auto it = mine.find(id);
  if (it == mine.end()) return {404, {{"error", "Not found"}}};
  // The number comes from the stored item, never from the body: stored version 2 becomes 3.
  json item = item_of(id, body, it->second.value("version", 1u) + 1);
  it->second = item;
  return {200, {{"item", item}}};
}

// erase returns how many entries went, so removing the same id twice answers 200 and then 404.
CloudAnswer ControllerMappings::remove(const std::string& device, const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!mine_[device].erase(id)) return {404, {{"error", "Not found"}}};
  return {200, {{"ok", true}}};
}

json ControllerMappings::list_community(const std::string& package_id, const std::string& device) {
  std::lock_guard lock(mutex_);
  json items = json::array();
  for (const auto& [id, share] : community_) {
    if (!package_id.empty() && share.item["packageId"] != json(package_id)) continue;
    // isMine depends on who asks, so it is set on a copy and never stored.
    json item = share.item;
    item["isMine"] = !device.empty() && share.owner == device;
    items.push_back(std::move(item));
  }
  return {{"items", items}};
}

CloudAnswer ControllerMappings::share(const std::string& device, const json& body) {
  if (json errors = validate(body); !errors.empty()) return refused(errors);
  std::lock_guard lock(mutex_);
  const std::string id = "c-" + std::to_string(next_++);
  json item = item_of(id, body, 1);
  // A body marked personal is accepted too; the kind is overwritten before storing, so the store
  // and the answer agree.
  item["overlay"]["kind"] = "community";
  community_[id] = Share{device, item, {}, {}};
  return {201, {{"item", item}}};
}

CloudAnswer ControllerMappings::share_version(const std::string& device, const std::string& id, const json& body) {
  if (json errors = validate(body); !errors.empty()) return refused(errors);
  std::lock_guard lock(mutex_);
  auto it = community_.find(id);
  if (it == community_.end()) return {404, {{"error", "Not found"}}};
  if (it->second.owner != device) return {403, {{"error", "Only its owner can add a version to this mapping."}}};
  // This refers to the stored item itself, so the version and the kept fields must be read before
  // that item is overwritten below. Stars and reports live beside the item in the share and are
  // not touched.
  const json& before = it->second.item;
  json item = item_of(id, body, before.value("version", 1u) + 1);
  item["overlay"]["kind"] = "community";
  for (const char* kept : {"installs", "rating", "ratingCount"})
    if (before.contains(kept)) item[kept] = before[kept];
  it->second.item = item;
  return {200, {{"item", item}}};
}

// Counts calls, not devices: two installs from one device add 2. The field is absent until the
// first install and then starts from 0.
CloudAnswer ControllerMappings::install_share(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = community_.find(id);
  if (it == community_.end()) return {404, {{"error", "Not found"}}};
  json& item = it->second.item;
  item["installs"] = item.value("installs", 0u) + 1;
  return {200, {{"ok", true}, {"installs", item["installs"]}}};
}

CloudAnswer ControllerMappings::rate_share(const std::string& device, const std::string& id, const json& body) {
  const json stars = body.is_object() ? body.value("stars", json()) : json();
  // The type test comes first because get<int>() throws on a value that is not a number.
  if (!stars.is_number_integer() || stars.get<int>() < 1 || stars.get<int>() > 5)
    return {422, {{"error", "Give 1 to 5 stars."}}};
  std::lock_guard lock(mutex_);
  auto it = community_.find(id);
  if (it == community_.end()) return {404, {{"error", "Not found"}}};
  Share& share = it->second;
  // A second rating from a device replaces its first. Ratings of 5 and 2 average 3.5 with count 2;
  // if the first device changes to 4, the average is 3 and the count stays 2. The list holds at
  // least this entry, so the division below never meets zero.
  share.stars[device] = stars.get<int>();
  double sum = 0;
  for (const auto& [who, n] : share.stars) sum += n;
  const double avg = sum / static_cast<double>(share.stars.size());
  share.item["rating"] = {{"avg", avg}, {"count", share.stars.size()}};
  share.item["ratingCount"] = share.stars.size();
  return {200, {{"ok", true}, {"rating", share.item["rating"]}}};
}

CloudAnswer ControllerMappings::report_share(const std::string& device, const std::string& id, const json& body) {
  const std::string reason = body.is_object() ? trimmed(body.value("reason", json())) : std::string();
  if (reason.empty() || reason.size() > kMaxDescription) return {422, {{"error", "Give a reason of at most 1000 characters."}}};
  std::lock_guard lock(mutex_);
  auto it = community_.find(id);
  if (it == community_.end()) return {404, {{"error", "Not found"}}};
  // Reports stay outside the item, so listings do not show them.
  it->second.reports.push_back(device + ": " + reason);
  return {200, {{"ok", true}}};
}

}  // namespace vt::webservice
