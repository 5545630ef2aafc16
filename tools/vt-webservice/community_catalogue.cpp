/*
 * Keeps a catalogue of shared controller mappings in memory and answers requests for it. answer()
 * splits the path, takes the lock and serves lists, terms, matching and private mappings itself;
 * other paths go to on_mapping() as a mapping id with an optional verb. A device must accept the
 * terms before submit() stores a mapping or a fork for it. A mapping holds its versions oldest
 * first, and the last one is the current one.
 */
#include "tools/vt-webservice/community_catalogue.h"

#include <algorithm>
#include <cctype>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

constexpr const char* kTermsVersion = "1";
// Measured on the profile written out as compact JSON: 204800 bytes still pass, one more does not.
constexpr std::size_t kMaxProfile = 200 * 1024;

// Trims the text, then cuts it to max bytes, so too long a text is shortened and not refused.
// Missing, blank and non-text values all give "", which lets callers test for empty alone.
std::string text_of(const json& body, const char* key, std::size_t max) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  std::string s = body[key].get<std::string>();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  return s.size() > max ? s.substr(0, max) : s;
}

// Letters and digits only, lower case: how models are compared.
std::string folded(const std::string& s) {
  // "Mix-Pad 2" and "mixpad2" both become "mixpad2", so spacing, dashes and letter case do not
  // keep two spellings of a model apart.
  std::string out;
  for (unsigned char c : s)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "" or "/" gives an empty list, which
// answer() takes as the main list.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Raises one part and resets those after it: "1.4.2" becomes "2.0.0" for "major" and "1.5.0" for
// "minor". Any other bump, an empty one included, gives "1.4.3".
std::string bumped(const std::string& version, const std::string& bump) {
  unsigned v[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 3 && at <= version.size(); ++i) {
    const std::size_t dot = version.find('.', at);
    const std::string part = version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // A part that is empty, not all digits or longer than six characters reads as 0, so stoul
    // neither throws nor overflows: "1.x.2" reads as 1, 0, 2.
    v[i] = part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), ::isdigit) ? 0 : static_cast<unsigned>(std::stoul(part));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (bump == "major") v[0] += 1, v[1] = 0, v[2] = 0;
  else if (bump == "minor") v[1] += 1, v[2] = 0;
  else v[2] += 1;
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// The service's own check of a shared profile: rows, no scripts, a size cap.
json profile_problems(const json& profile) {
  json errors = json::array();
  // Returns at once because value() below throws on anything but an object.
  if (!profile.is_object()) {
    errors.push_back({{"path", "$.profile"}, {"message", "must be an object"}});
    return errors;
  }
  if (profile.dump().size() > kMaxProfile) errors.push_back({{"path", "$.profile"}, {"message", "is larger than 200 KB"}});
  const json rows = profile.value("mappings", json());
  if (!rows.is_array() || rows.empty()) errors.push_back({{"path", "$.profile.mappings"}, {"message", "must be a list with at least one row"}});
  // A missing "scripts" or an empty list passes; any other value is refused, null included.
  if (profile.contains("scripts") && !(profile["scripts"].is_array() && profile["scripts"].empty()))
    errors.push_back({{"path", "$.profile.scripts"}, {"message", "scripts are not allowed"}});
  return errors;
}

// Unknown ids, unknown paths and wrong methods share this answer.
CloudAnswer not_found() { return {404, {{"error", "Not found"}}}; }

}  // namespace

// Reads versions.back(), so the mapping must already have a version; submit() adds the first one
// before it calls this.
json CommunityCatalogue::summary(const Mapping& m) const {
  double sum = 0;
  for (const auto& [who, n] : m.stars) sum += n;
  return {{"id", m.id},
          {"name", m.name},
          {"description", m.description},
          {"manufacturer", m.manufacturer},
          {"model", m.model},
          {"status", m.status},
          {"version", m.versions.back().version},
          {"rating", {{"avg", m.stars.empty() ? 0.0 : sum / static_cast<double>(m.stars.size())}, {"count", m.stars.size()}}},
          {"installs", m.installs},
          {"testsPassed", m.tests_passed},
          {"deprecated", m.deprecated},
          {"basedOn", m.base.empty() ? json() : json(m.base)}};
}

