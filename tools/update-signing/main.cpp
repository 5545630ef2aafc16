// vt-update-key <key folder> <source file>: the build's development key pair.
// Keeps the pair already in the folder ("dev.key", "dev.pub"), else makes
// one, and writes the source file that gives the program its public half.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/update-signing/update_signing.h"

namespace {

// An empty result means the file could not be opened. A file with nothing in it gives an empty
// string, which read_secret_key_text then refuses for want of a newline.
std::optional<std::string> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes to a sibling first, "dev.key.tmp" for "dev.key", and renames it over the target, so the
// target is not touched while the text is being written.
bool write(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the mode is set and the file is
    // renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text)) return false;
  }
  ::chmod(tmp.c_str(), mode);
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt-update-key <key folder> <source file>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::optional<vt::signing::SigningKey> key;
  // A missing file and one that does not parse both leave the key empty, and either leads to a new
  // pair. When the key is read back, neither key file is rewritten.
  if (auto text = read(dir / "dev.key")) key = vt::signing::read_secret_key_text(*text);
  if (!key) {
    key = vt::signing::make_signing_key();
    if (!write(dir / "dev.key", vt::signing::secret_key_text(*key), 0600) ||
        !write(dir / "dev.pub", vt::signing::public_key_text(*key), 0644)) {
      std::fprintf(stderr, "vt-update-key: cannot write the key pair in %s\n", dir.c_str());
      return 1;
    }
  }
  // Base64 has only letters, digits, '+', '/' and '=', so the setting can stand in a C++ literal
  // without escaping.
  std::string source =
      "// Made by the build (tools/update-signing): the public half of this build\n"
      "// folder's development key pair, which signs what the local stand-in of\n"
      "// the web service serves.\n"
      "#include \"app/config.h\"\n\n"
      "namespace vt::app {\n\n"
      "std::string_view updater_public_key() { return \"" +
      vt::signing::public_key_setting(*key) + "\"; }\n\n}  // namespace vt::app\n";
  if (!write(argv[2], source, 0644)) {
    std::fprintf(stderr, "vt-update-key: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
