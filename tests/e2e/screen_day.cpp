// A screen's day, compressed into a few minutes: the real player (the short-settings test copies)
// paired with the fake CMS goes through a table of ordinary events while the watcher of
// screen_watch.h looks on; a black frame or the no-content screen counts once content has played.
// Each event also has a sign that it took effect, awaited with a bound.
//
// Every slide has a colour of its own, so a capture tells which slide shows: the picture slide
// shows nothing but its picture (a black page without it), the module shows black until its data
// arrives through the proxy.


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_cms/fake_cms.h"
#include "screen_watch.h"
#include "support/gui.h"
#include "util/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace screen_watch;
using nlohmann::json;

// The pairing code the fake CMS accepts, and the key under which the player's reports are looked
// up later.
constexpr std::string_view kCode = "DAY4242";
constexpr std::int64_t kCategory = 7;
// Message ids also name the slide directories under slides() and are the entries of playing_.
constexpr std::int64_t kPicture = 601, kText = 602, kExternal = 603, kPinned = 604, kModule = 9;
// Attachment ids begin the image file names that the player stores and requests.
constexpr std::int64_t kOldAttachment = 6101, kNewAttachment = 6102;

// Each slide gets a colour that no other slide uses. The watcher matches captures against these
// names, so "picture" and "new picture" tell which attachment is on the screen.
const std::vector<Look> kLooks = {{"picture", {220, 70, 40}},   {"new picture", {240, 190, 20}},
                                  {"text", {40, 150, 80}},      {"module", {30, 90, 210}},
                                  {"external", {160, 60, 190}}, {"pinned", {20, 190, 200}}};
// An unknown name gives a default-constructed Rgb.
Rgb look(std::string_view name) {
  for (const auto& l : kLooks)
    if (l.name == name) return l.colour;
  return {};
}

// The doubled braces are fmt's escape for the CSS braces. The page is a full-height body in the
// external colour and nothing else.
std::string external_page() {
  return fmt::format("<!DOCTYPE html><html><head><style>html, body {{ margin: 0; height: 100%; background: {}; }}"
                     "</style></head><body></body></html>",
                     rgb_css(look("external")));
}

// Fixes the category to kCategory, so every message built here lands in the one category that the
// playlist plays.
json message(std::int64_t id, int sort, json comp, std::string text, json attachments = json::array()) {
  return screen_watch::message(id, sort, kCategory, std::move(comp), std::move(text), std::move(attachments));
}

class ScreenDay : public ScreenWatch {
 protected:
  ScreenDay() : ScreenWatch("screen_day") {
    // A start (a scheduled restart, an update's) is black until its page is up, which a busy
    // machine takes its time over.
    blank_is_fault_ = [this] { return content_played_ && !log_has_since(" starting (pid=", Clock::now() - 20s); };
  }

  void SetUp() override {
    ScreenWatch::SetUp();
    looks_ = kLooks;
    // The old program runs first, so the update event later has an older version to replace.
    install_program(ORV_OLD_PLAYER);
    // The watched pages follow playing_, which events reassign as messages are added, pinned or
    // deleted.
    watched_pages_ = [this] { return playing_; };
  }

  // ---- the scenario --------------------------------------------------------------------------

