/*
 * Simulates windows, monitors, dialogs and an event loop in memory, so window logic can run
 * without a desktop. A window command locks the window, notes its text and changes the record; an
 * event that follows from it is raised after the lock is released, so a hook may call back into
 * the window. The shell keeps its windows by label, and a destroyed window takes itself out of
 * that map. Each window holds a plain reference to its shell, so the shell must outlive it. Dialog
 * requests are recorded and answered from a preset value through the loop queue, so their
 * callbacks wait until something runs that queue.
 */
#include "os/shell_fake.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "os/simulated_monitors.h"

namespace vt::os {

// The url is read from options_, since the parameter has been moved from by then. This relies on
// options_ being declared before url_ in the class.
FakeWindow::FakeWindow(FakeShell& shell, WindowOptions options, State state)
    : shell_(shell), options_(std::move(options)), state_(state), url_(options_.url) {}

// Runs `read` on the record under the lock and wraps what it returns. The forced failure is tested
// first, so it also covers a destroyed window. `read` must not call a method that takes `mu_`,
// which is not recursive.
template <class T, class F>
Result<T> FakeWindow::ask(F read) const {
  std::lock_guard lock(mu_);
  if (fail_questions_) return Error{"the window did not answer"};
  if (state_.destroyed) return Error{"the window is gone"};
  return read(state_);
}

// Takes no lock itself: the caller must already hold `mu_`.
void FakeWindow::note(std::string operation) { operations_.push_back(std::move(operation)); }

void FakeWindow::unminimize() { set_minimized(false); }

void FakeWindow::set_focus() {
  std::lock_guard lock(mu_);
  if (state_.destroyed) return;
  note("focus");
  state_.focused = true;
}

void FakeWindow::minimize() { set_minimized(true); }

void FakeWindow::show() {
  std::lock_guard lock(mu_);
  if (state_.destroyed) return;
  note("show");
  state_.visible = true;
}

void FakeWindow::hide() {
  std::lock_guard lock(mu_);
  if (state_.destroyed) return;
  note("hide");
  state_.visible = false;
}

void FakeWindow::set_title(std::string title) {
  std::lock_guard lock(mu_);
  note("title " + title);
}

// A true answer from the hook keeps the window open; otherwise it is destroyed at once. No lock is
// held while the hook runs, so it may destroy the window itself, and the second destroy then does
// nothing.
void FakeWindow::request_close() {
  if (state().destroyed) return;
  if (!emit(WindowEventKind::close_requested)) destroy();
}

bool FakeWindow::close_box() {
  request_close();
  return !state().destroyed;
}

// The flag is set under the lock, so of several callers only one gets past it and the event goes
// out once. Hooks run while the shell still lists the window. `forget` has to come last: it gives
// up the shell's reference, which may be the one keeping this object alive.
void FakeWindow::destroy() {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("destroy");
    state_.destroyed = true;
  }
  emit(WindowEventKind::destroyed);
  shell_.forget(options_.label);
}

// Does not go through `ask`, so it still answers after the window is destroyed or while questions
// are set to fail. The corner is the outer one, but width and height are the inner size.
WindowGeometry FakeWindow::geometry() const {
  std::lock_guard lock(mu_);
  WindowGeometry g;
  g.x = state_.position.x;
  g.y = state_.position.y;
  g.width = int(state_.inner.width);
  g.height = int(state_.inner.height);
  g.maximized = state_.maximized;
  g.minimized = state_.minimized;
  g.visible = state_.visible;
  g.fullscreen = state_.fullscreen;
  g.focused = state_.focused;
  return g;
}

// The command is noted even when the window is already maximized, but the event is raised only on
// a change. Position and size stay as they were; only the flag moves.
void FakeWindow::maximize() {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("maximize");
    if (state_.maximized) return;
    state_.maximized = true;
  }
  emit(WindowEventKind::resized);
}

void FakeWindow::set_position(PhysicalPosition p) {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("position " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (state_.position == p) return;
    state_.position = p;
  }
  emit(WindowEventKind::moved);
}

void FakeWindow::set_size(PhysicalSize s) {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    if (state_.inner == s) return;
    state_.inner = s;
  }
  emit(WindowEventKind::resized);
}

