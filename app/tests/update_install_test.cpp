// The exit step's installation: checked again before anything is written or
// run, handed to the configured installer command with its arguments, or
// put in place of the executable (here a copy) and started again with the
// single-instance lock already free.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <sodium.h>

#include <chrono>
#include <thread>

#include "app/updater/update_install.h"
#include "os/process.h"
#include "os/single_instance.h"
#include "update_rig.h"

namespace vt::app {
namespace {

using test::UpdateRig;
using namespace std::chrono_literals;

// Puts the updater in the state a finished download leaves, without downloading. The signature
// covers exactly these bytes and version 1.0.12, so a package changed afterwards no longer matches
// it.
void stage(UpdateRig& rig, const std::string& package, bool restart, const std::string& state = "ready") {
  AnnouncedUpdate update;
  update.version = "1.0.12";
  update.signature = signing::signature_setting(rig.key, package, "version:1.0.12");
  std::lock_guard lock(rig.updater().status.mu);
  UpdateStatus& st = rig.updater().status.value;
  st.state = state;
  st.available = update;
  st.staged = package;
  st.restart = restart;
}

// The file is written by a separate process, so it is polled for up to 30 s. Text without a final
// newline counts as unfinished; the scripts here end theirs with echo, which adds one.
std::string wait_for_file(const std::filesystem::path& p) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto text = os::read_file(p); text && text->ends_with("\n")) return *text;
    std::this_thread::sleep_for(5ms);
  }
  return "<nothing>";
}

// The first line names the shell and the mode bits set below let the file be run as a program.
void write_script(const std::filesystem::path& p, const std::string& body) {
  ASSERT_TRUE(os::write_file_atomic(p, "#!/bin/sh\n" + body));
  ::chmod(p.c_str(), 0755);
}

// Comparing digests keeps a failure message to 64 characters a side instead of a 300 KiB package.
// The text buffer has one byte more than two per digest byte, for the closing zero.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

TEST(UpdateInstall, TheInstallerCommandGetsTheCheckedPackage) {
  for (bool restart : {false, true}) {
    UpdateRig rig;
    int releases = 0;
    rig.config().release_instance_lock = [&] { ++releases; };
    auto fake = rig.dir / "installer";
    auto out = rig.dir / "installed";
    // Records its arguments and a copy of the package it was handed.
    write_script(fake, "cp \"$1\" '" + out.string() + ".package'\necho \"$2 $3 $4\" > '" + out.string() + "'\n");
    rig.config().installer_command = fake.string();
    stage(rig, rig.package, restart);
    ASSERT_TRUE(install_ready_update(rig.updater()));
    // The script copies the package before it writes this line, so once the line is here the copy
    // is complete. With a restart it reads "1.0.12 restart " and then this process's id.
    EXPECT_EQ(wait_for_file(out),
              std::string("1.0.12 ") + (restart ? "restart " : "no-restart ") + std::to_string(os::current_pid()) + "\n");
    EXPECT_EQ(sha256_hex(os::read_file(out.string() + ".package").value_or("")), sha256_hex(rig.package));
    // The lock is released once whether or not a restart was asked for.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(rig.state(), "ready") << "the state text stays";
    EXPECT_FALSE(rig.staged());
    EXPECT_TRUE(rig.status()["available"].is_null());
  }
}

TEST(UpdateInstall, NothingUncheckedIsWrittenOrRun) {
  struct Row {
    const char* name;
    std::string state;
    bool tamper, staged;
  };
  const Row rows[] = {
      {"bytes changed after staging", "ready", true, true},
      {"still downloading", "downloading", false, true},
      {"nothing staged", "ready", false, false},
  };
  for (const Row& r : rows) {
    UpdateRig rig;
    int releases = 0;
    rig.config().release_instance_lock = [&] { ++releases; };
    auto exe = rig.dir / "program";
    write_script(exe, "exit 0\n");
    // No installer command is set, so an accepted package would overwrite this program; its
    // unchanged text shows that nothing was written.
    rig.config().executable = exe;
    stage(rig, rig.package, true, r.state);
    {
      // The inner block gives the status lock back before the install below works on the same
      // status.
      std::lock_guard lock(rig.updater().status.mu);
      auto& st = rig.updater().status.value;
      // Flips one bit of the last byte after signing, the smallest change the signature check must
      // catch.
      if (r.tamper) st.staged->back() ^= 1;
      if (!r.staged) st.staged.reset();
    }
    EXPECT_FALSE(install_ready_update(rig.updater())) << r.name;
    EXPECT_EQ(rig.dir.read("program"), "#!/bin/sh\nexit 0\n") << r.name;
    EXPECT_EQ(releases, 0) << r.name;
  }
}

