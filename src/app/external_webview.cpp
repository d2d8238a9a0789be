/*
 * Controls a hidden second window laid over the main one: it creates the window once, shows it at
 * a given place with a web page, reloads it, and hides it again. The *_overlay functions act on
 * the windows directly and expect the main thread. The *_external_webview functions hand them to
 * the main thread through on_main_thread and wait up to a timeout. ExternalWebviewState holds the
 * shown URL and a sequence counter: show reads and updates both, destroy clears the URL and
 * advances the counter, and overlay_shown reads the URL.
 */
#include "app/external_webview.h"

#include <fmt/format.h>

#include "app/main_window.h"
#include "app/managed_state.h"
#include "logging/log.h"
#include "util/quoted.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::external_webview";
auto logger() { return logging::get(kTarget); }

// An absolute http or https address with a host, and nothing that could end a URL early.
bool is_web_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // The scheme is compared case-insensitively, so "HTTPS:" passes.
  std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host.front() != ':';
}

template <class T, class Op>
std::expected<T, std::string> on_main_thread(const shell::App& app, Op op, std::chrono::milliseconds timeout) {
  auto windows = shell::window_manager(app);
  if (!windows) return std::unexpected(std::string(shell::kMainDispatchFailed) + "no window layer");
  // The closure holds its own copy of app and the moved op, so it needs nothing from the caller's
  // frame if it runs after the wait gave up.
  auto result = shell::call_on_main(*windows, [app, op = std::move(op)] { return op(app); }, timeout);
  if (!result) {
    // Only the time-out is logged here; other errors are passed up without a log line.
    if (result.error() == shell::kMainCallTimedOut)
      logger()->warn("[ExternalWebView] run_on_main timed out after 5s (UI thread busy?)");
    return std::unexpected(result.error());
  }
  return std::move(*result);
}

}  // namespace

nlohmann::ordered_json to_json(const ShowResult& result) {
  nlohmann::ordered_json out;
  out["token"] = result.token;
  out["reused"] = result.reused;
  return out;
}

shell::WindowSettings overlay_window_settings() {
  shell::WindowSettings s;
  s.label = std::string(kOverlayWindow);
  s.url = "about:blank";
  // The window starts tiny, far off screen and hidden; show_overlay sets the real place and size.
  s.size = {1, 1};
  s.position = shell::LogicalPosition{-32000, -32000};
  s.visible = false;
  s.decorations = false;
  s.resizable = false;
  s.always_on_top = true;
  s.focus = false;
  s.skip_taskbar = true;
  s.browser_args = std::string(shell::kBrowserArgs);
  // A stage like "main": on screen once its page painted, never white; a page that fails, hangs
  // or crashes there stays out of sight.
  s.reveal_when_painted = true;
  return s;
}

std::expected<void, std::string> preinit_external_webview(const shell::App& app) {
  auto windows = shell::window_manager(app);
  if (!windows) return std::unexpected(std::string("preinit build failed: no window layer"));
  // An existing overlay counts as success, so a second call creates no second window.
  if (windows->get(kOverlayWindow)) return {};
  logger()->info("[ExternalWebView] preinit: creating hidden overlay window");
  auto built = windows->create(overlay_window_settings());
  if (!built) return std::unexpected(fmt::format("preinit build failed: {}", built.error()));
  logger()->info("[ExternalWebView] preinit: done");
  return {};
}

