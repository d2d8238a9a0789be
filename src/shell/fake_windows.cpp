/*
 * Implements the display-less window layer. Each FakeWindow keeps its state, call log and injected
 * failures under its own mutex, and every operation goes through enter, which logs the call and
 * then refuses it if the window is closed or a failure was injected under that operation's name.
 * The manager keeps the label-to-window map, the monitors, its own injected errors and the
 * posted-work queue under a separate mutex. The code never nests the two locks: window operations
 * that reach the manager release their own lock first, and close_window takes the locks one after
 * the other. Listeners, handlers and asset sources are copied out under the lock and called after
 * it is released.
 */
#include "shell/fake_windows.h"

#include <fmt/format.h>

namespace shell {

namespace {

// The left and top edges are inside and the right and bottom edges are not: a monitor at x=0, 1920
// wide, contains x=1919 but not x=1920. Sides are widened to 64 bits so that position plus size
// cannot overflow.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.position.x && y >= m.position.y && x < m.position.x + std::int64_t{m.size.width} &&
         y < m.position.y + std::int64_t{m.size.height};
}

}  // namespace

FakeWindow::FakeWindow(FakeWindowManager& owner, const WindowSettings& settings)
    : owner_(owner), label_(settings.label) {
  state_.settings = settings;
  state_.visible = settings.visible;
  state_.decorations = settings.decorations;
  state_.resizable = settings.resizable;
  state_.always_on_top = settings.always_on_top;
  state_.focused = settings.visible && settings.focus;
  // Settings are logical but the state is physical; a scale of 1.0 keeps the values as they are up
  // to rounding, and a missing position becomes (0,0).
  state_.position = to_physical(settings.position.value_or(LogicalPosition{}), 1.0);
  // Goes through the size conversion, so each side is at least 1 pixel even when the settings ask
  // for 0.
  state_.size = to_physical(settings.size, 1.0);
  state_.url = settings.url;
  // The initial URL counts as the first load, so loads always begins with it.
  state_.loads.push_back(settings.url);
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The key is the operation name used by FAKE_ENTER, such as "set_size", not the logged call text.
void FakeWindow::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  if (error.empty())
    failures_.erase(operation);
  else
    failures_[operation] = std::move(error);
}

void FakeWindow::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  state_.scale_factor = scale;
}

void FakeWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  state_.minimized = minimized;
}

void FakeWindow::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  state_.url = std::move(url);
}

std::optional<std::string> FakeWindow::enter(const std::string& operation, const std::string& call) {
  // Caller holds mutex_.
  state_.calls.push_back(call);
  // The call is logged before it can fail, so calls also lists refused operations. A closed window
  // takes precedence over any injected failure.
  if (state_.closed) return "window closed";
  auto it = failures_.find(operation);
  if (it != failures_.end()) return it->second;
  return std::nullopt;
}

// The lock lives in the enclosing scope, so the rest of the method runs under it. Methods that
// must reach the manager afterwards wrap the macro in a block so that the lock is gone first.
#define FAKE_ENTER(op, call)                                  \
  std::unique_lock lock(mutex_);                              \
  if (auto err = enter(op, call)) return std::unexpected(*err)

WinStatus FakeWindow::show() {
  FAKE_ENTER("show", "show()");
  state_.visible = true;
  return {};
}

WinStatus FakeWindow::hide() {
  FAKE_ENTER("hide", "hide()");
  state_.visible = false;
  return {};
}

WinStatus FakeWindow::close() {
  {
    // The block releases the window lock before user_close, which takes it again in close_window;
    // a std::mutex cannot be locked twice by one thread.
    FAKE_ENTER("close", "close()");
  }
  owner_.user_close(label_);
  return {};
}

WinResult<bool> FakeWindow::is_visible() {
  FAKE_ENTER("is_visible", "is_visible()");
  return state_.visible;
}

WinStatus FakeWindow::set_fullscreen(bool on) {
  FAKE_ENTER("set_fullscreen", fmt::format("set_fullscreen({})", on));
  state_.fullscreen = on;
  return {};
}

WinResult<bool> FakeWindow::is_fullscreen() {
  FAKE_ENTER("is_fullscreen", "is_fullscreen()");
  return state_.fullscreen;
}

WinStatus FakeWindow::set_decorations(bool on) {
  FAKE_ENTER("set_decorations", fmt::format("set_decorations({})", on));
  state_.decorations = on;
  return {};
}

WinStatus FakeWindow::set_resizable(bool on) {
  FAKE_ENTER("set_resizable", fmt::format("set_resizable({})", on));
  state_.resizable = on;
  return {};
}

WinStatus FakeWindow::set_always_on_top(bool on) {
  FAKE_ENTER("set_always_on_top", fmt::format("set_always_on_top({})", on));
  state_.always_on_top = on;
  return {};
}

