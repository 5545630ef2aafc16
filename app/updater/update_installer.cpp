/*
 * Turns a manifest address into an announced release, and an announced release into verified
 * package bytes. `check_release` fetches and reads the manifest and lets the caller's rule judge
 * the version; it does not check the manifest address itself, so `check_update_address` has to
 * come first, while `download_package` makes that check for the package's address. The request
 * headers of the check travel inside the release and are sent again with the download. Failures
 * come back as a kind with a text, and package bytes are handed over only after their signature
 * holds for the announced version.
 */
#include "app/updater/update_installer.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "app/updater/minisign.h"
#include "app/updater/update_versions.h"
#include "os/strict_json.h"

namespace vt::app {
namespace {

struct Address {
  std::string scheme, host;
};

// No flags are given to the parser, so a text without a scheme is an error instead of being
// completed by a guess. Each part curl returns is its own allocation, copied and then freed; `rc`
// keeps the first failure for the text at the end.
Result<Address> parse_address(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  Address a;
  char* part = nullptr;
  if (rc == CURLUE_OK && (rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0)) == CURLUE_OK) {
    a.scheme = part;
    curl_free(part);
    if ((rc = curl_url_get(u, CURLUPART_HOST, &part, 0)) == CURLUE_OK) {
      a.host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error{std::string(curl_url_strerror(rc))};
  return a;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Has no overflow check of its own: callers pass two or four characters that `all_digits` has
// accepted.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  // Year within its 400-year era, 0 to 399; eras all have the same 146097 days.
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  return era * 146097 + int64_t(doe) - 719468;
}

std::optional<uint64_t> content_length(const HeaderList& headers) {
  const std::string* v = headers.first("content-length");
  // The largest 64-bit value has 20 digits. An unusable length counts as unknown and does not fail
  // the download.
  if (!v || !all_digits(*v) || v->size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    uint64_t next = n * 10 + uint64_t(c - '0');
    // A wrapped product no longer divides back: 18446744073709551616 wraps to 0, and 0 / 10 is not
    // 1844674407370955161.
    if (next / 10 != n) return std::nullopt;  // past 64 bits
    n = next;
  }
  return n;
}

}  // namespace

Status check_update_address(const UpdaterConfig& config, const std::string& url) {
  auto a = parse_address(url);
  if (!a) return a.error();
  if (a->scheme == "https") return {};
  // Plain http needs the client's setting as well as this exact host text, so "localhost" is
  // refused even then.
  bool loopback = config.client && config.client->settings().allow_plain_http;
  if (a->scheme == "http" && loopback && a->host == "127.0.0.1") return {};
  return Error{"The updater only accepts https addresses: " + url};
}

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // The length test above leaves 19 characters for date and time and at least one for the zone, so
  // these fixed positions exist.
  std::string_view parts[] = {t.substr(0, 4), t.substr(5, 2), t.substr(8, 2), t.substr(11, 2), t.substr(14, 2),
                              t.substr(17, 2)};
  for (auto p : parts)
    if (!all_digits(p)) return std::nullopt;
  int y = number(parts[0]), mo = number(parts[1]), d = number(parts[2]);
  int h = number(parts[3]), mi = number(parts[4]), s = number(parts[5]);
  // February has 29 here; the separate leap test refuses the 29th in other years, so 2000-02-29
  // passes and 1900-02-29 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      s > 60)
    return std::nullopt;
  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // A dot needs at least one digit after it. The fraction is dropped, not rounded.
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             all_digits(rest.substr(1, 2)) && all_digits(rest.substr(4, 2))) {
    int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // Signed seconds east of UTC, subtracted below: 12:00:00+02:00 gives 7200 and so 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // A leap second, :60, is accepted and counted as :59, so it does not run into the next minute.
  return days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + std::min(s, 59) - offset;
}

std::optional<AnnouncedUpdate> read_release_manifest(std::string_view body) {
  // Bounded like every reader of outside bytes.
  nlohmann::json j = os::parse_json_or_null(body);
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string() || !parse_semver(version->get_ref<const std::string&>()))
    return std::nullopt;
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return std::nullopt;
  auto entry = platforms->find(kPlatformKey);
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::nullopt;
  AnnouncedUpdate u;
  u.version = version->get<std::string>();
  u.url = url->get<std::string>();
  u.signature = signature->get<std::string>();
  // Notes and date are optional: a wrong type or an unreadable date leaves the field empty and the
  // release usable.
  if (auto notes = j.find("notes"); notes != j.end() && notes->is_string()) u.notes = notes->get<std::string>();
  if (auto date = j.find("pub_date"); date != j.end() && date->is_string())
    u.date = parse_rfc3339(date->get_ref<const std::string&>());
  return u;
}

