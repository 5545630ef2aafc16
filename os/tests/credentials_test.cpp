/*
 * Holds the in-memory store and the Secret Service store to the same contract: reading an absent
 * entry succeeds without a value, a second write replaces the first, and removing what is not
 * there succeeds. The Secret Service round trip has an outer half that prepares a private session
 * and an inner half that talks to the keyring, chosen by an environment variable. A last test
 * takes the session bus away and expects errors.
 */
#include "os/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vt::os {
namespace {

TEST(MemoryCredentials, StoreReadReplaceRemoveAndInjectedFailures) {
  MemoryCredentialStore store;
  auto none = store.read("t");
  // Absence is not an error: the result is ok and holds an empty optional, so callers must check
  // both layers.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  ASSERT_TRUE(store.write("t", "user", "one").ok());
  ASSERT_TRUE(store.write("t", "user", "two").ok());
  EXPECT_EQ(*store.read("t").value(), "two");
  EXPECT_TRUE(store.remove("t").ok());
  EXPECT_TRUE(store.remove("t").ok());  // gone already counts as done
  EXPECT_FALSE(store.read("t").value().has_value());

  store.fail_reads("no secret service (2)");
  store.fail_writes("locked (9)");
  store.fail_removes("denied (1)");
  EXPECT_EQ(store.read("t").error_text(), "no secret service (2)");
  EXPECT_EQ(store.write("t", "u", "s").error_text(), "locked (9)");
  EXPECT_EQ(store.remove("t").error_text(), "denied (1)");
  // The read failure is still injected here, and this accessor answers it with no value instead of
  // an error text.
  EXPECT_FALSE(store.secret("t").has_value());
}

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  // The shell's exit status is zero only when it can find the program.
  return system(cmd.c_str()) == 0;
}

// The real Secret Service, in a private D-Bus session with its own keyring:
// the test runs itself again inside `dbus-run-session` after unlocking a
// fresh gnome-keyring; the inner run does the round trip.
TEST(SecretServiceCredentials, RoundTripInAPrivateSession) {
  if (getenv("VT_INSIDE_PRIVATE_KEYRING")) {
    auto store = make_secret_service_store();
    const std::string target = "com.vantztolve.dj/test-credential";
    // Removing first sets a known start and also checks that removing an absent entry succeeds.
    ASSERT_TRUE(store->remove(target).ok());
    auto none = store->read(target);
    ASSERT_TRUE(none.ok()) << none.error_text();
    EXPECT_FALSE(none.value().has_value());
    // The first secret holds a two-byte UTF-8 letter and is then overwritten, so the read must
    // give the second one alone.
    ASSERT_TRUE(store->write(target, "Vantz Tolve DJ", "rt-\xC3\xA9-1").ok());
    ASSERT_TRUE(store->write(target, "Vantz Tolve DJ", "rt-2").ok());
    auto read = store->read(target);
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read.value(), "rt-2");
    ASSERT_TRUE(store->remove(target).ok());
    EXPECT_FALSE(store->read(target).value().has_value());
    // The inner run has to stop here; going on would start another private session from within
    // this one.
    return;
  }
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("timeout"))
    GTEST_SKIP() << "dbus-run-session and gnome-keyring are not installed";
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vt-keyring-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string home = tmpl;
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one leave room for it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Inside the quoted script "$0" is the test binary, passed as the argument after it. The exec
  // puts the test in the shell's place, so its exit status comes back through dbus-run-session and
  // timeout as `rc`.
  std::string cmd = "cd " + home + " && HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_RUNTIME_DIR=" + home +
                    " VT_INSIDE_PRIVATE_KEYRING=1 timeout 60 dbus-run-session -- sh -c '"
                    "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                    "exec \"$0\" --gtest_filter=SecretServiceCredentials.RoundTripInAPrivateSession' " +
                    std::string(exe) + " >" + home + "/out.txt 2>&1";
  int rc = system(cmd.c_str());
  std::string out;
  if (FILE* f = fopen((home + "/out.txt").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  std::error_code ec;
  // The output was read before this, so a failure can still print it once the folder is gone.
  std::filesystem::remove_all(home, ec);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace vt::os

namespace vt::os {
namespace {

// Without a session bus the store reports it and starts nothing.
TEST(SecretServiceCredentials, NoSessionBusIsAReadErrorNotABusDaemon) {
  // Copied into strings at once, because the changes to the environment below may invalidate what
  // getenv returned.
  std::string saved_addr = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_rt = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Unsetting the address is not enough: D-Bus clients also look for a socket named "bus" in the
  // runtime folder.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  auto store = make_secret_service_store();
  auto read = store->read("com.vantztolve.dj/test-credential");
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.error_text().find("D-Bus"), std::string::npos);
  EXPECT_FALSE(store->write("t", "u", "s").ok());
  if (!saved_addr.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_addr.c_str(), 1);
  if (saved_rt.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", saved_rt.c_str(), 1);
}

}  // namespace
}  // namespace vt::os
