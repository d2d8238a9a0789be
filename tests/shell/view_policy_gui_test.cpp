// No web view of the player ever downloads: a frame whose address answers a file to save, in
// "main", in a pre-render window or as the overlay's page, writes nothing into the user's home
// or download folder, however often it is shown, and the log says so once per page.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/external_webview.h"
#include "app/managed_state.h"
#include "shell/webkit_windows.h"
#include "support/gui.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/window_shell.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

// The user's folders of this test, set before anything reads them: a home with a download
// folder of its own; caches and data elsewhere, so that what the engine keeps there is not
// taken for a download.
struct Folders {
  testing_support::TempDir root;
  fs::path home = root / "home";
  fs::path downloads = home / "Downloads";
  Folders() {
    fs::create_directories(downloads);
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
};
Folders& folders() {
  static Folders f;
  return f;
}
const bool kFoldersSet = (folders(), true);

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

// Answers files to save: an attachment, a type no web view shows; and a page that frames both
// and saves a file of its own through a link with a download attribute.
class FileServer {
 public:
  FileServer() {
    server_.Get("/export.csv", [this](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      res.set_header("Content-Disposition", "attachment; filename=\"export.csv\"");
      res.set_content(std::string(256 * 1024, 'x'), "text/csv");
    });
    server_.Get("/video.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(256 * 1024, 'v'), "application/octet-stream");
    });
    server_.Get("/slide.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><html><body><iframe src="/export.csv"></iframe>
<iframe src="/video.bin"></iframe><script>
var a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['saved by a script']));
a.download = 'note.txt';
document.body.appendChild(a);
a.click();
</script></body></html>)",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int asked() const { return asked_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> asked_{0};
};

}  // namespace

TEST(NoDownloads, AFrameAnsweringAFileToSaveWritesNothingHoweverOftenShown) {
  ASSERT_TRUE(kFoldersSet);
  testing_support::gui_init();
  FileServer files;
  const auto home_before = files_under(folders().home);

  auto runtime = std::make_shared<shell::Runtime>(2, 4);
  shell::App app(runtime);
  app.manage<app::ExternalWebviewState>();
  testing_support::LogLines log("vorlinax_app_lib::playlist");
  const std::string host = "<!doctype html><html><body style=\"background:#000\"><iframe id=\"slide\" src=\"" +
                           files.url("/slide.html") + "\"></iframe></body></html>";
  auto windows = shell::make_webkit_window_manager(
      [host](std::string_view) -> std::optional<shell::ServedAsset> { return shell::ServedAsset{host, "text/html"}; },
      {}, {folders().root / "player" / "web-data", folders().root / "player" / "web-cache"});
  ASSERT_TRUE(testing_support::start_window_shell(app, windows));
  ASSERT_TRUE(app::preinit_external_webview(app));
  shell::WindowSettings render;
  render.label = "render-1";
  render.url = files.url("/slide.html");
  render.offscreen = true;
  auto prerender = windows->create(render);
  ASSERT_TRUE(prerender) << prerender.error();
  auto main = windows->get("main");
  auto overlay = windows->get("external");

  // Shown ten times in each web view.
  for (int showing = 1; showing <= 10; ++showing) {
    const int before = files.asked();
    ASSERT_TRUE(main->eval("document.getElementById('slide').src = '" + files.url("/slide.html") + "?" +
                           std::to_string(showing) + "';"));
    ASSERT_TRUE((*prerender)->load_uri(files.url("/slide.html?" + std::to_string(showing))));
    ASSERT_TRUE(overlay->load_uri(files.url("/export.csv?" + std::to_string(showing))));
    ASSERT_TRUE(overlay->show());
    ASSERT_TRUE(pump_until([&] { return files.asked() >= before + 3; }, 20s)) << "showing " << showing;
    pump_for(300ms);
  }
  pump_for(1s);

  EXPECT_TRUE(files_under(folders().downloads).empty());
  EXPECT_EQ(files_under(folders().home), home_before);
  EXPECT_EQ(overlay->is_visible(), false) << "a page that answers a download has nothing to show";
  // One line for each page that asked, not one for each showing.
  EXPECT_EQ(log.count("asked for a download"), 3u);
  EXPECT_TRUE(log.contains("a page in window render-1 asked for a download of \"")) << testing::PrintToString(log.lines());

  windows->set_event_listener(nullptr);
  for (const char* label : {"render-1", "external", "main"})
    if (auto w = windows->get(label)) (void)w->close();
  pump_for(100ms);
}