  fake_cms::Scenario scenario() {
    fake_cms::Scenario s;
    s.codes = {std::string(kCode)};
    s.enable_after_polls = 1;
    // The restart expression matches every 10 s; a process restarts on it once it has run 60 s.
    // The copy that paired started before the record existed and keeps the default, so the
    // scheduled restarts begin with the updated program.
    s.channel = "stable";
    s.new_player = {{"Name", "Day screen"},      {"CustomerId", 1},          {"RestartCron", "0/10 * * * * *"},
                    {"PlaylistCheckTimeout", 1}, {"EnableLogs", false},      {"EnableUpdates", true}};
    // The playlist is the whole category followed by the module. Its ModuleDuration of 6 s is what
    // the last event checks after a restart.
    s.playlist = {{"Id", 1},
                  {"Name", "Day"},
                  {"ModifiedOn", "2024-01-01T00:00:00"},
                  {"PlaylistItems",
                   {{{"Id", 1},
                     {"SortOrder", 1},
                     {"MessageCategory", {{"Id", kCategory}, {"Name", "Day"}, {"PlayAllMessages", true}, {"SortOrder", 1}}}},
                    {{"Id", 2},
                     {"SortOrder", 2},
                     {"Module",
                      {{"Id", kModule},
                       {"Name", "Feed"},
                       {"Filename", "feed.html"},
                       {"Hash", util::md5_hex(module_page())},
                       {"DataUrl", fmt::format("https://{}/colour.json", kFeedHost)}}}}}},
                  {"CustomerPlayer",
                   {{"Id", 1},
                    {"Name", "Day customer"},
                    {"MessageCategories", {{{"Id", kCategory}, {"Name", "Day"}, {"PlayAllMessages", true}}}},
                    {"PublishCategories", json::array()},
                    {"PubFrequency", 0},
                    {"ModuleDuration", 6}}}};
    s.files["html-template/picture.html"] = picture_page();
    s.files["html-template/text.html"] = text_page(look("text"));
    s.files["html-template/pinned.html"] = text_page(look("pinned"));
    s.files["html-template/external.html"] = text_page(look("external"));
    s.files["html-module/feed.html"] = module_page();
    s.files["libs/materials.json"] = "[]";
    s.files["libs/fonts.json"] = "[]";
    // The new picture is served under both a png and a PNG name, so the Path-only change event can
    // fetch it under its upper-case extension.
    s.images[image_name(kOldAttachment, old_png_, "png")] = old_png_;
    s.images[image_name(kNewAttachment, new_png_, "png")] = new_png_;
    s.images[image_name(kNewAttachment, new_png_, "PNG")] = new_png_;
    // The first day's slides: the old picture, the morning text, and the external message, which
    // points through a webview URL at the page server.
    s.category_messages[std::to_string(kCategory)] =
        json::array({picture_message("uploads/day/sunset.png", kOldAttachment, old_png_), text_message("Good morning"),
                     message(kExternal, 3, composition(43, "external.html", text_page(look("external"))),
                             fmt::format("<data><url>{}</url><rendermode>webview</rendermode></data>",
                                         external_.url("/external.html")))});
    return s;
  }

  // This always uses the id kPicture, so putting a second one replaces the same slide's message
  // rather than adding a slide.
  json picture_message(const std::string& path, std::int64_t id, const std::string& bytes) const {
    return message(kPicture, 1, composition(41, "picture.html", picture_page()), "<data><title>Picture</title></data>",
                   json::array({attachment(id, bytes, path)}));
  }
  json text_message(const std::string& text) const {
    return message(kText, 2, composition(42, "text.html", text_page(look("text"))),
                   fmt::format("<data><title>Text</title><Text1>{}</Text1></data>", text));
  }

  struct Event {
    std::string_view name;
    std::function<void()> act;
    std::function<bool()> took_effect;
    std::chrono::seconds bound;
    // Checked only after took_effect holds, and a non-empty answer is recorded as a fault.
    std::function<std::string()> also = {};  // once it took effect: what went wrong on the way, if anything
  };

  // Runs the event and watches until it took effect, or records that it did not.
  void run(const Event& e) {
    // Set before act(), so seen_since(..., stage_start_) counts only captures taken after the
    // event began.
    stage_start_ = Clock::now();
    timeline_.emplace_back(seconds(), fmt::format("== {}", e.name));
    std::cerr << fmt::format("screen day: {:.0f} s: {}\n", seconds(), e.name);
    e.act();
    while (!e.took_effect()) {
      if (Clock::now() - stage_start_ > e.bound) {
        // On timeout the event's `also` is skipped, and the day moves on to the next event.
        fault(fmt::format("{}: did not take effect within {} s", e.name, e.bound.count()));
        return;
      }
      // tick() lets the watcher capture and judge while the event is pending.
      tick();
    }
    if (e.also)
      if (const std::string wrong = e.also(); !wrong.empty()) fault(fmt::format("{}: {}", e.name, wrong));
    std::cerr << fmt::format("screen day: {:.0f} s: {}: done\n", seconds(), e.name);
  }

