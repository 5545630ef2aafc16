// Small helpers the library tests share: a temporary folder, a library on a
// fake drive set, raw SQL for setting up rows, and generated audio files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "os/volumes.h"
#include "vt-library/library.h"

namespace vt::library::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-lib-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on the library's connection (under its lock); fails the test on error.
inline void sql(Library& lib, const std::string& text) {
  auto conn = lib.lock();
  auto r = conn->exec(text);
  ASSERT_TRUE(r) << r.error_text() << "\n" << text;
}

// The first column of the first row as text ("NULL" for NULL, "" without a row).
inline std::string sql_value(Library& lib, const std::string& query) {
  auto conn = lib.lock();
  auto st = conn->prepare(query);
  EXPECT_TRUE(st) << st.error_text();
  if (!st) return "";
  auto row = st->step();
  if (!row || !*row) return "";
  if (st->is_null(0)) return "NULL";
  return st->text(0);
}

struct FakeLibrary {
  TempDir dir;
  std::shared_ptr<os::FakeVolumes> drives = std::make_shared<os::FakeVolumes>();
  std::shared_ptr<Library> lib;

  FakeLibrary() {
    auto r = open_library(dir.path(), VolumeProbe(drives));
    EXPECT_TRUE(r) << r.error_text();
    if (r) lib = *r;
  }
};

// Generates an audio file with the ffmpeg command-line tool: a short sine
// with the given output options (codec, metadata...).
inline bool make_audio(const fs::path& out, const std::string& options, double seconds = 1.0) {
  fs::create_directories(out.parent_path());
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" +
                    std::to_string(seconds) + "' " + options + " '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

}  // namespace vt::library::testing
