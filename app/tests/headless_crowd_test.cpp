// The headless program's loopback server, which any local user can reach,
// against clients that would hold it: bodies past a route's limit, pages
// that never read their message socket, readers that take a song a byte at
// a time, and more clients than the server serves at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/headless_program.h"
#include "app/tests/program_soak.h"
#include "os/files.h"
#include "os/tests/loopback_client.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"

namespace vt::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A library of one song of `bytes` bytes; answers its id.
std::string library_with_one_song(const fs::path& data_dir, const fs::path& music, uintmax_t bytes) {
  fs::create_directories(music);
  { std::ofstream(music / "long set.wav"); }
  fs::resize_file(music / "long set.wav", bytes);
  auto lib = library::open_library(data_dir);
  if (!lib) return {};
  auto ids = library::add_files(**lib, {(music / "long set.wav").string()});
  return ids && ids->size() == 1 ? ids->front() : std::string();
}

// Whether the page's message loop answers: a clock ping on a socket of its own.
bool page_messages_answer(uint16_t port) {
  test::Conn ws(port);
  if (!ws.upgrade("/.vantz-webview/socket?label=main")) return false;
  ws.send_text(json{{"m", json{{"vantzMidiClock", 7}}.dump()}}.dump());
  for (;;) {
    auto frame = ws.read_text();
    if (!frame) return false;
    // Its own ping's answer: the flood's answers reach every socket too.
    // A frame is {"m": message}, the message itself JSON text.
    const json env = json::parse(*frame, nullptr, false);
    if (!env.is_object() || !env.contains("m") || !env["m"].is_string()) continue;
    const json m = json::parse(env["m"].get<std::string>(), nullptr, false);
    if (m.is_object() && m.contains("vantzMidi") && m["vantzMidi"].is_object() && m["vantzMidi"].contains("clock") &&
        m["vantzMidi"]["clock"] == 7)
      return true;
  }
}

// A body past its route's limit is refused from the head: the answer comes
// while the client has sent none of the body.
TEST(HeadlessCrowd, ABodyPastItsRoutesLimitIsRefusedBeforeItIsSent) {
  test::TestFolder home;
  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home)) << program.printed() << home.read("stderr.txt");
  struct Case {
    const char* method;
    const char* target;
    size_t bytes;
    int status;  // 0: the server waits for the body
  };
  const Case cases[] = {
      {"POST", "/__desktop/info", 500'000'000, 413},
      {"POST", "/__desktop/audio/config", 2 << 20, 413},
      {"POST", "/index.html", 500'000'000, 413},
      {"GET", "/", 100'000'000, 413},
      {"POST", "/__desktop/library/tracks", 64 << 20, 413},
      {"POST", "/__desktop/rec/mp3", 600 << 20, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    test::Conn conn(program.port());
    conn.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(program.port()) + "\r\nContent-Length: " + std::to_string(c.bytes) + "\r\n\r\n");
    EXPECT_EQ(conn.read_status(), c.status);
  }
  // A body within its limit is still read and answered.
  test::Conn conn(program.port());
  auto small = conn.request("POST", "/__desktop/info", "{}");
  ASSERT_TRUE(small.has_value());
  EXPECT_NE(small->status, 413);
  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

// Two hundred clients that hold connections: readers of a song that take
// nothing of it, and page sockets that never read while the program writes
// to them. The readers cost the program a buffer each, not the song; the
// server still answers a newcomer's request and the page's messages.
TEST(HeadlessCrowd, ClientsThatHoldTheServerNeitherFreezeNorFillIt) {
  test::TestFolder home;
  constexpr uintmax_t kSongBytes = uintmax_t(40) << 20;  // a four-minute WAV
  const std::string song = library_with_one_song(home / "data/com.vantztolve.dj", home / "music", kSongBytes);
  ASSERT_FALSE(song.empty());
  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home)) << program.printed() << home.read("stderr.txt");
  const uint16_t port = program.port();
  {
    test::Conn first(port);
    auto info = first.request("GET", "/__desktop/info");
    ASSERT_TRUE(info && info->status == 200);
  }
  const size_t before = test::program_resident_bytes(program.pid());

  constexpr int kReaders = 60;
  std::vector<std::unique_ptr<test::Conn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<test::Conn>(port));
    readers.back()->set_receive_buffer(4096);
    readers.back()->send("GET /__desktop/media/" + song + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  // Every reader has its answer under way (its head has come) and reads no further.
  for (auto& r : readers) ASSERT_EQ(r->read_status(), 200);
  const size_t held = test::program_resident_bytes(program.pid()) - std::min(before, test::program_resident_bytes(program.pid()));
  EXPECT_LT(held, size_t(kSongBytes) * 4) << "resident memory rose by " << held / 1e6 << " MB for " << kReaders
                                          << " readers of a " << kSongBytes / 1e6 << " MB song";

  // Page sockets that never read, and one that floods the page with clock
  // pings whose answers go to every socket of the window.
  std::vector<std::unique_ptr<test::Conn>> sockets;
  for (int i = 0; i < 140; ++i) {
    sockets.push_back(std::make_unique<test::Conn>(port));
    sockets.back()->set_receive_buffer(4096);
    if (!sockets.back()->upgrade("/.vantz-webview/socket?label=main")) sockets.pop_back();
  }
  ASSERT_FALSE(sockets.empty());
  const std::string ping = json{{"m", json{{"vantzMidiClock", 1}}.dump()}}.dump();
  for (int i = 0; i < 40000; ++i) sockets.back()->send_text(ping);

  test::Conn newcomer(port);
  auto info = newcomer.request("GET", "/__desktop/info");
  ASSERT_TRUE(info.has_value()) << "no answer";
  EXPECT_EQ(info->status, 200) << info->body;
  EXPECT_TRUE(page_messages_answer(port));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

}  // namespace
}  // namespace vt::app