  void publish_release() {
    const fs::path dir = root_ / "releases";
    // The copy is made under the next version's file name, which the manifest's url names.
    fs::copy_file(ORV_NEW_PLAYER, dir / "orvanteel-1.78.9", fs::copy_options::overwrite_existing);
    const std::string keys = ORV_SOURCE_DIR "/tests/keys/";
    // The signer prints the signature on its standard output, and this reads all of it.
    const std::string command = fmt::format("'{}' sign '{}test_secret.pem' '{}test_key_id.bin' '{}' --version 1.78.9",
                                            ORV_SIGN, keys, keys, (dir / "orvanteel-1.78.9").string());
    std::string signature;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, out)) signature += buffer;
      ::pclose(out);
    }
    std::erase(signature, '\n');
    // An empty signature means popen failed or the signer printed nothing. The assertion only ends
    // this function; the day loop stops on HasFatalFailure.
    ASSERT_FALSE(signature.empty()) << command;
    // The manifest is written to a .part file and then renamed, so the update host never serves it
    // half written.
    std::ofstream(dir / "latest.json.part")
        << json{{"version", "1.78.9"},
                {"notes", ""},
                {"pub_date", "2026-12-14T00:00:00Z"},
                {"url", updates_.root_url() + "updates/orvanteel-1.78.9"},
                {"signature", signature}}
               .dump();
    fs::rename(dir / "latest.json.part", dir / "latest.json");
  }

  fake_cms::FakeCms updates_;  // the update host: another server than the CMS
  testing_support::PageServer external_;
  // 4u << 20 is 4 MiB. At 16 KiB every 100 ms, that is 4096 / 160 ≈ 25.6 s of download.
  std::string old_png_ = picture_png(look("picture")), new_png_ = picture_png(look("new picture"), 4u << 20);
  // The message ids whose pages are watched. Each event sets it to the slides it expects in
  // rotation.
  std::vector<std::int64_t> playing_;
  Clock::time_point stage_start_;
};