std::expected<ShowResult, std::string> show_overlay(const shell::App& app, const ShowOptions& o) {
  logger()->info("[ExternalWebView] show ENTER (win-overlay) url={} rect=({},{},{}x{})", o.url, o.x, o.y, o.width,
                 o.height);
  // Only web pages: the overlay never navigates to a script, a file or another scheme.
  if (!is_web_url(o.url)) return std::unexpected(fmt::format("unsupported url (http or https only): {}", o.url));
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return std::unexpected(std::string("main window missing"));
  auto overlay = shell::get_window(app, kOverlayWindow);
  if (!overlay) return std::unexpected(std::string("external overlay not pre-initialised"));

  // Example: with scale 1.5, main's outer corner at (100, 50), x 200 and y 40 give (400, 110) in
  // physical pixels. A missing scale factor counts as 1.0.
  double scale = main->scale_factor().value_or(1.0);
  auto origin = main->outer_position();
  if (!origin) return std::unexpected(fmt::format("outer_position: {}", origin.error()));
  shell::PhysicalPosition at{shell::add_saturating(origin->x, shell::round_saturating64(o.x * scale)),
                             shell::add_saturating(origin->y, shell::round_saturating64(o.y * scale))};

  auto& state = app.state<ExternalWebviewState>();
  std::optional<std::string> current = state.with([](const ExternalWebview& s) { return s.url; });
  // When the URL equals the current one, the page is not loaded again and keeps its state.
  bool reused = current && *current == o.url;

  (void)overlay->set_position(at);
  (void)overlay->set_logical_size({o.width, o.height});
  (void)overlay->set_always_on_top(true);
  // Errors from these window calls are dropped; only the lookups above can make show fail.
  if (!reused) (void)overlay->load_uri(o.url);
  (void)overlay->show();

  // A reused URL returns the current sequence value, and a new URL advances it. Example: with the
  // sequence at 4, a new URL gets token 5 and leaves the sequence at 5.
  std::uint64_t token = reused ? state.sequence.load() : state.sequence.fetch_add(1) + 1;
  state.set(ExternalWebview{o.url, token});
  logger()->info("[ExternalWebView] show OK (win-overlay) token={} reused_url={}", token, reused);
  return ShowResult{token, reused};
}

std::expected<void, std::string> reload_overlay(const shell::App& app) {
  auto overlay = shell::get_window(app, kOverlayWindow);
  // Without an overlay, a reload has nothing to do and succeeds.
  if (!overlay) return {};
  // The reload runs as script in the page, so it reloads wherever that page has navigated to
  // since.
  if (auto r = overlay->eval("window.location.reload()"); !r) return std::unexpected(fmt::format("reload failed: {}", r.error()));
  logger()->info("[ExternalWebView] reloaded");
  return {};
}

std::expected<void, std::string> destroy_overlay(const shell::App& app) {
  logger()->info("[ExternalWebView] destroy ENTER (win-overlay)");
  auto& state = app.state<ExternalWebviewState>();
  // The URL is read and cleared in one call, so a later show with the same URL loads it again
  // instead of counting as reused.
  std::optional<std::string> had = state.with([](ExternalWebview& s) { return std::exchange(s.url, std::nullopt); });
  if (auto overlay = shell::get_window(app, kOverlayWindow)) {
    (void)overlay->hide();
    (void)overlay->load_uri("about:blank");
    if (had) logger()->info("[ExternalWebView] hidden + navigated to about:blank");
  }
  // The counter advances even when nothing was shown, so no token issued before the destroy
  // matches the current value.
  state.sequence.fetch_add(1);
  logger()->info("[ExternalWebView] destroy OK");
  return {};
}

bool overlay_shown(const shell::App& app) {
  // Before the state exists, the overlay counts as not shown.
  auto* state = app.try_state<ExternalWebviewState>();
  return state && state->with([](const ExternalWebview& s) { return s.url.has_value(); });
}

std::expected<ShowResult, std::string> show_external_webview(const shell::App& app, const ShowOptions& options,
                                                             std::chrono::milliseconds timeout) {
  // options is copied into the closure, which may still run on the main thread after the caller
  // has stopped waiting.
  return on_main_thread<ShowResult>(app, [options](const shell::App& a) { return show_overlay(a, options); }, timeout);
}

std::expected<void, std::string> reload_external_webview(const shell::App& app, std::chrono::milliseconds timeout) {
  return on_main_thread<void>(app, [](const shell::App& a) { return reload_overlay(a); }, timeout);
}

std::expected<void, std::string> destroy_external_webview(const shell::App& app, std::chrono::milliseconds timeout) {
  return on_main_thread<void>(app, [](const shell::App& a) { return destroy_overlay(a); }, timeout);
}

}  // namespace app
