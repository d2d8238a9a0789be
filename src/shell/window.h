#pragma once
// The window layer: top-level windows with one web view each, found by label ("main",
// "external", "render-<id>"), created from settings, and the monitors they can show on.
// Backends: GTK/WebKit (webkit_windows.h) and a fake for tests (fake_windows.h).
//
// Every method may be called from any thread: a backend runs GTK work on the main thread and
// waits for it at most kMainCallTimeout. Errors come back as values, never as exceptions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/geometry.h"
#include "shell/ipc.h"
#include "shell/main_thread.h"
#include "shell/page_assets.h"

namespace shell {

inline constexpr std::string_view kMainWindow = "main";

// The switch that lets pages start media with sound and without a user gesture.
inline constexpr std::string_view kAutoplaySwitch = "--autoplay-policy=no-user-gesture-required";
// The switches of every web view the player opens ("main", the overlay, the render windows):
// media with sound, Web Audio included, start without a gesture.
inline constexpr std::string_view kBrowserArgs =
    "--autoplay-policy=no-user-gesture-required --disable-features=AutoplayIgnoreWebAudio";

// A window icon: raw 8-bit RGBA pixels, row by row; the bytes outlive every window.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
  bool empty() const { return width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4; }
};

// What a window layer takes from the application context: the page files it serves to "main"
// under app://localhost/, and the icon it gives every window it creates.
struct WindowLayerContent {
  AssetSource assets;
  WindowIcon icon;
};

struct WindowSettings {
  std::string label;
  std::string url = "about:blank";  // "app://localhost/..." for the embedded page, or http(s)
  std::string title;
  LogicalSize size{800, 600};               // inner size
  std::optional<LogicalPosition> position;  // outer position; unset: the platform's choice
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;         // take the keyboard focus when shown
  bool skip_taskbar = false;
  // Never on a monitor; its page runs timers and animation frames at full rate (a hidden
  // window's page is throttled). For pre-rendering.
  bool offscreen = false;
  // Chromium-style switches; kAutoplaySwitch maps to the web view's autoplay policy.
  std::string browser_args;
  // A web process that answers no script for this long is ended and its page loaded again: an
  // unattended screen must not stay frozen. Zero: never.
  std::chrono::milliseconds hang_limit{30000};
  // A stage of its own (the overlay): shown only once the page loaded last has painted, never
  // white (paint_reveal.h); a top-frame load that fails keeps it out of sight (LoadFailed); a
  // page whose web process hung or crashed is not loaded again by itself; and a web process
  // that owes an answer when its page leaves (hidden, or another page loaded) is ended.
  bool reveal_when_painted = false;
};

bool allows_autoplay(std::string_view browser_args);

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner
  PhysicalSize size;          // full size, not the work area
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A dialog that a page in the window (its top frame or any frame in it) asked for, which the
// window answered itself, showing nothing: alert dismissed, confirm false, prompt null, the
// leave-page question "leave", print refused, a server's login request (HTTP authentication)
// refused, so the page gets the server's refusal, a download refused (view_policy.h).
enum class PageDialogKind { Alert, Confirm, Prompt, BeforeUnload, Print, Login, Download };
std::string_view page_dialog_name(PageDialogKind kind);
struct PageDialog {
  PageDialogKind kind = PageDialogKind::Alert;
  // what the page said (Login: the server and its realm; Download: the address), cut to
  // kPageDialogText bytes; raw, unescaped
  std::string text;
};
inline constexpr std::size_t kPageDialogText = 200;

// Unresponsive: the window's web process answered no script within its hang limit and is being
// ended; its page is loaded again next. Crashed: the web process died of itself (a fault, the
// kernel's out-of-memory killer); its page is loaded again next. Dialog: see PageDialog.
// LoadFailed: the top frame of a window that reveals its page once painted failed to load.
enum class WindowEventKind { CloseRequested, Destroyed, Unresponsive, Crashed, Dialog, LoadFailed };
struct WindowEvent {
  WindowEventKind kind;
  // Unresponsive: when the first script it left unanswered was sent; what reached the page
  // before then had reached it before it stopped.
  std::chrono::steady_clock::time_point silent_since{};
  PageDialog dialog{};  // Dialog
  // Unresponsive, Crashed, LoadFailed: the address of the page that ran (that was asked for,
  // in a window that reveals its page once painted); LoadFailed: why.
  std::string address{};
  std::string cause{};
};