void FakeWindow::set_logical_size(double width, double height) {
  // Asked before locking, because this call takes `mu_` itself. The scale comes from the monitor
  // under the window, not from the record's scale_factor, and is 1.0 when the question fails or no
  // monitor is found.
  auto where = current_monitor();
  double scale = where && *where ? (*where)->scale : 1.0;
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("logical size " + std::to_string(std::lround(width)) + "x" + std::to_string(std::lround(height)));
  }
  // The note above keeps the logical numbers, the record gets physical ones: 800 by 600 on a
  // monitor of scale 1.25 is stored as 1000 by 750.
  PhysicalSize inner{uint32_t(std::lround(width * scale)), uint32_t(std::lround(height * scale))};
  {
    std::lock_guard lock(mu_);
    if (state_.inner == inner) return;
    state_.inner = inner;
  }
  emit(WindowEventKind::resized);
}

void FakeWindow::set_fullscreen(bool on) {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note(on ? "fullscreen" : "unfullscreen");
    if (state_.fullscreen == on) return;
    state_.fullscreen = on;
  }
  emit(WindowEventKind::resized);
}

void FakeWindow::center() {
  // Fetched before the window's lock is taken, so the shell's lock is not taken inside it. If the
  // list fails, the command is still noted but nothing moves.
  auto table = shell_.monitors();
  PhysicalPosition to;
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note("center");
    if (!table) return;
    to = centred_position(*table, state_.position, {state_.inner.width, state_.inner.height + state_.title_bar});
    if (to == state_.position) return;
    state_.position = to;
  }
  emit(WindowEventKind::moved);
}

void FakeWindow::show_without_activating() {
  std::lock_guard lock(mu_);
  if (state_.destroyed) return;
  note("show without focus");
  state_.visible = true;
}

Result<bool> FakeWindow::is_minimized() {
  return ask<bool>([](const State& s) { return s.minimized; });
}
Result<bool> FakeWindow::is_maximized() {
  return ask<bool>([](const State& s) { return s.maximized; });
}
Result<bool> FakeWindow::is_visible() {
  return ask<bool>([](const State& s) { return s.visible; });
}
Result<bool> FakeWindow::is_fullscreen() {
  return ask<bool>([](const State& s) { return s.fullscreen; });
}
Result<PhysicalPosition> FakeWindow::outer_position() {
  return ask<PhysicalPosition>([](const State& s) { return s.position; });
}
Result<PhysicalSize> FakeWindow::outer_size() {
  return ask<PhysicalSize>([](const State& s) { return PhysicalSize{s.inner.width, s.inner.height + s.title_bar}; });
}
Result<PhysicalSize> FakeWindow::inner_size() {
  return ask<PhysicalSize>([](const State& s) { return s.inner; });
}

Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  // Position and outer size are read in one question, so they belong to the same moment. An error
  // from the window or from the monitor list is passed on as it is.
  auto outer = ask<std::pair<PhysicalPosition, PhysicalSize>>([](const State& s) {
    return std::make_pair(s.position, PhysicalSize{s.inner.width, s.inner.height + s.title_bar});
  });
  if (!outer) return outer.error();
  auto table = shell_.monitors();
  if (!table) return table.error();
  return monitor_under(*table, outer->first, outer->second);
}

Result<double> FakeWindow::scale_factor() {
  // This number is independent of the monitors: `build_window` leaves it at 1.0 even on a scaled
  // monitor, until `set_scale_factor` changes it.
  return ask<double>([](const State& s) { return s.scale_factor; });
}

void FakeWindow::set_scale_factor(double scale) {
  std::lock_guard lock(mu_);
  state_.scale_factor = scale;
}

void FakeWindow::set_event_hook(WindowEventHook hook) { channel_.set_event_hook(std::move(hook)); }

void FakeWindow::drop_files(std::vector<DroppedPath> paths) {
  // A window built without native file drops discards the paths silently.
  if (options_.native_file_drops) channel_.files_dropped(std::move(paths));
}

void FakeWindow::post_message_json(std::string json) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(json));
}