// The caller holds the lock. The terms come first; after that the problems are gathered together,
// so one answer names them all. `base` is the id of the forked mapping, or empty for a new one.
CloudAnswer CommunityCatalogue::submit(const std::string& device, const json& body, const std::string& base) {
  if (!terms_.count(device)) return {403, {{"error", "Accept the community contribution terms first."}}};
  // A body that is no object gives a null profile here, which profile_problems() reports instead
  // of throwing.
  json errors = profile_problems(body.is_object() ? body.value("profile", json()) : json());
  Mapping m;
  m.name = text_of(body, "name", 120);
  m.manufacturer = text_of(body, "manufacturer", 120);
  m.model = text_of(body, "model", 120);
  m.description = text_of(body, "description", 1000);
  if (m.name.empty()) errors.push_back({{"path", "$.name"}, {"message", "is required"}});
  if (m.manufacturer.empty() || m.model.empty()) errors.push_back({{"path", "$.model"}, {"message", "choose the exact controller"}});
  if (!errors.empty()) return {422, {{"error", "The mapping did not pass validation."}, {"errors", errors}}};
  // Numbered after validation, so a refused mapping uses up no number. The counter is shared with
  // the private mappings.
  m.id = "cm-" + std::to_string(next_++);
  m.owner = device;
  m.base = base;
  m.versions.push_back({"1.0.0", body["profile"], text_of(body, "changelog", 1000)});
  // Stores a copy, because m is still read for the answer below.
  mappings_[m.id] = m;
  return {201, {{"mapping", summary(m)}, {"live", false}, {"status", "pending review"}}};
}

CloudAnswer CommunityCatalogue::on_mapping(const std::string& device, const std::string& method, const std::vector<std::string>& parts,
                                           const std::map<std::string, std::string>& query, const json& body) {
  auto it = mappings_.find(parts[0]);
  // A withdrawn mapping stays reachable for its owner; other devices get the same 404 as for an
  // unknown id.
  if (it == mappings_.end() || (it->second.withdrawn && it->second.owner != device)) return not_found();
  Mapping& m = it->second;
  const std::string verb = parts.size() > 1 ? parts[1] : "";
  const bool owner = m.owner == device;
  if (method == "GET" && parts.size() == 1) {
    json out = summary(m);
    out["profile"] = m.versions.back().profile;
    return {200, out};
  }
  if (method == "GET" && verb == "versions" && parts.size() == 3) {
    for (const auto& v : m.versions)
      if (v.version == parts[2]) return {200, {{"version", v.version}, {"profile", v.profile}, {"changelog", v.changelog}}};
    return not_found();
  }
  if (method == "GET" && verb == "updates") {
    const auto installed = query.find("installed");
    const std::string latest = m.versions.back().version;
    // The versions are compared as text for equality, not by order. A request without "installed"
    // counts as having an older one, and a deprecated mapping offers no update.
    const bool newer = installed == query.end() || installed->second != latest;
    return {200, {{"updateAvailable", newer && !m.deprecated}, {"latestVersion", latest}, {"changelog", m.versions.back().changelog}}};
  }
  if (method != "POST" || parts.size() != 2) return not_found();
  if (verb == "install") {
    std::string want = text_of(body, "version", 48);
    // Starts at the latest version, so a missing or unknown "version" installs that one.
    const Version* v = &m.versions.back();
    for (const auto& x : m.versions)
      if (x.version == want) v = &x;
    // Counted before summary() runs, so the answer already includes this install.
    m.installs += 1;
    json mapping = summary(m);
    mapping["version"] = v->version;
    mapping["profile"] = v->profile;
    return {200, {{"mapping", mapping}}};
  }
  if (verb == "rate") {
    const json stars = body.is_object() ? body.value("stars", json()) : json();
    // The type is checked before get<int>(), so text and fractions are refused; 4.0 is too,
    // because it is parsed as a floating-point number.
    if (!stars.is_number_integer() || stars.get<int>() < 1 || stars.get<int>() > 5) return {422, {{"error", "Give 1 to 5 stars."}}};
    // Keyed by device: rating again replaces the earlier stars, and the count does not grow.
    m.stars[device] = stars.get<int>();
    return {200, {{"ok", true}, {"rating", summary(m)["rating"]}}};
  }
  if (verb == "test") {
    const std::string outcome = text_of(body, "outcome", 16);
    if (outcome != "worked" && outcome != "partial" && outcome != "broken") return {422, {{"error", "Give the outcome: worked, partial or broken."}}};
    // "partial" and "broken" are accepted but leave no trace in the mapping.
    if (outcome == "worked") m.tests_passed += 1;
    return {200, {{"ok", true}, {"testsPassed", m.tests_passed}}};
  }
  if (verb == "report") {
    m.reports += 1;
    return {200, {{"ok", true}}};
  }
  // Stands before the owner check because any device may fork. submit() still asks for accepted
  // terms and a complete body with its own profile; nothing but the id is taken from this mapping.
  if (verb == "fork") return submit(device, body, m.id);
  // From here on the verbs change the mapping itself. For other devices an unknown verb ends here
  // too, with 403 and not 404.
  if (!owner) return {403, {{"error", "Only its owner can change this mapping."}}};
  if (verb == "withdraw") m.withdrawn = true;
  else if (verb == "deprecate") m.deprecated = true;
  else if (verb == "versions") {
    json errors = profile_problems(body.is_object() ? body.value("profile", json()) : json());
    if (!errors.empty()) return {422, {{"error", "The mapping did not pass validation."}, {"errors", errors}}};
    // Appended, so earlier versions can still be fetched and installed. Without a "bump", "1.0.0"
    // is followed by "1.0.1".
    m.versions.push_back({bumped(m.versions.back().version, text_of(body, "bump", 8)), body["profile"], text_of(body, "changelog", 1000)});
    return {201, {{"mapping", summary(m)}}};
  } else {
    return not_found();
  }
  return {200, {{"ok", true}}};
}