template <class T>
using WinResult = std::expected<T, std::string>;
using WinStatus = std::expected<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual WinStatus show() = 0;
  virtual WinStatus hide() = 0;
  // Like a user's close: the listener sees CloseRequested, then the window is destroyed.
  virtual WinStatus close() = 0;
  virtual WinResult<bool> is_visible() = 0;

  // Requested state is tracked: without a window manager the window is instead made
  // undecorated and laid over its monitor, and is_fullscreen still answers true.
  virtual WinStatus set_fullscreen(bool on) = 0;
  virtual WinResult<bool> is_fullscreen() = 0;
  virtual WinStatus set_decorations(bool on) = 0;
  virtual WinStatus set_resizable(bool on) = 0;
  virtual WinStatus set_always_on_top(bool on) = 0;
  virtual WinStatus set_focus() = 0;
  virtual WinStatus unminimize() = 0;

  virtual WinStatus set_position(PhysicalPosition p) = 0;  // outer top-left
  virtual WinStatus set_size(PhysicalSize s) = 0;          // inner size, clamped to >= 1
  virtual WinResult<PhysicalPosition> outer_position() = 0;
  virtual WinResult<PhysicalSize> outer_size() = 0;
  virtual WinResult<double> scale_factor() = 0;
  // Logical forms, converted with the window's scale factor (1.0 when it cannot be asked).
  WinStatus set_logical_position(LogicalPosition p);
  WinStatus set_logical_size(LogicalSize s);

  // Monitors in the platform's order, physical geometry.
  virtual WinResult<std::vector<Monitor>> available_monitors() = 0;
  virtual WinResult<std::optional<Monitor>> current_monitor() = 0;
  virtual WinResult<std::optional<Monitor>> primary_monitor() = 0;

  virtual WinStatus open_devtools() = 0;
  virtual WinStatus close_devtools() = 0;
  virtual WinResult<bool> is_devtools_open() = 0;

  virtual WinStatus load_uri(std::string_view uri) = 0;
  // Runs script in the page's top frame; the script's own outcome is not reported.
  virtual WinStatus eval(std::string_view script) = 0;
  virtual WinResult<std::string> url() = 0;
};

using WindowEventListener = std::function<void(const std::shared_ptr<Window>&, const WindowEvent&)>;
// A checked call from the player page; the reply may be sent from any thread, once.
using PageCallHandler = std::function<void(IpcCall, std::function<void(IpcAnswer)>)>;

class WindowManager {
 public:
  virtual ~WindowManager() = default;

  virtual WinResult<std::shared_ptr<Window>> create(const WindowSettings& settings) = 0;
  virtual std::shared_ptr<Window> get(std::string_view label) = 0;

  // The one window-event listener, called on the main thread.
  virtual void set_event_listener(WindowEventListener listener) = 0;
  // Where calls of "main"'s player page go (only that page can call).
  virtual void set_page_call_handler(PageCallHandler handler) = 0;

  // The main thread: queue fn there (false when it cannot be queued), and whether the caller
  // is on it.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Ends the application's main loop with code.
  virtual void exit(int code) = 0;
};

// Runs fn on the window layer's main thread and waits at most timeout for its result; at once
// when already there. Errors: "run_on_main dispatch failed: <cause>", "main-thread call timed
// out" (the call still runs later; its result is dropped).
template <class F>
auto call_on_main(WindowManager& windows, F fn, std::chrono::milliseconds timeout = kMainCallTimeout)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  return run_on_main_via(
      windows.on_main_thread(), [&windows](std::function<void()> work) { return windows.post(std::move(work)); },
      std::move(fn), timeout);
}

// The application's window layer, kept in its state registry.
struct WindowsState {
  std::shared_ptr<WindowManager> manager;
};

// The window layer of app, or null before one is registered.
std::shared_ptr<WindowManager> window_manager(const App& app);
// The window labelled label, or null (also when there is no window layer).
std::shared_ptr<Window> get_window(const App& app, std::string_view label);

}  // namespace shell