TEST_F(ScreenDay, AScreenGoesThroughACompressedDayWithoutAFault) {
  external_.page("/external.html", external_page());
  fake_cms::FakeCms cms(scenario());
  ASSERT_TRUE(cms.start());
  const int cms_port = cms.port();
  updates_.serve_releases(root_ / "releases");
  ASSERT_TRUE(updates_.start());
  // The update host offers the running version until the update event.
  std::ofstream(root_ / "releases" / "latest.json")
      << json{{"version", "1.78.8"}, {"notes", ""}, {"pub_date", "2026-12-13T00:00:00Z"},
              {"url", updates_.root_url() + "updates/none"}, {"signature", "none"}}
             .dump();
  // BASE_URL and CMS_URL point at the fake CMS, and UPDATE_URL at the update host.
  ASSERT_NO_FATAL_FAILURE(prepare_home(fmt::format(
      "BASE_URL={0}\nCMS_URL={0}\nUPDATE_URL={1}updates/\nQV_AUTOSTART=false\nPLAYLIST_CHECK_TIMEOUT=15\nPROXY_TTL_SECONDS=86400\n",
      cms.root_url(), updates_.root_url())));

  // The stored name is the attachment id, then the first 8 hex digits of the picture's MD5, then
  // the extension. The two names differ only in the case of the extension.
  const std::string new_picture = fmt::format("{}-{}.png", kNewAttachment, util::md5_hex(new_png_).substr(0, 8));
  const std::string renamed_picture = fmt::format("{}-{}.PNG", kNewAttachment, util::md5_hex(new_png_).substr(0, 8));
  int version_starts = 0;  // "=== Orvanteel 1.78.9 starting" lines when an event began
  Clock::time_point cms_back;
  // The took_effect lambdas run on every tick, so each of these is set only the first time its
  // condition is seen.
  std::optional<Clock::time_point> new_since, restarted, download_began, download_ended;
  std::chrono::system_clock::time_point pin_ends;

  // The events run in order, and each relies on what the earlier ones left: the Path-only change
  // reuses kNewAttachment, and the restart events count start lines of the updated version.
  const std::vector<Event> day = {
      {"first pairing: a template, a module and an outside page play",
       [&] {
         start_player();
         playing_ = {kPicture, kText};
       },
       [&] {
         // All four slides must have shown since the player started, including the module, whose
         // colour arrives only through the proxy.
         return seen_since("picture", start_) && seen_since("text", start_) && seen_since("module", start_) &&
                seen_since("external", start_);
       },
       150s},
      {"a message's text is edited",
       [&] { cms.put_message(text_message("Good evening"), utc_text(std::chrono::system_clock::now())); },
       [&] { return page_of(kText).find("Good evening") != std::string::npos && seen_since("text", stage_start_); },
       60s},
      {"the only picture of a slide is replaced by a larger file, served slowly",
       [&] {
         // 4 MiB at 160 KiB/s: about 25 s, while the slide plays its old page.
         cms.on("/api/GetFile/GetImage", {.content_type = "image/png",
                                          .trickle_piece = 16 * 1024,
                                          .trickle_interval = 100ms,
                                          .times = 1});
         cms.put_message(picture_message("uploads/day/noon.png", kNewAttachment, new_png_),
                         utc_text(std::chrono::system_clock::now()));
       },
       [&] {
         const auto images = cms.requests_to("/api/GetFile/GetImage");
         if (!download_began && std::any_of(images.begin(), images.end(), [](const auto& r) {
               return r.param("ImageName").value_or("").starts_with(std::to_string(kNewAttachment));
             }))
           download_began = Clock::now();
         // A file under the slide's directory marks the end of the download; the first request for
         // the new attachment marks its start.
         if (!download_ended && fs::exists(slides() / std::to_string(kPicture) / new_picture))
           download_ended = Clock::now();
         return page_of(kPicture).find(new_picture) != std::string::npos && seen_since("new picture", stage_start_);
       },
       90s,
       [&] {
         // A rotation takes about 17 s; the download about 25 s.
         if (!download_began || !download_ended) return std::string("the download was not seen");
         // The old page should keep showing while the new picture downloads. Never seeing it in
         // that span means the slide left the rotation.
         if (!seen_between("picture", *download_began, *download_ended))
           return fmt::format("the slide was off the screen for the whole download ({:.0f} s)",
                              std::chrono::duration<double>(*download_ended - *download_began).count());
         return std::string();
       }},
      {"a message is deleted",
       [&] {
         cms.delete_message(kText);
         // Moving the playlist date is what lets the player see that something changed.
         cms.move_playlist_date(utc_text(std::chrono::system_clock::now()));
         // took_effect below checks only that the slide's directory is gone.
         playing_ = {kPicture};
       },
       [&] { return !fs::exists(slides() / std::to_string(kText)); },
       60s},
      {"a pinned message's window opens and closes",
       [&] {
         const auto now = std::chrono::system_clock::now();
         // The pin's window opens 20 s from now and closes 35 s from now, so it lasts 15 s.
         pin_ends = now + 35s;
         json pin = message(kPinned, 1, composition(44, "pinned.html", text_page(look("pinned"))),
                            "<data><title>Pinned</title><Text1>Now</Text1></data>");
         pin["IsPinned"] = true;
         pin["StartOn"] = utc_text(now + 20s) + "Z";
         pin["EndOn"] = utc_text(pin_ends) + "Z";
         cms.edit([&](fake_cms::Scenario& s) { s.pinned = json::array({pin}); });
         playing_ = {kPicture, kPinned};
       },
       [&] {
         // The new picture seen within the last 2 s, at least 3 s after the pin ended, shows that
         // the normal rotation came back.
         return seen_since("pinned", stage_start_) && std::chrono::system_clock::now() > pin_ends + 3s &&
                seen_since("new picture", Clock::now() - 2s);
       },
       100s},
      {"a Path-only change",
       [&] {
         // The pin is cleared first, so the picture returns to being the only slide.
         cms.edit([](fake_cms::Scenario& s) { s.pinned = json::array(); });
         playing_ = {kPicture};
         // Same attachment id and bytes, only a new path, so the stored name changes just from
         // .png to .PNG.
         cms.put_message(picture_message("uploads/day/Noon light.PNG", kNewAttachment, new_png_),
                         utc_text(std::chrono::system_clock::now()));
       },
       [&] {
         return page_of(kPicture).find(renamed_picture) != std::string::npos && seen_since("new picture", stage_start_);
       },
       60s},
      {"a signed update to the next version and its trial",
       [&] {
         // A fatal failure here ends only this lambda; the loop's HasFatalFailure check ends the
         // day.
         ASSERT_NO_FATAL_FAILURE(publish_release());
       },
       [&] {
         // What holds whichever way the release waits for its proof: the new version runs, one
         // player, reported to the CMS, and its trial's 15 s have passed.
         const auto reports = cms.reports(std::string(kCode));
         const bool reported = std::any_of(reports.begin(), reports.end(), [](const auto& r) {
           auto it = r.find("playerVersion");
           return it != r.end() && it->second.starts_with("1.78.9");
         });
         // The new version's start line must come after this event began before anything else is
         // judged.
         if (!log_has_since("=== Orvanteel 1.78.9 starting", stage_start_)) return false;
         if (!new_since) new_since = Clock::now();
         // More than 20 s since that start line covers the 15 s trial. A single player means the
         // old process is gone.
         return reported && players().size() == 1 && Clock::now() - *new_since > 20s;
       },
       120s},
      {"the CMS is down for a minute; the scheduled restart comes in it",
       [&] {
         // The count taken before the outage, so a start during it can be told from the ones
         // before.
         version_starts = static_cast<int>(log_count("=== Orvanteel 1.78.9 starting"));
         cms.stop();
       },
       [&] {
         // The CMS stays down for at least 60 s before it is started again.
         if (Clock::now() - stage_start_ < 60s) return false;
         // cms_back doubles as a flag, so the CMS is started again only once, on the port the
         // player already knows.
         if (cms_back == Clock::time_point{}) {
           EXPECT_TRUE(cms.start(cms_port)) << "the fake CMS could not listen again on its port";
           cms_back = Clock::now();
         }
         // Any new start line counts, whether the restart came during the outage or after the CMS
         // returned.
         return log_count("=== Orvanteel 1.78.9 starting") > static_cast<std::size_t>(version_starts);
       },
       120s},
      {"a scheduled restart with the CMS back and the playlist unchanged",
       [&] { version_starts = static_cast<int>(log_count("=== Orvanteel 1.78.9 starting")); },
       [&] {
         // restarted is the first new start seen, and the slides must show after that.
         if (!restarted && log_count("=== Orvanteel 1.78.9 starting") > static_cast<std::size_t>(version_starts))
           restarted = Clock::now();
         return restarted && seen_since("module", *restarted) && seen_since("new picture", *restarted) &&
                seen_since("external", *restarted);
       },
       150s,
       [&] {
         // The CMS's module duration (6 s) holds after a restart too, not the 30 s default.
         const double module = longest_showing("module", *restarted);
         return module > 15 ? fmt::format("the module stayed on the screen {:.0f} s at a time", module) : std::string();
       }},
  };
  for (const Event& e : day) {
    run(e);
    // Later events depend on earlier ones, so a fatal failure stops the day rather than piling up
    // follow-on faults.
    if (HasFatalFailure()) break;
  }

  std::string timeline;
  // Each entry of timeline_ is printed with its seconds since the start, including the "== event"
  // markers that run() adds.
  for (const auto& [at, what] : timeline_) timeline += fmt::format("  {:6.1f} s  {}\n", at, what);
  std::cerr << "screen day: what the screen showed:\n" << timeline << "screen day: " << peaks() << "\n";
  report_faults("the day: ");
}

}  // namespace