CloudAnswer CommunityCatalogue::answer(const std::string& device, const std::string& method, const std::string& path,
                                       const std::map<std::string, std::string>& query, const json& body) {
  const std::vector<std::string> parts = split(path);
  // Held until the answer is built. submit(), on_mapping() and summary() take no lock and rely on
  // this one.
  std::lock_guard lock(mutex_);
  // Lists mark the asker's own shares, so the page can offer a new version.
  auto listed = [this, &device](auto keep) {
    json items = json::array();
    for (const auto& [id, m] : mappings_) {
      // Withdrawn mappings are left out before the filter is asked, so they are missing from their
      // owner's list as well.
      if (m.withdrawn || !keep(m)) continue;
      json item = summary(m);
      item["isMine"] = m.owner == device;
      items.push_back(std::move(item));
    }
    return items;
  };
  if (parts.empty()) {
    if (method != "GET") return not_found();
    const auto q = query.find("q");
    // A query of nothing but spaces or signs folds to empty and lists everything, like no query at
    // all.
    const std::string needle = q == query.end() ? "" : folded(q->second);
    return {200, {{"items", listed([&](const Mapping& m) { return needle.empty() || folded(m.name + m.manufacturer + m.model).find(needle) != std::string::npos; })}}};
  }
  const std::string& head = parts[0];
  if (head == "controller" && parts.size() == 3 && method == "GET")
    return {200, {{"items", listed([&](const Mapping& m) { return folded(m.manufacturer) == folded(parts[1]) && folded(m.model) == folded(parts[2]); })}}};
  if (head == "terms" && parts.size() == 1 && method == "GET")
    return {200, {{"version", kTermsVersion},
                  {"text", "You have the right to share this mapping, it holds no code you may not distribute, Vantz Tolve may host and "
                           "distribute it, and other DJs may test, modify and fork it under the community terms."}}};
  if (head == "terms" && parts.size() == 2 && parts[1] == "accept" && method == "POST") {
    if (text_of(body, "termsVersion", 8) != kTermsVersion) return {422, {{"error", "Accept the current terms version."}}};
    terms_.insert(device);
    return {200, {{"ok", true}, {"termsVersion", kTermsVersion}}};
  }
  if (head == "submit" && parts.size() == 1 && method == "POST") return submit(device, body, "");
  if (head == "match" && parts.size() == 1 && method == "GET") {
    auto param = [&](const char* k) { const auto f = query.find(k); return f == query.end() ? std::string() : folded(f->second); };
    // The name stands in when the model is missing or folds to nothing.
    const std::string model = param("model").empty() ? param("name") : param("model");
    // The three groups are present even when empty; the loop below fills "verified" and "beta".
    json groups = {{"verified", json::array()}, {"beta", json::array()}, {"official", json::array()}};
    for (const auto& [id, m] : mappings_) {
      const std::string own = folded(m.model);
      // Looks for the stored model inside the reported one, so "mixpad2" matches a device that
      // calls itself "Mix-Pad 2 MIDI 1". Models that fold to fewer than three characters are
      // skipped, since they would turn up in unrelated names.
      if (m.withdrawn || own.size() < 3 || model.find(own) == std::string::npos) continue;
      const char* group = m.status == "verified" || m.status == "featured" ? "verified" : "beta";
      groups[group].push_back(summary(m));
    }
    return {200, {{"groups", groups}}};
  }
  if (head == "mine") {
    if (parts.size() == 1 && method == "GET") {
      json privates = json::array();
      for (const auto& [id, rec] : private_[device]) privates.push_back(rec);
      return {200, {{"shared", listed([&](const Mapping& m) { return m.owner == device; })}, {"private", privates}}};
    }
    if (parts.size() == 2 && parts[1] == "private" && method == "POST") {
      // Just the profile is checked; the terms are not needed for a private mapping.
      if (!body.is_object() || profile_problems(body.value("profile", json())).size()) return {422, {{"error", "The mapping did not pass validation."}}};
      const std::string id = "pm-" + std::to_string(next_++);
      json rec = body;
      // Set after the copy, so an "id" sent in the body is overwritten.
      rec["id"] = id;
      private_[device][id] = rec;
      return {201, {{"id", id}}};
    }
    // Searches the asker's own records alone, so another device's private id gives 404, as does
    // deleting the same one twice.
    if (parts.size() == 3 && parts[1] == "private" && method == "DELETE")
      return private_[device].erase(parts[2]) ? CloudAnswer{200, {{"ok", true}}} : not_found();
    return not_found();
  }
  // Stored ids have the form "cm-1", so they do not clash with the words handled above. A known
  // word with the wrong method also lands here and gets 404 as an unknown id.
  return on_mapping(device, method, parts, query, body);
}

}  // namespace vt::webservice
