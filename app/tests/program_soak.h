// A crowd of clients on the headless program for a while, and its resident
// memory meanwhile: each client keeps a connection and asks what a page
// asks (library pages of 2,500 songs, the library's status, the program's
// info, a song's bytes), opening a new connection now and then; a few page
// sockets ping the message loop. Shared by the short soak of the tests and
// the long one of the benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/headless_program.h"
#include "os/files.h"
#include "os/tests/loopback_client.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"

namespace vt::test {

struct SoakOptions {
  int clients = 100;
  int page_sockets = 4;
  size_t songs = 2500;
  std::chrono::seconds length{60};
  std::chrono::seconds sample_every{5};
  // Between a client's answer and its next request, as a page that reacts
  // to what it got; without it the crowd only measures the library's lock.
  std::chrono::milliseconds think{20};
};

struct SoakResult {
  bool started = false;
  std::string failure;           // why the soak could not run; empty when it ran
  std::vector<size_t> resident;  // bytes, one sample per `sample_every`, the first at the start
  size_t answered = 0;           // requests answered 200
  size_t failed = 0;             // requests answered otherwise, or not at all
  std::map<int, size_t> failures;  // by status, 0: no answer
  int exit_code = -1;
};

inline size_t program_resident_bytes(pid_t pid) {
  const std::string status = os::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : size_t(std::stoull(status.substr(at + 6))) * 1024;
}

// `songs` small song files in `music`, added to the library of `data_dir`;
// answers their ids.
inline std::vector<std::string> soak_library(const std::filesystem::path& data_dir, const std::filesystem::path& music,
                                             size_t songs) {
  std::filesystem::create_directories(music);
  std::vector<std::string> paths;
  const std::string bytes(96 * 1024, 'x');
  for (size_t i = 0; i < songs; ++i) {
    paths.push_back((music / ("Artist " + std::to_string(i % 97) + " - Song " + std::to_string(i) + ".mp3")).string());
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  auto lib = library::open_library(data_dir);
  if (!lib) return {};
  auto ids = library::add_files(**lib, paths);
  return ids ? *ids : std::vector<std::string>();
}

inline SoakResult run_program_soak(const std::string& exe, const TestFolder& home, const SoakOptions& o) {
  SoakResult result;
  const std::vector<std::string> ids = soak_library(home / "data/com.vantztolve.dj", home / "music", o.songs);
  if (ids.size() != o.songs) {
    result.failure = "the library was not made";
    return result;
  }
  HeadlessProgram program;
  if (!program.start(exe, home, {{"VANTZ_AUDIO", "sim"}, {"VANTZ_MIDI", "sim"}})) {
    result.failure = "the program did not start: " + program.printed() + home.read("stderr.txt");
    return result;
  }
  result.started = true;
  const uint16_t port = program.port();
  std::atomic<bool> stop{false};
  std::atomic<size_t> answered{0}, failed{0};
  std::mutex failures_mu;
  std::vector<std::thread> crowd;
  for (int c = 0; c < o.clients; ++c) {
    crowd.emplace_back([&, c] {
      std::mt19937 pick(uint32_t(c) * 7919u + 1u);
      std::unique_ptr<Conn> conn;
      for (int i = 0; !stop; ++i) {
        if (!conn || i % 25 == 0) conn = std::make_unique<Conn>(port);
        std::string target;
        switch (pick() % 4) {
          case 0: target = "/__desktop/library/search?limit=400&offset=" + std::to_string(pick() % o.songs); break;
          case 1: target = "/__desktop/library/status"; break;
          case 2: target = "/__desktop/info"; break;
          default: target = "/__desktop/media/" + ids[pick() % ids.size()]; break;
        }
        std::this_thread::sleep_for(o.think);
        auto r = conn->request("GET", target);
        if (r && r->status == 200) {
          ++answered;
        } else {
          ++failed;
          {
            std::lock_guard lock(failures_mu);
            ++result.failures[r ? r->status : 0];
          }
          conn.reset();
        }
      }
    });
  }
  for (int s = 0; s < o.page_sockets; ++s) {
    crowd.emplace_back([&, s] {
      Conn ws(port);
      if (!ws.upgrade("/.vantz-webview/socket?label=main")) return;
      for (uint64_t i = 0; !stop; ++i) {
        ws.send_text(nlohmann::json{{"m", nlohmann::json{{"vantzMidiClock", i * 16 + uint64_t(s)}}.dump()}}.dump());
        if (!ws.read_text()) return;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto next = start; next <= start + o.length; next += o.sample_every) {
    std::this_thread::sleep_until(next);
    result.resident.push_back(program_resident_bytes(program.pid()));
  }
  stop = true;
  for (auto& t : crowd) t.join();
  result.answered = answered;
  result.failed = failed;
  result.exit_code = program.stop();
  return result;
}

}  // namespace vt::test