ReleaseCheck check_release(const UpdaterConfig& config, const std::string& url, const HeaderList& headers,
                           const std::function<bool(std::string_view version)>& counts) {
  ReleaseCheck out;
  // Starts as failed, so the early returns only have to set the text.
  out.kind = ReleaseCheck::Kind::failed;
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.timeout = kUpdateRequestTimeout;
  HttpOutcome outcome = config.client->perform(request);
  if (auto* e = std::get_if<HttpError>(&outcome)) {
    out.text = e->text;
    return out;
  }
  const auto& answer = std::get<HttpResponse>(outcome);
  std::optional<AnnouncedUpdate> release;
  // Another status leaves `release` empty and so ends with the same text as an unusable manifest.
  if (answer.status >= 200 && answer.status <= 299) release = read_release_manifest(answer.body);
  if (!release) {
    out.text = std::string(kNoValidRelease);
    return out;
  }
  if (!counts(release->version)) {
    out.kind = ReleaseCheck::Kind::none;
    return out;
  }
  release->headers = headers;
  out.kind = ReleaseCheck::Kind::update;
  out.update = std::move(release);
  return out;
}

PackageDownload download_package(const UpdaterConfig& config, const AnnouncedUpdate& update,
                                 const std::function<bool(uint64_t, std::optional<uint64_t>)>& on_chunk) {
  PackageDownload out;
  if (auto st = check_update_address(config, update.url); !st) {
    out.text = st.error_text();
    return out;
  }
  HttpRequest request;
  request.url = update.url;
  request.headers = update.headers;
  if (!request.headers.first("accept")) request.headers.add("Accept", "application/octet-stream");
  // Zero here lifts the limit on the whole transfer; the 30 s go to `stream` instead.
  request.timeout = std::chrono::milliseconds::zero();

  uint16_t status = 0;
  std::optional<uint64_t> total;
  bool too_large = false, stopped = false;
  std::string bytes;
  HttpSink sink;
  sink.on_head = [&](uint16_t s, const HeaderList& h) {
    status = s;
    total = content_length(h);
    return s >= 200 && s <= 299;
  };
  sink.on_body = [&](std::string_view piece) {
    // Tested before appending, so `bytes` never grows past the limit; a package of exactly 512 MiB
    // still passes.
    if (bytes.size() + piece.size() > kMaxPackageBytes) {
      too_large = true;
      return false;
    }
    bytes.append(piece);
    // The callback gets the length of this piece, not a running sum, so the receiver has to add
    // them up.
    if (!on_chunk(piece.size(), total)) {
      stopped = true;
      return false;
    }
    return true;
  };
  HttpOutcome outcome = config.client->stream(request, sink, kUpdateRequestTimeout);
  // What the callbacks noted is looked at before the client's own error, so a stop, an oversized
  // package or a refused status is reported as itself whatever `stream` returned.
  if (stopped) {
    out.kind = PackageDownload::Kind::stopped;
    return out;
  }
  if (too_large) {
    out.text = "the package is larger than " + std::to_string(kMaxPackageBytes >> 20) + " MiB";
    return out;
  }
  // 0 means no response head arrived; the client's error then gives the text.
  if (status != 0 && (status < 200 || status > 299)) {
    out.text = "Download request failed with status: " + http_status_text(status);
    return out;
  }
  if (auto* e = std::get_if<HttpError>(&outcome)) {
    out.text = e->text;
    return out;
  }
  auto check = check_update_signature(config.public_key, bytes, update.signature, update.version);
  switch (check.verdict) {
    case SignatureVerdict::valid:
      out.kind = PackageDownload::Kind::verified;
      out.bytes = std::move(bytes);
      break;
    case SignatureVerdict::not_signed:
      out.kind = PackageDownload::Kind::not_signed;
      out.text = check.reason;
      break;
    case SignatureVerdict::wrong_version:
      out.kind = PackageDownload::Kind::wrong_version;
      out.text = check.reason;
      break;
  }
  return out;
}

}  // namespace vt::app