WinStatus FakeWindow::set_focus() {
  FAKE_ENTER("set_focus", "set_focus()");
  state_.focused = true;
  return {};
}

WinStatus FakeWindow::unminimize() {
  FAKE_ENTER("unminimize", "unminimize()");
  state_.minimized = false;
  return {};
}

WinStatus FakeWindow::set_position(PhysicalPosition p) {
  FAKE_ENTER("set_position", fmt::format("set_position({},{})", p.x, p.y));
  state_.position = p;
  return {};
}

WinStatus FakeWindow::set_size(PhysicalSize s) {
  // Clamped before logging, so both calls and state show the clamped size: set_size(0x5) is
  // recorded as set_size(1x5).
  s = clamp_size(s);
  FAKE_ENTER("set_size", fmt::format("set_size({}x{})", s.width, s.height));
  state_.size = s;
  return {};
}

WinResult<PhysicalPosition> FakeWindow::outer_position() {
  FAKE_ENTER("outer_position", "outer_position()");
  return state_.position;
}

WinResult<PhysicalSize> FakeWindow::outer_size() {
  FAKE_ENTER("outer_size", "outer_size()");
  return state_.size;
}

WinResult<double> FakeWindow::scale_factor() {
  FAKE_ENTER("scale_factor", "scale_factor()");
  return state_.scale_factor;
}

WinResult<std::vector<Monitor>> FakeWindow::available_monitors() {
  {
    FAKE_ENTER("available_monitors", "available_monitors()");
  }
  // The window's own check has passed, but the manager's query can still fail with its own monitor
  // error.
  return owner_.query_monitors();
}

WinResult<std::optional<Monitor>> FakeWindow::current_monitor() {
  PhysicalPosition p;
  PhysicalSize s;
  {
    FAKE_ENTER("current_monitor", "current_monitor()");
    p = state_.position;
    s = state_.size;
  }
  auto monitors = owner_.query_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  // The centre decides the monitor: a window at (100,100) that is 200x100 has its centre at
  // (200,150). The first monitor containing it wins, and no monitor is returned when the centre
  // lies on none.
  std::int64_t cx = p.x + std::int64_t{s.width} / 2, cy = p.y + std::int64_t{s.height} / 2;
  for (const auto& m : *monitors)
    if (contains(m, cx, cy)) return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}

WinResult<std::optional<Monitor>> FakeWindow::primary_monitor() {
  {
    FAKE_ENTER("primary_monitor", "primary_monitor()");
  }
  auto monitors = owner_.query_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  // The first monitor in the list counts as primary; an empty list gives no monitor rather than an
  // error.
  if (monitors->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors->front());
}

WinStatus FakeWindow::open_devtools() {
  FAKE_ENTER("open_devtools", "open_devtools()");
  state_.devtools_open = true;
  return {};
}

WinStatus FakeWindow::close_devtools() {
  FAKE_ENTER("close_devtools", "close_devtools()");
  state_.devtools_open = false;
  return {};
}

WinResult<bool> FakeWindow::is_devtools_open() {
  FAKE_ENTER("is_devtools_open", "is_devtools_open()");
  return state_.devtools_open;
}

WinStatus FakeWindow::load_uri(std::string_view uri) {
  FAKE_ENTER("load_uri", fmt::format("load_uri({})", uri));
  state_.url = std::string(uri);
  state_.loads.emplace_back(uri);
  return {};
}

WinStatus FakeWindow::eval(std::string_view script) {
  // Only "eval()" goes into calls; the script text itself is kept in evals.
  FAKE_ENTER("eval", "eval()");
  state_.evals.emplace_back(script);
  return {};
}

WinResult<std::string> FakeWindow::url() {
  FAKE_ENTER("url", "url()");
  return state_.url;
}

#undef FAKE_ENTER

FakeWindowManager::FakeWindowManager() = default;

void FakeWindowManager::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<Monitor> FakeWindowManager::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void FakeWindowManager::fail_monitor_query(std::string error) {
  std::lock_guard lock(mutex_);
  monitor_error_ = std::move(error);
}

void FakeWindowManager::set_content(WindowLayerContent content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

std::optional<ServedAsset> FakeWindowManager::serve(std::string_view path) const {
  AssetSource assets;
  {
    std::lock_guard lock(mutex_);
    // The source is copied and then called with the manager's lock released.
    assets = content_.assets;
  }
  if (!assets) return std::nullopt;
  return assets(path);
}

void FakeWindowManager::fail_create(std::string error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}

void FakeWindowManager::set_queued_main(bool queued) {
  std::lock_guard lock(mutex_);
  queued_ = queued;
}

void FakeWindowManager::set_post_fails(bool fails) {
  std::lock_guard lock(mutex_);
  post_fails_ = fails;
}

std::size_t FakeWindowManager::drain_main() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // The queue is swapped out, so work posted while draining waits for the next drain. draining_
    // makes on_main_thread true on this thread while the work runs.
    work.swap(queue_);
    draining_ = std::this_thread::get_id();
  }
  for (auto& fn : work) fn();
  std::lock_guard lock(mutex_);
  // A default-constructed id matches no thread, so no thread counts as draining afterwards.
  draining_ = {};
  return work.size();
}

