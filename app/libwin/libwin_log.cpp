#include "app/libwin/libwin_log.h"

#include <fstream>
#include <mutex>
#include <optional>

#include "app/state.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/unicode.h"

namespace vt::app {
namespace {

// Held across the trim and the append, so entries of the process's writers
// never interleave.
std::mutex g_log_mu;

std::filesystem::path log_file(const AppHandle& app) { return app.state->data_dir / kLibWinLogFile; }

// The log's bytes to cut. Our appends keep it near the limit; one far past
// any size we write (another program's) is read only for its last part, so
// the cut never holds more than that in memory.
std::optional<std::string> read_log_end(const std::filesystem::path& path, uintmax_t size) {
  if (size <= os::kMaxStateFileBytes) return os::read_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(std::streamoff(size - os::kMaxStateFileBytes))) return std::nullopt;
  std::string bytes(os::kMaxStateFileBytes, '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

}  // namespace

std::string_view libwin_log_second_half(std::string_view text) {
  size_t middle = text.size() / 2;
  size_t feed = text.find('\n', middle);
  if (feed != std::string_view::npos) return text.substr(feed + 1);
  size_t cut = middle;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return text.substr(cut);
}

void append_libwin_log(const AppHandle& app, std::string_view text) {
  if (!app.state) return;
  std::lock_guard lock(g_log_mu);
  const std::filesystem::path path = log_file(app);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLibWinLogLimit) {
    // The cut looks only at line feeds and UTF-8 lead bytes, so a log that is
    // not UTF-8 (damaged, or written by someone else) is cut the same way.
    if (auto old = read_log_end(path, size)) (void)os::write_file_atomic(path, libwin_log_second_half(*old));
  }
  std::string line = std::to_string(os::unix_ms());
  line += ' ';
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  (void)os::append_to_file(path, line);
}

std::vector<std::string> libwin_log_tail(const AppHandle& app, size_t count) {
  if (!app.state) return {};
  auto text = os::read_file(log_file(app));
  if (!text || !os::is_valid_utf8(*text)) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    size_t next = end == std::string::npos ? text->size() : end + 1;
    if (end == std::string::npos) end = text->size();
    else if (end > start && (*text)[end - 1] == '\r') --end;
    lines.emplace_back(text->substr(start, end - start));
    start = next;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(count));
  return lines;
}

}  // namespace vt::app
