// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "os/files.h"

namespace vt::test {

class TestFolder {
 public:
  TestFolder() {
    // mkdtemp overwrites the X's in this buffer with a unique ending and creates the folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TestFolder() {
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, const std::string& bytes) const {
    (void)os::write_file_atomic(path_ / name, bytes);
  }
  // A file that can't be read gives this marker, so tests can check absence by comparing text.
  std::string read(const std::string& name) const { return os::read_file(path_ / name).value_or("<missing>"); }

 private:
  std::filesystem::path path_;
};

}  // namespace vt::test
