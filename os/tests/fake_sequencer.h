// A sequencer in memory for the ALSA MIDI back end, and a sysfs tree on disk
// for its USB identities. Tests plug and unplug ports, play events from a
// port (they reach our input only while it is routed there, and wait until
// the back end reads them), read what was sent where, and set the errors the
// calls return.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "os/midi_alsa.h"

namespace vt::os::testing {

inline constexpr int kFakeOwnClient = 128;

// A controller port: readable and writable, subscribable both ways.
inline SeqPort controller_port(int client, int port, std::string name, int card = -1) {
  return SeqPort{{client, port}, name, name + " MIDI " + std::to_string(port + 1),
                 kSeqCapRead | kSeqCapSubsRead | kSeqCapWrite | kSeqCapSubsWrite, 1u << 1, card};
}

class FakeSequencer final : public AlsaSequencer {
 public:
  void plug(SeqPort port) {
    std::lock_guard lock(mutex_);
    ports_.push_back(std::move(port));
  }
  void unplug(SeqAddress address) {
    std::lock_guard lock(mutex_);
    std::erase_if(ports_, [&](const SeqPort& p) { return p.address == address; });
    inputs_.erase(address);
    outputs_.erase(address);
  }
  // Queues one event from `source` when it is routed to our input; false otherwise.
  bool play(SeqAddress source, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!inputs_.count(source)) return false;
    SeqInput input;
    input.source = source;
    input.size = std::min(bytes.size(), input.bytes.size());
    std::copy_n(bytes.begin(), input.size, input.bytes.begin());
    queue_.push_back(input);
    wake_.notify_all();
    return true;
  }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::vector<std::pair<SeqAddress, std::vector<uint8_t>>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool routed_in(SeqAddress address) {
    std::lock_guard lock(mutex_);
    return inputs_.count(address) > 0;
  }
  void set_subscribe_error(SeqAddress address, int error) {
    std::lock_guard lock(mutex_);
    subscribe_errors_[address] = error;
  }
  void set_send_error(SeqAddress address, int error) {
    std::lock_guard lock(mutex_);
    send_errors_[address] = error;
  }

  int own_client() override { return kFakeOwnClient; }
  std::vector<SeqPort> ports() override {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  int subscribe_input(SeqAddress device) override { return subscribe(inputs_, device); }
  int unsubscribe_input(SeqAddress device) override { return unsubscribe(inputs_, device); }
  int subscribe_output(SeqAddress device) override { return subscribe(outputs_, device); }
  int unsubscribe_output(SeqAddress device) override { return unsubscribe(outputs_, device); }
  int send(SeqAddress device, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    if (auto e = send_errors_.find(device); e != send_errors_.end()) return e->second;
    if (!known(device)) return -ENOENT;
    sent_.emplace_back(device, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return 0;
  }
  void wait_input() override {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !queue_.empty() || woken_; });
  }
  int read_input(SeqInput& out) override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return 0;
    out = queue_.front();
    queue_.pop_front();
    return 1;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }

 private:
  bool known(SeqAddress address) const {
    return std::any_of(ports_.begin(), ports_.end(), [&](const SeqPort& p) { return p.address == address; });
  }
  int subscribe(std::set<SeqAddress>& routes, SeqAddress device) {
    std::lock_guard lock(mutex_);
    if (auto e = subscribe_errors_.find(device); e != subscribe_errors_.end()) return e->second;
    if (!known(device)) return -EINVAL;
    return routes.insert(device).second ? 0 : -EBUSY;
  }
  int unsubscribe(std::set<SeqAddress>& routes, SeqAddress device) {
    std::lock_guard lock(mutex_);
    return routes.erase(device) ? 0 : -ENOENT;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::vector<SeqPort> ports_;
  std::set<SeqAddress> inputs_, outputs_;
  std::deque<SeqInput> queue_;
  std::vector<std::pair<SeqAddress, std::vector<uint8_t>>> sent_;
  std::map<SeqAddress, int> subscribe_errors_, send_errors_;
};

// A sysfs tree in a temporary folder: USB devices with their interfaces, and
// sound cards whose "device" links to an interface (or to a PCI function).
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / ("vt-sysfs-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "class" / "sound");
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }

  struct UsbDevice {
    std::string name;  // the bus location, "1-2"
    unsigned vid = 0;
    unsigned pid = 0;
    std::optional<std::string> serial;
    std::string manufacturer;
    std::string product;
  };

  // Writes (or rewrites: another device in the same socket) the device.
  std::filesystem::path usb_device(const UsbDevice& device) {
    auto dir = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / device.name;
    std::filesystem::create_directories(dir);
    write(dir / "idVendor", hex(device.vid, 4));
    write(dir / "idProduct", hex(device.pid, 4));
    std::filesystem::remove(dir / "serial");
    if (device.serial) write(dir / "serial", *device.serial);
    write(dir / "manufacturer", device.manufacturer);
    write(dir / "product", device.product);
    return dir;
  }
  // Card `card` is interface `number` of the device at `device_dir`.
  void usb_card(int card, const std::filesystem::path& device_dir, unsigned number) {
    auto dir = device_dir / (device_dir.filename().string() + ":1." + std::to_string(number));
    std::filesystem::create_directories(dir);
    write(dir / "bInterfaceNumber", hex(number, 2));
    link_card(card, dir);
  }
  void pci_card(int card) {
    auto dir = root_ / "devices" / "pci0000:00" / "0000:00:1f.3";
    std::filesystem::create_directories(dir);
    write(dir / "vendor", "0x8086");
    link_card(card, dir);
  }

 private:
  static std::string hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
  }
  static void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }
  void link_card(int card, const std::filesystem::path& target) {
    auto dir = root_ / "class" / "sound" / ("card" + std::to_string(card));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "device");
    std::filesystem::create_directory_symlink(target, dir / "device");
  }

  std::filesystem::path root_;
};

}  // namespace vt::os::testing