void FakeWindow::eval_script(std::string script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeWindow::set_message_handler(WebMessageHandler handler) { channel_.set_message_handler(std::move(handler)); }

void FakeWindow::navigate(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

std::string FakeWindow::current_url() const {
  std::lock_guard lock(mu_);
  return url_;
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}

std::vector<std::string> FakeWindow::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

// Unlike `set_position`, this is not noted as a command, and the event is raised even when the
// position is the same as before.
void FakeWindow::user_moves(PhysicalPosition p) {
  {
    std::lock_guard lock(mu_);
    state_.position = p;
  }
  emit(WindowEventKind::moved);
}

void FakeWindow::user_resizes(PhysicalSize s) {
  {
    std::lock_guard lock(mu_);
    state_.inner = s;
  }
  emit(WindowEventKind::resized);
}

// Also the body of `minimize` and `unminimize`, so a call from a test is noted just like a
// command. A change is reported as a resize.
void FakeWindow::set_minimized(bool minimized) {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return;
    note(minimized ? "minimize" : "unminimize");
    if (state_.minimized == minimized) return;
    state_.minimized = minimized;
  }
  emit(WindowEventKind::resized);
}

// Stands for a change made outside the program: nothing is noted, and the event goes out even if
// the flag already had this value. `maximize` is the program's own command.
void FakeWindow::set_maximized(bool maximized) {
  {
    std::lock_guard lock(mu_);
    state_.maximized = maximized;
  }
  emit(WindowEventKind::resized);
}

// Raises no event, but changes what `outer_size`, `center` and `current_monitor` work with.
void FakeWindow::set_title_bar(uint32_t height) {
  std::lock_guard lock(mu_);
  state_.title_bar = height;
}

void FakeWindow::page_says(const std::string& json) {
  nlohmann::json env = nlohmann::json::object();
  // The message goes in as a string, not as nested JSON, so {"a":1} is sent as {"m":"{\"a\":1}"}.
  // Text that is not valid UTF-8 makes `dump` throw.
  env["m"] = json;
  channel_.page_message(env.dump());
}

void FakeWindow::fail_questions(bool fail) {
  std::lock_guard lock(mu_);
  fail_questions_ = fail;
}

FakeShell::FakeShell() = default;

FakeShell::~FakeShell() {
  // The loop must end before the join, or the thread would go on waiting for jobs and the join
  // would not return.
  loop_->end();
  if (loop_thread_.joinable()) loop_thread_.join();
}

Status FakeShell::register_scheme(const std::string&, SchemeHandler) { return {}; }

Result<std::shared_ptr<Window>> FakeShell::build_window(WindowOptions options) {
  std::vector<Monitor> table;
  {
    std::lock_guard lock(mu_);
    // The forced failure comes before the label checks. The monitor table is copied here so that
    // the placement below runs without the lock.
    if (!fail_builds_.empty()) return Error{fail_builds_};
    if (options.label.empty()) return Error{"a window needs a label"};
    if (windows_.count(options.label)) return Error{"a window labelled \"" + options.label + "\" already exists"};
    table = monitors_;
  }
  // The scale of the monitor that holds the corner the window asks for.
  double scale = 1.0;
  double lx = options.x.value_or(0), ly = options.y.value_or(0);
  // Each monitor is tried with its own scale and the first match wins; right and bottom edges are
  // outside. With a 1920 wide monitor of scale 1 and, to its right, a 3840 wide one of scale 2,
  // the corner 2000,100 misses the first and becomes 4000,200 on the second.
  for (const Monitor& m : table) {
    double px = lx * m.scale, py = ly * m.scale;
    if (px >= m.position.x && px < double(m.position.x) + m.size.width && py >= m.position.y &&
        py < double(m.position.y) + m.size.height) {
      scale = m.scale;
      break;
    }
  }
  FakeWindow::State state;
  state.position = {int32_t(std::lround(lx * scale)), int32_t(std::lround(ly * scale))};
  // The minimum applies in logical pixels, before scaling: width 300 with a minimum of 400 at
  // scale 1.5 gives 600.
  state.inner = {uint32_t(std::lround(std::max(options.width, double(options.min_width)) * scale)),
                 uint32_t(std::lround(std::max(options.height, double(options.min_height)) * scale))};
  state.visible = options.visible;
  state.focused = options.visible && options.focused;
  auto w = std::make_shared<FakeWindow>(*this, options, state);
  std::lock_guard lock(mu_);
  windows_[options.label] = w;
  // Moved only now, as the map key above still needed the label.
  built_.push_back(std::move(options));
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakeShell::window(const std::string& label) const { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// After the loop has ended the post is refused, and the job is dropped without a word to the
// caller.
void FakeShell::dispatch(std::function<void()> fn) { (void)loop_->post(std::move(fn)); }

Status FakeShell::run_on_main_thread(std::function<void()> job) { return loop_->run_or_post(std::move(job)); }

Result<std::vector<Monitor>> FakeShell::monitors() {
  std::lock_guard lock(mu_);
  if (fail_monitors_) return Error{"the monitors could not be listed"};
  return monitors_;
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
  auto table = monitors();
  if (!table) return table.error();
  for (const Monitor& m : *table)
    if (m.primary) return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}

// `on_ready` is queued rather than called, so it runs as a loop job like any other. The call
// returns once `exit` or `end_loop` ends the loop.
int FakeShell::run(std::function<void()> on_ready) {
  loop_->bind_to_this_thread();
  dispatch(std::move(on_ready));
  while (loop_->run_next()) {
  }
  std::lock_guard lock(mu_);
  return exit_code_;
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    // Stored before the loop ends, because `run` reads the code as soon as its loop stops.
    exit_code_ = code;
  }
  loop_->end();
}

bool FakeShell::on_loop_thread() const { return loop_->on_loop_thread(); }

void FakeShell::pick_music(MusicDialogOptions options, MusicDialogDone done) {
  MusicDialogAnswer answer;
  {
    std::lock_guard lock(mu_);
    music_dialogs_.push_back(std::move(options));
    // The answer is copied when the dialog is asked for, so a later `answer_music_dialogs` affects
    // only later dialogs.
    answer = music_answer_;
  }
  dispatch([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void FakeShell::answer_music_dialogs(MusicDialogAnswer answer) {
  std::lock_guard lock(mu_);
  music_answer_ = std::move(answer);
}

std::vector<MusicDialogOptions> FakeShell::music_dialogs() const {
  std::lock_guard lock(mu_);
  return music_dialogs_;
}

void FakeShell::pick_save_file(SaveDialogOptions options, SaveDialogDone done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mu_);
    save_dialogs_.push_back(std::move(options));
    answer = save_answer_;
  }
  dispatch([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void FakeShell::answer_save_dialogs(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(path);
}

std::vector<SaveDialogOptions> FakeShell::save_dialogs() const {
  std::lock_guard lock(mu_);
  return save_dialogs_;
}

// Windows already built keep their physical position and size and get no event; later questions
// see the new table.
void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void FakeShell::fail_monitors(bool fail) {
  std::lock_guard lock(mu_);
  fail_monitors_ = fail;
}

void FakeShell::fail_builds(std::string error) {
  std::lock_guard lock(mu_);
  fail_builds_ = std::move(error);
}

std::vector<WindowOptions> FakeShell::built() const {
  std::lock_guard lock(mu_);
  return built_;
}

void FakeShell::start_loop() {
  // The thread holds the queue itself rather than the shell, and binds it from inside, so that
  // this thread counts as the loop's. Call this once: assigning over a thread that is still
  // joinable terminates the program.
  loop_thread_ = std::thread([loop = loop_] {
    loop->bind_to_this_thread();
    while (loop->run_next()) {
    }
  });
}

size_t FakeShell::run_pending() {
  loop_->bind_to_this_thread();
  return loop_->run_pending();
}

size_t FakeShell::pending() const { return loop_->pending(); }

void FakeShell::end_loop() { loop_->end(); }

void FakeShell::forget(const std::string& label) {
  std::shared_ptr<FakeWindow> gone;
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gone = std::move(it->second);  // released after the lock, with `lock`'s end
  windows_.erase(it);
}

}  // namespace vt::os