TEST(UpdateInstall, ThePackageReplacesTheExecutableAndStartsWithTheLockFree) {
  UpdateRig rig;
  auto run = rig.dir / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  auto role = os::SingleInstance::acquire("com.vantztolve.update-test", {}, {}, run);
  ASSERT_TRUE(role.ok()) << role.error_text();
  // This process must really hold the lock; otherwise the restarted script would find it free
  // whatever the install did.
  ASSERT_EQ(*role, os::SingleInstance::Role::primary);

  auto exe = rig.dir / "program";
  write_script(exe, "echo old\n");
  ::chmod(exe.c_str(), 0750);
  rig.config().executable = exe;
  // The new version, started again: can it take the lock the old one held?
  auto out = rig.dir / "relaunched";
  // With -n, flock fails at once instead of waiting, so a lock still held gives "held" rather than
  // a script that hangs. The package is set before staging so that the signature covers it.
  rig.package = "#!/bin/sh\nif flock -n '" + (run / "com.vantztolve.update-test.lock").string() +
                "' true; then echo free > '" + out.string() + "'; else echo held > '" + out.string() + "'; fi\n";
  stage(rig, rig.package, true);
  ASSERT_TRUE(install_ready_update(rig.updater()));
  EXPECT_EQ(rig.dir.read("program"), rig.package);
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // 0750 differs from the 0755 that write_script sets, so the match shows the mode was taken from
  // the replaced file. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the executable keeps its permissions";
  EXPECT_EQ(wait_for_file(out), "free\n");

  // Without a restart it is only put in place.
  std::filesystem::remove(out);
  // The first install used up its staged package, so a second one has to be staged. The old output
  // was removed first, or its "free" would look like a new start.
  stage(rig, "#!/bin/sh\necho started > '" + out.string() + "'\n", false);
  ASSERT_TRUE(install_ready_update(rig.updater()));
  EXPECT_TRUE(rig.dir.read("program").find("started") != std::string::npos);
  EXPECT_EQ(rig.dir.read("relaunched"), "<missing>");
}

// A kill during the install at exit leaves the half-written program beside
// the old one; the next start removes it, but not one another process is
// writing now (it holds its lock), nor anything else.
TEST(UpdateInstall, TheNextStartRemovesWhatAnInterruptedInstallLeft) {
  UpdateRig rig;
  auto exe = rig.dir / "program";
  write_script(exe, "echo old\n");
  rig.config().executable = exe;
  // A leftover is the program's name, ".tmp-" and twelve lowercase hex digits; this one has no
  // lock on it and must go.
  rig.dir.write("program.tmp-0123456789ab", "half a program");
  rig.dir.write("program.tmp-abcdefabcdef", "being written");
  int writer = ::open((rig.dir / "program.tmp-abcdefabcdef").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A flock belongs to the open file, not the process, so it also blocks a second open made by
  // this same test. It stays until the descriptor is closed at the end.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Near misses of the pattern: too few digits, capitals, another program's name, thirteen digits,
  // and no ".tmp-" at all.
  const char* others[] = {"program.tmp-0123", "program.tmp-0123456789AB", "other.tmp-0123456789ab",
                          "program.tmp-0123456789abc", "program.json"};
  for (const char* other : others) rig.dir.write(other, "kept");
  // The link's name fits the pattern, but it isn't a regular file; both the link and the file it
  // points to must stay.
  std::filesystem::create_symlink(rig.dir / "program.json", rig.dir / "program.tmp-ffffffffffff");

  remove_interrupted_install(rig.config());
  EXPECT_EQ(rig.dir.read("program.tmp-0123456789ab"), "<missing>");
  EXPECT_EQ(rig.dir.read("program.tmp-abcdefabcdef"), "being written");
  for (const char* other : others) EXPECT_EQ(rig.dir.read(other), "kept") << other;
  EXPECT_TRUE(std::filesystem::is_symlink(rig.dir / "program.tmp-ffffffffffff"));
  EXPECT_EQ(rig.dir.read("program"), "#!/bin/sh\necho old\n");
  ::close(writer);
}

}  // namespace
}  // namespace vt::app