std::shared_ptr<FakeWindow> FakeWindowManager::fake(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowSettings> FakeWindowManager::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::optional<int> FakeWindowManager::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

WinResult<std::vector<Monitor>> FakeWindowManager::query_monitors() const {
  std::lock_guard lock(mutex_);
  if (!monitor_error_.empty()) return std::unexpected(monitor_error_);
  return monitors_;
}

WindowEventListener FakeWindowManager::event_listener() const {
  std::lock_guard lock(mutex_);
  return listener_;
}

void FakeWindowManager::user_close(std::string_view label) {
  auto window = fake(label);
  if (!window) return;
  const WindowEventListener listener = event_listener();
  // Holding the window as a Window pointer keeps it alive, so the Destroyed event still gets it
  // after close_window has dropped it from the map.
  std::shared_ptr<Window> as_window = window;
  // The listener hears CloseRequested while the window is still open and listed, and hears
  // Destroyed only after it has been marked closed and removed.
  if (listener) listener(as_window, WindowEvent{WindowEventKind::CloseRequested});
  close_window(window);
  if (listener) listener(as_window, WindowEvent{WindowEventKind::Destroyed});
}

void FakeWindowManager::web_process_hung(std::string_view label,
                                         std::optional<std::chrono::steady_clock::time_point> silent_since) {
  auto window = fake(label);
  if (!window) return;
  if (const WindowEventListener listener = event_listener())
    listener(window, WindowEvent{WindowEventKind::Unresponsive, silent_since.value_or(std::chrono::steady_clock::now())});
}

void FakeWindowManager::web_process_crashed(std::string_view label) {
  auto window = fake(label);
  if (!window) return;
  if (const WindowEventListener listener = event_listener())
    listener(window, WindowEvent{WindowEventKind::Crashed, std::chrono::steady_clock::now()});
}

void FakeWindowManager::close_window(const std::shared_ptr<FakeWindow>& window) {
  {
    std::lock_guard lock(window->mutex_);
    window->state_.closed = true;
    window->state_.visible = false;
  }
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window->label());
  // The entry is erased only if it is still this object, so a different window registered under
  // the same label is kept.
  if (it != windows_.end() && it->second == window) windows_.erase(it);
}

bool FakeWindowManager::page_call(IpcCall call, std::function<void(IpcAnswer)> reply) {
  PageCallHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(kMainWindow) || !page_handler_) return false;
    handler = page_handler_;
  }
  // The window field is overwritten with "main" whatever the caller put there. The handler runs
  // after the lock is released.
  call.window = std::string(kMainWindow);
  handler(std::move(call), std::move(reply));
  return true;
}

WinResult<std::shared_ptr<Window>> FakeWindowManager::create(const WindowSettings& settings) {
  std::lock_guard lock(mutex_);
  // An injected create error takes precedence over the duplicate-label check, and a refused create
  // leaves created_ unchanged.
  if (!create_error_.empty()) return std::unexpected(create_error_);
  if (windows_.contains(settings.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", settings.label));
  auto window = std::make_shared<FakeWindow>(*this, settings);
  // The icon is copied at creation, so a later set_content does not change windows that already
  // exist.
  window->state_.icon = content_.icon;
  windows_.emplace(settings.label, window);
  created_.push_back(settings);
  return window;
}

std::shared_ptr<Window> FakeWindowManager::get(std::string_view label) { return fake(label); }

void FakeWindowManager::set_event_listener(WindowEventListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void FakeWindowManager::set_page_call_handler(PageCallHandler handler) {
  std::lock_guard lock(mutex_);
  page_handler_ = std::move(handler);
}

bool FakeWindowManager::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // A failing post refuses even queued work, so the function is dropped and never runs.
    if (post_fails_) return false;
    if (queued_) {
      queue_.push_back(std::move(fn));
      return true;
    }
  }
  // Unqueued work runs on the caller after the lock is released, so fn may post again without
  // deadlocking.
  fn();
  return true;
}

bool FakeWindowManager::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // Unqueued, every thread counts as the main thread; queued, only the thread inside drain_main
  // does.
  return !queued_ || draining_ == std::this_thread::get_id();
}

void FakeWindowManager::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only the code is recorded: nothing stops, and later calls keep working.
  exit_code_ = code;
}

}  // namespace shell
