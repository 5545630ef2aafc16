#include "os/taskbar.h"

#include <mutex>

namespace vt::os {
namespace {

std::mutex g_mu;  // everything below
std::vector<TaskbarCall> g_record;
bool g_fail_list = false;
bool g_fail_icon = false;

// The record of a long run keeps its newest calls.
constexpr size_t kRecordKept = 4096;

void add(TaskbarCall call) {
  std::lock_guard lock(g_mu);
  if (g_record.size() >= kRecordKept) g_record.erase(g_record.begin());
  g_record.push_back(std::move(call));
}

}  // namespace

Result<TaskbarList> TaskbarList::open() {
  std::lock_guard lock(g_mu);
  if (g_fail_list) return Error{"the taskbar list could not be had"};
  return TaskbarList{};
}

std::optional<std::vector<uint8_t>> TaskbarList::make_icon(const std::vector<uint8_t>& image) {
  std::lock_guard lock(g_mu);
  if (g_fail_icon || image.size() != 1128) return std::nullopt;
  return image;
}

void TaskbarList::set_overlay(const std::optional<std::vector<uint8_t>>& icon,
                              const std::optional<std::string>& description) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::overlay;
  call.icon = icon;
  call.description = description;
  add(std::move(call));
}

void TaskbarList::set_progress_state(int state) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::progress_state;
  call.state = state;
  add(std::move(call));
}

void TaskbarList::set_progress_value(uint64_t completed, uint64_t total) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::progress_value;
  call.completed = completed;
  call.total = total;
  add(std::move(call));
}

std::vector<TaskbarCall> taskbar_record() {
  std::lock_guard lock(g_mu);
  return g_record;
}

void fail_taskbar_list(bool fail) {
  std::lock_guard lock(g_mu);
  g_fail_list = fail;
}

void fail_taskbar_icon(bool fail) {
  std::lock_guard lock(g_mu);
  g_fail_icon = fail;
}

}  // namespace vt::os
