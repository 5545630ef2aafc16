/*
 * Walks a directory tree by recursion and hands what it finds to two callbacks. Each directory is
 * read completely and sorted before its first child is reported; each child is then examined,
 * passed to visit and, if it is a directory that enter accepts, walked before its next sibling.
 * Failures travel as entries through the same visit callback, so the return value carries one
 * thing only: false means a visit asked to stop, and it unwinds every level.
 */
#include "vt-library/scan_walker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vt::library {

namespace fs = std::filesystem;

std::string walk_error_text(const fs::path& path, const std::error_code& ec) {
  if (path.empty()) return ec.message();
  return "IO error for operation on " + name_text(path.native()) + ": " + ec.message();
}

namespace {

// The name is kept beside the path because the path is moved into the entry, while enter still
// needs the name afterwards.
struct Child {
  std::string name;
  fs::path path;
};

// Lists one directory in name order; false with the error when it cannot.
bool list_dir(const fs::path& dir, std::vector<Child>& out, std::error_code& ec) {
  out.clear();
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    out.push_back({it->path().filename().native(), it->path()});
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop like a
  // complete listing; this test tells the two apart.
  if (ec) return false;
  // Names compare byte by byte, so "B.mp3" comes before "a.mp3".
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return true;
}

// `depth` is that of `dir` itself: 0 for the root, so its children get 1. A subdirectory that
// cannot be listed is visited twice at the same depth, first as a Directory by its parent's loop
// and then as an Error here.
bool walk_dir(const fs::path& dir, int depth, const WalkHooks& hooks) {
  std::vector<Child> children;
  std::error_code ec;
  if (!list_dir(dir, children, ec)) {
    WalkEntry e;
    e.type = WalkEntryType::Error;
    e.path = dir;
    e.depth = depth;
    e.error = walk_error_text(dir, ec);
    // A listing that fails midway reports none of the children already read. Returning the
    // visitor's answer lets the parent go on with the next sibling.
    return hooks.visit(e);
  }
  for (auto& child : children) {
    WalkEntry e;
    e.path = std::move(child.path);
    e.depth = depth + 1;
    struct stat st{};
    // lstat describes a link itself and not its target, so a link to a directory is typed Symlink
    // and cannot lead the recursion into a loop. A file deleted since the listing fails here and
    // becomes an Error entry.
    if (::lstat(e.path.c_str(), &st) != 0) {
      e.type = WalkEntryType::Error;
      e.error = walk_error_text(e.path, std::error_code(errno, std::generic_category()));
      if (!hooks.visit(e)) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      e.type = WalkEntryType::Symlink;
    } else if (S_ISDIR(st.st_mode)) {
      e.type = WalkEntryType::Directory;
    } else if (S_ISREG(st.st_mode)) {
      e.type = WalkEntryType::File;
      FileFacts f;
      f.size = uint64_t(st.st_size);
      // Whole seconds and the nanosecond remainder are added before the cast to the clock's own
      // tick, so 10 s and 500,000,000 ns give 10.5 s after the epoch.
      f.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      e.facts = f;
    }
    if (!hooks.visit(e)) return false;
    // The directory is visited before enter is asked, so it is reported even when its contents are
    // skipped.
    if (e.type == WalkEntryType::Directory && hooks.enter(child.name, e.depth)) {
      if (!walk_dir(e.path, e.depth, hooks)) return false;
    }
  }
  return true;
}

}  // namespace

bool walk_folder(const fs::path& root, const WalkHooks& hooks) { return walk_dir(root, 0, hooks); }

}  // namespace vt::library
