#pragma once
// A window layer without a display, for tests: windows are records whose state can be read
// back, monitors are set by the test, any operation can be made to fail, and the "main thread"
// either runs posted work at once or holds it until the test drains it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/window.h"

namespace shell {

class FakeWindowManager;

class FakeWindow final : public Window {
 public:
  // What the window looks like now (physical pixels).
  struct State {
    WindowSettings settings;
    bool visible = false;
    bool fullscreen = false;
    bool decorations = true;
    bool resizable = true;
    bool always_on_top = false;
    bool focused = false;
    bool minimized = false;
    bool devtools_open = false;
    bool closed = false;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    std::string url;
    WindowIcon icon;                 // the layer's icon when the window was created
    std::vector<std::string> loads;  // every load_uri, in order
    std::vector<std::string> evals;  // every script evaluated, in order
    std::vector<std::string> calls;  // every operation by name, in order ("set_fullscreen(true)")
  };

  FakeWindow(FakeWindowManager& owner, const WindowSettings& settings);

  State state() const;
  // Makes the named operation ("set_position", "outer_position", "eval", ...) fail with error;
  // an empty error clears it.
  void fail(const std::string& operation, std::string error);
  void set_scale_factor(double scale);
  void set_minimized(bool minimized);
  // The player page navigating on its own (or anything else changing the address).
  void set_url(std::string url);

  const std::string& label() const override { return label_; }
  WinStatus show() override;
  WinStatus hide() override;
  WinStatus close() override;
  WinResult<bool> is_visible() override;
  WinStatus set_fullscreen(bool on) override;
  WinResult<bool> is_fullscreen() override;
  WinStatus set_decorations(bool on) override;
  WinStatus set_resizable(bool on) override;
  WinStatus set_always_on_top(bool on) override;
  WinStatus set_focus() override;
  WinStatus unminimize() override;
  WinStatus set_position(PhysicalPosition p) override;
  WinStatus set_size(PhysicalSize s) override;
  WinResult<PhysicalPosition> outer_position() override;
  WinResult<PhysicalSize> outer_size() override;
  WinResult<double> scale_factor() override;
  WinResult<std::vector<Monitor>> available_monitors() override;
  WinResult<std::optional<Monitor>> current_monitor() override;
  WinResult<std::optional<Monitor>> primary_monitor() override;
  WinStatus open_devtools() override;
  WinStatus close_devtools() override;
  WinResult<bool> is_devtools_open() override;
  WinStatus load_uri(std::string_view uri) override;
  WinStatus eval(std::string_view script) override;
  WinResult<std::string> url() override;

 private:
  friend class FakeWindowManager;
  // Records the call; returns the injected error of operation, if any.
  std::optional<std::string> enter(const std::string& operation, const std::string& call);

  FakeWindowManager& owner_;
  const std::string label_;
  mutable std::mutex mutex_;
  State state_;
  std::map<std::string, std::string> failures_;
};

class FakeWindowManager final : public WindowManager {
 public:
  FakeWindowManager();

  // What the application context hands a window layer: assets and the icon of new windows.
  void set_content(WindowLayerContent content);
  // A page file as the layer would serve it to "main"; none without assets or such a file.
  std::optional<ServedAsset> serve(std::string_view path) const;

  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  // Makes every monitor query fail with error (empty: succeed again).
  void fail_monitor_query(std::string error);
  // Makes create fail with error (empty: succeed again).
  void fail_create(std::string error);
  // Queued: posted work waits for drain_main(); otherwise it runs at once on the caller.
  void set_queued_main(bool queued);
  // Runs queued work on the calling thread, which counts as the main thread meanwhile.
  std::size_t drain_main();
  void set_post_fails(bool fails);

  std::shared_ptr<FakeWindow> fake(std::string_view label);
  std::vector<WindowSettings> created() const;
  // The exit code asked for, if any.
  std::optional<int> exit_code() const;

  // What the user or the page does:
  void user_close(std::string_view label);
  // The web process of the window answering no script: the listener hears Unresponsive, silent
  // since the time given (none: now).
  void web_process_hung(std::string_view label,
                        std::optional<std::chrono::steady_clock::time_point> silent_since = std::nullopt);
  // The web process of the window dying of itself: the listener hears Crashed.
  void web_process_crashed(std::string_view label);
  // A call from "main"'s player page, as the real backend hands it over; false when there is
  // no "main" or nobody handles page calls.
  bool page_call(IpcCall call, std::function<void(IpcAnswer)> reply);

  WinResult<std::shared_ptr<Window>> create(const WindowSettings& settings) override;
  std::shared_ptr<Window> get(std::string_view label) override;
  void set_event_listener(WindowEventListener listener) override;
  void set_page_call_handler(PageCallHandler handler) override;
  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;

 private:
  friend class FakeWindow;
  WinResult<std::vector<Monitor>> query_monitors() const;
  WindowEventListener event_listener() const;
  void close_window(const std::shared_ptr<FakeWindow>& window);

  mutable std::mutex mutex_;
  WindowLayerContent content_;
  std::vector<Monitor> monitors_;
  std::string monitor_error_;
  std::string create_error_;
  bool queued_ = false;
  bool post_fails_ = false;
  std::thread::id draining_{};
  std::vector<std::function<void()>> queue_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<WindowSettings> created_;
  std::optional<int> exit_code_;
  WindowEventListener listener_;
  PageCallHandler page_handler_;
};

}  // namespace shell
