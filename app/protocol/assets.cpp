/*
 * Finds a file of the embedded table for a request path and answers with its bytes and headers.
 * `serve_embedded_file` takes the ordered candidates for the path, and the first one that resolves
 * to a stored file wins. The type guessed from that file decides whether it is treated as a page,
 * which sets the cache rule and the page-only headers, while the candidate's own suffix has first
 * say on the `Content-Type`. Nothing changes between calls; the policy text is built once and
 * shared.
 */
#include "app/protocol/assets.h"

#include <optional>

#include "app/http/url_decoding.h"

namespace vt::app {

namespace {

// A path ending in a slash has an empty last segment; one without a slash is returned whole.
std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Touches only A to Z, so it does not depend on the locale and leaves UTF-8 bytes alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

struct Found {
  std::string path;   // the table path that was found
  std::string bytes;  // decompressed
};

// Candidates are still raw, so they are decoded here, once, before the lookup. `/about` is tried
// as `/about`, then `/about.html`, then `/about/index.html`.
std::optional<Found> resolve_candidate(const AssetTable& table, std::string_view candidate) {
  std::string decoded = percent_decode_lossy(candidate);
  // `form` is a copy because the list's elements are const and could not be moved into the result.
  for (std::string form : {decoded, decoded + ".html", decoded + "/index.html"}) {
    if (auto bytes = table.lookup_asset(form)) return Found{std::move(form), std::move(*bytes)};
  }
  return std::nullopt;
}

// Skips a UTF-8 byte order mark and leading blanks, then compares without regard to case. 15 bytes
// are enough, as the longer of the two openings has 14.
bool looks_like_html(std::string_view bytes) {
  size_t i = 0;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  std::string head = ascii_lower(bytes.substr(i, 15));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace

// Order matters, since the first hit is served. `/online/set` gives `/online/set`,
// `/online/set/index.html` and `/online/index.html`; `/app.js` gives only itself, because its last
// segment has a dot.
std::vector<std::string> embedded_file_candidates(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") {
    out.emplace_back("/index.html");
    return out;
  }
  std::string_view last = last_segment(path);
  if (path.ends_with('/')) {
    out.push_back(std::string(path) + "index.html");
  } else {
    out.emplace_back(path);
    if (last.find('.') == std::string_view::npos) out.push_back(std::string(path) + "/index.html");
  }
  // `/online/` lists its index page twice, which costs just a second lookup when the first misses.
  // The dot is looked for in the raw path, so an encoded `%2E` does not count as one.
  if (path.starts_with("/online/") && last.find('.') == std::string_view::npos) {
    out.emplace_back("/online/index.html");
  }
  return out;
}

std::string guess_mime_type(std::string_view found_path, std::string_view bytes) {
  struct Row {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Row kRows[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},                 {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},          {".webp", "image/webp"},
      {".avif", "image/avif"},       {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".txt", "text/plain"},        {".md", "text/markdown"},       {".ts", "text/plain"},
      {".map", "application/json"},  {".xml", "application/xml"},    {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},          {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},        {".onnx", "application/octet-stream"},
  };
  std::string last = ascii_lower(last_segment(found_path));
  auto dot = last.rfind('.');
  // A name that starts with its only dot has no extension and is judged by its bytes, like a name
  // with no dot.
  if (dot != std::string::npos && dot > 0) {
    std::string_view extension = std::string_view(last).substr(dot);
    for (const auto& row : kRows) {
      if (row.extension == extension) return std::string(row.mime);
    }
    // An unknown extension is final: the bytes are not examined, even if they look like HTML.
    return "application/octet-stream";
  }
  return looks_like_html(bytes) ? "text/html" : "application/octet-stream";
}

// The candidate can differ from the path found. When `/about` is served from `/about.html`, no
// suffix matches and the guessed `text/html` is returned without a charset; the candidate
// `/about/index.html` gets the one with `charset=utf-8`.
std::string embedded_content_type(std::string_view candidate, std::string_view guessed_mime) {
  struct Row {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Row kRows[] = {
      {".js", "text/javascript; charset=utf-8"},   {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},          {".html", "text/html; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".webmanifest", "application/json; charset=utf-8"},
      {".wasm", "application/wasm"},                {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
  };
  std::string lower = ascii_lower(candidate);
  for (const auto& row : kRows) {
    if (lower.ends_with(row.suffix)) return std::string(row.type);
  }
  return std::string(guessed_mime);
}

// Joined on first use into a function-local static, which C++ initialises once even with several
// threads; the reference stays valid until the program exits.
const std::string& page_content_security_policy() {
  static const std::string policy = [] {
    const char* directives[] = {
        "default-src 'self'",
        "script-src 'self' 'wasm-unsafe-eval' https://www.dropbox.com https://apis.google.com "
        "https://accounts.google.com https://js.live.net",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob: https:",
        "font-src 'self' data:",
        "media-src 'self' data: blob:",
        "connect-src 'self' blob: data: https://www.googleapis.com https://content.googleapis.com "
        "https://huggingface.co https://*.huggingface.co https://*.hf.co https://cdn-lfs.huggingface.co",
        "worker-src 'self' blob:",
        "frame-src https://www.youtube-nocookie.com https://www.youtube.com https://player.vimeo.com "
        "https://www.dropbox.com https://docs.google.com https://accounts.google.com "
        "https://content.googleapis.com https://onedrive.live.com https://*.sharepoint.com "
        "https://login.microsoftonline.com",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    std::string joined;
    for (const char* d : directives) {
      if (!joined.empty()) joined += "; ";
      joined += d;
    }
    return joined;
  }();
  return policy;
}

ProtocolResponse serve_embedded_file(const AssetTable& table, std::string_view path) {
  for (const std::string& candidate : embedded_file_candidates(path)) {
    auto found = resolve_candidate(table, candidate);
    if (!found) continue;
    std::string guessed = guess_mime_type(found->path, found->bytes);
    // Judged by the file found, not by the header sent, so an extension-less path that resolves to
    // a page still gets the policy.
    const bool html = guessed.starts_with("text/html");
    ProtocolResponse response;
    response.status = 200;
    response.headers.add("Content-Type", embedded_content_type(candidate, guessed));
    // 31536000 seconds is 365 days. A non-page file whose bytes change under the same name may
    // therefore be shown from an old cached copy, while pages are checked again on each use.
    response.headers.add("Cache-Control", html ? "no-cache" : "public, max-age=31536000, immutable");
    response.headers.add("X-Content-Type-Options", "nosniff");
    if (html) {
      response.headers.add("Content-Security-Policy", page_content_security_policy());
      response.headers.add("Referrer-Policy", "no-referrer");
    }
    // Moved last, because the type guess above may need to read the bytes.
    response.body = std::move(found->bytes);
    return response;
  }
  ProtocolResponse missing;
  missing.status = 404;
  missing.headers.add("Content-Type", "text/plain; charset=utf-8");
  missing.body = std::string(kNotInBundleText);
  return missing;
}

}  // namespace vt::app
