// Random days: the real player (the 1.78.9 test copy) paired with the fake CMS goes through a day
// drawn from a seed: what an operator does in the CMS, what the CMS and its line do wrong for a
// while, and what happens to the screen (a scheduled restart, a power cut, a step of the wall
// clock, a page that blocks). The same seed gives the same events at the same times.
//
// The day is judged by rules that hold whatever happened, worked out from a model of what the
// CMS holds and has served (never from the player's code or database):
//  - within two passes of each change that no fault followed, and once the last fault has ended,
//    the message folders, pages (template and text exactly) and files on disk match what the CMS
//    holds;
//  - the screen is black or shows "no content" for more than a few seconds only when no message
//    is valid now whose list and files the CMS has served (a changed message's earlier form
//    counts);
//  - every message's page draws the number of its form, so the screen tells messages and their
//    texts apart: an old form or a message let go of is not shown long after the CMS served the
//    change, and each showing of a rotation message lasts its duration;
//  - a category whose list fails for good keeps playing what the player had of it;
//  - a message list whose request the CMS failed is asked for again and served by then;
//  - every file that a page on disk names answers 200 from the local server;
//  - a message with a time window (its own colour) shows only inside its window, a pin that can
//    play takes the screen, and a rotation message that could play through a whole rotation of
//    the list is seen in it;
//  - no colour holds the screen past its slides' end longer than the watchdog allows, nor twice;
//  - each message of the one-at-a-time category (a colour each) plays its duration, in its order,
//    one per turn: an edit of its list cuts no offer on screen (only its own change or deletion
//    may), and the next turn goes on after the one shown in the new order;
//  - a page that crashed its web process twice is not shown a third time; a lone pin that does
//    gives way to the playlist under it;
//  - beside a page that asks for dialogs or hangs the player page, the other slides keep showing
//    (none is held for another's fault), as a message moved out of a category taken off does;
//    a dialog page gives way after its duration, and the player logs its dialog once per slide
//    and kind;
//  - a start whose web process dies before the player page has loaded shows content again;
//  - a video page shows its video moving (its still colour no longer than a start takes), and
//    the host of the module's proxied video sends it about once (1.2 times its size at most);
//  - every valid message shows within a rotation and a pass of being served, a start leaves the
//    loading card within a minute, and a showing of a play-all message that the screen is too
//    coarse to time lasts its duration by the page's own reports (the player's log);
//  - a page that asks for a file to be saved (in a frame, by going there, through a download
//    link) leaves no file in the player's home or download folder;
//  - two slides suspected after a crash inside their fade fade into each other again once each
//    has played alone twice;
//  - a pin whose page crashes at one showing in three is held at its third crash, never before,
//    and comes in no more;
//  - beside webview messages nothing white shows (an error page, a view before it painted), the
//    plain one shows, and one that hangs the overlay leaves the screen and does not come back;
//  - on a day with opening hours (a local time zone, a closing before a local midnight and an
//    opening after it, the clock sometimes springing forward or falling back there): in mode black
//    the screen is black once the player has looked at its hours (once a minute) and content is
//    back by its next look after the opening; modes sleep and off keep the content; a message
//    outside its publish days and times does not show (beyond a window's grace) and inside them
//    plays as any message;
//  - between two slides no white frame, no colour that no slide wears and is no blend of the two,
//    and no torn frame holds (frame_judge.h, sampled several times a second);
//  - a slide that a start announced and whose window closed before the page put it in does not
//    come in after the player has looked at its windows again;
//  - the watcher's rules (screen_watch.h): no PANIC, processes, repeated warnings, bounds.
//
// ORV_DAYS_SEEDS="1 2 3" picks the seeds, ORV_DAYS_RANDOM=N draws N new ones, ORV_DAYS_LENGTH
// sets the seconds in which events begin (default 50), ORV_DAYS_PLAYER names another program to
// run in place of the 1.78.9 test copy, ORV_DAYS_TIMELINE=1 prints the day as it went also when
// it passes, ORV_DAYS_EVENTS="16,20" draws only those kinds of event (the cases of draw_event),
// ORV_DAYS_HOURS=1 gives every day opening hours (0: none; unset: a third of the seeds).
// it passes, ORV_DAYS_EVENTS="16,20" draws only those kinds of event (the cases of draw_event).
// ORV_DAYS_LONG=1 (with ORV_DAYS_LENGTH=3600, by hand) runs one process life: no event starts or
// kills the player nor steps the clock, events come less often, proxy entries expire, and at the end the trend of
// memory and descriptors is judged (screen_watch.h) and the log's rotation checked.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "day_videos.h"
#include "day_hosts.h"
#include "day_pages.h"
#include "server/proxy.h"
#include "fake_cms/fake_cms.h"
#include "screen_watch.h"
#include "support/paced_host.h"
#include "video_fetches.h"
#include "support/test_tls.h"
#include "support/text_file.h"
#include "util/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace screen_watch;
using nlohmann::json;
using SysClock = std::chrono::system_clock;

constexpr std::string_view kCode = "DAYS4242";
constexpr std::int64_t kModule = 9;
constexpr std::int64_t kCategories[] = {7, 8};  // play all their messages
// Shows one of its messages per turn of the playlist, the next one at the next turn.
constexpr std::int64_t kOneByOne = 6;
constexpr int kPass = 15;  // seconds between the player's passes
// A message whose list and files were served plays within this; the screen may be blank so long.
constexpr auto kShowWithin = 20s;
constexpr auto kBlankLimit = 5s;
constexpr auto kAfterStart = 20s;  // a starting player owes nothing yet

const std::vector<Look> kPalette = {{"module", {30, 90, 210}},   {"red", {220, 70, 40}},    {"yellow", {240, 190, 20}},
                                    {"green", {40, 150, 80}},    {"violet", {160, 60, 190}}, {"cyan", {20, 190, 200}},
                                    {"orange", {250, 120, 10}},  {"pink", {240, 110, 170}},  {"blocking", {120, 200, 40}},
                                    {"window", {150, 90, 30}},    {"olive", {130, 130, 0}},  {"rose", {200, 30, 90}},
                                    {"sky", {130, 180, 250}},     {"crashing", {0, 110, 110}},
                                    {"film", {200, 150, 110}},    {"reel", {90, 110, 170}},  {"still", {70, 70, 70}},
                                    {"dialog", {70, 20, 120}},
                                    {"saving", {60, 200, 140}},   {"pair-a", {200, 200, 60}}, {"pair-b", {110, 40, 40}},
                                    {"outside", {230, 160, 230}}, {"outside-hang", {40, 40, 160}}};
Rgb colour(std::string_view name) {
  for (const auto& l : kPalette)
    if (l.name == name) return l.colour;
  return {};
}
constexpr std::string_view kTextLooks[] = {"red", "green", "violet", "cyan", "orange", "pink"};
// The one-at-a-time category's messages: a colour each, worn by no other message, so the screen
// tells them apart.
constexpr std::string_view kOneByOneLooks[] = {"olive", "rose", "sky"};
// Long enough that a showing cut short is plain at a look a second.
constexpr int kOneByOneShortest = 10, kOneByOneLongest = 12;
constexpr std::string_view kPictureLooks[] = {"red", "yellow", "green", "orange"};
// Every message with a time window wears this colour, as a text page or a picture.
constexpr std::string_view kWindowLook = "window";
// A window that closes takes its slide off at the next showing: the one on screen may finish.
constexpr auto kWindowGrace = 9s;

// After showing, blocks its page for the seconds its text names ("block 8"), except in the
// off-screen render.
std::string blocking_page() {
  return template_page(fmt::format("html, body {{ margin: 0; height: 100%; background: {}; }}\n"
                                   "h1 {{ margin: 0; padding: 20px; font-size: 24px; color: #fff; }}",
                                   rgb_css(colour("blocking"))),
                       "<h1 id=\"text\"></h1>", "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }]",
                       "if (!/_render=1/.test(location.search)) {\n"
                       "  var m = /block (\\d+)/.exec(document.getElementById('text').textContent);\n"
                       "  if (m) setTimeout(function () { var end = Date.now() + m[1] * 1000; while (Date.now() < end) {} }, 1500);\n"
                       "}");
}

// A picture with the message's text in a corner, so a page on disk shows which form it renders.
std::string picture_text_page() {
  return template_page(
      "html, body { margin: 0; height: 100%; background: #000; overflow: hidden; }\n"
      "img { position: fixed; inset: 0; width: 100%; height: 100%; object-fit: cover; }\n"
      "h1 { position: fixed; left: 0; top: 0; margin: 0; font-size: 10px; color: #fff; }",
      "<img id=\"picture\" alt=\"\"><h1 id=\"text\"></h1>",
      "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }, "
      "{ index: 2, label: 'Picture', type: 'image', content: 'Picture' }]");
}

// Busy long enough that the window's watchdog ends the web process under it.
constexpr int kHangSeconds = 45;

// The page a look names: one that misbehaves as its text says, or a page of its colour.
std::string misbehaving_page(std::string_view look) {
  if (look == "dialog") return day_pages::dialog_page(colour("dialog"));
  // Wears the colour of a page that blocks, and is judged as one.
  if (look == "hanging") return day_pages::hanging_page(colour("blocking"), kHangSeconds);
  if (look == "saving") return day_pages::saving_page(colour("saving"));
  if (look == "pair-a" || look == "pair-b") return day_pages::pair_page(colour(look));
  return text_page(colour(look));
}

// "2024-01-01T10:00:00+02:00" for an instant, written in a zone offset minutes east of UTC.
std::string window_text(SysClock::time_point t, int offset_minutes) {
  if (offset_minutes == 0) return utc_text(t) + "Z";
  return fmt::format("{}{}{:02}:{:02}", utc_text(t + std::chrono::minutes(offset_minutes)), offset_minutes < 0 ? '-' : '+',
                     std::abs(offset_minutes) / 60, std::abs(offset_minutes) % 60);
}

// ---- the model of the CMS --------------------------------------------------------------------

struct Picture {
  std::int64_t id = 0;
  std::string bytes;
  std::string look;
  std::string ext = "png";
  std::string image() const { return image_name(id, bytes, ext); }
  std::string file() const { return attachment_file(id, bytes, ext); }
  // A video's names, worked out once: the rules ask for them at every look.
  void name_once() {
    named_image = image();
    named_file = file();
  }
  std::string named_image, named_file;
};

struct Window {
  SysClock::time_point from, to;
  int offset_minutes = 0;
};

// A message's publish days and times, as the CMS sends them and as minutes of the local day.
struct Schedule {
  std::string days, start_text, end_text;  // empty: not sent
  std::set<unsigned> day_set;              // Sunday 0; empty: every day
  std::optional<int> start, end;
};

struct Message {
  std::int64_t id = 0;
  std::int64_t category = 0;  // 0: pinned
  int sort = 1, duration = 3;
  std::string look;           // a text page's colour, "picture" or "blocking"
  std::string text;           // "<words> #<form>": its page draws the form for the screen to read
  int form = 0;
  std::optional<Picture> picture;
  std::optional<Picture> video;  // a video message's file; its look is its page's colour
  std::optional<Window> window;
  std::string url;  // a webview message's outside page, shown while it wears an "outside" look
  std::optional<Schedule> schedule;
  Clock::time_point changed_at;  // when the CMS began to serve this form of it
  int block_s = 0;  // while its page blocks: how long
  // Its operator's changes (form, order, duration, lists), when the CMS had served the current
  // form with its files, and since when some form of it could play (a changed message plays its
  // earlier page until the new one is there; a page made to block or crash starts it anew).
  std::vector<Clock::time_point> changes;
  std::optional<Clock::time_point> form_served_at, playable_since;
  // A category's message that a second list holds as well for a while: the pins, or the
  // player's own list.
  bool pinned_too = false, player_too = false;

  bool webview() const { return !url.empty() && look.starts_with("outside"); }

  std::string template_file() const {
    if (picture) return "picture.html";
    return fmt::format("{}.html", look);
  }
  std::int64_t template_id() const {
    if (picture) return 100;
    if (look == "blocking") return 101;
    if (look == "crashing") return 102;
    if (video) return look == "film" ? 130 : 131;
    if (look == "dialog") return 103;
    if (look == "hanging") return 104;
    if (look == "saving") return 105;
    if (look == "pair-a" || look == "pair-b") return look == "pair-a" ? 106 : 107;
    if (look.starts_with("outside")) return look == "outside" ? 108 : 109;
    if (auto o = std::find(std::begin(kOneByOneLooks), std::end(kOneByOneLooks), look); o != std::end(kOneByOneLooks))
      return 120 + (o - std::begin(kOneByOneLooks));
    return 110 + (std::find(std::begin(kTextLooks), std::end(kTextLooks), look) - std::begin(kTextLooks));
  }
  json to_json() const {
    const std::string page = picture ? picture_text_page()
                             : video ? video_page(colour(look), colour("still"))
                             : look == "blocking" ? blocking_page()
                                                  : misbehaving_page(look);
    json attachments = json::array();
    if (picture) attachments.push_back(attachment(picture->id, picture->bytes, fmt::format("uploads/{}.png", picture->id)));
    if (video) attachments.push_back(attachment(video->id, video->bytes, fmt::format("uploads/{}.webm", video->id)));
    json m = screen_watch::message(
        id, sort, category == 0 ? 70 : category, composition(template_id(), template_file(), page),
        webview() ? fmt::format("<data><url>{}</url><rendermode>webview</rendermode></data>", url)
                  : fmt::format("<data><title>T</title><Text1>{}</Text1></data>", text),
        attachments);
    m["Duration"] = duration;
    if (category == 0) m["IsPinned"] = true;
    if (window) {
      m["StartOn"] = window_text(window->from, window->offset_minutes);
      m["EndOn"] = window_text(window->to, window->offset_minutes);
    }
    if (schedule) {
      if (!schedule->days.empty()) m["PublishDays"] = schedule->days;
      if (!schedule->start_text.empty()) m["PublishStartTime"] = schedule->start_text;
      if (!schedule->end_text.empty()) m["PublishEndTime"] = schedule->end_text;
    }
    return m;
  }
};

// One answer the CMS gave, as the observer saw it.
struct Served {
  Clock::time_point at;
  std::string path;
  int status;
  bool shaped;
  std::string category, image;
  std::string body;  // GetMessageModified: the posted ids
  bool whole = true;  // the scenario's status and body, sent at once after the head
  std::chrono::milliseconds head_delay{0};

  // The player had this answer: the scenario's, its head within the player's CMS time limit
  // (60 s, with room for a busy machine). A late answer counts from when it was sent.
  bool delivered() const { return whole && head_delay < 50s; }
  bool served_ok() const { return status == 200 && delivered(); }
};

// A message the CMS let go of: when, and the answer that tells the player.
struct Gone {
  Clock::time_point at;
  std::string path, category;
};

struct Planned {
  double at_s;
  int seq;
  std::string what;
  std::function<void()> act;
  bool operator>(const Planned& o) const { return at_s != o.at_s ? at_s > o.at_s : seq > o.seq; }
};

std::vector<std::uint64_t> seeds_from_env() {
  std::vector<std::uint64_t> out;
  if (const char* list = std::getenv("ORV_DAYS_SEEDS")) {
    std::istringstream in(list);
    std::uint64_t s = 0;
    while (in >> s) out.push_back(s);
  }
  if (const char* n = std::getenv("ORV_DAYS_RANDOM")) {
    std::random_device device;
    for (int i = 0, count = std::atoi(n); i < count; ++i) out.push_back((std::uint64_t(device()) << 20) ^ device());
  }
  if (out.empty()) out = {1};
  return out;
}

// ORV_DAYS_EVENTS="11,16": the kinds of event (draw_event's cases) a day draws from; all when unset.
std::set<int> events_from_env() {
  std::set<int> out;
  if (const char* list = std::getenv("ORV_DAYS_EVENTS")) {
    std::string text = list;
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    int kind = 0;
    while (in >> kind) out.insert(kind);
  }
  return out;
}

int day_length_s() {
  const char* text = std::getenv("ORV_DAYS_LENGTH");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 50;
}

bool long_day() {
  const char* text = std::getenv("ORV_DAYS_LONG");
  return text && *text && std::string_view(text) != "0";
}

// The events a long day leaves out: those that start the player or kill a process of it, and a
// step of the wall clock, which ages every proxy entry past the long day's short life at once.
bool left_out_of_long_day(int kind) {
  static const std::set<int> kLeftOut = {15, 16, 17, 20, 21, 25, 26, 36, 37, 42, 45, 46, 47, 48, 49, 51};
  return kLeftOut.contains(kind);
}

// A long day's proxy cache life: entries expire several times in an hour.
constexpr int kLongDayTtl = 600;

class ScreenDays : public ScreenWatch, public testing::WithParamInterface<std::uint64_t> {
 protected:
  ScreenDays() : ScreenWatch("screen_days") {}

  void SetUp() override {
    ScreenWatch::SetUp();
    looks_ = kPalette;
    // Another build of the player (one with a mend taken back, to see a rule fire).
    const char* other = std::getenv("ORV_DAYS_PLAYER");
    install_program(other && *other ? other : ORV_NEW_PLAYER);
    seed_ = GetParam();
    rng_.seed(seed_);
    length_s_ = day_length_s();
    events_only_ = events_from_env();
    step_file_ = root_ / "clock-step";
    std::ofstream(step_file_) << "0\n";
    extra_env_ = {"ORV_TEST_CLOCK_STEP_FILE=" + step_file_.string()};
    blank_limit_ = kBlankLimit;
    other_is_blank_ = true;  // every slide of the day has a colour the capture knows
    blank_is_fault_ = [this] { return something_showable() && !own_blank(); };
    watched_pages_ = [this] { return folders_on_disk(); };
    draw_hours();
    start_frames();
  }

  // ---- drawing ----------------------------------------------------------------------------------

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  int between(int a, int b) { return a + static_cast<int>(below(static_cast<std::uint64_t>(b - a + 1))); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) { return items[below(N)]; }

  // ---- the model and the CMS --------------------------------------------------------------------

  SysClock::time_point screen_now() const { return SysClock::now() + std::chrono::seconds(step_s_); }

  Picture new_picture(bool large, std::string_view look = {}) {
    Picture p{.id = next_attachment_++, .look = std::string(look.empty() ? pick(kPictureLooks) : look)};
    // Other bytes for every attachment, the same colour.
    p.bytes = picture_png(colour(p.look), (large ? (2u << 20) : 0) + static_cast<std::size_t>(p.id));
    return p;
  }

  // Mostly 3 to 6 s, sometimes a short 2 s slide beside them.
  int draw_duration(std::int64_t category) {
    if (category == kOneByOne) return between(kOneByOneShortest, kOneByOneLongest);
    return chance(20) ? 2 : between(3, 6);
  }

  // A colour no message of the one-at-a-time category wears yet; none when all are worn.
  std::string free_one_by_one_look() const {
    for (std::string_view l : kOneByOneLooks)
      if (std::none_of(messages_.begin(), messages_.end(), [&](const auto& m) { return m.second.look == l; }))
        return std::string(l);
    return {};
  }

  // A new form of the message: its words and a number that its page draws for the screen.
  void new_form(Message& m, std::string_view words) {
    m.form = next_form_++;
    m.text = fmt::format("{} #{}", words, m.form);
    form_owner_[m.form] = m.id;
  }
  static std::string words(const Message& m) { return m.text.substr(0, m.text.rfind(" #")); }

  Message new_message(std::int64_t category) {
    Message m{.id = next_message_++, .category = category, .sort = between(1, 9), .duration = draw_duration(category)};
    new_form(m, fmt::format("Text {}", m.id));
    if (category == kOneByOne) {
      m.look = free_one_by_one_look();
      return m;
    }
    if (chance(40)) {
      m.picture = new_picture(false);
      m.look = "picture";
    } else {
      m.look = std::string(pick(kTextLooks));
    }
    return m;
  }

  json module_item() const {
    return {{"Id", 3},
            {"SortOrder", 4},
            {"Module",
             {{"Id", kModule},
              {"Name", "Feed"},
              {"Filename", "feed.html"},
              {"Hash", util::md5_hex(module_page_)},
              {"DataUrl", fmt::format("https://{}/colour.json", kFeedHost)}}}};
  }

  json playlist() const {
    json items = json::array();
    json categories = json::array();
    for (std::int64_t c : {kCategories[0], kOneByOne, kCategories[1]}) {
      if (!categories_on_.contains(c)) continue;
      json category = {
          {"Id", c}, {"Name", fmt::format("Category {}", c)}, {"PlayAllMessages", c != kOneByOne}, {"SortOrder", c}};
      items.push_back({{"Id", c}, {"SortOrder", c == 7 ? 1 : c == kOneByOne ? 2 : 3}, {"MessageCategory", category}});
      categories.push_back(category);
    }
    items.push_back(module_item());
    if (all_item_) items.push_back({{"Id", 5}, {"SortOrder", 5}, {"UseAllMessageCategories", true}});
    json published = json::array();
    if (categories_on_.contains(kPublished))
      published.push_back({{"Id", kPublished}, {"Name", "Published"}, {"PlayAllMessages", true}, {"SortOrder", kPublished}});
    return {{"Id", 1},
            {"Name", "Days"},
            {"ModifiedOn", playlist_date_},
            {"PlaylistItems", items},
            {"CustomerPlayer",
             {{"Id", 1},
              {"Name", "Days customer"},
              {"MessageCategories", categories},
              {"PublishCategories", published},
              {"PubFrequency", 0},
              {"ModuleDuration", 6}}}};
  }

  // Everything the CMS serves, from the model; changed: the messages whose form changed now,
  // playlist_moved: the playlist's date moves (added, deleted, categories, module); dated: records
  // the CMS dates as changed with their form kept (a new sort order).
  void publish(const std::set<std::int64_t>& changed, bool playlist_moved, const std::set<std::int64_t>& dated = {}) {
    const std::string now = utc_text(SysClock::now() + 1s);
    std::string one_by_one;
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne) one_by_one += fmt::format("{} {} {} {} {};", id, m.sort, m.duration, m.text, m.look);
    // Its list changed: the player has it within a pass and a render, and its turns may change.
    if (one_by_one != one_by_one_published_) {
      one_by_one_changed_.emplace_back(Clock::now(), Clock::now() + std::chrono::seconds(kPass + 15));
      offer_order_before_ = offer_order_seen_;
    }
    one_by_one_published_ = one_by_one;
    if (playlist_moved) playlist_date_ = now;
    for (std::int64_t id : changed)
      if (auto it = messages_.find(id); it != messages_.end()) {
        it->second.changed_at = Clock::now();
        it->second.changes.push_back(Clock::now());
        it->second.form_served_at.reset();
      }
    cms_->edit([&](fake_cms::Scenario& s) {
      s.playlist = playlist();
      s.category_messages.clear();
      s.pinned = json::array();
      s.messages = json::array();
      for (std::int64_t c : {kCategories[0], kCategories[1], kOneByOne, kPublished})
        s.category_messages[std::to_string(c)] = json::array();
      for (const auto& [id, m] : messages_) {
        if (m.category == 0) s.pinned.push_back(m.to_json());
        else s.category_messages[std::to_string(m.category)].push_back(m.to_json());
        if (m.pinned_too) {
          json pin = m.to_json();
          pin["IsPinned"] = true;
          s.pinned.push_back(pin);
        }
        if (m.player_too) s.messages.push_back(m.to_json());
        if (changed.contains(id) || dated.contains(id)) s.message_changed_on[id] = now;
        if (m.picture) s.images[m.picture->image()] = m.picture->bytes;
        if (m.video) s.images[m.video->named_image] = m.video->bytes;
      }
      s.files["html-template/picture.html"] = picture_text_page();
      s.files["html-template/blocking.html"] = blocking_page();
      s.files["html-template/crashing.html"] = text_page(colour("crashing"));
      for (std::string_view l : {"dialog", "hanging", "saving", "pair-a", "pair-b", "outside", "outside-hang"})
        s.files[fmt::format("html-template/{}.html", l)] = misbehaving_page(l);
      for (std::string_view l : kTextLooks) s.files[fmt::format("html-template/{}.html", l)] = text_page(colour(l));
      for (std::string_view l : kOneByOneLooks) s.files[fmt::format("html-template/{}.html", l)] = text_page(colour(l));
      s.files[fmt::format("html-template/{}.html", kWindowLook)] = text_page(colour(kWindowLook));
      s.files["html-module/feed.html"] = module_page_;
      for (std::string_view l : {"film", "reel"})
        s.files[fmt::format("html-template/{}.html", l)] = video_page(colour(l), colour("still"));
    });
    list_changed_.push_back(Clock::now());
    // A form is served from the first answer after this moment.
    for (std::int64_t id : changed)
      if (auto it = messages_.find(id); it != messages_.end()) it->second.changed_at = Clock::now();
    if (day_start_ != Clock::time_point{})
      checks_.push_back({Clock::now(), Clock::now() + kConverge, day_s()});
  }

  // The disk holds what the CMS held at each change within kConverge of it, or of the end of
  // the last fault of the line or the screen that came after it.
  void judge_checks() {
    const auto now = Clock::now();
    for (auto it = checks_.begin(); it != checks_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      const auto quiet_from = std::max(it->since, last_fault_end(it->since, it->due));
      if (it->due < quiet_from + kConverge) {
        it->due = quiet_from + kConverge;
        ++it;
        continue;
      }
      const Check c = *it;
      it = checks_.erase(it);
      if (check_reported_) continue;
      ++checks_judged_;
      if (const std::string wrong = mismatch(c.since); !wrong.empty()) {
        check_reported_ = true;
        fault(fmt::format("no convergence {} s after the change at {:.1f} s (day) or the fault after it: {}",
                          kConverge.count(), c.day_s, wrong));
      }
    }
  }
  // The end of the last fault that touched the span: an outage, a restart or a clock step, or an
  // answer shaped, failed or late (a slow one trickles for a while after its head); from when none.
  Clock::time_point last_fault_end(Clock::time_point from, Clock::time_point to) const {
    Clock::time_point end = from;
    for (const auto& f : faulted_)
      if (f.first <= to && f.second >= from) end = std::max(end, f.second);
    const std::lock_guard lock(served_mutex_);
    // An answer held back that the player still waits for is the line's fault until it goes out.
    if (held_answered_ < held_asked_.size() && held_asked_[held_answered_] <= to) end = std::max(end, Clock::now() + 3s);
    for (const auto& s : served_) {
      if (s.at < from || s.at > to) continue;
      const bool failing = s.path == "/api/Player/GetMessagesHtmlByCategory" && failing_.contains(std::atoll(s.category.c_str()));
      // A picture's answer may trickle or be cut; the others are over once their head is sent.
      if (s.shaped || !s.delivered() || (s.status >= 500 && !failing))
        end = std::max(end, s.at + (s.path == "/api/GetFile/GetImage" ? 25s : 3s));
    }
    // A slow picture trickles for a minute or more after its head (longer under load, again
    // after a cut or a body that did not match): the line's fault until it is served whole.
    for (const auto& [id, m] : messages_) {
      if (!m.picture || m.picture->bytes.size() < kSlowPicture || m.changed_at > to) continue;
      const auto in = slow_picture_in(id, *m.picture);
      if (!in) end = std::max(end, Clock::now() + 3s);
      else if (*in + 25s >= from) end = std::max(end, *in + 25s);
    }
    return end;
  }
  bool quiet_between(Clock::time_point from, Clock::time_point to) const { return last_fault_end(from, to) <= from; }
  // A slow picture the CMS has not yet served whole (its trickle late under load, or begun again
  // after a cut or a body that did not match) holds back the pass that brings it.
  bool slow_picture_owed() const {
    return std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) {
      return m.second.picture && m.second.picture->bytes.size() >= kSlowPicture &&
             !slow_picture_in(m.first, *m.second.picture);
    });
  }
  // When a slow picture was first seen whole in its message's folder (the CMS's records tell
  // only when its head went out).
  std::optional<Clock::time_point> slow_picture_in(std::int64_t id, const Picture& p) const {
    if (auto it = slow_on_disk_.find(id); it != slow_on_disk_.end()) return it->second;
    std::error_code ec;
    const auto size = std::filesystem::file_size(slides() / std::to_string(id) / p.file(), ec);
    if (ec || size != p.bytes.size()) return std::nullopt;
    return slow_on_disk_[id] = Clock::now();
  }
  mutable std::map<std::int64_t, Clock::time_point> slow_on_disk_;
  void faulted(int seconds) { faulted_.emplace_back(Clock::now(), Clock::now() + std::chrono::seconds(seconds)); }
  // Two passes and the downloads and renders they bring.
  static constexpr std::chrono::seconds kConverge{2 * kPass + 25};

  fake_cms::Scenario first_scenario() {
    fake_cms::Scenario s;
    s.codes = {std::string(kCode)};
    s.enable_after_polls = 1;
    s.channel = "stable";
    s.new_player = {{"Name", "Days screen"},      {"CustomerId", 1},     {"RestartCron", kNoRestart},
                    {"PlaylistCheckTimeout", kPass}, {"EnableLogs", false}, {"EnableUpdates", false}};
    s.files["libs/materials.json"] = "[]";
    s.files["libs/fonts.json"] = "[]";
    return s;
  }

  // ---- what the CMS has served ------------------------------------------------------------------

  void observe(const fake_cms::RecordedRequest& r, int status) {
    const std::lock_guard lock(served_mutex_);
    if (r.head_delay.count() > 0) ++held_answered_;
    served_.push_back({Clock::now(), r.path, status, r.shaped, r.param("categoryId").value_or(""),
                       r.param("ImageName").value_or(""), r.path.ends_with("GetMessageModified") ? r.body : "", r.whole,
                       r.head_delay});
  }

  bool file_served(std::string_view path, std::string_view image = {}) const {
    return std::any_of(served_.begin(), served_.end(), [&](const Served& s) {
      return s.served_ok() && s.path == path && (image.empty() || s.image == image);
    });
  }

  // When the CMS had served this form of the message, its list and its files; none when not yet.
  bool served(const Message& m, Clock::time_point before) const {
    const std::lock_guard lock(served_mutex_);
    const bool listed = std::any_of(served_.begin(), served_.end(), [&](const Served& s) {
      if (s.at < m.changed_at || s.at > before || !s.served_ok()) return false;
      if (m.category == 0) return s.path == "/api/Player/GetPinnedMessagesHtmlByPlayer";
      if (s.path == "/api/Player/GetMessagesHtmlByCategory") return s.category == std::to_string(m.category);
      return s.path == "/api/Player/GetMessageModified" && s.body.find(std::to_string(m.id)) != std::string::npos;
    });
    if (!listed) return false;
    if (!file_served("/html-template/" + m.template_file())) return false;
    if (m.video && !file_served("/api/GetFile/GetImage", m.video->named_image)) return false;
    return !m.picture || file_served("/api/GetFile/GetImage", m.picture->image());
  }

  bool valid_now(const Message& m, SysClock::time_point now) const {
    if (m.category != 0 && !categories_on_.contains(m.category)) return false;
    if (m.window && (now < m.window->from || now > m.window->to)) return false;
    if (hours_dark_ || !schedule_allows(m, now)) return false;
    return true;
  }

  // Some message valid now whose list and files were served long enough ago to play by now.
  bool something_showable() const {
    const auto now = Clock::now();
    if (!settled(now)) return false;
    const auto screen = screen_now();
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const auto& m) { return showable(m.second, now, screen, kShowWithin); });
  }

  // A player runs and has had the time a start takes.
  bool settled(Clock::time_point now) const {
    return started_ && now - last_start_ >= kAfterStart && !players().empty();
  }

  // Valid now and its list and files served, its window (if any) opened and its category
  // switched on, long enough ago to play by now.
  bool showable(const Message& m, Clock::time_point now, SysClock::time_point screen, std::chrono::seconds after) const {
    if (m.block_s > 0 || !valid_now(m, screen)) return false;
    if (m.window && screen - m.window->from < after) return false;
    if (m.schedule && !schedule_allows(m, screen - after)) return false;
    if (m.category != 0 && now - category_on_since_.at(m.category) < after) return false;
    if (served(m, now - after)) return true;
    // A changed message plays its earlier page until the new one is there.
    return m.playable_since && now - *m.playable_since >= after;
  }

  // When the CMS first served the current form and when any playable form, to a second.
  void note_served() {
    const auto now = Clock::now();
    for (auto& [id, m] : messages_) {
      if (m.form_served_at && m.playable_since) continue;
      if (!served(m, now)) continue;
      if (!m.form_served_at) m.form_served_at = now;
      // A page made to block or crash is no page to fall back on.
      if (!m.playable_since && m.block_s == 0 && m.look != "crashing") m.playable_since = now;
    }
  }

  // A list (the playlist, a message list, the pins) whose request the CMS failed (an error, or an
  // answer the player could not have had) and that was not served again after it; nothing when
  // every such list was. A category since switched off owes nothing.
  std::string list_not_made_good() const {
    static const std::set<std::string> kLists = {
        "/api/Player/GetPlaylistHtmlModified", "/api/Player/GetMessagesHtmlByPlayer",
        "/api/Player/GetMessagesHtmlByCategory", "/api/Player/GetPinnedMessagesHtmlByPlayer"};
    const std::lock_guard lock(served_mutex_);
    // Asked and still waiting for its held answer: the line's fault, not the player's.
    if (held_answered_ < held_asked_.size()) return {};
    for (auto it = served_.begin(); it != served_.end(); ++it) {
      const bool by_category = it->path == "/api/Player/GetMessagesHtmlByCategory";
      if (!kLists.contains(it->path) || (it->status < 500 && it->delivered())) continue;
      if (by_category && !categories_on_.contains(std::atoll(it->category.c_str()))) continue;
      if (by_category && failing_.contains(std::atoll(it->category.c_str()))) continue;
      // The playlist's "unchanged" and "rebuild" answers make it good as well as a new one.
      const bool again = std::any_of(std::next(it), served_.end(), [&](const Served& later) {
        return later.path == it->path && later.category == it->category && later.delivered() &&
               (later.status == 200 || (later.status < 400 && !by_category && it->path.ends_with("Modified")));
      });
      if (!again)
        return fmt::format("{}{} answered {}{} at {:.1f} s and was not served again", it->path,
                           by_category ? " for category " + it->category : "", it->status,
                           it->delivered() ? "" : fmt::format(" (its head held {} ms)", it->head_delay.count()),
                           std::chrono::duration<double>(it->at - start_).count());
    }
    return {};
  }

  // ---- what is on disk --------------------------------------------------------------------------

  std::vector<std::int64_t> folders_on_disk() const {
    std::vector<std::int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(slides(), ec)) {
      const std::string name = e.path().filename();
      if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) out.push_back(std::stoll(name));
    }
    return out;
  }

  // A message stays while any list holds it.
  bool held(const Message& m) const {
    return m.category == 0 || categories_on_.contains(m.category) || m.pinned_too || m.player_too;
  }

  std::string template_of(const Message& m) const {
    if (m.picture) return picture_text_page();
    if (m.video) return video_page(colour(m.look), colour("still"));
    if (m.look == "blocking") return blocking_page();
    return misbehaving_page(m.look);
  }

  // What differs between the disk and the CMS, or nothing. With as_of, only what the CMS had
  // by then: a message changed, a folder let go of or the module changed later is not judged.
  std::string mismatch(std::optional<Clock::time_point> as_of = {}) const {
    auto later = [&](Clock::time_point t) { return as_of && t > *as_of; };
    for (const auto& [id, m] : messages_) {
      if (!held(m) || m.webview()) continue;
      if (!m.changes.empty() && later(m.changes.back())) continue;
      if (m.category != 0 && later(category_on_since_.at(m.category))) continue;
      const std::string page = page_of(id);
      if (page.empty()) return fmt::format("message {} has no page on disk", id);
      // The page is its template, the field calls in place of the marker: the text exactly.
      const std::string tpl = template_of(m);
      const std::string_view marker = "//{{FUNCTIONS_PLACEHOLDER}}";
      const auto cut = tpl.find(marker);
      if (cut == std::string::npos || !page.starts_with(tpl.substr(0, cut)) ||
          !page.ends_with(tpl.substr(cut + marker.size())))
        return fmt::format("the page of message {} is not its template {}", id, m.template_file());
      if (page.find(fmt::format("replace_textfield(1, `{}`);", m.text)) == std::string::npos)
        return fmt::format("the page of message {} does not carry its text \"{}\"", id, m.text);
      if (m.picture) {
        if (page.find(m.picture->file()) == std::string::npos)
          return fmt::format("the page of message {} does not name its picture {}", id, m.picture->file());
        if (util::md5_hex(testing_support::read_file(slides() / std::to_string(id) / m.picture->file())) !=
            util::md5_hex(m.picture->bytes))
          return fmt::format("message {}'s picture {} is not the CMS's", id, m.picture->file());
      }
      if (m.video) {
        if (page.find(m.video->named_file) == std::string::npos)
          return fmt::format("the page of message {} does not name its video {}", id, m.video->named_file);
        const fs::path file = slides() / std::to_string(id) / m.video->named_file;
        std::error_code ec;
        if (fs::file_size(file, ec) != m.video->bytes.size() || testing_support::read_file(file) != m.video->bytes)
          return fmt::format("message {}'s video {} is not the CMS's", id, m.video->named_file);
      }
    }
    for (std::int64_t id : folders_on_disk()) {
      if (auto g = gone_.find(id); g != gone_.end() && later(g->second.at)) continue;
      auto it = messages_.find(id);
      if (it == messages_.end()) return fmt::format("message {}, gone from the CMS, still has its folder", id);
      if (!held(it->second)) return fmt::format("message {}, whose category is off, still has its folder", id);
    }
    if (later(module_changed_at_)) return {};
    const std::string module = testing_support::read_file(slides() / "modules" / std::to_string(kModule) / "feed.html");
    if (module != module_page_) return "the module's file is not the CMS's";
    return {};
  }

  // ---- the events -------------------------------------------------------------------------------

  void plan(double at_s, std::string what, std::function<void()> act) {
    queue_.push({at_s, seq_++, std::move(what), std::move(act)});
  }
  // A fault that ends after a while.
  void plan_end(double after_s, std::string what, std::function<void()> act) {
    const double at = day_s() + after_s;
    last_fault_end_s_ = std::max(last_fault_end_s_, at);
    plan(at, std::move(what), std::move(act));
  }
  double day_s() const { return std::chrono::duration<double>(Clock::now() - day_start_).count(); }

  // Operator's changes leave out a category whose list fails for good: the player cannot
  // hear of them, and the rules judge that it keeps what it had.
  std::vector<std::int64_t> ids(bool pinned) const {
    std::vector<std::int64_t> out;
    for (const auto& [id, m] : messages_)
      if ((m.category == 0) == pinned && !failing_.contains(m.category)) out.push_back(id);
    return out;
  }
  std::int64_t open_category() {
    const std::int64_t c = kCategories[below(2)];
    return failing_.contains(c) ? (c == kCategories[0] ? kCategories[1] : kCategories[0]) : c;
  }
  // The CMS served the category's list after its last change, and every message's files.
  bool had_all_of(std::int64_t c) const {
    Clock::time_point changed = category_on_since_.at(c);
    for (const auto& [id, m] : messages_)
      if (m.category == c) {
        if (!m.form_served_at) return false;
        if (!m.changes.empty()) changed = std::max(changed, m.changes.back());
      }
    for (const auto& [id, g] : gone_)
      if (g.category == std::to_string(c)) changed = std::max(changed, g.at);
    const std::lock_guard lock(served_mutex_);
    return std::any_of(served_.begin(), served_.end(), [&](const Served& s) {
      return s.at > changed && s.served_ok() && s.path == "/api/Player/GetMessagesHtmlByCategory" &&
             s.category == std::to_string(c);
    });
  }

  std::int64_t any_rotation_message() {
    const auto all = ids(false);
    return all.empty() ? 0 : all[below(all.size())];
  }

  void note(const std::string& what) {
    events_.emplace_back(seconds(), what);
    timeline_.emplace_back(seconds(), "== " + what);
    std::cerr << fmt::format("screen days {}: {:6.1f} s (day {:5.1f} s): {}\n", seed_, seconds(),
                             day_start_ == Clock::time_point{} ? 0.0 : day_s(), what);
  }

  // One event drawn from the table; what it does and when its fault ends.
  void draw_event() {
    // How often each kind comes, by its case below; the routes of a pass and late pins are drawn
    // often enough that a short day meets them beside an operator's change.
    static constexpr int kWeights[] = {5, 5, 6, 6, 6, 3, 5, 5, 5, 6, 3, 14, 4, 4, 3, 4, 5, 5, 5, 5, 2, 4, 3,
                                       3, 2, 2, 2, 4, 3, 0, 0, 0, 4, 4, 3, 3, 1, 1, 2, 2,
                                       3, 3, 2, 0, 0, 3, 3, 3, 3, 4, 2, 2};
    // A list that names no kind of this table draws from all of them.
    const bool restricted = std::any_of(events_only_.begin(), events_only_.end(),
                                        [](int k) { return k >= 0 && k < static_cast<int>(std::size(kWeights)); });
    // A list that does not name a kind from 50 on draws as it did before those kinds came, so a
    // chosen seed keeps its day.
    static constexpr int kLaterKinds = 50;
    const auto weight = [&](int k) {
      return k >= kLaterKinds && restricted && !events_only_.contains(k) ? 0 : kWeights[k];
    };
    int total = 0;
    for (int k = 0; k < static_cast<int>(std::size(kWeights)); ++k) total += weight(k);
    int kind = 0;
    do {
      kind = 0;
      for (int left = static_cast<int>(below(static_cast<std::uint64_t>(total))); left >= weight(kind);
           left -= weight(kind++)) {
      }
    } while ((restricted && !events_only_.contains(kind)) || (long_day_ && left_out_of_long_day(kind)));
    // The player lets go of nothing while a list fails for good (a pass is one change): an event
    // that takes a message or a category away, now or later, is not drawn then.
    static const std::set<int> kLetsGo = {2, 6, 7, 8, 26, 27, 28, 37, 38, 40, 41, 45, 46, 47, 48, 50, 51};
    if (!failing_.empty() && kLetsGo.contains(kind)) return;
    switch (kind) {
      case 0:
      case 1: {
        const bool one_by_one = chance(25) && !free_one_by_one_look().empty();
        Message m = new_message(one_by_one ? kOneByOne : open_category());
        note(fmt::format("operator: message {} added ({}, category {})", m.id, m.look, m.category));
        messages_[m.id] = m;
        publish({m.id}, true);
        return;
      }
      case 2: {
        const auto all = ids(false);
        if (all.size() < 2) return draw_event();
        const std::int64_t id = all[below(all.size())];
        note(fmt::format("operator: message {} deleted", id));
        gone_[id] = {Clock::now(), "/api/Player/GetMessagesHtmlByCategory", std::to_string(messages_[id].category)};
        unblock(messages_[id]);
        if (messages_[id].pinned_too) pins_released_ = Clock::now() + std::chrono::seconds(kPass + 15);
        messages_.erase(id);
        publish({}, true);
        return;
      }
      case 3: {
        const std::int64_t id = any_rotation_message();
        if (!id || messages_[id].block_s > 0) return;
        Message& m = messages_[id];
        new_form(m, fmt::format("Edit {}", edits_++));
        note(fmt::format("operator: message {}'s text edited to \"{}\"", id, m.text));
        publish({id}, false);
        return;
      }
      case 4: {
        std::vector<std::int64_t> pictures;
        for (const auto& [id, m] : messages_)
          if (m.picture && !failing_.contains(m.category)) pictures.push_back(id);
        if (pictures.empty()) return draw_event();
        const std::int64_t id = pictures[below(pictures.size())];
        const bool large = chance(50);
        messages_[id].picture = new_picture(large, messages_[id].window ? kWindowLook : std::string_view{});
        new_form(messages_[id], words(messages_[id]));
        note(fmt::format("operator: message {}'s picture replaced ({}{})", id, large ? "2 MiB" : "small",
                         large ? ", served at 100 KiB/s" : ""));
        if (large) slow_images(1);
        publish({id}, false);
        return;
      }
      case 5: {
        std::set<std::int64_t> changed;
        for (auto& [id, m] : messages_)
          if (m.category != 0 && !failing_.contains(m.category)) {
            m.sort = between(1, 9);
            m.duration = draw_duration(m.category);
            changed.insert(id);
          }
        note("operator: the order and durations changed");
        publish(changed, false);
        return;
      }
      case 6: {
        const std::int64_t c = kCategories[below(2)];
        if (!categories_on_.contains(c) || failing_.contains(c)) return;
        categories_on_.erase(c);
        for (const auto& [id, m] : messages_)
          if (m.category == c && !held(m)) gone_[id] = {Clock::now(), "/api/Player/GetPlaylistHtmlModified", ""};
        note(fmt::format("operator: category {} switched off", c));
        publish({}, true);
        plan_end(between(10, 30), fmt::format("operator: category {} switched on", c), [this, c] {
          categories_on_.insert(c);
          for (const auto& [id, m] : messages_)
            if (m.category == c) gone_.erase(id);
          category_on_since_[c] = Clock::now();
          publish({}, true);
        });
        return;
      }
      case 7:
      case 8: {
        // A pin with a window; sometimes a picture that arrives late.
        Message m = new_message(0);
        const int offset = chance(50) ? 0 : pick({120, -300, 330});
        const auto from = screen_now() + std::chrono::seconds(between(5, 20));
        // Long enough that the pin rule (playable after kPinPlayable, seen within kPinSeen) can fire.
        m.window = Window{from, from + std::chrono::seconds(between(30, 45)), offset};
        std::string line;
        if (!m.picture && chance(50)) m.picture = new_picture(false);
        wear_window_look(m);
        if (m.picture && chance(70)) {
          line = chance(50) ? ", its picture cut on the first try" : ", its picture served slowly";
          if (line.find("cut") != std::string::npos) cut_images(1);
          else slow_images(1);
        }
        note(fmt::format("operator: pin {} ({}) with a window of {:.0f} s opening in {:.0f} s, offset {} min{}", m.id,
                         m.look, std::chrono::duration<double>(m.window->to - m.window->from).count(),
                         std::chrono::duration<double>(from - screen_now()).count(), offset, line));
        const std::int64_t id = m.id;
        messages_[id] = m;
        publish({id}, false);
        plan_end(std::chrono::duration<double>(m.window->to - screen_now()).count() + 5,
                 fmt::format("operator: pin {} deleted", id), [this, id] {
                   gone_[id] = {Clock::now(), "/api/Player/GetPinnedMessagesHtmlByPlayer", ""};
                   messages_.erase(id);
                   publish({}, false);
                 });
        return;
      }
      case 9: {
        Message m = new_message(open_category());
        const int offset = chance(50) ? 0 : pick({60, -240});
        const auto from = screen_now() + std::chrono::seconds(between(-10, 10));
        // Long enough that a whole rotation of the list fits in it.
        m.window = Window{from, from + std::chrono::seconds(between(70, 110)), offset};
        wear_window_look(m);
        note(fmt::format("operator: message {} ({}) added with a window of {:.0f} s opening in {:.0f} s, offset {} min",
                         m.id, m.look, std::chrono::duration<double>(m.window->to - m.window->from).count(),
                         std::chrono::duration<double>(from - screen_now()).count(), offset));
        messages_[m.id] = m;
        publish({m.id}, true);
        return;
      }
      case 10: {
        // A module back on its feed would read data whose cache life has ended.
        if (proxy_expiry_) return;
        module_page_ = module_page() + fmt::format("<!-- {} -->\n", ++module_version_);
        module_changed_at_ = Clock::now();
        note(fmt::format("operator: the module's file changed (version {})", module_version_));
        publish({}, true);
        return;
      }
      case 11: {
        const std::string route = pick(kRoutes);
        const bool timeout = chance(30);
        const auto delay = std::chrono::seconds(std::min(65, length_s_ / 2));
        cms_->on(route, {.status = timeout ? std::nullopt : std::optional<int>(500),
                         .head_delay = timeout ? std::chrono::milliseconds(delay) : 0ms,
                         .times = 1});
        note(fmt::format("line: the next {} {}", route, timeout ? fmt::format("answers after {} s", delay.count()) : "answers 500"));
        // The route is asked within a pass (the pass after an outage's retry at the latest).
        track_end(kPass + 2.0 + (timeout ? delay.count() : 0));
        return;
      }
      case 12: {
        const int down = between(15, std::min(60, std::max(15, length_s_ / 2)));
        note(fmt::format("line: the CMS is down for {} s", down));
        faulted(down);
        cms_->stop();
        plan_end(down, "line: the CMS is back", [this] {
          if (!cms_->start(cms_port_)) fault("the fake CMS could not listen again on its port");
        });
        return;
      }
      case 13: {
        const int n = between(1, 3);
        note(fmt::format("line: the next {} picture download(s) cut halfway", n));
        cut_images(n);
        return;
      }
      case 14: {
        note("line: the next picture's body does not match its MD5");
        cms_->on("/api/GetFile/GetImage", {.body = picture_png({1, 2, 3}), .content_type = "image/png", .times = 1});
        track_end(kPass + 5.0);
        return;
      }
      case 15: {
        // The player reads its restart schedule when it starts, and asks for its record at a
        // start (and every two minutes): a power cut brings the schedule, a second one once the
        // record was served makes the start that reads it, and the restart comes at the minute
        // and second it names, past the quiet time after a start.
        const int fires_in = 30 + kRestartQuiet + 5;
        const auto fires = screen_now() + std::chrono::seconds(fires_in);
        const std::string cron = hourly_at(fires);
        note(fmt::format("screen: the restart schedule set to \"{}\" ({} screen time); a power cut", cron,
                         utc_text(fires)));
        set_restart_cron(cron);
        const auto set_at = Clock::now();
        cut_power();
        track_end(fires_in + 40);
        cut_power_once_served(set_at, 10, 4);
        return;
      }
      case 16: {
        note("screen: a power cut; the program starts as the autostart entry does");
        cut_power();
        return;
      }
      case 17: {
        const int step = pick({3600, -3600, 600, -900, 7200});
        note(fmt::format("screen: the wall clock steps {:+} s", step));
        set_step(step_s_ + step);
        const int back = between(10, 30);
        // Each step makes the player look at its windows again, at its next pass at the latest.
        disturb(kPass);
        faulted(back + 20);
        plan_end(back, "screen: the wall clock steps back to the right time", [this] {
          set_step(base_step_);
          disturb(kPass);
        });
        return;
      }
      case 19:
        hold_twice();
        return;
      case 22: {
        // A category's message list fails from now on while the rest changes: the player keeps
        // and plays what it had of it. Drawn once the player has had all of it.
        const std::int64_t c = kCategories[below(2)];
        // Not while a category goes or comes back: the player releases nothing while a list fails.
        if (!failing_.empty() || !categories_on_.contains(c) || !had_all_of(c) || category_event_ ||
            Clock::now() - category_event_end_ < std::chrono::seconds(2 * kPass + 10) || letting_go())
          return;
        failing_.insert(c);
        note(fmt::format("line: category {}'s message list answers 500 from now on", c));
        cms_->edit([c](fake_cms::Scenario& s) { s.failing_categories.insert(std::to_string(c)); });
        return;
      }
      case 20: {
        // Drawn before the processes are counted, so that the seed's later draws stay the same.
        const std::uint64_t which = below(1u << 16);
        // A process the engine still launches takes the player down by design: only one that
        // has run a page on the screen for a while.
        if (!settled(Clock::now()) || last_screen_ != Screen::slide) return;
        const auto web = web_processes(kRunningPageAge);
        if (web.empty()) return;
        const pid_t pid = web[which % web.size()];
        note(fmt::format("screen: a web process of the player crashes (pid {}, one of {})", pid, web.size()));
        ::kill(pid, SIGKILL);
        own_crash_ = Clock::now();
        disturb_reload();
        return;
      }
      case 21: {
        // A page that crashes its web process whenever it shows, until the operator mends it:
        // the test kills the player's web processes each time its colour is on the screen.
        const std::int64_t id = any_rotation_message();
        if (!id || crashing_ || messages_[id].block_s > 0 || messages_[id].category == kOneByOne || messages_[id].video) return;
        Message& m = messages_[id];
        const std::string before_look = m.look;
        const std::optional<Picture> before_picture = m.picture;
        m.look = "crashing";
        m.duration = kCrashingDuration;
        m.picture.reset();
        new_form(m, "crash");
        m.playable_since.reset();
        crashing_ = id;
        crash_kills_ = 0;
        culprits_.insert(id);
        note(fmt::format("screen: message {}'s page crashes its web process each time it shows", id));
        publish({id}, false);
        plan_end(between(40, 60), fmt::format("operator: message {}'s crashing page mended", id),
                 [this, id, before_look, before_picture] {
                   crashing_ = 0;
                   auto it = messages_.find(id);
                   if (it == messages_.end()) return;
                   it->second.look = before_look;
                   it->second.picture = before_picture;
                   new_form(it->second, fmt::format("Mended {}", edits_++));
                   publish({id}, false);
                 });
        return;
      }
      case 18: {
        const std::int64_t id = any_rotation_message();
        if (!id || messages_[id].block_s > 0 || messages_[id].category == kOneByOne || messages_[id].video) return;
        Message& m = messages_[id];
        const std::string before_look = m.look;
        const std::optional<Picture> before_picture = m.picture;
        const int block = chance(25) ? 40 : between(4, 12);
        m.look = "blocking";
        m.picture.reset();
        new_form(m, fmt::format("block {}", block));
        m.playable_since.reset();
        m.block_s = block;
        culprits_.insert(id);
        block_pages_[id] = block;
        note(fmt::format("screen: message {}'s page blocks {} s a moment after it shows", id, block));
        publish({id}, false);
        plan_end(between(20, 45), fmt::format("operator: message {}'s page mended", id), [this, id, before_look, before_picture] {
          auto it = messages_.find(id);
          if (it == messages_.end()) return;
          unblock(it->second);
          it->second.look = before_look;
          it->second.picture = before_picture;
          new_form(it->second, fmt::format("Mended {}", edits_++));
          publish({id}, false);
        });
        return;
      }
      case 23: {
        // A slide page that asks for an alert or a print, at every showing or at its second.
        const std::int64_t id = ordinary_rotation_message();
        if (!id || dialog_) return;
        Message& m = messages_[id];
        const std::string kind = chance(50) ? "alert" : "print", when = chance(50) ? "every" : "at 2";
        const auto restore = wearing(m);
        m.look = "dialog";
        m.picture.reset();
        new_form(m, kind + " " + when);
        dialog_ = Dialog{id, kind, when == "every"};
        note(fmt::format("screen: message {}'s page calls {}() {}", id, kind, when == "every" ? "at every showing" : "at its second showing"));
        publish({id}, false);
        const int lasts = between(50, 70);
        owe_others(id, "beside a page that asks for dialogs", lasts + kPass);
        plan_end(lasts, fmt::format("operator: message {}'s dialog page mended", id), [this, id, restore] {
          dialog_->mended = true;
          put_back(id, restore);
        });
        return;
      }
      case 24: {
        // A page that keeps the player page busy at load, only at some of its showings.
        const std::int64_t id = ordinary_rotation_message();
        if (!id || hanging_) return;
        hanging_ = id;
        culprits_.insert(id);
        Message& m = messages_[id];
        const auto restore = wearing(m);
        m.look = "hanging";
        m.picture.reset();
        new_form(m, chance(50) ? "hang at 2" : "hang at 2 3");
        m.playable_since.reset();
        m.block_s = kHangSeconds;
        hang_pages_.insert(id);
        note(fmt::format("screen: message {}'s page hangs the player page at load ({})", id, words(m)));
        publish({id}, false);
        const int lasts = between(70, 90);
        owe_others(id, "beside a page that hangs the player page at some showings", lasts + kPass);
        plan_end(lasts, fmt::format("operator: message {}'s hanging page mended", id), [this, id, restore] {
          if (auto it = messages_.find(id); it != messages_.end()) unblock(it->second);
          hanging_ = 0;
          hanging_until_ = blocks_end_;
          put_back(id, restore);
        });
        return;
      }
      case 25: {
        // A start whose web process dies before the player page has loaded: after the engine
        // launched it (a process killed while launching takes the player down by design), before
        // the page shows.
        // A start's own warnings, twice a minute at most.
        if (Clock::now() - last_start_ < 30s) return;
        note("screen: the program restarts and its web process is killed before the player page has loaded");
        disturb_start();
        faulted(60);
        kill_players();
        player_ends_.push_back(Clock::now());
        std::error_code ec;
        const auto log_before = fs::file_size(log_file(), ec);
        start_player();
        last_start_ = Clock::now();
        std::vector<pid_t> web;
        for (const auto until = Clock::now() + 15s; web.empty() && Clock::now() < until;) {
          std::this_thread::sleep_for(100ms);
          web = web_processes(kLaunched);
        }
        if (web.empty()) return note("screen: no web process came within 15 s of the start");
        for (pid_t pid : web) ::kill(pid, SIGKILL);
        const auto killed = Clock::now();
        disturb_reload();
        // On a busy machine the page may have loaded by then: the kill is then an ordinary one.
        if (player_page_loaded_since(ec ? 0 : log_before)) {
          own_crash_ = killed;
          note(fmt::format("screen: the web process(es) killed {:.1f} s after the start, after the player page had "
                           "loaded (its log says so): an ordinary web-process kill, not an early one",
                           std::chrono::duration<double>(killed - last_start_).count()));
          return;
        }
        early_kill_ = killed;
        early_kill_counted_ = false;
        note(fmt::format("screen: the web process(es) killed {:.1f} s after the start",
                         std::chrono::duration<double>(*early_kill_ - last_start_).count()));
        return;
      }
      case 26: {
        // A lone pin whose page crashes its web process whenever it shows: held at its second
        // crash, the playlist under it plays.
        if (crashing_ || pins_play(Clock::now()) ||
            std::any_of(messages_.begin(), messages_.end(), [](const auto& m) { return m.second.category == 0; }))
          return;
        Message m = new_message(0);
        m.look = "crashing";
        m.duration = kCrashingDuration;
        m.picture.reset();
        new_form(m, "crash");
        const std::int64_t id = m.id;
        messages_[id] = m;
        crashing_ = lone_pin_ = id;
        culprits_.insert(id);
        crash_kills_ = 0;
        lone_pin_plays_until_ = Clock::now() + 24h;
        lone_pin_held_at_.reset();
        note(fmt::format("operator: pin {}, whose page crashes its web process each time it shows, plays alone", id));
        publish({id}, false);
        plan_end(between(45, 60), fmt::format("operator: pin {} deleted", id), [this, id] {
          crashing_ = lone_pin_ = 0;
          lone_pin_plays_until_ = {};
          lone_pin_held_at_.reset();
          pins_released_ = Clock::now() + std::chrono::seconds(kPass + 15);
          gone_[id] = {Clock::now(), "/api/Player/GetPinnedMessagesHtmlByPlayer", ""};
          messages_.erase(id);
          publish({}, false);
        });
        return;
      }
      case 27: {
        // The one-at-a-time category's list edited while one of its offers shows.
        if (offer_edit_) return;
        // An offer shows at each rotation; the day waits for it.
        offer_edit_ = OfferEdit{static_cast<int>(below(3)), Clock::now() + 40s};
        track_end(40);
        note("operator: waits for an offer of the one-at-a-time category on the screen, to edit the list under it");
        return;
      }
      case 28: {
        // A category goes while one of its messages moves to a category that plays; that one is
        // deleted later.
        if (category_event_) return;
        if (chance(50)) return take_category_off();
        return publish_then_switch_off();
      }
      case 32: {
        // A video message: its file comes at a few MiB/s.
        if (day_videos_[0].empty() || video_message()) return;
        Message m = new_message(open_category());
        m.picture.reset();
        m.look = "film";
        m.video = new_video("film");
        m.duration = between(5, 6);
        note(fmt::format("operator: video message {} added (film, {} MiB, category {})", m.id,
                         m.video->bytes.size() >> 20, m.category));
        messages_[m.id] = m;
        pace_video_download();
        publish({m.id}, true);
        return;
      }
      case 33: {
        const std::int64_t id = video_message();
        if (!id) return;
        replace_video_while_shown(id, 30);
        return;
      }
      case 34: {
        // A module page that plays a video through the proxy from a host on its allowlist.
        if (!video_host_ || module_video_) return;
        module_video_ = true;
        module_page_ = proxied_video_page(fmt::format("/_proxy/{}{}", video_host_->host(), kProxiedVideo),
                                          colour("module"), colour("still"));
        module_changed_at_ = Clock::now();
        note(fmt::format("operator: the module's page plays a video through the proxy from {} ({} MiB at {} MiB/s)",
                         video_host_->host(), proxied_video_.size() >> 20, kVideoLine >> 20));
        publish({}, true);
        return;
      }
      case 35:
      case 39:
        // A slide page that asks for a file to be saved: in a frame of its own, or by going there.
        return ask_for_download(kind == 35 ? "frame" : chance(50) ? "follow" : "link");
      case 36:
        return crash_inside_fade();
      case 37:
        return crash_every_third_showing();
      case 38:
        return add_webview_messages();
      case 40:
        return move_into_failing_list();
      case 41:
        return delete_during_slow_download();
      case 42:
        return proxy_video_across_expiry();
      case 45:
      case 46:
      case 47:
      case 48:
        return cut_before_boundary(kind == 47 || kind == 48, kind == 46 || kind == 48);
      case 49:
        return step_after_start();
      case 50: {
        // A pin that cuts in while an offer shows or just after it, and goes a turn or two later:
        // the category's turns go on across it.
        if (offer_pin_ || crashing_ || pins_play(Clock::now())) return;
        offer_pin_ = Clock::now() + 40s;
        track_end(40);
        note("operator: waits for an offer of the one-at-a-time category on the screen, to pin a message over it");
        return;
      }
      case 51:
        return race_window_at_start();
    }
  }

  // Something let go of lately or later (a planned deletion, a category off), which the player
  // must have released before a list fails for good.
  bool letting_go() const {
    if (thirds_ || !categories_on_.contains(kCategories[0]) || !categories_on_.contains(kCategories[1])) return true;
    for (const auto& [id, g] : gone_)
      if (Clock::now() - g.at < std::chrono::seconds(2 * kPass + 10)) return true;
    auto planned = queue_;
    for (; !planned.empty(); planned.pop())
      if (planned.top().what.find(" deleted") != std::string::npos || planned.top().what.find(" taken off") != std::string::npos)
        return true;
    return false;
  }

  // A page that blocked may hold the screen until the player has the change (a pass and its
  // render) and the block under way has run out.
  void unblock(Message& m) {
    if (m.block_s == 0) return;
    blocks_end_ = std::max(blocks_end_, Clock::now() + std::chrono::seconds(kPass + 10 + m.block_s + 2));
    m.block_s = 0;
  }

  // A category's message that a second list holds for a while, then drops (the operator unpins
  // it, or takes it off the player's list): it stays on the screen and on disk through both.
  void hold_twice() {
    std::vector<std::int64_t> candidates;
    for (const auto& [id, m] : messages_)
      if (m.category != 0 && !m.window && m.block_s == 0 && !m.pinned_too && !m.player_too) candidates.push_back(id);
    if (candidates.empty()) return;
    const std::int64_t id = candidates[below(candidates.size())];
    const bool pin = chance(50);
    (pin ? messages_[id].pinned_too : messages_[id].player_too) = true;
    note(fmt::format("operator: message {} of category {} {}", id, messages_[id].category,
                     pin ? "pinned as well" : "put on the player's list as well"));
    // The pins are asked for at every pass, the player's list when the playlist moved.
    publish({}, !pin);
    plan_end(between(15, 35), fmt::format("operator: message {} {}", id, pin ? "unpinned" : "taken off the player's list"),
             [this, id, pin] {
               auto it = messages_.find(id);
               if (it == messages_.end()) return;
               (pin ? it->second.pinned_too : it->second.player_too) = false;
               if (pin) pins_released_ = Clock::now() + std::chrono::seconds(kPass + 15);
               publish({}, !pin);
             });
  }

  static void wear_window_look(Message& m) {
    if (m.picture) {
      m.picture->look = std::string(kWindowLook);
      m.picture->bytes = picture_png(colour(kWindowLook), static_cast<std::size_t>(m.picture->id));
      m.look = "picture";
    } else {
      m.look = std::string(kWindowLook);
    }
  }

  // ---- the windows on the screen ----------------------------------------------------------------

  // One look, then the window rules on what it saw.
  void step() {
    tick();
    judge_downloads();
    judge_pair();
    crash_thirds();
    judge_webviews();
    note_served();
    note_held();
    note_restarts();
    note_own_restarts();
    judge_loading();
    judge_videos();
    crash_when_shown();
    judge_hours();
    judge_windows();
    judge_schedules();
    judge_holds();
    judge_turns();
    judge_forms();
    judge_shown();
    judge_checks();
    judge_pages();
    judge_page_runs();
    judge_moved();
    judge_slow_delete();
    judge_expiry_fetches();
    judge_frames(frames_excused());
    if (long_day_) keep_feed_fresh();
    judge_order();
    judge_runs_from_above();
    judge_offer_rounds();
    pin_over_offer();
    judge_start_race();
  }

  // The day disturbs the frames itself: a start, a web process it killed or a page it made block
  // (the player page loads again), the player's watchdog ending a page's process.
  bool frames_excused() const {
    const auto now = Clock::now();
    return !settled(now) || last_screen_ == Screen::loading || own_blank() ||
           log_has_since("has not answered for", now - kCrashReload - lag_allowance());
  }

  // The module's feed host is made up, so its answer lives only in the proxy's cache; in a long
  // day, whose entries expire, the test stands in for a feed that answers by keeping it fresh.
  void keep_feed_fresh() {
    if (Clock::now() - feed_dated_ < 60s) return;
    feed_dated_ = Clock::now();
    date_feed_record(std::chrono::seconds(60));
  }
  Clock::time_point feed_dated_{};

  // The end of a long day: the trend of memory and descriptors, and what the player's hours did
  // to its log and caches where the log shows it.
  void judge_long_day() {
    std::cerr << fmt::format("screen days: seed {}: the trends over the day's last two thirds:\n{}", seed_,
                             judge_trends());
    // The log moves aside before a file passes its size (5 MB).
    constexpr std::uintmax_t kLogSize = 5'000'000, kLineSlack = 64 * 1024;
    std::uintmax_t total = 0, largest = 0;
    int moved_aside = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log_file().parent_path(), ec)) {
      const std::uintmax_t size = e.file_size(ec);
      if (ec) continue;
      total += size;
      largest = std::max(largest, size);
      if (e.path().filename() != log_file().filename()) ++moved_aside;
    }
    if (largest > kLogSize + kLineSlack || (total > kLogSize + kLineSlack && moved_aside == 0))
      fault(fmt::format("the log was not rotated: {} bytes written, the largest file {} bytes, {} moved aside", total,
                        largest, moved_aside));
    std::cerr << fmt::format(
        "screen days: seed {}: long day: {} player start(s), log {:.1f} MB in {} rotated file(s) and the current one, "
        "{} proxy cache cleanup(s) that removed entries, {} proxied video request(s) at a cache life of {} s\n",
        seed_, log_count(" starting (pid="), static_cast<double>(total) / 1e6, moved_aside,
        log_count("proxy cache cleanup: removed"), video_host_ ? video_host_->requests() : 0, kLongDayTtl);
  }

  // The colour a message shows on the screen.
  static std::string look_of(const Message& m) {
    if (m.block_s > 0) return "blocking";
    return m.picture ? m.picture->look : m.look;
  }

  // How long one colour may stay on the screen in one run: every valid message wearing it (and
  // one more, for a list the player has not yet had) at the longest duration, each with its
  // page's load and fade, and a page's block.
  std::chrono::seconds longest_run(const std::string& look, SysClock::time_point screen) const {
    constexpr int kLongestShowing = 6 + 2;  // the longest duration drawn, a load and a fade
    int n = 1, blocks = 0, others = look == "module" ? 0 : 1;
    if (look == "module") ++n;
    for (const auto& [id, m] : messages_)
      if (valid_now(m, screen) && look_of(m) == look) {
        ++n;
        blocks += m.block_s;
      } else if (valid_now(m, screen)) {
        ++others;
      }
    // A list of one colour shows it for ever.
    if (others == 0) return 24h;
    return std::chrono::seconds(n * kLongestShowing + blocks);
  }

  // A frame held across a slide's end: one colour on the screen longer than its slides, their
  // fades and a page's block allow is a hold. A hold may last the watchdog's 30 s once (a page
  // whose web process stopped answering), with the test's own lag on top; a second hold of the
  // same colour is a page that hangs again and again. Off while a pin plays alone or the player
  // starts; the colour of a page made to block holds by design, so only the first bound is
  // judged there.
  void judge_holds() {
    const auto now = Clock::now();
    const auto screen = screen_now();
    const bool pin_valid = pins_play(now);
    for (; held_judged_ < sightings_.size(); ++held_judged_) {
      const auto& [at, look] = sightings_[held_judged_];
      if (look != run_look_ || at - run_last_ > 1500ms) {
        run_look_ = look;
        run_began_ = at;
        run_counted_ = false;
      }
      run_last_ = at;
    }
    // A pin's colour is held by design, and a pin let go of reaches the player only with a pass:
    // a run counts from the last look at which pins played.
    if (pin_valid) pins_seen_at_ = now;
    if (run_look_.empty() || now - run_last_ > 1500ms || pin_valid || !settled(now) || now - run_began_ > 10min) return;
    if (hold_run_judged_ != run_began_) {
      hold_run_judged_ = run_began_;
      ++holds_judged_;
    }
    const auto run = std::chrono::duration_cast<std::chrono::seconds>(run_last_ - std::max(run_began_, pins_seen_at_));
    const auto bound = longest_run(run_look_, screen);
    if (run > bound + kWatchdog + lag_allowance() && held_reported_.insert(run_look_).second) {
      fault(fmt::format("the screen held {} for {} s (its slides, fades and blocks allow {} s, the watchdog {} s more)",
                        run_look_, run.count(), bound.count(), kWatchdog.count()));
    } else if (run > bound + lag_allowance() && !run_counted_ && run_look_ != "blocking") {
      run_counted_ = true;
      if (++holds_[run_look_] == 2 && held_reported_.insert(run_look_ + " twice").second)
        fault(fmt::format("the screen held {} past its slides' end a second time ({} s, its slides allow {} s): a "
                          "page that hangs is shown again",
                          run_look_, run.count(), bound.count()));
    }
  }
  static constexpr std::chrono::seconds kWatchdog{30};
  Clock::time_point pins_seen_at_;
  static constexpr std::chrono::seconds kWebProcessAge{3};

  // The crashing page on the screen in two looks in a row: its web process dies. A page that
  // crashed twice is held by then: a third showing is a fault.
  void crash_when_shown() {
    if (!crashing_ || thirds_ || sightings_.size() < 2) return;
    const auto now = Clock::now();
    const auto& last = sightings_.back();
    const auto& before = sightings_[sightings_.size() - 2];
    if (last_screen_ != Screen::slide || last.second != "crashing") crash_gap_seen_ = true;
    if (last.second != "crashing" || before.second != "crashing" || now - last.first > 1500ms ||
        last.first - before.first > 1500ms || before.first <= last_crash_ || now - last_crash_ < 4s)
      return;
    // A web process killed while it starts takes the engine's launch down with it; a page
    // crashes in a process that runs.
    // The dead page's last frame stays while the page loads again: only a look at something else
    // since, or a new process that has run a while, tells a new showing.
    // A crash names the page alone only while it runs alone: after its fade in, before the next
    // slide's (the page's own reports of what it put in tell them).
    for (; crash_log_seen_ < log_.size(); ++crash_log_seen_) {
      std::smatch found;
      if (std::regex_search(log_[crash_log_seen_].text, found, came_in_line()))
        came_in_ = {std::stoll(found[1]), log_[crash_log_seen_].read_at};
      // A showing of the page that ran on well past the last kill and ended has played: the
      // player forgets its strike, and so do its crashes here.
      const std::string ran = fmt::format("; slide {} ran ", crashing_);
      if (crash_kills_ > 0 && crashing_ && log_[crash_log_seen_].text.find(ran) != std::string::npos &&
          log_[crash_log_seen_].read_at - last_crash_ > kFrozenFrame + 3s) {
        note(fmt::format("screen: message {}'s page played a showing since its last crash; its crashes count anew",
                         crashing_));
        crash_kills_ = 0;
        lone_pin_held_at_.reset();
      }
    }
    const auto page = messages_.find(crashing_);
    if (page == messages_.end() || came_in_.first != crashing_ || came_in_.second <= last_crash_ ||
        now - came_in_.second < 1500ms ||
        now - came_in_.second > std::chrono::seconds(page->second.duration) - 1500ms)
      return;
    const auto web = web_processes(crash_gap_seen_ ? kWebProcessAge : kFrozenFrame);
    if (web.empty() || std::any_of(web.begin(), web.end(), [&](pid_t p) { return crash_killed_.contains(p); })) return;
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    crash_killed_.insert(web.begin(), web.end());
    crash_gap_seen_ = false;
    // A player started since the last crash knows no strike of the page's: it counts anew.
    if (crash_kills_ > 0 && last_start_ > last_crash_) {
      note(fmt::format("screen: the player started since message {}'s last crash; its crashes count anew", crashing_));
      crash_kills_ = 0;
      lone_pin_held_at_.reset();
    }
    last_crash_ = own_crash_ = now;
    disturb_reload();
    ++crash_kills_;
    if (crash_kills_ == 2 && lone_pin_ == crashing_) {
      lone_pin_held_at_ = now;
      lone_pin_plays_until_ = now + 10s;
    }
    note(fmt::format("screen: message {}'s page shown, its web processes killed ({} time(s))", crashing_, crash_kills_));
    if (crash_kills_ == 3)
      fault(fmt::format("message {}'s page crashed its web process twice and is shown a third time", crashing_));
  }

  // Only pins play (or did a moment ago): a pin's window is open, or a category's message is
  // pinned as well, or was until a pass and a showing ago.
  bool pins_play(Clock::time_point now) const {
    if (now < pins_released_ || now < lone_pin_plays_until_) return true;
    return std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) {
      // A pin with no window is valid while it lasts.
      return (m.second.category == 0 && (!m.second.window || within_grace(m.first, now))) || m.second.pinned_too;
    });
  }

  // ---- the one-at-a-time category's turns ------------------------------------------------------

  // From now on for seconds, the player's list may change under a showing for a cause of the
  // day's own (a restart, a step of the clock, a pin, a page that blocks, a change to the
  // category): a showing cut short or a turn out of order then is no fault.
  void disturb(int seconds) {
    const auto from = Clock::now(), to = from + std::chrono::seconds(seconds);
    if (!disturbed_.empty() && disturbed_.back().second >= from) disturbed_.back().second = std::max(disturbed_.back().second, to);
    else disturbed_.emplace_back(from, to);
  }
  void disturb_span(Clock::time_point from, Clock::time_point to) {
    if (!disturbed_.empty() && disturbed_.back().second >= from && disturbed_.back().first <= to) {
      disturbed_.back().first = std::min(disturbed_.back().first, from);
      disturbed_.back().second = std::max(disturbed_.back().second, to);
    } else {
      disturbed_.emplace_back(from, to);
    }
  }
  // A web process the day killed: until the player page has loaded again.
  void disturb_reload() { disturb(static_cast<int>((kCrashReload + lag_allowance()).count())); }
  // A start: until it settles (judge_turns goes on while it has not).
  void disturb_start() { disturb(static_cast<int>(kAfterStart.count())); }
  // Past a look's lateness, to the next look.
  static constexpr int kLookMargin = 5;

  // What the day's own pages disturb, from the page's reports: a page made to block freezes the
  // player page from a moment after it comes in until its block ends (the watchdog ends a block
  // longer than it, and the page loads again); a hold or release of a slide changes the list
  // once; a lone crashing pin takes the screen whenever the player does not hold it; the
  // all-categories item plays the one-at-a-time messages again (their turns, not showings).
  void disturb_by_pages(Clock::time_point now) {
    for (const auto& [id, block] : block_pages_) {
      const auto m = messages_.find(id);
      const auto shown = last_shown_.find(id);
      if (shown == last_shown_.end() || (m != messages_.end() && m->second.block_s == 0 && now >= blocks_end_)) continue;
      if (m != messages_.end() && shows_mended(m->second, shown->second)) continue;
      const auto span = block < kWatchdog.count() ? std::chrono::seconds(block) + kBlockDelay + kPageLoadTime + 3s
                                                  : kWatchdog + kCrashReload;
      disturb_span(shown->second - 3s, shown->second + span + lag_allowance());
      note_block_span(shown->second - 3s, shown->second + span + lag_allowance());
    }
    for (std::int64_t id : hang_pages_) {
      const auto m = messages_.find(id);
      const auto shown = last_shown_.find(id);
      if (shown == last_shown_.end() || (m != messages_.end() && m->second.block_s == 0 && now >= hanging_until_)) continue;
      if (m != messages_.end() && shows_mended(m->second, shown->second)) continue;
      // It hangs at some showings only: one that another slide followed did not.
      auto until = shown->second + kWatchdog + kCrashReload + lag_allowance();
      if (const auto next = came_in_after(id, shown->second)) until = std::min(until, *next + std::chrono::seconds(kLookMargin));
      disturb_span(shown->second - 3s, until);
      note_block_span(shown->second - 3s, until);
    }
    for (; holds_seen_ < log_.size(); ++holds_seen_) {
      const LogLine& l = log_[holds_seen_];
      const bool out = l.text.find(": held out of the rotation") != std::string::npos;
      const auto back = l.text.find("goes back into the rotation");
      if (!out && back == std::string::npos) continue;
      disturb_span(l.read_at - 3s, l.read_at + std::chrono::seconds(kLookMargin));
      const auto at = l.text.find("slide ");
      if (at == std::string::npos) continue;
      const std::string slide = l.text.substr(at + 6, l.text.find_first_of(" :", at + 6) - at - 6);
      if (out) held_slides_.insert(slide);
      else held_slides_.erase(slide);
    }
    if (lone_pin_ && !held_slides_.contains(std::to_string(lone_pin_))) disturb(kLookMargin);
    if (all_item_ || now < all_item_until_) {
      if (!turns_disturbed_.empty() && turns_disturbed_.back().second >= now - 3s)
        turns_disturbed_.back().second = now + std::chrono::seconds(kLookMargin);
      else
        turns_disturbed_.emplace_back(now - 3s, now + std::chrono::seconds(kLookMargin));
    }
  }
  // When the page reported another slide coming in after since; none when it has not.
  std::optional<Clock::time_point> came_in_after(std::int64_t id, Clock::time_point since) const {
    std::optional<Clock::time_point> first;
    for (auto it = log_.rbegin(); it != log_.rend() && it->read_at > since; ++it) {
      std::smatch found;
      if (std::regex_search(it->text, found, came_in_line()) && std::stoll(found[1]) != id) first = it->read_at;
    }
    return first;
  }
  // A showing of a mended page that began once the player surely had the mended form: no block.
  bool shows_mended(const Message& m, Clock::time_point shown) const {
    return m.block_s == 0 && m.form_served_at && shown > *m.form_served_at + kFormWithin + lag_allowance();
  }
  // When a page the day made to block or hang froze the player page, or may have.
  void note_block_span(Clock::time_point from, Clock::time_point to) {
    if (!block_spans_.empty() && block_spans_.back().second >= from) block_spans_.back().second = std::max(block_spans_.back().second, to);
    else block_spans_.emplace_back(from, to);
  }
  bool block_froze(Clock::time_point at) const {
    return std::any_of(block_spans_.begin(), block_spans_.end(), [&](const auto& b) { return b.first <= at && at <= b.second; });
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> block_spans_;
  std::size_t holds_seen_ = 0;
  std::set<std::string> held_slides_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> turns_disturbed_;
  bool turns_disturbed_between(Clock::time_point from, Clock::time_point to) const {
    return disturbed_between(from, to) || std::any_of(turns_disturbed_.begin(), turns_disturbed_.end(), [&](const auto& d) {
             return d.first <= to && d.second >= from;
           });
  }

  bool disturbed_between(Clock::time_point from, Clock::time_point to) const {
    return std::any_of(disturbed_.begin(), disturbed_.end(), [&](const auto& d) { return d.first <= to && d.second >= from; });
  }
  // The one-at-a-time category's own list changed (its turns may change, not other showings).
  bool turns_changed_between(Clock::time_point from, Clock::time_point to) const {
    return disturbed_between(from, to) || std::any_of(one_by_one_changed_.begin(), one_by_one_changed_.end(), [&](const auto& d) {
             return d.first <= to && d.second >= from;
           });
  }

  struct Showing {
    std::string look;
    Clock::time_point began, last;
    std::int64_t id = 0;  // the message wearing the look when it began
  };

  const Message* one_by_one_wearing(std::string_view look) const {
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne && m.look == look) return &m;
    return nullptr;
  }

  // The category's messages in the order the player turns through them: by sort order, then as
  // the list gives them (by id here).
  std::vector<const Message*> one_by_one_order() const {
    std::vector<const Message*> out;
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne) out.push_back(&m);
    std::stable_sort(out.begin(), out.end(), [](const Message* a, const Message* b) { return a->sort < b->sort; });
    return out;
  }

  // Each showing of a one-at-a-time message lasts its duration (less the player's 1 s, a look's
  // second at each end and twice the test's lag), and the next one shown is the next in order,
  // with other slides between: one per turn, none skipped, none twice.
  void judge_turns() {
    const auto now = Clock::now();
    const bool pin_valid = pins_play(now);
    // A pin or a start takes the screen from the list: the showings and turns it overlaps.
    if (pin_valid || !settled(now) || last_screen_ == Screen::loading) disturb(kLookMargin);
    disturb_by_pages(now);
    auto is_one_by_one = [](const std::string& look) {
      return std::find(std::begin(kOneByOneLooks), std::end(kOneByOneLooks), look) != std::end(kOneByOneLooks);
    };
    for (; turn_judged_ < sightings_.size(); ++turn_judged_) {
      const auto& [at, look] = sightings_[turn_judged_];
      if (turn_run_ && (look != turn_run_->look || at - turn_run_->last > 2500ms)) end_showing(at);
      if (!is_one_by_one(look)) {
        others_since_showing_ = true;
        continue;
      }
      if (!turn_run_) {
        const Message* wearing = one_by_one_wearing(look);
        turn_run_ = Showing{look, at, at, wearing ? wearing->id : 0};
      }
      turn_run_->last = at;
    }
    if (turn_run_ && now - turn_run_->last > 2500ms) end_showing(now);
  }

  // How long before a showing began the page reported putting the slide in (within a few
  // seconds; none when it did not).
  Clock::duration loading_before(std::int64_t id, Clock::time_point began) const {
    for (auto it = log_.rbegin(); it != log_.rend() && began - it->read_at < 12s; ++it) {
      std::smatch found;
      if (it->read_at > began || !std::regex_search(it->text, found, came_in_line())) continue;
      return std::stoll(found[1]) == id ? began - it->read_at : Clock::duration{};
    }
    return {};
  }

  void end_showing(Clock::time_point ended) {
    const Showing s = *turn_run_;
    turn_run_.reset();
    const auto late = std::chrono::ceil<std::chrono::seconds>(2 * worst_lateness());
    // An edit of the list never cuts the offer on screen; its own change (text, duration) may.
    const Message* m = one_by_one_wearing(s.look);
    if (m && m->id != s.id) m = nullptr;  // deleted, its look worn by another since
    const bool calm = !disturbed_between(s.began - 3s, ended + 3s) &&
                      !(m && std::any_of(m->changes.begin(), m->changes.end(), [&](Clock::time_point c) {
                        return c >= s.began - std::chrono::seconds(kPass + 15) && c <= ended + 3s;
                      }));
    const double span = std::chrono::duration<double>(s.last - s.began).count();
    // Its time counts from the page's report that it came in; a busy machine may take longer than
    // kPageLoad to draw it.
    const double load = m ? std::max(0.0, std::chrono::duration<double>(loading_before(m->id, s.began)).count() - kPageLoad) : 0;
    if (m && calm) {
      ++showings_judged_;
      judge_showing_from_above(m->id, s.began, s.last, m->duration);
    }
    if (m && calm && span + 3.0 + kPageLoad + load + static_cast<double>(late.count()) < m->duration &&
        turn_reported_.insert("short " + s.look).second)
      fault(fmt::format("message {} ({}) of the one-at-a-time category showed for {:.0f} s of its {} s (at most {} s "
                        "less allowed), while it stood (an edit of its list cuts no offer)",
                        m->id, s.look, span, m->duration, 3 + static_cast<int>(kPageLoad) + late.count()));
    if (previous_turn_ && m && !turns_disturbed_between(previous_turn_->began - 3s, ended + 3s)) {
      const auto order = one_by_one_order();
      const auto now = Clock::now();
      const bool all_playable = std::all_of(order.begin(), order.end(), [&](const Message* o) {
        return showable(*o, previous_turn_->began, screen_now(), kShowWithin) && now - o->changed_at > kShowWithin;
      });
      // The next round goes on after the one shown in the new order (a deleted one: after the
      // nearest one before it that is left); an edit less than a pass before the turn may not
      // have reached the player, so the old order's next counts too.
      const Message* expected = next_offer(order, previous_turn_->id, offer_order_before_);
      const Message* expected_before = nullptr;
      if (turns_changed_between(s.began - std::chrono::seconds(kPass + 15), s.began))
        expected_before = next_offer_before(previous_turn_->id);
      if (all_playable && expected && (!expected_before || expected_before->look != s.look)) {
        ++turns_judged_;
        if (!others_since_showing_ && order.size() > 1 && turn_reported_.insert("turn").second)
          fault(fmt::format("the one-at-a-time category showed {} right after {}, with no other slide between: two in "
                            "one turn",
                            s.look, previous_turn_->look));
        else if (expected->look != s.look && turn_reported_.insert("order").second)
          fault(fmt::format("the one-at-a-time category showed {} after {}; the next in its order is {} (message {})",
                            s.look, previous_turn_->look, expected->look, expected->id));
      }
    }
    previous_turn_ = s;
    others_since_showing_ = false;
  }

  // ---- each showing of a message, by the form its page draws ---------------------------------

  // The form on the screen is the message's current one once the CMS served that with its files
  // kFormWithin ago; a message let go of (deleted, its category off) is not on the screen
  // kGoneWithin after the CMS told the player so (both with the test's lag on top, and only
  // when that long went by with no fault); a showing of a rotation message lasts its
  // duration, as the one-at-a-time rule says, unless it or the screen changed under it.
  void judge_forms() {
    const auto now = Clock::now();
    for (; forms_judged_ < sightings_.size(); ++forms_judged_) {
      const auto& [at, seen] = sightings_[forms_judged_];
      const int form = sighting_forms_[forms_judged_];
      const std::string look = video_look(seen, form);
      if (form_run_ && (at - form_run_->last > 2500ms || look != form_run_->look || (form && form != form_run_->form)))
        end_form_run(at);
      if (form == 0) {
        if (form_run_) form_run_->last = at;  // a look mid-fade: the same showing
        continue;
      }
      if (!form_run_) form_run_ = FormRun{form, look, at, at};
      form_run_->last = at;
      judge_form_seen(at, look, form);
    }
    if (form_run_ && now - form_run_->last > 2500ms) end_form_run(now);
  }

  void judge_form_seen(Clock::time_point at, const std::string& look, int form) {
    const auto owner = form_owner_.find(form);
    if (owner == form_owner_.end() || look == "blocking" || look == "crashing") return;
    const std::int64_t id = owner->second;
    const auto it = messages_.find(id);
    if (it == messages_.end() || !held(it->second)) {
      const auto g = gone_.find(id);
      if (g == gone_.end() || gone_reported_.contains(id)) return;
      const auto told = first_served_after(g->second);
      const auto bound = kGoneWithin + lag_allowance();
      if (told && at > *told + bound && quiet_between(at - bound, at)) ++gone_looks_judged_;
      if (told && at > *told + bound && quiet_between(at - bound, at) && gone_reported_.insert(id).second)
        fault(fmt::format("message {} (#{}), let go of at {:.1f} s, showed at {:.1f} s, {:.0f} s after the CMS served "
                          "{} without it",
                          id, form, std::chrono::duration<double>(g->second.at - start_).count(),
                          std::chrono::duration<double>(at - start_).count(),
                          std::chrono::duration<double>(at - *told).count(), g->second.path));
      return;
    }
    const Message& m = it->second;
    if (!m.form_served_at || m.block_s > 0 || m.look == "crashing") return;
    const auto bound = kFormWithin + lag_allowance();
    // Its current form is judged right as an old one would be judged wrong.
    const bool judged = at > *m.form_served_at + bound && quiet_between(at - bound, at);
    if (judged) ++stale_looks_judged_;
    if (form == m.form) return;
    if (judged && stale_reported_.insert(id).second)
      fault(fmt::format("message {} showed its old form #{} {:.0f} s after the CMS had served \"{}\" and its files",
                        id, form, std::chrono::duration<double>(at - *m.form_served_at).count(), m.text));
  }

  std::optional<Clock::time_point> first_served_after(const Gone& g) const {
    const std::lock_guard lock(served_mutex_);
    for (const auto& s : served_)
      if (s.at > g.at && s.served_ok() && s.path == g.path && (g.category.empty() || s.category == g.category))
        return s.at;
    return std::nullopt;
  }

  void end_form_run(Clock::time_point ended) {
    const FormRun r = *form_run_;
    form_run_.reset();
    const auto owner = form_owner_.find(r.form);
    if (owner == form_owner_.end()) return;
    const auto it = messages_.find(owner->second);
    if (it == messages_.end()) return;
    const Message& m = it->second;
    // Pins, windows, the one-at-a-time category (its own rule), pages made to block or crash
    // and old forms are judged elsewhere.
    if (m.category == 0 || m.category == kOneByOne || m.window || m.block_s > 0 || m.look == "crashing" ||
        r.form != m.form || !held(m) || r.look == "blocking" || r.look == "crashing")
      return;
    if (disturbed_between(r.began - 3s, ended + 3s)) return;
    // Its own change reaches the player within a pass and a render.
    if (std::any_of(m.changes.begin(), m.changes.end(),
                    [&](Clock::time_point c) { return c >= r.began - std::chrono::seconds(kPass + 15) && c <= ended + 3s; }))
      return;
    ++form_showings_judged_;
    judge_showing_from_above(m.id, r.began, r.last, m.duration);
    const auto late = std::chrono::ceil<std::chrono::seconds>(2 * worst_lateness());
    const double span = std::chrono::duration<double>(r.last - r.began).count();
    if (span + 3.0 + kPageLoad + static_cast<double>(late.count()) < m.duration && short_reported_.insert(m.id).second)
      fault(fmt::format("message {} (#{}) showed for {:.0f} s of its {} s (at most {} s less allowed), while it and the "
                        "screen stood",
                        m.id, r.form, span, m.duration, 3 + static_cast<int>(kPageLoad) + late.count()));
  }
  // Judged only after so long with no fault of the line or the screen: a pass that fetches
  // again what a fault cut, its render, and the showing under way.
  static constexpr std::chrono::seconds kFormWithin{kPass + 10};
  // The pass's work and the showing under way (a slide that left the list ends at once).
  static constexpr std::chrono::seconds kGoneWithin{18};

  bool within_grace(std::int64_t id, Clock::time_point at) const {
    auto it = last_valid_.find(id);
    return it != last_valid_.end() && at - it->second <= kWindowGrace;
  }

  void judge_windows() {
    const auto now = Clock::now();
    const auto screen = screen_now();
    // Window texts have whole seconds: the player may open one up to a second early.
    for (const auto& [id, m] : messages_)
      if (m.window && screen >= m.window->from - 2s && screen <= m.window->to + 1s &&
          (schedule_allows(m, screen) || schedule_allows(m, screen + 1s)))
        last_valid_[id] = now;

    for (; judged_ < sightings_.size(); ++judged_) {
      const auto& [at, look] = sightings_[judged_];
      if (look != kWindowLook || outside_reported_) continue;
      // A fade's blend of two colours can come near the window's for one look: a showing is seen
      // in two looks in a row.
      if (judged_ == 0 || sightings_[judged_ - 1].second != kWindowLook || at - sightings_[judged_ - 1].first > 1500ms)
        continue;
      // After a step of the clock the player may show what its old time allowed until it looks.
      if (at < windows_looked_by_) continue;
      ++window_looks_judged_;
      const bool inside = std::any_of(last_valid_.begin(), last_valid_.end(),
                                      [&](const auto& v) { return within_grace(v.first, at); });
      if (!inside) {
        outside_reported_ = true;
        fault(fmt::format("a message with a time window shows outside its window (screen time {})", utc_text(screen)));
      }
    }

    const bool restarting = last_screen_ == Screen::loading || !settled(now) || now < windows_looked_by_;
    const bool pin_valid = pins_play(now);
    const bool blocking = block_froze(now);
    // A pass renders its pages once all its downloads are done: a picture that trickles (its
    // answer is on record only once sent) or is cut holds back the pages whose files came beside it.
    const bool line_fault = day_s() < last_fault_end_s_ || !quiet_between(now - 1s, now);
    // A pin whose page can play takes the screen.
    for (const auto& [id, m] : messages_) {
      if (m.category != 0 || m.look == "crashing" || !showable(m, now, screen, kPinPlayable) || restarting || blocking ||
          line_fault) {
        pin_wait_.erase(id);
      } else if (pins_waited_.insert(id), unseen_too_long(pin_wait_, pin_reported_, id, now, kPinSeen)) {
        fault(fmt::format("pin {} is valid and its page was served more than {} s ago, and for {} s another screen "
                          "showed",
                          id, kPinPlayable.count(), kPinSeen.count()));
      }
    }
    // A rotation message that could play through a whole rotation is seen in it.
    std::chrono::seconds rotation{6 + 1 + 10};  // the module, its fade, a margin
    int one_by_one = 0;
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne && valid_now(m, screen)) one_by_one = std::max(one_by_one, m.duration + 1);
      else if (m.category != 0 && valid_now(m, screen)) rotation += std::chrono::seconds(m.duration + 1);
    rotation += std::chrono::seconds(one_by_one);
    for (const auto& [id, m] : messages_) {
      if (m.category == 0 || !m.window) continue;
      if (!showable(m, now, screen, kRotationPlayable) || restarting || pin_valid || blocking || line_fault ||
          last_screen_ == Screen::no_content) {
        rotation_wait_.erase(id);
      } else if (rotation_waited_.insert(id), unseen_too_long(rotation_wait_, rotation_reported_, id, now, rotation)) {
        fault(fmt::format("message {} is inside its window and served, and a whole rotation ({} s) went by without it",
                          id, rotation.count()));
      }
    }
  }

  // For a message that should be on the screen: true once, when the window look has not been
  // seen for longer than bound since its wait began (or since it was last seen).
  bool unseen_too_long(std::map<std::int64_t, Clock::time_point>& waits, std::set<std::int64_t>& reported,
                       std::int64_t id, Clock::time_point now, Clock::duration bound) const {
    auto& since = waits.try_emplace(id, now).first->second;
    // A 2 s slide runs about a second between fades, which the looks can miss: the page's report
    // that it came in counts too.
    const auto shown = last_shown_.find(id);
    if (seen_since(kWindowLook, since) || (shown != last_shown_.end() && shown->second >= since)) {
      since = now;
      return false;
    }
    return now - since > bound && reported.insert(id).second;
  }
  // A rotation message joins the list within a pass's work of its window opening or its
  // files arriving; the rotation it then waits for is counted on top.
  static constexpr std::chrono::seconds kRotationPlayable{10};
  // A pin is due at its window's opening and takes the screen at the end of the slide under way
  // (6 s at most, or the module's) and its fade; its list and files served this long ago and its
  // window open this long, it must show within kPinSeen.
  static constexpr std::chrono::seconds kPinPlayable{8}, kPinSeen{15};

  void track_end(double after_s) { last_fault_end_s_ = std::max(last_fault_end_s_, day_s() + after_s); }
  void slow_images(int n) {
    cms_->on("/api/GetFile/GetImage",
             {.content_type = "image/png", .trickle_piece = 10 * 1024, .trickle_interval = 100ms, .times = n});
    track_end(40);
  }
  void cut_images(int n) {
    cms_->on("/api/GetFile/GetImage", {.content_type = "image/png", .cut_after = 1000, .times = n});
    track_end(5);
  }
  void set_restart_cron(const std::string& cron) {
    auto record = cms_->player(std::string(kCode));
    if (!record) return;
    (*record)["RestartCron"] = cron;
    cms_->add_player(*record);
  }
  void set_step(int s) {
    if (s != step_s_) clock_stepped_ = Clock::now();
    // The player lets go of a hold when its clock goes back before the hold began: a page that
    // crashed twice may then crash twice again.
    if (s < step_s_ && crashing_ && crash_kills_ >= 2) {
      note(fmt::format("screen: the clock went back past message {}'s hold; its crashes count anew", crashing_));
      crash_kills_ = 0;
      lone_pin_held_at_.reset();
    }
    step_s_ = s;
    std::ofstream(step_file_) << s << "\n";
    // The player looks at its windows again at its next pass after a step, at the latest.
    windows_looked_by_ = Clock::now() + std::chrono::seconds(kPass);
  }
  Clock::time_point windows_looked_by_;

  // Ticks until the first content played; false when it did not within the bound.
  bool first_content() {
    const auto until = Clock::now() + 150s;
    while (Clock::now() < until) {
      step();
      if (content_played_) return true;
    }
    return false;
  }

  // Runs the day: its events at their times, the faults' ends, then the wait for convergence.
  void run_day() {
    for (int i = 0, n = between(2, 3); i < n; ++i) {
      Message m = new_message(kCategories[i % 2]);
      messages_[m.id] = m;
    }
    for (int i = 0, n = between(2, 3); i < n; ++i) {
      Message m = new_message(kOneByOne);
      m.sort = i + 1;
      messages_[m.id] = m;
    }
    for (std::int64_t c : {kCategories[0], kCategories[1], kOneByOne}) {
      categories_on_.insert(c);
      category_on_since_[c] = Clock::now() - 1h;
    }
    align_hours_clock();
    publish({}, true);
    for (auto& [id, m] : messages_) m.changed_at = Clock::time_point{};
    note(fmt::format("the first pairing, with {} messages", messages_.size()));
    start_player();
    last_start_ = Clock::now();
    if (!first_content()) {
      fault("no content within 150 s of the first start");
      return;
    }
    day_start_ = Clock::now();
    for (double at = between(3, 8); at < length_s_; at += long_day_ ? between(15, 40) : between(3, 12))
      plan(at, "", [this] { draw_event(); });
    while (!queue_.empty()) {
      const Planned next = queue_.top();
      if (day_s() < next.at_s) {
        step();
        continue;
      }
      queue_.pop();
      if (!next.what.empty()) note(next.what);
      next.act();
    }
    // Every fault has ended (a shaped answer that no request took by then is dropped: a picture
    // fault when no picture was fetched); convergence is owed within two passes and the
    // downloads and renders they bring.
    while (day_s() < last_fault_end_s_) step();
    cms_->clear_replies();
    for (const auto limit = Clock::now() + 2 * slow_download_time(); slow_picture_owed() && Clock::now() < limit;)
      step();
    // An answer held back when the faults ended is still owed its hold (at most 65 s).
    for (const auto held_until = Clock::now() + 70s; held_waiting() && Clock::now() < held_until;) step();
    note("the last fault has ended");
    const auto bound = kConverge;
    const auto until = Clock::now() + bound;
    std::string wrong = mismatch(), lost = list_not_made_good();
    while ((!wrong.empty() || !lost.empty()) && Clock::now() < until) {
      step();
      wrong = mismatch();
      lost = list_not_made_good();
    }
    if (!wrong.empty()) fault(fmt::format("no convergence {} s after the last fault: {}", bound.count(), wrong));
    else note("converged");
    if (!lost.empty()) fault("a failed message list was never made good: " + lost);
    // A whole rotation with nothing happening, so that every showing and turn rule judges the
    // player's settled list; and the windows still open play out, so that the window rules
    // judge them.
    // The rotation begins once what the day's own events excuse is over.
    // A day with opening hours goes on until the screen has closed and opened again.
    for (const auto until = Clock::now() + 6min; hours_owed() && Clock::now() < until;) step();
    Clock::time_point calm = std::max({Clock::now(), pins_released_, blocks_end_});
    for (const auto& d : disturbed_) calm = std::max(calm, std::min(d.second, Clock::now() + 40s));
    const auto tail_until = Clock::now() + 110s;
    // At most 45 s, to keep a day short: a day's last excuse ends within 30 s or so.
    const auto rotation_until = std::min(calm + one_rotation() + kClosingExtra, Clock::now() + 45s + kClosingExtra);
    auto open_window = [this] {
      return std::any_of(messages_.begin(), messages_.end(), [this](const auto& m) {
        return m.second.window && screen_now() <= m.second.window->to + kWindowGrace;
      });
    };
    note(open_window() ? "a rotation goes by and the open windows play out" : "a rotation goes by");
    while ((open_window() || Clock::now() < rotation_until) && Clock::now() < tail_until) step();
  }

  // The module, every valid slide of the play-all categories and one of the one-at-a-time
  // category, each with its fade, and a look's margin at each end.
  std::chrono::seconds one_rotation() const {
    int seconds = 6 + 1 + 3, one_by_one = 0;
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne && valid_now(m, screen_now())) one_by_one = std::max(one_by_one, m.duration + 1);
      else if (m.category != 0 && valid_now(m, screen_now())) seconds += m.duration + 1;
    return std::chrono::seconds(seconds + one_by_one);
  }

  static constexpr const char* kNoRestart = "0 0 0 1 1 *";
  // The routes of a pass, the lists more often.
  static constexpr const char* kRoutes[] = {"/api/Player/GetPlayer",
                                            "/api/Player/GetPlaylistHtmlModified",
                                            "/api/Player/GetPlaylistHtmlModified",
                                            "/api/Player/GetMessagesHtmlByPlayer",
                                            "/api/Player/GetMessagesHtmlByCategory",
                                            "/api/Player/GetMessagesHtmlByCategory",
                                            "/api/Player/GetMessagesHtmlByCategory",
                                            "/api/Player/GetMessageModified",
                                            "/api/Player/GetMessageModified",
                                            "/api/Player/GetPinnedMessagesHtmlByPlayer",
                                            "/api/Player/GetPinnedMessagesHtmlByPlayer",
                                            "/api/GetFile/GetImage",
                                            "/html-template/picture.html",
                                            "/html-module/feed.html"};

  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  int length_s_ = 50;
  const bool long_day_ = long_day();
  fs::path step_file_;
  int step_s_ = 0;
  std::unique_ptr<fake_cms::FakeCms> cms_, updates_;
  int cms_port_ = 0;
  std::map<std::int64_t, Message> messages_;
  std::set<std::int64_t> categories_on_;
  std::map<std::int64_t, Clock::time_point> category_on_since_;
  std::string playlist_date_ = "2024-01-01T00:00:00";
  std::string module_page_ = module_page();
  int module_version_ = 0, edits_ = 0;
  std::int64_t next_message_ = 701, next_attachment_ = 7001;
  mutable std::mutex served_mutex_;
  std::vector<Served> served_;
  std::priority_queue<Planned, std::vector<Planned>, std::greater<>> queue_;
  int seq_ = 0;
  double last_fault_end_s_ = 0;
  Clock::time_point day_start_, last_start_, blocks_end_, pins_released_, last_crash_;
  std::int64_t crashing_ = 0;  // the message whose page crashes its web process
  int crash_kills_ = 0;
  // A crashing page lasts long enough to be found alone on the page between two fades.
  static constexpr int kCrashingDuration = 6;
  std::size_t crash_log_seen_ = 0;
  std::pair<std::int64_t, Clock::time_point> came_in_{0, {}};  // the slide the page put in last
  static const std::regex& came_in_line() {
    static const std::regex line(R"(page: slide (\d+) comes in)");
    return line;
  }
  std::vector<std::pair<double, std::string>> events_;
  // The window rules: when each windowed message was last valid on the screen's clock, the
  // sightings judged so far, and since when a pin or rotation message waits to be seen.
  std::map<std::int64_t, Clock::time_point> last_valid_, pin_wait_, rotation_wait_;
  std::size_t judged_ = 0, held_judged_ = 0;
  // The hold rule: the colour on the screen since when, and the holds counted per colour.
  std::string run_look_;
  Clock::time_point run_began_, run_last_;
  bool run_counted_ = false;
  std::map<std::string, int> holds_;
  Clock::time_point hold_run_judged_;
  int holds_judged_ = 0;
  std::set<std::string> held_reported_;
  // The turns rule: disturbances of the player's list, the showing under way and the last one.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> disturbed_, one_by_one_changed_;
  std::size_t turn_judged_ = 0;
  std::optional<Showing> turn_run_, previous_turn_;
  bool others_since_showing_ = false;
  std::set<std::string> turn_reported_;
  std::string one_by_one_published_;
  int showings_judged_ = 0, turns_judged_ = 0;
  bool outside_reported_ = false;
  std::set<std::int64_t> pin_reported_, rotation_reported_;
  // The messages each window rule waited for, and the looks the outside-window rule judged.
  std::set<std::int64_t> pins_waited_, rotation_waited_;
  int window_looks_judged_ = 0;
  // The forms: whose each number is; the messages let go of.
  int next_form_ = 1;
  std::map<int, std::int64_t> form_owner_;
  std::map<std::int64_t, Gone> gone_;
  Clock::time_point module_changed_at_;
  // The showing rules: the showing of one form under way, the sightings judged, the faults told.
  struct FormRun {
    int form;
    std::string look;
    Clock::time_point began, last;
  };
  std::optional<FormRun> form_run_;
  std::size_t forms_judged_ = 0;
  std::set<std::int64_t> stale_reported_, gone_reported_, short_reported_;
  int form_showings_judged_ = 0, stale_looks_judged_ = 0, gone_looks_judged_ = 0;
  // The category whose message list fails for good, and the convergence owed after each change.
  std::set<std::int64_t> failing_;
  struct Check {
    Clock::time_point since, due;
    double day_s;
  };
  std::vector<Check> checks_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> faulted_;
  bool check_reported_ = false;
  int checks_judged_ = 0;

  // ---- the judge's own: restarts, held answers, the day's own crashes and blocks, showings ----

  std::set<int> events_only_;

  // "S M * * * *": once an hour, at the minute and second of t (whole-hour zones alike).
  static std::string hourly_at(SysClock::time_point t) {
    const std::string text = utc_text(t);  // 2024-01-01T10:00:00
    return fmt::format("{} {} * * * *", std::stoi(text.substr(17, 2)), std::stoi(text.substr(14, 2)));
  }
  void cut_power() {
    disturb_start();
    faulted(40);
    kill_players();
    player_ends_.push_back(Clock::now());
    start_player();
    last_start_ = Clock::now();
  }
  // The power cut once the CMS has served the player its record since set_at (tries left, 5 s
  // apart).
  void cut_power_once_served(Clock::time_point set_at, double after_s, int tries) {
    plan_end(after_s, "", [this, set_at, tries] {
      const bool had = [&] {
        const std::lock_guard lock(served_mutex_);
        return std::any_of(served_.begin(), served_.end(), [&](const Served& s) {
          return s.at > set_at && s.served_ok() && s.path == "/api/Player/GetPlayer";
        });
      }();
      if (!had && tries > 0) return cut_power_once_served(set_at, 5, tries - 1);
      note("screen: a power cut, so the player reads its restart schedule at its start");
      cut_power();
    });
  }
  // A restart the player made itself (its schedule) is a start like the day's own.
  void note_restarts() {
    const std::size_t fired = log_count("scheduled restart firing");
    if (fired <= restarts_fired_) return;
    restarts_fired_ = fired;
    note("screen: the scheduled restart fires");
    player_ends_.push_back(Clock::now());
    disturb_start();
    faulted(40);
    last_start_ = Clock::now();
  }
  // The player's own restart (no player page for a while, or a window thread that stopped
  // answering) is a start too; judge_videos counts it as the player's end.
  void note_own_restarts() {
    const std::size_t gave_up = log_count("the player restarts");
    if (gave_up <= own_restarts_) return;
    own_restarts_ = gave_up;
    note("screen: the player restarts itself");
    disturb_start();
    faulted(40);
    last_start_ = Clock::now();
  }
  std::size_t restarts_fired_ = 0, own_restarts_ = 0;
  static constexpr int kRestartQuiet = 60;  // no scheduled restart so soon after a start

  // The requests whose answer the line holds back, at their arrival; answered ones are counted
  // by the observer when the head goes out.
  void note_held() {
    const auto requests = cms_->requests();
    const std::lock_guard lock(served_mutex_);
    for (; requests_seen_ < requests.size(); ++requests_seen_)
      if (requests[requests_seen_].head_delay.count() > 0) held_asked_.push_back(Clock::now());
  }
  bool held_waiting() const {
    const std::lock_guard lock(served_mutex_);
    return held_answered_ < held_asked_.size();
  }
  std::size_t requests_seen_ = 0, held_answered_ = 0;
  std::vector<Clock::time_point> held_asked_;

  // Whether the player's log since offset says its page loaded: the page tells the player it is
  // ready, or reports a slide it put in.
  bool player_page_loaded_since(std::uintmax_t offset) const {
    std::ifstream in(log_file(), std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(offset <= size ? offset : 0));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return text.find("renderer ready") != std::string::npos || text.find("page: slide ") != std::string::npos;
  }

  // A blank or frozen mixed frame the day made itself: a web process it killed (the player page
  // loads again), or a page it made block caught in its fade.
  bool own_blank() const {
    const auto now = Clock::now();
    if (now - own_crash_ < kCrashReload + lag_allowance()) return true;
    // A block may freeze the page before its colour shows (in a fade); the player then ends the
    // page's web process and loads it again, as after a crash.
    const bool block_runs = now < blocks_end_ || std::any_of(messages_.begin(), messages_.end(),
                                                             [](const auto& m) { return m.second.block_s > 0; });
    if (block_runs && log_has_since("has not answered for", now - kCrashReload - lag_allowance())) return true;
    // A block may freeze the page's fade before a look sees its colour: the page's report that
    // it came in tells the showing (its block begins 1.5 s after it loads).
    for (const auto& [id, block] : block_pages_) {
      const auto m = messages_.find(id);
      const auto shown = last_shown_.find(id);
      if (m == messages_.end() || shown == last_shown_.end()) continue;
      if (m->second.block_s == 0 && now >= blocks_end_) continue;
      if (now - shown->second < std::chrono::seconds(block + 3) + kBlockDelay + kPageLoadTime + lag_allowance())
        return true;
    }
    for (auto it = sightings_.rbegin(); it != sightings_.rend() && now - it->first < 60s; ++it)
      if (it->second == "blocking") {
        int block = 0;
        for (const auto& [id, m] : messages_) block = std::max(block, m.block_s);
        if (block == 0) block = 40;  // mended since: its last block may still run
        return now - it->first < std::chrono::seconds(block + 3) + lag_allowance();
      }
    return false;
  }
  Clock::time_point own_crash_;
  // The pages the day made to block, for how long each block lasts, and those made to hang.
  std::map<std::int64_t, int> block_pages_;
  std::set<std::int64_t> hang_pages_;
  static constexpr auto kBlockDelay = 1500ms;  // a blocking page blocks so long after it loads
  static constexpr auto kPageLoadTime = 2s;
  // The player page loads again after a crash, or the watch reloads it (3, 6, 12 s).
  static constexpr auto kCrashReload = 15s;
  static constexpr auto kRunningPageAge = std::chrono::seconds(10);
  // A slide's time counts from its announcement, while its page still loads.
  static constexpr double kPageLoad = 2;
  // The closing rotation goes on so long again, to judge more showings.
  static constexpr auto kClosingExtra = 25s;

  // The loading card stays only while a start takes.
  void judge_loading() {
    const auto now = Clock::now();
    if (last_screen_ != Screen::loading) {
      loading_since_.reset();
      return;
    }
    if (!loading_since_) loading_since_ = now;
    const auto bound = kLoadingLimit + lag_allowance();
    if (now - *loading_since_ > bound && !loading_reported_) {
      loading_reported_ = true;
      fault(fmt::format("the loading card stayed {} s after a start",
                        std::chrono::duration_cast<std::chrono::seconds>(now - *loading_since_).count()));
    }
  }
  std::optional<Clock::time_point> loading_since_;
  bool loading_reported_ = false;
  static constexpr auto kLoadingLimit = 60s;

  // Every valid message that was served shows within a rotation and a pass (the one-at-a-time
  // category's within as many rotations as it has messages), some form of it.
  void judge_shown() {
    const auto now = Clock::now();
    const auto screen = screen_now();
    for (; shown_seen_ < sightings_.size(); ++shown_seen_)
      if (const auto owner = form_owner_.find(sighting_forms_[shown_seen_]); owner != form_owner_.end()) {
        auto [last, first] = last_shown_.try_emplace(owner->second, sightings_[shown_seen_].first);
        // A new showing of a message the rule waited for.
        if ((first || sightings_[shown_seen_].first - last->second > 2500ms) && show_wait_.contains(owner->second))
          ++shown_judged_;
        last->second = sightings_[shown_seen_].first;
      }
    // A 2 s slide runs about a second, which a look a second can miss in its fades: the page's own
    // report that the slide came in counts as a showing too.
    for (; shown_log_seen_ < log_.size(); ++shown_log_seen_) {
      std::smatch found;
      if (!std::regex_search(log_[shown_log_seen_].text, found, came_in_line())) continue;
      const std::int64_t id = std::stoll(found[1]);
      auto [last, first] = last_shown_.try_emplace(id, log_[shown_log_seen_].read_at);
      if (!first) last->second = std::max(last->second, log_[shown_log_seen_].read_at);
    }
    // A start (the day's or the player's own) begins the rotation anew; a crash the day makes may
    // too.
    // A crashing page or a block only while it reloads or freezes the page.
    const bool off = last_screen_ == Screen::loading || !settled(now) || pins_play(now) || block_froze(now) ||
                     last_screen_ == Screen::no_content || now - own_crash_ < kCrashReload + lag_allowance() ||
                     // a late or failed answer (a template, a file) may hold a page back until it ends
                     day_s() < last_fault_end_s_ || !quiet_between(now - 1s, now);
    int one_by_one = 0;
    for (const auto& [id, m] : messages_)
      if (m.category == kOneByOne && valid_now(m, screen)) ++one_by_one;
    const auto rotation = one_rotation();
    for (const auto& [id, m] : messages_) {
      // A webview message draws no form; its own rule judges it.
      if (off || m.category == 0 || m.window || m.look == "crashing" || m.webview() ||
          !showable(m, now, screen, kRotationPlayable)) {
        show_wait_.erase(id);
        continue;
      }
      auto& since = show_wait_.try_emplace(id, now).first->second;
      if (auto seen = last_shown_.find(id); seen != last_shown_.end() && seen->second >= since) since = now;
      const auto bound = (m.category == kOneByOne ? std::max(one_by_one, 1) : 1) * rotation +
                         std::chrono::seconds(kPass) + lag_allowance();
      if (now - since < bound) continue;
      since = now;
      if (shown_reported_.insert(id).second)
        fault(fmt::format("message {} (#{}) is valid and was served, and {} s (a rotation and a pass) went by "
                          "without it on the screen",
                          id, m.form, std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    }
  }
  std::size_t shown_seen_ = 0, shown_log_seen_ = 0;
  std::map<std::int64_t, Clock::time_point> last_shown_, show_wait_;
  std::set<std::int64_t> shown_reported_;
  int shown_judged_ = 0;

  // ---- videos: a video message whose file is replaced while it plays, and a module page playing
  // a video through the proxy ------------------------------------------------------------------

  // A video page before its video moves is the same showing as after.
  std::string video_look(const std::string& seen, int form) const {
    if (seen != "still" || !form) return seen;
    const auto owner = form_owner_.find(form);
    const auto it = owner == form_owner_.end() ? messages_.end() : messages_.find(owner->second);
    return it != messages_.end() && it->second.video ? it->second.look : seen;
  }
  std::int64_t video_message() const {
    for (const auto& [id, m] : messages_)
      if (m.video && !failing_.contains(m.category) && held(m)) return id;
    return 0;
  }
  Picture new_video(std::string_view look) {
    Picture v{.id = next_attachment_++, .bytes = day_videos_[videos_made_++ % 2], .look = std::string(look), .ext = "webm"};
    v.name_once();
    return v;
  }
  // The next file download comes at a few MiB/s, as a video comes down an ordinary line.
  void pace_video_download() {
    cms_->on("/api/GetFile/GetImage",
             {.content_type = "video/webm", .trickle_piece = 256 * 1024, .trickle_interval = 100ms, .times = 1});
    track_end(20);
  }
  // The operator replaces the video's file (a new form in a new colour) while it is on the screen,
  // or after a while when it does not show.
  void replace_video_while_shown(std::int64_t id, int tries) {
    auto it = messages_.find(id);
    if (it == messages_.end() || !it->second.video) return;
    Message& m = it->second;
    const bool shown = !sightings_.empty() && sightings_.back().second == m.look &&
                       Clock::now() - sightings_.back().first < 1500ms;
    if (!shown && tries > 0) {
      plan(day_s() + 1, "", [this, id, tries] { replace_video_while_shown(id, tries - 1); });
      return;
    }
    m.look = m.look == "film" ? "reel" : "film";
    m.video = new_video(m.look);
    new_form(m, words(m));
    note(fmt::format("operator: video message {}'s file replaced{} ({}, #{})", id, shown ? " while it plays" : "",
                     m.look, m.form));
    pace_video_download();
    publish({id}, false);
  }

  // A video page that shows its still colour (its video not moving) longer than a start takes
  // is a video that does not play: frozen, stalled, or its file gone under it. The host of the
  // proxied video sends it about once in the cache's life.
  void judge_videos() {
    for (; still_judged_ < sightings_.size(); ++still_judged_) {
      const auto& [at, look] = sightings_[still_judged_];
      if (look != "still") continue;
      if (!still_since_ || at - still_last_ > 2500ms) {
        still_since_ = at;
        still_form_ = 0;
      }
      still_last_ = at;
      if (sighting_forms_[still_judged_]) still_form_ = sighting_forms_[still_judged_];
    }
    const auto now = Clock::now();
    if (still_since_ && !still_reported_ && now - still_last_ < 2500ms && settled(now) &&
        still_last_ - *still_since_ > kStillLimit + lag_allowance() &&
        !disturbed_between(*still_since_ - 3s, still_last_)) {
      still_reported_ = true;
      const auto owner = form_owner_.find(still_form_);
      still_pending_ = StillPending{
          fmt::format("{} showed no moving picture for {:.0f} s",
                      owner != form_owner_.end() ? fmt::format("message {} (#{})", owner->second, still_form_)
                                                 : std::string("the module's proxied video"),
                      std::chrono::duration<double>(still_last_ - *still_since_).count()),
          *still_since_};
    }
    // A web engine frozen whole (on a loaded machine) also stops the video; the player's
    // watchdog ends it within its 30 s, which the day notes. Any other stop is the video's.
    if (still_pending_) {
      if (log_has_since("has not answered for", still_pending_->since)) {
        note("the web engine froze while " + still_pending_->what + "; the player's watchdog ended it");
        still_pending_.reset();
      } else if (now - still_pending_->since > kWatchdogWait + lag_allowance()) {
        settle_videos();
      }
    }
    if (const std::size_t gave_up = log_count("the player restarts"); gave_up > player_gave_up_) {
      player_gave_up_ = gave_up;
      player_ends_.push_back(now);
    }
    if (video_host_ && !host_reported_ && !proxy_expiry_) {
      const auto fetches = video_host_->fetches(std::string(kProxiedVideo));
      const double sent = static_cast<double>(counted_bytes(fetches, player_ends_));
      const double size = static_cast<double>(proxied_video_.size());
      // Each cache life of a long day may fetch it once more.
      const double lives = long_day_ ? 1 + seconds() / kLongDayTtl : 1;
      if (sent > 1.2 * size * lives) {
        host_reported_ = true;
        fault(fmt::format("the host sent {:.2f}x the proxied video's size ({} of {} bytes) within one cache life; "
                          "its requests:\n{}",
                          sent / size, static_cast<std::size_t>(sent), proxied_video_.size(),
                          fetch_log(fetches, player_ends_, start_)));
      }
    }
  }
  // Made once for the day before it begins: two files for the video message (about 9 MiB), one
  // for the host (about 23 MiB: the engine reads it in turns).
  void make_videos() {
    const fs::path dir = root_ / "videos";
    fs::create_directories(dir);
    day_videos_[0] = day_video(dir, 56);
    day_videos_[1] = day_video(dir, 60);
    proxied_video_ = day_video(dir, 32, 1280, 720);
    if (proxied_video_.empty()) return;
    tls_ = testing_support::make_test_tls(dir);
    video_host_ = std::make_unique<testing_support::PacedHost>(
        tls_, std::map<std::string, std::string>{{std::string(kProxiedVideo), proxied_video_}}, kVideoLine);
    extra_env_.push_back("ORV_TEST_CA_FILE=" + tls_.ca_cert.string());
  }
  static constexpr std::string_view kProxiedVideo = "/film.webm";
  static constexpr std::size_t kVideoLine = std::size_t{3} << 20;
  // A video starts within this (its page loads, the file opens); a stall shows at once.
  static constexpr std::chrono::seconds kStillLimit{4};
  // The player's watchdog ends a web process silent for 30 s; its line comes a little later.
  static constexpr std::chrono::seconds kWatchdogWait{36};
  struct StillPending {
    std::string what;
    Clock::time_point since;
  };
  std::optional<StillPending> still_pending_;
  void settle_videos() {
    if (!still_pending_) return;
    fault("a video did not play: " + still_pending_->what);
    still_pending_.reset();
  }
  std::string day_videos_[2], proxied_video_;
  testing_support::TlsFiles tls_;
  std::unique_ptr<testing_support::PacedHost> video_host_;
  bool module_video_ = false, still_reported_ = false, host_reported_ = false;
  std::size_t still_judged_ = 0;
  std::optional<Clock::time_point> still_since_;
  Clock::time_point still_last_;
  int still_form_ = 0, videos_made_ = 0;
  // When the player ended (the day's kills, restarts it made or saw): a fill under way died then.
  std::vector<Clock::time_point> player_ends_;
  std::size_t player_gave_up_ = 0;

  // ---- pages that misbehave, and lists edited under the screen -----------------------------------

  static constexpr std::int64_t kPublished = 5;  // a category only the player's published list names
  static constexpr std::chrono::seconds kFrozenFrame{6};
  static constexpr std::chrono::seconds kLaunched{1};  // a web process this old has been launched

  // A message the day may make misbehave: an ordinary page of a category, no window.
  static bool ordinary(const Message& m) {
    return m.block_s == 0 && !m.window && m.look != "crashing" && m.look != "dialog" && m.look != "hanging" &&
           m.look != "blocking" && !m.webview();
  }
  // One of the play-all categories' ordinary messages that is a page of its own (a video
  // message's page is its video's); 0 when there is none.
  std::int64_t ordinary_rotation_message() {
    std::vector<std::int64_t> out;
    for (std::int64_t id : ids(false))
      if (messages_[id].category != kOneByOne && ordinary(messages_[id]) && !messages_[id].video) out.push_back(id);
    return out.empty() ? 0 : out[below(out.size())];
  }
  std::pair<std::string, std::optional<Picture>> wearing(const Message& m) const { return {m.look, m.picture}; }
  void put_back(std::int64_t id, const std::pair<std::string, std::optional<Picture>>& was) {
    auto it = messages_.find(id);
    if (it == messages_.end()) return;
    it->second.look = was.first;
    it->second.picture = was.second;
    new_form(it->second, fmt::format("Mended {}", edits_++));
    publish({id}, false);
  }

  // The other rotation messages must keep showing for seconds (an offer at its turns): a slide
  // held for another's fault stops showing for minutes.
  void owe_others(std::int64_t culprit, const std::string& why, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (const auto& [id, m] : messages_)
      if (id != culprit && m.category != 0 && ordinary(m))
        owed_[id] = Owed{why, Clock::now(), until};
    owed_[kModuleOwed] = Owed{why, Clock::now(), until};
  }
  static constexpr std::int64_t kModuleOwed = -kModule;  // the module's slide, seen by its colour

  // A message seen on the screen (by its form) since then.
  bool form_seen_since(std::int64_t id, Clock::time_point since) const {
    for (std::size_t i = sightings_.size(); i-- > 0 && sightings_[i].first >= since;)
      if (id == kModuleOwed && sightings_[i].second == "module") return true;
      else if (auto o = form_owner_.find(sighting_forms_[i]); o != form_owner_.end() && o->second == id) return true;
    return false;
  }

  // A category taken off the playlist while one of its messages moves to the other category.
  void take_category_off() {
    const std::int64_t c = kCategories[below(2)], to = c == kCategories[0] ? kCategories[1] : kCategories[0];
    if (!categories_on_.contains(c) || !categories_on_.contains(to) || failing_.contains(c) || failing_.contains(to))
      return;
    std::vector<std::int64_t> movable;
    for (const auto& [id, m] : messages_)
      if (m.category == c && ordinary(m) && !m.pinned_too && !m.player_too) movable.push_back(id);
    if (movable.empty()) return;
    const std::int64_t moved = movable[below(movable.size())];
    messages_[moved].category = to;
    categories_on_.erase(c);
    for (const auto& [id, m] : messages_)
      if (m.category == c && !held(m)) gone_[id] = {Clock::now(), "/api/Player/GetPlaylistHtmlModified", ""};
    category_event_ = true;
    note(fmt::format("operator: category {} taken off the playlist, its message {} moved to category {}", c, moved, to));
    publish({moved}, true);
    const int lasts = between(30, 45);
    owed_[moved] = Owed{fmt::format("moved from category {} to {}", c, to), Clock::now(), Clock::now() + std::chrono::seconds(lasts)};
    plan_end(lasts, fmt::format("operator: message {} deleted", moved), [this, moved, c, to] {
      gone_[moved] = {Clock::now(), "/api/Player/GetMessagesHtmlByCategory", std::to_string(to)};
      owed_.erase(moved);
      messages_.erase(moved);
      publish({}, true);
      plan_end(between(10, 20), fmt::format("operator: category {} back on the playlist", c), [this, c] {
        categories_on_.insert(c);
        for (const auto& [id, m] : messages_)
          if (m.category == c) gone_.erase(id);
        category_on_since_[c] = Clock::now();
        category_event_over();
        publish({}, true);
      });
    });
  }

  // A category event is over; a list fails again only a while after it (event 22).
  void category_event_over() {
    category_event_ = false;
    category_event_end_ = Clock::now();
  }

  // A category the player plays only as published, under an all-categories item: switched off
  // while one of its messages moves to a category of the playlist.
  void publish_then_switch_off() {
    const std::int64_t to = open_category();
    if (!categories_on_.contains(to)) return;
    std::set<std::int64_t> added;
    for (int i = 0; i < 2; ++i) {
      Message m = new_message(kPublished);
      added.insert(m.id);
      messages_[m.id] = m;
    }
    categories_on_.insert(kPublished);
    category_on_since_[kPublished] = Clock::now();
    all_item_ = true;
    category_event_ = true;
    note(fmt::format("operator: category {} published with messages {} and {}, played by an all-categories item",
                     kPublished, *added.begin(), *added.rbegin()));
    // Every message plays twice a rotation now: the turns of the one-at-a-time category are not
    // judged meanwhile (judge_turns), its showings still are.
    publish(added, true);
    const std::int64_t moved = *added.begin();
    plan_end(kPass + 25, fmt::format("operator: category {} switched off, its message {} moved to category {}",
                                     kPublished, moved, to),
             [this, moved, to] {
               auto it = messages_.find(moved);
               if (it == messages_.end() || !categories_on_.contains(to)) return;
               it->second.category = to;
               categories_on_.erase(kPublished);
               for (const auto& [id, m] : messages_)
                 if (m.category == kPublished) gone_[id] = {Clock::now(), "/api/Player/GetPlaylistHtmlModified", ""};
               publish({moved}, true);
               const int lasts = between(30, 45);
               owed_[moved] = Owed{fmt::format("moved from the switched-off category {} to {}", kPublished, to),
                                   Clock::now(), Clock::now() + std::chrono::seconds(lasts)};
               plan_end(lasts, fmt::format("operator: message {} deleted, the all-categories item taken off", moved),
                        [this, moved, to] {
                          gone_[moved] = {Clock::now(), "/api/Player/GetMessagesHtmlByCategory", std::to_string(to)};
                          owed_.erase(moved);
                          messages_.erase(moved);
                          std::erase_if(messages_, [](const auto& m) { return m.second.category == kPublished; });
                          all_item_ = false;
                          category_event_over();
                          all_item_until_ = Clock::now() + std::chrono::seconds(kPass + 15);
                          publish({}, true);
                        });
             });
  }

  // The offer after the one shown in order; a deleted one's place is after the nearest one
  // before it in the order it was in that is left.
  const Message* next_offer(const std::vector<const Message*>& order, std::int64_t after,
                            const std::vector<std::int64_t>& before) const {
    if (order.empty() || after == 0) return nullptr;
    auto place = [&](std::int64_t id) {
      return std::find_if(order.begin(), order.end(), [&](const Message* o) { return o->id == id; });
    };
    auto at = place(after);
    if (at == order.end()) {
      auto was = std::find(before.begin(), before.end(), after);
      if (was == before.end()) return nullptr;
      while (was != before.begin() && at == order.end()) at = place(*--was);
      if (at == order.end()) return order.front();
    }
    return std::next(at) == order.end() ? order.front() : *std::next(at);
  }
  // The next in the order before the last edit, when it is still a message.
  const Message* next_offer_before(std::int64_t after) const {
    auto was = std::find(offer_order_before_.begin(), offer_order_before_.end(), after);
    if (was == offer_order_before_.end()) return nullptr;
    const std::int64_t next = std::next(was) == offer_order_before_.end() ? offer_order_before_.front() : *std::next(was);
    auto it = messages_.find(next);
    return it == messages_.end() ? nullptr : &it->second;
  }

  // The list edit waiting for an offer on the screen: made a second or two into its showing.
  void edit_offers() {
    const auto now = Clock::now();
    if (!offer_edit_) return;
    if (now > offer_edit_->until) {
      offer_edit_.reset();
      return note("operator: no offer showed quietly; the list edit is dropped");
    }
    if (!turn_run_ || !turn_run_->id || now - turn_run_->last > 1500ms || now - turn_run_->began < 1s ||
        now - turn_run_->began > 4s || disturbed_between(turn_run_->began, now))
      return;
    std::vector<const Message*> order = one_by_one_order();
    if (order.size() < 2) return;
    const int kind = offer_edit_->kind;
    offer_edit_.reset();
    const std::int64_t shown = turn_run_->id;
    if (kind == 0) {
      const std::int64_t id = chance(50) ? shown : order[below(order.size())]->id;
      note(fmt::format("operator: offer {} deleted while offer {} shows", id, shown));
      gone_[id] = {now, "/api/Player/GetMessagesHtmlByCategory", std::to_string(kOneByOne)};
      messages_.erase(id);
      return publish({}, true);
    }
    if (kind == 1 && !free_one_by_one_look().empty()) {
      Message m = new_message(kOneByOne);
      m.sort = 0;  // before all the others
      note(fmt::format("operator: offer {} ({}) added first while offer {} shows", m.id, m.look, shown));
      messages_[m.id] = m;
      return publish({m.id}, true);
    }
    std::vector<int> sorts;
    std::set<std::int64_t> moved;
    for (const Message* o : order) sorts.push_back(o->sort);
    std::rotate(sorts.begin(), sorts.begin() + 1, sorts.end());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const int sort = sorts[i] + static_cast<int>(i % 2);
      if (order[i]->sort != sort) moved.insert(order[i]->id);
      messages_[order[i]->id].sort = sort;
    }
    note(fmt::format("operator: the offers reordered while offer {} shows", shown));
    // The CMS dates each record whose order it changed: a player whose playlist is unchanged
    // learns the new order from those alone.
    publish({}, false, moved);
  }

  // The pin waiting for an offer on the screen: published a second or two into its showing, so
  // that the player, at its next pass, puts it in while the offer shows or soon after, before
  // the list comes round.
  void pin_over_offer() {
    const auto now = Clock::now();
    if (!offer_pin_) return;
    if (now > *offer_pin_) {
      offer_pin_.reset();
      return note("operator: no offer showed quietly; the pin is dropped");
    }
    if (!turn_run_ || !turn_run_->id || now - turn_run_->last > 1500ms || now - turn_run_->began < 1s ||
        now - turn_run_->began > 4s || disturbed_between(turn_run_->began, now) || crashing_ || pins_play(now))
      return;
    offer_pin_.reset();
    Message m = new_message(0);
    const std::int64_t id = m.id;
    messages_[id] = m;
    note(fmt::format("operator: pin {} ({}) while offer {} shows", id, m.look, turn_run_->id));
    publish({id}, false);
    plan_end(between(15, 30), fmt::format("operator: pin {} deleted", id), [this, id] {
      pins_released_ = Clock::now() + std::chrono::seconds(kPass + 15);
      gone_[id] = {Clock::now(), "/api/Player/GetPinnedMessagesHtmlByPlayer", ""};
      messages_.erase(id);
      publish({}, false);
    });
  }

  void judge_pages() {
    const auto now = Clock::now();
    edit_offers();
    offer_order_seen_.clear();
    for (const Message* o : one_by_one_order()) offer_order_seen_.push_back(o->id);
    const bool excused = !settled(now) || pins_play(now) || last_screen_ == Screen::loading;
    // Messages owed showings: not seen for longer than a rotation (an offer: one per offer of its
    // category) and the watchdog.
    const auto offers = static_cast<int>(one_by_one_order().size());
    for (auto it = owed_.begin(); it != owed_.end();) {
      const std::int64_t id = it->first;
      auto m = messages_.find(id);
      const auto bound = (m != messages_.end() && m->second.category == kOneByOne ? offers : 1) * one_rotation() +
                         kWatchdog + lag_allowance();
      const bool module = id == kModuleOwed;
      if (now > it->second.until || (!module && (m == messages_.end() || !held(m->second) || !ordinary(m->second)))) {
        it = owed_.erase(it);
        continue;
      }
      Owed& o = it->second;
      // The module is valid whenever the screen is open: hours closed in mode black owe nothing.
      if (excused || (module && hours_dark_) || (!module && !showable(m->second, now, screen_now(), kShowWithin)) ||
          form_seen_since(id, o.since))
        o.since = std::max(o.since, now - 1s);
      else if (owed_judged_.insert(id), now - o.since > bound && owed_reported_.insert(id).second)
        fault(fmt::format("{} ({}) could play and did not show for {:.0f} s (its rotations and the watchdog allow "
                          "{} s): held wrongly",
                          module ? "the module" : fmt::format("message {}", id), o.why,
                          std::chrono::duration<double>(now - o.since).count(), bound.count()));
      ++it;
    }
    // A start whose web process died before its page: content again within the bound. A later
    // start of its own (a power cut, a restart) owes only what a start owes.
    if (early_kill_ && !sightings_.empty() && sightings_.back().first > *early_kill_) early_kill_.reset();
    if (early_kill_ && last_start_ > *early_kill_) {
      note("screen: a start since the early kill; it owes what a start owes");
      early_kill_.reset();
    }
    if (early_kill_ && !early_kill_counted_) {
      early_kill_counted_ = true;
      ++early_kills_judged_;
    }
    if (early_kill_ && now - *early_kill_ > kEarlyKillBack + lag_allowance()) {
      fault(fmt::format("the web process died before the player page had loaded and no slide showed within {} s",
                        (kEarlyKillBack + lag_allowance()).count()));
      early_kill_.reset();
    }
    // A lone pin held at its second crash: the playlist under it shows.
    if (lone_pin_held_at_ && !sightings_.empty() && sightings_.back().first > *lone_pin_held_at_ &&
        sightings_.back().second != "crashing")
      lone_pin_held_at_.reset();
    if (lone_pin_held_at_ && now - *lone_pin_held_at_ > kEarlyKillBack + lag_allowance()) {
      fault(fmt::format("pin {} crashed its web process twice and the playlist under it did not show within {} s",
                        lone_pin_, (kEarlyKillBack + lag_allowance()).count()));
      lone_pin_held_at_.reset();
    }
    judge_dialogs();
    // A page that hangs at load hangs before it paints: the screen may stay blank until the
    // watchdog ends its web process.
    blank_limit_ = hanging_ || now < hanging_until_ ? kBlankLimit + kWatchdog + 5s : kBlankLimit;
    // The player holds only a slide whose page hung or crashed.
    for (; held_lines_judged_ < log_.size(); ++held_lines_judged_) {
      const std::string& line = log_[held_lines_judged_].text;
      const auto at = line.find("] slide ");
      if (at == std::string::npos || line.find(": held out of the rotation") == std::string::npos) continue;
      const std::string slide = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
      if (std::any_of(culprits_.begin(), culprits_.end(), [&](std::int64_t id) { return std::to_string(id) == slide; }))
        continue;
      // The engine itself may freeze on the module's heavy proxied video, the module alone on the
      // page: the player's watchdog then names it rightly.
      const bool froze_on_video =
          module_video_ && slide.starts_with("module-") && held_lines_judged_ > 0 &&
          std::any_of(log_.begin() + static_cast<std::ptrdiff_t>(held_lines_judged_ - std::min<std::size_t>(held_lines_judged_, 4)),
                      log_.begin() + static_cast<std::ptrdiff_t>(held_lines_judged_),
                      [](const auto& l) { return l.text.find("has not answered for") != std::string::npos; });
      if (froze_on_video && held_innocent_reported_.insert(slide).second) {
        note("the web engine froze on the module's proxied video; the player held the module: " + line);
        continue;
      }
      if (held_innocent_reported_.insert(slide).second)
        fault(fmt::format("the player held slide {}, whose page never hung nor crashed: {}", slide, line));
    }
  }
  static constexpr std::chrono::seconds kEarlyKillBack{30};

  // A page that asks for dialogs: the screen shows none (a dialog is no slide: the blank rule),
  // the slide gives way after its duration, and the player logs each dialog once per slide and
  // kind for as long as it runs.
  void judge_dialogs() {
    if (!dialog_) return;
    const auto now = Clock::now();
    auto it = messages_.find(dialog_->id);
    const bool asking = !dialog_->mended && it != messages_.end() && it->second.look == "dialog";
    for (; dialog_judged_ < sightings_.size(); ++dialog_judged_) {
      const auto& [at, look] = sightings_[dialog_judged_];
      if (look != "dialog" || !asking) {
        dialog_run_.reset();
        continue;
      }
      if (!dialog_run_ || at - dialog_run_->second > 2500ms) dialog_run_ = std::pair(at, at);
      dialog_run_->second = at;
      const auto held_for = dialog_run_->second - dialog_run_->first;
      if (!pins_play(now) && held_for > std::chrono::seconds(it->second.duration + 4) + lag_allowance() &&
          dialog_reported_.insert("held").second)
        fault(fmt::format("message {}'s page called {}() and its slide held the screen {:.0f} s (its duration {} s)",
                          dialog_->id, dialog_->kind, std::chrono::duration<double>(held_for).count(),
                          it->second.duration));
      // Showing two seconds at a showing that asks: the player has told it by the next looks.
      if (dialog_->every && held_for >= 2s && !dialog_->due) dialog_->due = at + 10s + lag_allowance();
    }
    const std::string said = dialog_->kind == "print" ? "asked to print" : "asked for a dialog (alert)";
    const std::string slide = fmt::format("slide {}", dialog_->id);
    std::map<std::string, int> told;
    bool named = false;
    for (const LogLine& l : log_) {
      const auto cut = l.text.find(" " + said);
      if (cut == std::string::npos || l.read_at < last_start_) continue;
      const auto from = l.text.rfind("] ", cut);
      const std::string who = l.text.substr(from == std::string::npos ? 0 : from + 2, cut - (from == std::string::npos ? 0 : from + 2));
      if (who.find(slide) == std::string::npos) continue;
      named = true;
      if (dialog_->told.insert(l.text).second) note("the player logged: " + l.text.substr(cut - who.size()));
      if (++told[who] == 2 && dialog_reported_.insert("twice " + who).second)
        fault(fmt::format("the player logged \"{} {}\" twice since its start: once per slide and kind", who, said));
    }
    if (named) dialog_->due.reset();
    if (dialog_->due && now > *dialog_->due && dialog_reported_.insert("untold").second) {
      fault(fmt::format("message {}'s page called {}() while it showed and the player logged no \"{}\" naming {}",
                        dialog_->id, dialog_->kind, said, slide));
      dialog_->due.reset();
    }
  }

  bool all_item_ = false, category_event_ = false;
  Clock::time_point all_item_until_;  // the player has the list without the all-categories item by then
  // The owed showings: why, since when not seen, until when.
  struct Owed {
    std::string why;
    Clock::time_point since, until;
  };
  std::map<std::int64_t, Owed> owed_;
  std::set<std::int64_t> owed_reported_, owed_judged_;
  std::optional<Clock::time_point> early_kill_, lone_pin_held_at_;
  bool early_kill_counted_ = false;
  int early_kills_judged_ = 0;
  std::int64_t lone_pin_ = 0, hanging_ = 0;
  Clock::time_point hanging_until_;
  std::set<std::int64_t> culprits_;  // messages the day made to block, hang or crash
  std::size_t held_lines_judged_ = 0;
  std::set<std::string> held_innocent_reported_;
  Clock::time_point lone_pin_plays_until_;
  bool crash_gap_seen_ = true;
  std::set<pid_t> crash_killed_;
  struct Dialog {
    std::int64_t id;
    std::string kind;
    bool every;
    bool mended = false;
    std::optional<Clock::time_point> due;  // a line naming it owed by then
    std::set<std::string> told;
  };
  std::optional<Dialog> dialog_;
  std::size_t dialog_judged_ = 0;
  std::optional<std::pair<Clock::time_point, Clock::time_point>> dialog_run_;
  std::set<std::string> dialog_reported_;
  struct OfferEdit {
    int kind;  // 0 delete, 1 add first, 2 reorder
    Clock::time_point until;
  };
  std::optional<OfferEdit> offer_edit_;
  std::optional<Clock::time_point> offer_pin_;  // until when a pin waits for an offer
  Clock::time_point category_event_end_;
  std::vector<std::int64_t> offer_order_seen_, offer_order_before_;

  // ---- short slides, by the page's own reports ---------------------------------------------------

  // The screen tells a showing's length only to a few seconds, too coarse for a 2-6 s slide; the
  // player logs each slide its page puts in and how long the one before it ran. The page times a
  // slide from its announcement and asks for the next one a second before the duration ends,
  // while the run in the log counts from the page's report that it put the slide in, which
  // follows the announcement by the page's render and a call to the player. A showing of a
  // play-all message, calm as judge_forms' length rule has it, runs its duration less that
  // second, that render and call, and the machine's lag on each (a fault of the line ends no
  // run). Only a run that another slide ended counts: the page going ends one early.
  void judge_page_runs() {
    static const std::regex kRun(R"(page: slide \S+ comes in; slide (\d+) ran ([0-9.]+) s$)");
    for (; runs_judged_ < log_.size(); ++runs_judged_) {
      const LogLine& line = log_[runs_judged_];
      std::smatch found;
      if (!std::regex_search(line.text, found, kRun)) continue;
      const auto it = messages_.find(std::stoll(found[1]));
      if (it == messages_.end()) continue;
      const Message& m = it->second;
      if (m.category == 0 || m.category == kOneByOne || m.window || m.block_s > 0 || culprits_.contains(m.id) ||
          m.look == "crashing" || m.look == "hanging" || !held(m))
        continue;
      const double ran = std::stod(found[2]);
      // Written since the last look, read at this one.
      const auto ended = line.read_at;
      const auto began = ended - 2s - worst_lateness() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ran));
      if (disturbed_between(began - 3s, ended + 3s)) continue;
      if (std::any_of(m.changes.begin(), m.changes.end(), [&](Clock::time_point c) {
            return c >= began - std::chrono::seconds(kPass + 15) && c <= ended + 3s;
          }))
        continue;
      ++page_runs_judged_;
      const double allowed = kRunLead + kRunReport + 2 * std::chrono::duration<double>(worst_lateness()).count();
      if (ran + allowed < m.duration && run_short_reported_.insert(m.id).second)
        fault(fmt::format("message {} (#{}) was on screen for {:.1f} s of its {} s by the page's own reports (at most "
                          "{:.1f} s less allowed), while it and the screen stood",
                          m.id, m.form, ran, m.duration, allowed));
    }
  }
  // The page's lead, and its render and call on an idle machine.
  static constexpr double kRunLead = 1.0, kRunReport = 0.5;
  std::size_t runs_judged_ = 0;
  int page_runs_judged_ = 0;
  std::set<std::int64_t> run_short_reported_;

  // ---- pages that ask for downloads, a crash inside a fade, a page that crashes at one showing
  // in three, webview messages that hang or are refused ------------------------------------------

  day_hosts::PageHost& page_host() {
    if (!page_host_) {
      // The day's own authority when it made one for the video host; the player trusts it.
      if (tls_.ca_cert.empty()) {
        fs::create_directories(root_ / "pages-tls");
        tls_ = testing_support::make_test_tls(root_ / "pages-tls");
        extra_env_.push_back("ORV_TEST_CA_FILE=" + tls_.ca_cert.string());
      }
      page_host_ = std::make_unique<day_hosts::PageHost>(tls_);
      page_host_->on_ping([this](const day_hosts::Ping& p) { kill_if_together(p); });
    }
    return *page_host_;
  }

  // An id as a whole word of a log line ("slide 71" is not "slide 712").
  static bool names_slide(const std::string& line, std::int64_t id) {
    return std::regex_search(line, std::regex(fmt::format(R"(slide {}(?!\d))", id)));
  }

  // A slide page asks for a file that its web view must not save: the home gains no file, and it
  // and the others keep showing.
  void ask_for_download(const std::string& mode) {
    const std::int64_t id = ordinary_rotation_message();
    if (!id || saving_) return;
    Message& m = messages_[id];
    const auto restore = wearing(m);
    // A type the engine cannot show, or an attachment.
    // A frame's address goes through the player's proxy, which keeps no attachment header: it
    // answers a type the engine cannot show. A page going there itself meets the attachment.
    const bool frame = mode == "frame";
    const std::string file = fmt::format("orv-saved-{}.{}", ++saves_, frame ? "bin" : "csv");
    m.look = "saving";
    m.picture.reset();
    new_form(m, fmt::format("save {} {}", frame ? page_host().secure_url("/saved/" + file) : page_host().url("/saved/" + file),
                            mode));
    saving_ = id;
    note(fmt::format("screen: message {}'s page asks for {} to be saved ({})", id, file, mode));
    publish({id}, false);
    const int lasts = between(40, 60);
    owe_others(0, "beside a page that asks for a download", lasts + kPass);
    plan_end(lasts, fmt::format("operator: message {}'s downloading page mended", id), [this, id, restore] {
      saving_ = 0;
      put_back(id, restore);
    });
  }

  // No web view writes a file into the player's home: none of the saved names anywhere under the
  // test's folders (home, data, cache, config), nothing in the download folder. Looked at every
  // few seconds once a page asked, and at the day's end.
  void judge_downloads(bool last = false) {
    const auto now = Clock::now();
    if (saves_ == 0 || download_reported_ || (!last && now - downloads_looked_ < 5s)) return;
    downloads_looked_ = now;
    ++download_scans_;
    const fs::path downloads = root_ / "home" / "Downloads";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.find("orv-saved") == std::string::npos && it->path().parent_path() != downloads) continue;
      download_reported_ = true;
      fault(fmt::format("a web view saved a page's download into the player's folders: {}", it->path().string()));
      return;
    }
  }

  // Two neighbours of a play-all category get pages that tell when they run together; the day
  // kills the web processes as one fades into the other, so the player suspects both and puts
  // them in alone, with a cut. Once each has played alone without a fault they fade again: the
  // changes between them are cuts for a while, not for good.
  void crash_inside_fade() {
    if (pair_) return;
    std::vector<std::pair<std::int64_t, std::int64_t>> neighbours;
    for (std::int64_t c : kCategories) {
      if (!categories_on_.contains(c) || failing_.contains(c)) continue;
      std::vector<const Message*> order;
      for (const auto& [id, m] : messages_)
        if (m.category == c) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(), [](const Message* a, const Message* b) { return a->sort < b->sort; });
      for (std::size_t i = 0; i + 1 < order.size(); ++i)
        if (ordinary(*order[i]) && ordinary(*order[i + 1]) && !order[i]->video && !order[i + 1]->video &&
            order[i]->sort != order[i + 1]->sort)
          neighbours.emplace_back(order[i]->id, order[i + 1]->id);
    }
    if (neighbours.empty()) return;
    const auto [a, b] = neighbours[below(neighbours.size())];
    PairFade f{.a = a, .b = b, .restore_a = wearing(messages_[a]), .restore_b = wearing(messages_[b])};
    for (auto [id, look] : {std::pair{a, "pair-a"}, std::pair{b, "pair-b"}}) {
      Message& m = messages_[id];
      m.look = look;
      m.picture.reset();
      new_form(m, fmt::format("pair {} {}", id, page_host().url("")));
      culprits_.insert(id);  // crashed by the day
    }
    f.until = Clock::now() + 120s;  // a kill inside their fade by then, or the event ends
    pair_ = f;
    {
      const std::lock_guard lock(pair_mutex_);
      pair_kill_ = PairKill{.a = std::to_string(a), .b = std::to_string(b)};
    }
    note(fmt::format("screen: messages {} and {} (neighbours) get pages that tell when they run together; the web "
                     "processes will be killed while one fades into the other",
                     a, b));
    publish({a, b}, false);
    plan_end(10, "", [this] { pair_check(); });
  }

  // On the page host's thread: a page of the pair came in while the other still ran.
  void kill_if_together(const day_hosts::Ping& p) {
    const std::lock_guard lock(pair_mutex_);
    const auto has = [&](const std::string& id) { return std::find(p.with.begin(), p.with.end(), id) != p.with.end(); };
    const bool together = (p.me == pair_kill_.a && has(pair_kill_.b)) || (p.me == pair_kill_.b && has(pair_kill_.a));
    if (!together) return;
    pair_kill_.together.push_back(p.at);
    if (!pair_kill_.armed) return;
    const auto web = web_processes(kWebProcessAge);
    if (web.empty()) return;
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    pair_kill_.armed = false;
    pair_kill_.kills.push_back(Clock::now());
  }

  void judge_pair() {
    if (!pair_) return;
    PairFade& f = *pair_;
    const auto now = Clock::now();
    std::vector<Clock::time_point> kills;
    {
      const std::lock_guard lock(pair_mutex_);
      kills = std::exchange(pair_kill_.kills, {});
      f.together = pair_kill_.together;
      // Armed while the player runs its pages, until it suspects both; a kill that came as the
      // fade had ended names one, and a later fade is tried.
      pair_kill_.armed = !f.done && !f.suspected_at && f.tries > 0 && settled(now) && now - f.killed_at > 30s &&
                         last_screen_ == Screen::slide;
    }
    for (const auto t : kills) {
      --f.tries;
      f.killed_at = own_crash_ = t;
      disturb(40);
      note(fmt::format("screen: message {}'s page came in while {}'s still ran: the web processes killed", f.b, f.a));
    }
    auto it_a = messages_.find(f.a), it_b = messages_.find(f.b);
    const bool intact = it_a != messages_.end() && it_b != messages_.end() && it_a->second.look == "pair-a" &&
                        it_b->second.look == "pair-b" && it_a->second.text.starts_with("pair ") &&
                        it_b->second.text.starts_with("pair ") && held(it_a->second) && held(it_b->second);
    if (!intact && !f.done) {
      note(fmt::format("screen: messages {} and {} are no longer the pair's pages; their fades are not judged", f.a, f.b));
      f.done = true;
    }
    static const std::regex kChange(R"(page: slide (\d+) comes in; slide (\d+) ran )");
    for (; f.log_seen < log_.size(); ++f.log_seen) {
      const LogLine& l = log_[f.log_seen];
      if (l.text.find("neither is held") != std::string::npos && names_slide(l.text, f.a) && names_slide(l.text, f.b)) {
        if (!f.suspected_at) note("the player logged: " + l.text.substr(l.text.find("] ") + 2));
        f.suspected_at = l.read_at;
        f.changes.clear();
        f.judged = 0;
        continue;
      }
      std::smatch found;
      if (!f.suspected_at || !std::regex_search(l.text, found, kChange)) continue;
      const std::set<std::int64_t> two = {std::stoll(found[1]), std::stoll(found[2])};
      if (two == std::set<std::int64_t>{f.a, f.b}) f.changes.push_back(l.read_at);
    }
    // A change is a fade when a page of the pair found the other running as it came in.
    for (; !f.done && f.judged < f.changes.size() && now - f.changes[f.judged] > kTogetherWithin; ++f.judged) {
      const auto change = f.changes[f.judged];
      const bool faded = std::any_of(f.together.begin(), f.together.end(), [&](Clock::time_point t) {
        return t > *f.suspected_at && t > change - kTogetherWithin && t < change + kTogetherWithin;
      });
      ++pair_changes_judged_;
      if (faded) {
        note(fmt::format("screen: messages {} and {} fade into each other again, at their change {} since the crash",
                         f.a, f.b, f.judged + 1));
        f.done = true;
      } else if (f.judged + 1 >= kFadeAgainBy) {
        fault(fmt::format("messages {} and {}, suspected after a crash inside their fade, were still put in alone with a "
                          "cut at their change {} since (each has played alone without a fault since): suspicion that "
                          "never ends",
                          f.a, f.b, f.judged + 1));
        f.done = true;
      }
    }
    // Time for their changes, each a rotation and a crash's reload apart.
    const auto changes_take = static_cast<int>(kFadeAgainBy) * (one_rotation() + 20s);
    if (f.suspected_at && !f.done && f.until < *f.suspected_at + changes_take) f.until = *f.suspected_at + changes_take;
  }

  // The pair's event ends once judged, or when its time is up; its pages are put back.
  void pair_check() {
    if (!pair_) return;
    if (!pair_->done && Clock::now() < pair_->until) return plan_end(5, "", [this] { pair_check(); });
    const PairFade f = *pair_;
    pair_.reset();
    {
      const std::lock_guard lock(pair_mutex_);
      pair_kill_ = {};
    }
    note(fmt::format("operator: messages {} and {} get their pages back", f.a, f.b));
    // One another event took over keeps its page.
    for (auto [id, look, restore] : {std::tuple{f.a, "pair-a", f.restore_a}, std::tuple{f.b, "pair-b", f.restore_b}})
      if (auto it = messages_.find(id); it != messages_.end() && it->second.look == look) put_back(id, restore);
  }

  // Two pins take the screen in turn; the day kills the web processes at every third showing of
  // the first. The player holds it at its third crash within its last ten showings (two in a
  // row would do too), never before, and no other slide.
  void crash_every_third_showing() {
    if (crashing_ || pins_play(Clock::now()) ||
        std::any_of(messages_.begin(), messages_.end(), [](const auto& m) { return m.second.category == 0; }))
      return;
    Message a = new_message(0), b = new_message(0);
    for (Message* m : {&a, &b}) {
      // The rules that spare a crashing page spare both; this one judges them by their ids.
      m->look = "crashing";
      m->picture.reset();
    }
    a.duration = kCrashingDuration;
    b.duration = between(2, 3);
    new_form(a, "crash at every third showing");
    new_form(b, "beside it");
    messages_[a.id] = a;
    messages_[b.id] = b;
    crashing_ = a.id;
    culprits_.insert(a.id);
    thirds_ = Thirds{.id = a.id, .other = b.id, .until = Clock::now() + 240s};
    lone_pin_plays_until_ = Clock::now() + 24h;
    note(fmt::format("operator: pins {} and {} play in turn; {}'s page crashes its web process at every third showing",
                     a.id, b.id, a.id));
    publish({a.id, b.id}, false);
    disturb(1000);
    plan_end(10, "", [this] { thirds_check(); });
  }

  void crash_thirds() {
    if (!thirds_) return;
    Thirds& t = *thirds_;
    const auto now = Clock::now();
    // A start forgets the strikes (a hold outlasts it); a step of the clock may end a hold.
    if (t.strikes > 0 && !t.held_at && last_start_ > t.last_strike) {
      note(fmt::format("screen: the player started since pin {}'s last crash; its crashes count anew", t.id));
      t.strikes = t.in_a_row = 0;
      t.strike_at.clear();
    }
    if (t.held_at && windows_looked_by_ - std::chrono::seconds(kPass) > *t.held_at) {
      note(fmt::format("screen: the clock stepped since pin {} was held; its hold may end", t.id));
      t.held_at.reset();
      t.strikes = t.in_a_row = 0;
      t.strike_at.clear();
    }
    for (; t.log_seen < log_.size(); ++t.log_seen) {
      const LogLine& l = log_[t.log_seen];
      std::smatch found;
      if (std::regex_search(l.text, found, came_in_line())) {
        // The showing under way ended; one of the pin's without a kill is a clean one.
        if (t.showing && !t.killed_this) t.in_a_row = 0;
        t.showing = std::stoll(found[1]) == t.id;
        t.killed_this = false;
        if (!t.showing) continue;
        ++t.showings;
        t.came_in = l.read_at;
        if (t.held_at && l.read_at > *t.held_at + 3s && !t.reported) {
          t.reported = true;
          fault(fmt::format("pin {} crashed its web process {} times ({} in a row) and came in again: its crashes were "
                            "not added up over its last ten showings",
                            t.id, t.strikes, t.in_a_row));
        }
        continue;
      }
      if (!t.kill_pending || l.read_at < *t.kill_pending) continue;
      const bool held_line = l.text.find("crashed the player page's web process") != std::string::npos &&
                             names_slide(l.text, t.id) &&
                             l.text.find("] slide " + std::to_string(t.id) + " ") != std::string::npos;
      const bool alone_line = l.text.find("web process crashed while slide " + std::to_string(t.id) + " ran;") !=
                              std::string::npos;
      const bool other_line = l.text.find("web process crashed while") != std::string::npos && !alone_line;
      if (!held_line && !alone_line && !other_line) continue;
      t.kill_pending.reset();
      // A crash that named two (the kill came in a fade) strikes neither: the next showing is tried.
      if (other_line) {
        t.retry = true;
        continue;
      }
      ++t.strikes;
      ++t.in_a_row;
      t.last_strike = l.read_at;
      // The player forgets a page's crashes once ten showings went by clean: a kill skipped (the
      // screen closed by its hours, or not on the slide) may space them that far. Otherwise three
      // hold it, within its last ten showings or (in a day this short) within 30 min.
      if (!t.strike_at.empty() && t.showings - t.strike_at.back() > 10) t.strike_at.clear();
      t.strike_at.push_back(t.showings);
      const bool due = t.in_a_row >= 2 || t.strike_at.size() >= 3;
      if (held_line && l.text.find("held out of the rotation") != std::string::npos) {
        ++thirds_judged_;
        if (!due && !t.reported) {
          t.reported = true;
          fault(fmt::format("pin {} was held at its crash {} ({} in a row): neither two in a row nor three: {}", t.id,
                            t.strikes, t.in_a_row, l.text));
        }
        t.held_at = l.read_at;
        note(fmt::format("screen: pin {} held at its crash {}", t.id, t.strikes));
      } else if (due) {
        ++thirds_judged_;
        // Not held: a later showing tells (the next line may be the one that names the hold).
        t.held_at = l.read_at;
        note(fmt::format("screen: pin {}'s crash {} ({} in a row): it is due to be held", t.id, t.strikes, t.in_a_row));
      }
    }
    // A kill the player never told of (no web process of the page among those killed) is tried
    // again.
    if (t.kill_pending && now - *t.kill_pending > 20s) {
      t.kill_pending.reset();
      t.retry = true;
    }
    // The kill: at every third showing (or the one after a kill that named two), once the pin
    // runs alone on the page, before the next slide comes in.
    if (t.held_at || !t.showing || t.killed_this || t.kill_pending || (t.showings % 3 != 0 && !t.retry)) return;
    if (now - t.came_in < 2500ms || now - t.came_in > std::chrono::seconds(kCrashingDuration) - 1500ms ||
        last_screen_ != Screen::slide)
      return;
    const auto web = web_processes(kWebProcessAge);
    if (web.empty()) return;
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    t.killed_this = true;
    t.retry = false;
    t.kill_pending = now;
    own_crash_ = last_crash_ = now;
    note(fmt::format("screen: pin {}'s showing {}: its web processes killed", t.id, t.showings));
  }

  void thirds_check() {
    if (!thirds_) return;
    const auto now = Clock::now();
    // Judged once the held pin stayed away a while.
    const bool judged = thirds_->held_at && now - *thirds_->held_at > 30s;
    if (!judged && now < thirds_->until) return plan_end(5, "", [this] { thirds_check(); });
    const Thirds t = *thirds_;
    thirds_.reset();
    crashing_ = 0;
    lone_pin_plays_until_ = {};
    disturbed_.back().second = now + std::chrono::seconds(kPass + 15);
    pins_released_ = now + std::chrono::seconds(kPass + 15);
    for (std::int64_t id : {t.id, t.other}) {
      gone_[id] = {now, "/api/Player/GetPinnedMessagesHtmlByPlayer", ""};
      messages_.erase(id);
    }
    note(fmt::format("operator: pins {} and {} deleted (the first came in {} times, crashed {} times)", t.id, t.other,
                     t.showings, t.strikes));
    publish({}, false);
  }

  // Three webview messages: a plain outside page, one on a host whose certificate is refused, and
  // one that hangs the overlay. The plain one shows; the refused one never shows white or an
  // error page; the hanging one is ended and held, and the next shows; no other is held.
  void add_webview_messages() {
    if (webviews_) return;
    const std::int64_t c = open_category();
    if (!categories_on_.contains(c)) return;
    if (!untrusted_host_) {
      // A page it would show is white: the white rule tells it.
      untrusted_host_ = std::make_unique<day_hosts::UntrustedHost>(
          root_ / "untrusted", day_pages::outside_page({255, 255, 255}));
    }
    const int n = ++webview_rounds_;
    page_host().page(fmt::format("plain-{}.html", n), day_pages::outside_page(colour("outside")));
    page_host().page(fmt::format("hang-{}.html", n), day_pages::outside_hanging_page(colour("outside-hang"), kHangSeconds));
    Webviews w{.since = Clock::now()};
    for (auto [look, url] : {std::pair{"outside", page_host().url(fmt::format("/outside/plain-{}.html", n))},
                             std::pair{"outside", untrusted_host_->url(fmt::format("/refused-{}.html", n))},
                             std::pair{"outside-hang", page_host().url(fmt::format("/outside/hang-{}.html", n))}}) {
      Message m = new_message(c);
      m.look = look;
      m.picture.reset();
      m.url = url;
      m.duration = between(3, 4);
      w.ids.push_back(m.id);
      messages_[m.id] = m;
    }
    culprits_.insert(w.ids[2]);
    webviews_ = w;
    looks_.push_back({"white", {255, 255, 255}});
    note(fmt::format("operator: webview messages {} (plain), {} (a certificate no one trusts) and {} (hangs the "
                     "overlay) added to category {}",
                     w.ids[0], w.ids[1], w.ids[2], c));
    publish({w.ids.begin(), w.ids.end()}, true);
    const int lasts = between(70, 90);
    owe_others(0, "beside webview messages that hang or are refused", lasts + kPass);
    plan_end(lasts, fmt::format("operator: webview messages {}, {} and {} deleted", w.ids[0], w.ids[1], w.ids[2]),
             [this] {
               // Whatever the bound, a plain outside page served through a quiet while shows, once it
               // had a rotation free of pins and of the hang: a page put in while the overlay hangs
               // loses that turn with it.
               const Webviews& w = *webviews_;
               const auto from = std::max(w.plain_since, w.hang_left.value_or(Clock::time_point{}));
               if (w.plain_last == Clock::time_point{} && quiet_between(w.since, Clock::now()) && !w.plain_reported &&
                   Clock::now() - from > one_rotation() + kWatchdog + lag_allowance())
                 fault(fmt::format("webview message {} (a plain outside page) never showed while it stood",
                                   webviews_->ids[0]));
               for (std::int64_t id : webviews_->ids)
                 if (auto it = messages_.find(id); it != messages_.end()) {
                   gone_[id] = {Clock::now(), "/api/Player/GetMessagesHtmlByCategory", std::to_string(it->second.category)};
                   messages_.erase(it);
                 }
               webviews_.reset();
               std::erase_if(looks_, [](const Look& l) { return l.name == "white"; });
               publish({}, true);
             });
  }

  // A webview message shows in the overlay over the slide before it, which the page's reports
  // then count as running on: runs and neighbours are not told while one may be in the list.
  bool webviews_near(Clock::time_point at) const {
    return webviews_ || at - webviews_stood_ < std::chrono::seconds(kPass + 15) + lag_allowance();
  }

  void judge_webviews() {
    if (!webviews_) return;
    Webviews& w = *webviews_;
    const auto now = Clock::now();
    webviews_stood_ = now;
    // The player lets go of the hang's hold when the page changes, its clock goes back before the
    // hold or forward past its time: a hang after that is a new one.
    if (w.hang_left) {
      const auto hanging = messages_.find(w.ids[2]);
      if (clock_stepped_ > *w.hang_left ||
          (hanging != messages_.end() && !hanging->second.changes.empty() && hanging->second.changes.back() > *w.hang_left)) {
        w.hang_first.reset();
        w.hang_left.reset();
      }
    }
    if (w.sightings_seen == 0) w.sightings_seen = sightings_.size();
    for (; w.sightings_seen < sightings_.size(); ++w.sightings_seen) {
      const auto& [at, look] = sightings_[w.sightings_seen];
      if (look == "white" && !w.white_reported) {
        w.white_reported = true;
        fault("the screen showed white beside webview messages: an error page, or a view shown before it painted");
      }
      if (look == "outside") {
        if (at - w.plain_last > 2500ms) ++webview_showings_;
        w.plain_last = at;
      }
      if (look == "outside-hang") {
        if (w.hang_left && !w.hang_again_reported) {
          w.hang_again_reported = true;
          fault(fmt::format("message {}'s outside page hung the overlay and showed again: it was not held", w.ids[2]));
        }
        if (!w.hang_first) w.hang_first = at;
      } else if (w.hang_first && !w.hang_left) {
        w.hang_left = at;
        ++webview_hangs_ended_;
        note(fmt::format("screen: message {}'s hanging outside page left the screen after {:.0f} s", w.ids[2],
                         std::chrono::duration<double>(at - *w.hang_first).count()));
      }
    }
    // Ended after the overlay's watch (or the leave limit) and its line.
    const auto hang_bound = kWatchdog + 10s + lag_allowance();
    if (w.hang_first && !w.hang_left && now - *w.hang_first > hang_bound && !w.hang_held_reported) {
      w.hang_held_reported = true;
      fault(fmt::format("message {}'s outside page hung the overlay and held the screen {:.0f} s (the watch allows "
                        "{} s)",
                        w.ids[2], std::chrono::duration<double>(now - *w.hang_first).count(), hang_bound.count()));
    }
    // The plain one shows within its rotation, a pass and the watch of a hang before it.
    const bool excused = !settled(now) || pins_play(now) || last_screen_ == Screen::loading ||
                         !quiet_between(now - 1s, now) ||
                         !categories_on_.contains(messages_.count(w.ids[0]) ? messages_[w.ids[0]].category : 0);
    if (excused || w.plain_last >= w.plain_since) w.plain_since = now;
    const auto bound = one_rotation() + std::chrono::seconds(kPass) + kWatchdog + lag_allowance();
    if (now - w.plain_since > bound && !w.plain_reported) {
      w.plain_reported = true;
      fault(fmt::format("webview message {} (a plain outside page) did not show for {:.0f} s (a rotation, a pass and "
                        "the watch allow {} s)",
                        w.ids[0], std::chrono::duration<double>(now - w.plain_since).count(), bound.count()));
    }
  }

  // A change between the pair counts as a fade when a page found the other running this near it.
  static constexpr auto kTogetherWithin = 8s;
  // Each suspect has played alone twice by their third change: the fourth is the latest fade.
  static constexpr std::size_t kFadeAgainBy = 4;
  int saves_ = 0, download_scans_ = 0, pair_changes_judged_ = 0, thirds_judged_ = 0, webview_showings_ = 0,
      webview_hangs_ended_ = 0, webview_rounds_ = 0;
  std::int64_t saving_ = 0;
  Clock::time_point downloads_looked_;
  bool download_reported_ = false;
  struct PairFade {
    std::int64_t a = 0, b = 0;
    std::pair<std::string, std::optional<Picture>> restore_a, restore_b;
    int tries = 3;
    Clock::time_point killed_at, until;
    std::optional<Clock::time_point> suspected_at;  // the player's line naming both
    std::vector<Clock::time_point> changes, together;  // between them since; the pages' reports
    std::size_t judged = 0, log_seen = 0;
    bool done = false;
  };
  std::optional<PairFade> pair_;
  struct Thirds {
    std::int64_t id = 0, other = 0;
    Clock::time_point until, came_in, last_strike;
    int showings = 0, strikes = 0, in_a_row = 0;
    std::vector<int> strike_at;  // the showing of each crash
    bool showing = false, killed_this = false, retry = false, reported = false;
    std::optional<Clock::time_point> kill_pending, held_at;
    std::size_t log_seen = 0;
  };
  std::optional<Thirds> thirds_;
  struct Webviews {
    std::vector<std::int64_t> ids;  // plain, refused, hanging
    Clock::time_point since, plain_since, plain_last;
    std::optional<Clock::time_point> hang_first, hang_left;
    std::size_t sightings_seen = 0;
    bool white_reported = false, hang_again_reported = false, hang_held_reported = false, plain_reported = false;
  };
  std::optional<Webviews> webviews_;
  Clock::time_point webviews_stood_, clock_stepped_;
  std::unique_ptr<day_hosts::UntrustedHost> untrusted_host_;
  // What the page host's thread shares with the day.
  struct PairKill {
    std::string a, b;
    bool armed = false;
    std::vector<Clock::time_point> kills, together;
  };
  std::mutex pair_mutex_;
  PairKill pair_kill_;
  // ---- opening hours, publish days and times, the screen's time zone -----------------------------

  // What a day drawn with hours holds: the player's hours and off-hours mode, and its time zone as
  // the model knows it (the offset east of UTC before and after one change, when it changes) and
  // as the player gets it (a POSIX TZ text, which needs no zone files).
  struct HoursPlan {
    std::string mode;                                 // off, black or sleep
    std::map<unsigned, std::pair<int, int>> hours;    // weekday (Sunday 0): open and close minute
    int before_s = 0, after_s = 0;
    SysClock::time_point change;
    std::string tz, kind;
    int start_sod = 0;                                // the local second of the day at the start
    std::chrono::sys_days day{};                      // the local date at the start
  };

  static int second_of_day(SysClock::time_point t) {
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return static_cast<int>((s - std::chrono::floor<std::chrono::days>(s)).count());
  }
  static std::string posix_offset(int east_s) {
    const int west = -east_s, a = std::abs(west);  // POSIX counts west of UTC as positive
    std::string out = fmt::format("{}{}", west < 0 ? "-" : "", a / 3600);
    if (a % 3600) out += fmt::format(":{:02}", a % 3600 / 60);
    return out;
  }
  // POSIX "Jn": the day of the year, 1 to 365, February 29 never counted; none for February 29.
  static std::optional<int> julian(std::chrono::sys_days d) {
    static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const std::chrono::year_month_day ymd{d};
    const auto month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
    if (month == 2 && day == 29) return std::nullopt;
    return kBefore[month - 1] + static_cast<int>(day);
  }
  static std::string hhmm(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }
  int hours_between(int a, int b) { return a + static_cast<int>(hours_rng_() % static_cast<std::uint64_t>(b - a + 1)); }

  // A third of the days, by the seed (from a generator of their own, so the seed's events stay
  // the same), or every day with ORV_DAYS_HOURS=1 (none with 0): the screen closes at 23:58 or
  // 23:59 local time a minute and a half after the start and opens after midnight, at 00:00 or
  // 00:01, in a zone whose clock may spring forward or fall back at that midnight.
  void draw_hours() {
    hours_rng_.seed(seed_ ^ 0x686f757273ULL);
    const bool drawn = hours_rng_() % 100 < 35;
    const char* want = std::getenv("ORV_DAYS_HOURS");
    if (want && *want ? std::string_view(want) != "1" : !drawn) return;
    static constexpr const char* kModes[] = {"black", "black", "black", "sleep", "off"};
    static constexpr const char* kKinds[] = {"midnight", "midnight", "a spring change at midnight",
                                             "an autumn change at midnight"};
    HoursPlan h;
    h.mode = kModes[hours_rng_() % std::size(kModes)];
    h.kind = kKinds[hours_rng_() % std::size(kKinds)];
    const int close = hours_between(1438, 1439), open = hours_between(0, 1);
    h.start_sod = close * 60 - hours_between(80, 100);
    // The offset before the change to a quarter hour; a base step of the clock under half an
    // hour makes up the rest (aligned again at the start).
    int base = hours_between(0, 899);
    const auto now = SysClock::now();
    int before = ((h.start_sod - second_of_day(now) - base) % 86400 + 86400) % 86400;
    if (before > 43200) before -= 86400;
    h.before_s = static_cast<int>(std::floor(before / 900.0)) * 900;
    base += before - h.before_s;
    h.day = std::chrono::floor<std::chrono::days>(now + std::chrono::seconds(base + h.before_s));
    const auto midnight = h.day + std::chrono::days(1);
    const auto j = julian(midnight), far = julian(midnight + std::chrono::days(182)),
               back = julian(midnight - std::chrono::days(182));
    if (!j || !far || !back) h.kind = kKinds[0];
    h.change = SysClock::time_point(midnight) - std::chrono::seconds(h.before_s);
    if (h.kind == kKinds[2]) {
      h.after_s = h.before_s + 3600;
      h.tz = fmt::format("HRS{}HRD{},J{}/0,J{}/0", posix_offset(h.before_s), posix_offset(h.after_s), *j, *far);
    } else if (h.kind == kKinds[3]) {
      h.after_s = h.before_s - 3600;
      h.tz = fmt::format("HRS{}HRD{},J{}/0,J{}/0", posix_offset(h.after_s), posix_offset(h.before_s), *back, *j);
    } else {
      h.after_s = h.before_s;
      h.tz = "HRS" + posix_offset(h.before_s);
    }
    const unsigned today = std::chrono::weekday{h.day}.c_encoding(), tomorrow = (today + 1) % 7;
    for (unsigned d = 0; d < 7; ++d)
      if (hours_rng_() % 3 != 0) h.hours[d] = {540, 1050};
    h.hours[today] = {hours_between(6, 12) * 60, close};
    h.hours[tomorrow] = {open, hours_between(18, 22) * 60};
    base_step_ = base;
    extra_env_.push_back("TZ=" + h.tz);
    hours_ = h;
  }

  // The player's .env lines for the hours; none on a day without.
  std::string hours_env() const {
    if (!hours_) return {};
    static constexpr const char* kDayKeys[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    std::string out;
    for (unsigned d = 0; d < 7; ++d) {
      const auto it = hours_->hours.find(d);
      out += fmt::format("HOURS_{}={}\n", kDayKeys[d],
                         it == hours_->hours.end() ? "closed" : hhmm(it->second.first) + "-" + hhmm(it->second.second));
    }
    return out + "OFF_HOURS_MODE=" + hours_->mode + "\n";
  }

  // Right before the first start: the screen's clock set so that the local time is the drawn one,
  // and the messages with publish days and times.
  void align_hours_clock() {
    if (!hours_) return;
    int base = ((hours_->start_sod - hours_->before_s - second_of_day(SysClock::now())) % 86400 + 86400) % 86400;
    if (base > 43200) base -= 86400;
    base_step_ = base;
    set_step(base);
    hours_open_ = hours_open_at(screen_now());
    const unsigned today = std::chrono::weekday{hours_->day}.c_encoding();
    note(fmt::format("screen: opening hours, off-hours mode {}; TZ={} ({}); local time {}; today {}-{}, tomorrow "
                     "{}-{}; the clock {:+} s",
                     hours_->mode, hours_->tz, hours_->kind, utc_text(local_of(screen_now())),
                     hhmm(hours_->hours.at(today).first), hhmm(hours_->hours.at(today).second),
                     hhmm(hours_->hours.at((today + 1) % 7).first), hhmm(hours_->hours.at((today + 1) % 7).second),
                     base));
    for (int i = 0, n = hours_between(1, 2); i < n; ++i) add_scheduled_message(kCategories[i % 2]);
  }

  // A message with publish days or times whose bounds fall inside the day; it wears the window's
  // colour and a window wide open around the day, so the window rules judge it too.
  void add_scheduled_message(std::int64_t category) {
    Message m{.id = next_message_++, .category = category, .sort = hours_between(1, 9), .duration = hours_between(3, 5)};
    new_form(m, fmt::format("Scheduled {}", m.id));
    m.look = std::string(kWindowLook);
    const auto screen = screen_now();
    m.window = Window{screen - 1h, screen + 7min};
    Schedule s;
    const unsigned today = std::chrono::weekday{hours_->day}.c_encoding(), tomorrow = (today + 1) % 7;
    const int minute = hours_->start_sod / 60;
    std::string what;
    switch (hours_rng_() % 6) {
      case 0:
        s.day_set = {today};
        s.days = std::to_string(today);
        what = "today only: until midnight";
        break;
      case 1:
        s.day_set = {tomorrow, (tomorrow + 2) % 7};
        s.days = fmt::format(" {} , {}", tomorrow, (tomorrow + 2) % 7);
        what = "other days: from midnight";
        break;
      case 2:
        s.end = minute + 1;
        what = "until the end of the minute after the start's";
        break;
      case 3:
        s.start = minute + 1;
        s.start_text = hhmm(minute + 1) + ":30";  // its seconds do not count
        what = "from the minute after the start's, until midnight";
        break;
      case 4:
        s.start = 1;
        what = "from 00:01 every day: now, and again a minute after midnight";
        break;
      default:
        s.start = minute + 2;
        s.end = 30;
        what = "a start after its end: never";
        break;
    }
    if (s.start && s.start_text.empty()) s.start_text = hhmm(*s.start);
    if (s.end) s.end_text = hhmm(*s.end);
    m.schedule = s;
    note(fmt::format("operator: message {} (category {}) published on days \"{}\" from \"{}\" to \"{}\" ({})", m.id,
                     category, s.days, s.start_text, s.end_text, what));
    messages_[m.id] = m;
  }

  SysClock::time_point local_of(SysClock::time_point screen) const {
    if (!hours_) return screen;  // the player's zone is UTC then
    return screen + std::chrono::seconds(screen < hours_->change ? hours_->before_s : hours_->after_s);
  }
  // The weekday (Sunday 0) and the minute of the local day.
  std::pair<unsigned, int> local_day_minute(SysClock::time_point screen) const {
    const auto local = local_of(screen);
    const auto day = std::chrono::floor<std::chrono::days>(local);
    return {std::chrono::weekday{day}.c_encoding(),
            static_cast<int>(std::chrono::floor<std::chrono::minutes>(local - day).count())};
  }
  bool hours_open_at(SysClock::time_point screen) const {
    if (!hours_ || hours_->mode == "off") return true;
    const auto [day, minute] = local_day_minute(screen);
    const auto it = hours_->hours.find(day);
    return it != hours_->hours.end() && it->second.first <= minute && minute < it->second.second;
  }
  bool schedule_allows(const Message& m, SysClock::time_point screen) const {
    if (!m.schedule) return true;
    const auto [day, minute] = local_day_minute(screen);
    const Schedule& s = *m.schedule;
    if (!s.day_set.empty() && !s.day_set.contains(day)) return false;
    return (!s.start || minute >= *s.start) && (!s.end || minute <= *s.end);
  }

  // Outside the hours in mode black the screen is black once the player has looked at its hours
  // (once a minute); after the opening, content is back by the next look. Mode sleep leaves this
  // display lit (it has no power control), and mode off never closes: the content rules judge
  // those as any day. Meanwhile (closed, or a look away from open) no message counts as valid.
  void judge_hours() {
    if (!hours_) return;
    const auto now = Clock::now();
    const bool open = hours_open_at(screen_now());
    if (open != hours_open_) {
      hours_open_ = open;
      (open ? hours_opened_at_ : hours_closed_at_) = now;
      hours_back_owed_ = open;
      note(fmt::format("screen: {} by its hours (local time {})", open ? "opens" : "closes",
                       utc_text(local_of(screen_now()))));
    }
    const auto look = kHoursTick + lag_allowance();
    const bool black = hours_->mode == "black";
    hours_dark_ = black && (!open || (hours_opened_at_ != Clock::time_point{} && now - hours_opened_at_ < look + kHoursBack));
    if (hours_dark_) disturb(10);
    if (black && !open && now - hours_closed_at_ > look && settled(now)) {
      ++closed_looks_judged_;
      hours_lit_looks_ = last_screen_ == Screen::black ? 0 : hours_lit_looks_ + 1;
      if (hours_lit_looks_ == 2 && !hours_lit_reported_) {
        hours_lit_reported_ = true;
        fault(fmt::format("the screen is not black {:.0f} s after closing time in mode black (local time {})",
                          std::chrono::duration<double>(now - hours_closed_at_).count(),
                          utc_text(local_of(screen_now()))));
      }
    } else {
      hours_lit_looks_ = 0;
    }
    if (!hours_back_owed_ || !open) return;
    // A start since the opening is judged by the rules of a start.
    if (last_start_ > hours_opened_at_) {
      hours_back_owed_ = false;
      return;
    }
    if (!sightings_.empty() && sightings_.back().first > hours_opened_at_) {
      hours_back_owed_ = false;
      ++openings_judged_;
    } else if (now - hours_opened_at_ > look + kHoursBack + kBlankLimit && something_showable() && !own_blank()) {
      hours_back_owed_ = false;
      ++openings_judged_;
      fault(fmt::format("no content {:.0f} s after opening time (local time {}, mode {})",
                        std::chrono::duration<double>(now - hours_opened_at_).count(),
                        utc_text(local_of(screen_now())), hours_->mode));
    }
  }
  // Until the screen has closed and opened again.
  bool hours_owed() const {
    if (!hours_ || hours_->mode == "off") return false;
    return hours_closed_at_ == Clock::time_point{} || !hours_open_ || hours_back_owed_;
  }

  // A message outside its publish days and times never shows (after the showing under way, as
  // a window's): two looks in a row at its form.
  void judge_schedules() {
    for (; schedules_judged_ < sightings_.size(); ++schedules_judged_) {
      const std::size_t i = schedules_judged_;
      const auto owner = form_owner_.find(sighting_forms_[i]);
      if (owner == form_owner_.end()) continue;
      const auto it = messages_.find(owner->second);
      if (it == messages_.end() || !it->second.schedule) continue;
      ++scheduled_looks_judged_;
      const auto at = sightings_[i].first;
      if (i == 0 || sighting_forms_[i - 1] != sighting_forms_[i] || at - sightings_[i - 1].first > 1500ms) continue;
      if (at < windows_looked_by_ || within_grace(it->first, at)) continue;
      if (scheduled_reported_.insert(it->first).second)
        fault(fmt::format("message {} (#{}) showed outside its publish days \"{}\" and times \"{}\" to \"{}\" (local "
                          "time {})",
                          it->first, sighting_forms_[i], it->second.schedule->days, it->second.schedule->start_text,
                          it->second.schedule->end_text, utc_text(local_of(screen_now()))));
    }
  }

  // ---- starts that race the list -----------------------------------------------------------------

  // A message with a window (or a pin) whose window opens or closes a few seconds from now, and
  // a power cut a few seconds before that boundary: the start derives its list right across it.
  void cut_before_boundary(bool pin, bool closing) {
    Message m = new_message(pin ? 0 : open_category());
    const auto now = screen_now();
    const int lead = between(8, 16), before = between(1, 4);
    const auto from = closing ? now - std::chrono::seconds(between(20, 40)) : now + std::chrono::seconds(lead);
    const auto to = closing ? now + std::chrono::seconds(lead)
                            : from + std::chrono::seconds(pin ? between(30, 45) : between(70, 110));
    m.window = Window{from, to, chance(50) ? 0 : pick({60, -240})};
    wear_window_look(m);
    note(fmt::format("operator: {} {} ({}) with a window {} in {} s; a power cut {} s before that", pin ? "pin" : "message",
                     m.id, m.look, closing ? "closing" : "opening", lead, before));
    const std::int64_t id = m.id;
    messages_[id] = m;
    publish({id}, !pin);
    plan_end(lead - before, "screen: a power cut right before the window's boundary", [this] { cut_power(); });
    if (pin)
      plan_end(std::chrono::duration<double>(to - screen_now()).count() + 5, fmt::format("operator: pin {} deleted", id),
               [this, id] {
                 gone_[id] = {Clock::now(), "/api/Player/GetPinnedMessagesHtmlByPlayer", ""};
                 messages_.erase(id);
                 publish({}, false);
               });
  }

  // A power cut, and the wall clock steps a moment after the program has started again.
  void step_after_start() {
    note("screen: a power cut; the wall clock will step right after the start");
    cut_power();
    plan_end(between(1, 4), "", [this] {
      const int step = pick({3600, -3600, 600, -900});
      note(fmt::format("screen: the wall clock steps {:+} s, {:.1f} s after the start", step,
                       std::chrono::duration<double>(Clock::now() - last_start_).count()));
      set_step(step_s_ + step);
      disturb(kPass);
      const int back = between(10, 30);
      faulted(back + 20);
      plan_end(back, "screen: the wall clock steps back to the right time", [this] {
        set_step(base_step_);
        disturb(kPass);
      });
    });
  }

  std::optional<HoursPlan> hours_;
  std::mt19937_64 hours_rng_;
  int base_step_ = 0;  // the screen clock's offset that the hours ask for; the clock steps go on top
  bool hours_dark_ = false, hours_open_ = true, hours_back_owed_ = false, hours_lit_reported_ = false;
  Clock::time_point hours_closed_at_, hours_opened_at_;
  int hours_lit_looks_ = 0, closed_looks_judged_ = 0, openings_judged_ = 0, scheduled_looks_judged_ = 0;
  std::size_t schedules_judged_ = 0;
  std::set<std::int64_t> scheduled_reported_;
  static constexpr auto kHoursTick = 60s;  // the player looks at its hours once a minute
  static constexpr auto kHoursBack = 5s;   // the page lifts its black layer, and a look's margin

  // ---- a start racing a window's closing ---------------------------------------------------------

  // A rotation message with a window, first in the round's order; once the player has it, a power
  // cut, and right after the new start has derived its list (the message announced first) and
  // before its page has put anything in, the wall clock steps past the window's end. The player
  // looks at its windows again within a tick or two: a slide only announced is dropped then, and
  // the page starts with another. The clock steps back once the window's end has passed on the
  // right time too.
  void race_window_at_start() {
    if (start_race_ || !failing_.empty() || !categories_on_.contains(kCategories[0]) ||
        std::any_of(messages_.begin(), messages_.end(), [](const auto& m) { return m.second.category == 0; }))
      return;
    Message m = new_message(kCategories[0]);
    m.picture.reset();
    m.look = std::string(kWindowLook);
    m.sort = 0;  // the others' sort orders are 1 to 9
    // Long enough that a showing is plain in several looks.
    m.duration = between(5, 6);
    const auto now = screen_now();
    m.window = Window{now - std::chrono::seconds(between(20, 40)), now + std::chrono::seconds(between(50, 60)),
                      chance(50) ? 0 : pick({60, -240})};
    note(fmt::format("operator: message {} ({}, {} s) added first in category {}'s order, with a window closing in "
                     "{:.0f} s; a start will race its closing",
                     m.id, m.look, m.duration, m.category, std::chrono::duration<double>(m.window->to - now).count()));
    const std::int64_t id = m.id;
    messages_[id] = m;
    publish({id}, true);
    start_race_ = StartRace{.id = id};
    race_when_had(id, 5);
  }

  // Every 2 s until the player has the message on disk (its form served and its page there), a
  // start settled and no pin in the way; given up when too little of the window is left.
  void race_when_had(std::int64_t id, double after_s) {
    plan_end(after_s, "", [this, id] {
      const auto it = messages_.find(id);
      if (it == messages_.end() || !start_race_ || start_race_->id != id) return;
      const Message& m = it->second;
      const auto left = m.window->to - screen_now();
      if (left < 20s || !categories_on_.contains(m.category)) {
        note(fmt::format("screen: no start raced message {}'s window: the player did not have it in time", id));
        return;
      }
      const bool had = m.form_served_at && page_of(id).find(m.text) != std::string::npos;
      if (!had || !settled(Clock::now()) || Clock::now() - last_start_ < 30s || pins_play(Clock::now()) ||
          std::any_of(messages_.begin(), messages_.end(), [](const auto& o) { return o.second.category == 0; }))
        return race_when_had(id, 2);
      race_start(id);
    });
  }

  void race_start(std::int64_t id) {
    StartRace& r = *start_race_;
    note(fmt::format("screen: a power cut; the wall clock will step past message {}'s window as the start derives "
                     "its list",
                     id));
    disturb_start();
    faulted(40);
    kill_players();
    player_ends_.push_back(Clock::now());
    std::error_code ec;
    const auto offset = fs::file_size(log_file(), ec);
    const auto cut_screen = screen_now();
    start_player();
    last_start_ = Clock::now();
    r.log_seen = log_.size();
    r.looks_seen = sightings_.size();
    // The new process's lines: its start, its first derivation, its page.
    enum class Seen { nothing, derived, page } seen = Seen::nothing;
    for (const auto until = Clock::now() + 20s; seen == Seen::nothing && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      std::ifstream in(log_file(), std::ios::binary);
      in.seekg(0, std::ios::end);
      const auto size = static_cast<std::uintmax_t>(in.tellg());
      in.seekg(static_cast<std::streamoff>(!ec && offset <= size ? offset : 0));
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto began = text.find(" starting (pid=");
      if (began == std::string::npos) continue;
      const auto derived = text.find("derived ", began);
      if (derived == std::string::npos) continue;
      // A line is whole once its end is written.
      if (text.find('\n', derived) == std::string::npos) continue;
      const bool page = text.find("renderer ready", began) != std::string::npos ||
                        text.find("page: slide ", began) != std::string::npos;
      seen = page ? Seen::page : Seen::derived;
    }
    if (seen != Seen::derived) {
      note(seen == Seen::page ? "screen: the start's page had put a slide in by its first derivation: no race"
                              : "screen: the start derived no list within 20 s: no race");
      return;
    }
    const Message& m = messages_.at(id);
    const auto left = m.window->to - screen_now();
    const int jump = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count()) + 30;
    // Another window's edge or a publish gate between the cut and the step would have the player
    // look at its windows before the step: that start is not judged.
    const auto near = [&](SysClock::time_point t) { return t >= cut_screen - 5s && t <= screen_now() + 5s; };
    const bool other_edge = std::any_of(messages_.begin(), messages_.end(), [&](const auto& o) {
      return o.first != id && o.second.window && (near(o.second.window->from) || near(o.second.window->to));
    });
    const bool gate = std::any_of(messages_.begin(), messages_.end(), [](const auto& o) { return o.second.schedule; }) &&
                      local_day_minute(cut_screen) != local_day_minute(screen_now());
    note(fmt::format("screen: the wall clock steps {:+} s past message {}'s window, {:.2f} s after the start, as its "
                     "first list is derived{}",
                     jump, id, secs(Clock::now() - last_start_), other_edge || gate ? " (another edge near: not judged)" : ""));
    set_step(step_s_ + jump);
    disturb(kPass);
    r.stepped = Clock::now();
    r.step_s = step_s_;
    r.judged = !other_edge && !gate;
    r.until = Clock::now() + 24h;
    // Back once the window's end has passed on the right time as well.
    const int back = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count()) + 15;
    faulted(back + 20);
    plan_end(back, "screen: the wall clock steps back to the right time", [this] {
      if (start_race_) start_race_->until = std::min(start_race_->until, Clock::now());
      set_step(base_step_);
      disturb(kPass);
    });
  }

  // After the step, the player looks at its windows again (a step, or the window's end that came)
  // and derives: the raced message was only announced then, so it never comes in after that
  // derivation. It does when the player took the announced slide for one playing: the page puts
  // it in and it shows a whole showing past its window.
  void judge_start_race() {
    if (!start_race_ || start_race_->stepped == Clock::time_point{}) return;
    StartRace& r = *start_race_;
    // Another step of the clock may open its window again.
    if (step_s_ != r.step_s) r.until = std::min(r.until, clock_stepped_);
    for (; r.log_seen < log_.size(); ++r.log_seen) {
      const LogLine& line = log_[r.log_seen];
      if (line.read_at > r.until) break;
      const std::string& t = line.text;
      if (!r.started) {
        r.started = t.find(" starting (pid=") != std::string::npos;
        continue;
      }
      if (!r.looked &&
          (t.find("wall clock stepped by") != std::string::npos || t.find("a message window opened or closed") != std::string::npos)) {
        r.looked = line.read_at;
        continue;
      }
      // The derivation of that look read which slides the page had put in before it logged: a
      // slide that comes in after its line was only announced then.
      if (r.looked && !r.derived) {
        r.derived = t.find("derived ") != std::string::npos;
        continue;
      }
      std::smatch found;
      if (r.derived && !r.came_in && std::regex_search(t, found, came_in_line()) && std::stoll(found[1]) == r.id)
        r.came_in = line.read_at;
    }
    if (!r.derived) return;
    if (!r.counted && r.judged) {
      r.counted = true;
      ++start_races_judged_;
    }
    if (!r.came_in || !r.judged || r.reported) return;
    const auto gap = 1500ms + worst_lateness();
    for (; r.looks_seen < sightings_.size(); ++r.looks_seen) {
      const auto& [at, look] = sightings_[r.looks_seen];
      if (at > r.until) break;
      const auto owner = form_owner_.find(sighting_forms_[r.looks_seen]);
      const bool ours = look == kWindowLook && owner != form_owner_.end() && owner->second == r.id && at >= *r.looked;
      if (!ours) {
        r.run_from.reset();
        continue;
      }
      if (!r.run_from || at - r.run_last > gap) r.run_from = at;
      r.run_last = at;
      // A slide in flight as the player looked may come in for a moment; a showing lasts.
      if (at - *r.run_from >= 1500ms) {
        r.reported = true;
        fault(fmt::format("a message with a time window shows outside its window: message {} came in after the "
                          "start's player had looked at its windows past its end (the clock stepped at {:.1f} s, it "
                          "came in at {:.1f} s) and showed from {:.1f} s to {:.1f} s at least (screen time {})",
                          r.id, secs(r.stepped - start_), secs(*r.came_in - start_), secs(*r.run_from - start_),
                          secs(at - start_), utc_text(screen_now())));
        return;
      }
    }
  }

  struct StartRace {
    std::int64_t id = 0;
    Clock::time_point stepped{}, until{};
    int step_s = 0;
    bool judged = false, started = false, derived = false, counted = false, reported = false;
    std::optional<Clock::time_point> looked, came_in, run_from;
    Clock::time_point run_last{};
    std::size_t log_seen = 0, looks_seen = 0;
  };
  std::optional<StartRace> start_race_;
  int start_races_judged_ = 0;

  // ---- a pass's lists as one change, the screen mid-pass, the proxy across an expiry ------------

  struct Moved {
    std::int64_t id, from, to;
    Clock::time_point began;
    std::optional<Clock::time_point> list_back, served_at, judged_until;
    Clock::time_point seen_or_excused = began;
    std::size_t log_seen = 0;
  };
  std::optional<Moved> moved_;
  std::set<std::string> moved_reported_;
  int moved_looks_judged_ = 0, moved_places_judged_ = 0;
  // A round started again (a slide deleted, a window closed) may pass over it once.
  static constexpr std::chrono::seconds kMovedGap{kPass};

  struct SlowDelete {
    std::int64_t id;
    std::string image;
    Clock::time_point at;
    std::optional<Clock::time_point> told, download;
    bool slow = false;
    std::size_t looks_seen = 0, log_seen = 0;
  };
  std::optional<SlowDelete> slow_delete_;
  struct SlowDeleteWait {
    Clock::time_point since, checked;
    Message big;
    std::set<std::int64_t> added;  // at the round's end, to wait for
    std::size_t log_seen = 0;
    std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> came;  // the last two
  };
  std::optional<SlowDeleteWait> slow_wait_;
  // A pass and a round to see where the last message comes in, and then a check in a good place
  // of the round.
  static constexpr std::chrono::seconds kSlowWaitAtMost{6 * kPass};
  // The least time into the round for the message deleted: the rule's bound and a look's margin
  // at each end, and more than a pass's room for a check to land before it.
  static constexpr std::chrono::seconds kSlowOffset{24};
  bool slow_delete_reported_ = false;
  std::pair<Clock::time_point, Clock::time_point> slow_fault_;
  int slow_deletes_judged_ = 0;
  static constexpr std::size_t kSlowPicture = std::size_t{3} << 20, kSlowPiece = 10 * 1024;
  static constexpr std::chrono::milliseconds kSlowInterval{200};
  // The pinned list and a derivation after the lists, and the fade of the slide that gives way.
  static constexpr std::chrono::seconds kLeavesWithin{8};
  // The page's own report: the pinned list and a derivation after the lists, and a slide
  // announced just before them coming in.
  static constexpr std::chrono::seconds kComesInWithin{3};

  struct ProxyExpiry {
    bool validators;
    Clock::time_point since;
    double allowed = 1.2, sent = 0;
  };
  std::optional<ProxyExpiry> proxy_expiry_;
  bool expiry_reported_ = false;
  // A first fill (8 s at the host's pace) ends well within one life, and the rest of a day sees
  // the entry expire once or twice.
  static constexpr std::chrono::seconds kShortTtl{30};

  // A message moves from one playing category to the other while the list it moves to fails for
  // a while: it never leaves its folder, its page or the screen, and once that list is served it
  // plays in its new category.
  void move_into_failing_list() {
    const std::int64_t from = kCategories[below(2)], to = from == kCategories[0] ? kCategories[1] : kCategories[0];
    if (moved_ || category_event_ || !failing_.empty() || !categories_on_.contains(from) || !categories_on_.contains(to))
      return;
    const auto now = Clock::now();
    std::vector<std::int64_t> movable;
    for (const auto& [id, m] : messages_)
      if (m.category == from && ordinary(m) && !m.video && !m.pinned_too && !m.player_too && m.playable_since &&
          now - *m.playable_since > kShowWithin && !page_of(id).empty())
        movable.push_back(id);
    if (movable.empty()) return;
    const std::int64_t id = movable[below(movable.size())];
    category_event_ = true;
    cms_->edit([to](fake_cms::Scenario& s) { s.failing_categories.insert(std::to_string(to)); });
    messages_[id].category = to;
    note(fmt::format("operator: message {} moved from category {} to {}, whose list answers 500 for a while", id, from, to));
    publish({id}, true);
    moved_ = Moved{id, from, to, Clock::now()};
    plan_end(between(30, 45), fmt::format("line: category {}'s list is served again", to), [this, to] {
      cms_->edit([to](fake_cms::Scenario& s) { s.failing_categories.erase(std::to_string(to)); });
      if (moved_) moved_->list_back = Clock::now();
      category_event_over();
    });
  }

  // The screen's own reasons not to show a rotation message for a while.
  bool screen_excused(Clock::time_point now) const {
    return !settled(now) || last_screen_ == Screen::loading || last_screen_ == Screen::no_content || pins_play(now) ||
           now < blocks_end_ || crashing_ != 0 || hanging_ != 0 || now < hanging_until_ ||
           now - own_crash_ < kCrashReload || disturbed_between(now - 1s, now) ||
           std::any_of(messages_.begin(), messages_.end(), [](const auto& m) { return m.second.block_s > 0; });
  }

  // Where a slide plays in a round: the playlist item its category is (the module last), then
  // its sort order and id; none for a slide the round does not place (a pin, another page).
  std::optional<std::tuple<int, int, std::int64_t>> round_place(const std::string& slide) const {
    if (slide.starts_with("module-")) return std::tuple{4, 0, std::int64_t{0}};
    if (slide.empty() || !std::all_of(slide.begin(), slide.end(), ::isdigit)) return std::nullopt;
    const auto it = messages_.find(std::stoll(slide));
    if (it == messages_.end()) return std::nullopt;
    const Message& m = it->second;
    const int item = m.category == kCategories[0] ? 1 : m.category == kOneByOne ? 2 : m.category == kCategories[1] ? 3 : 0;
    if (item == 0) return std::nullopt;
    return std::tuple{item, m.sort, m.id};
  }

  // An operator's change that may reorder the round or start it again, between the two times.
  bool round_changed_between(Clock::time_point from, Clock::time_point to) const {
    auto within = [&](Clock::time_point t) { return t >= from && t <= to; };
    if (within(module_changed_at_)) return true;
    for (const auto& [c, since] : category_on_since_)
      if (within(since)) return true;
    for (const auto& [id, g] : gone_)
      if (within(g.at)) return true;
    const auto screen_from = screen_now() - (Clock::now() - from) - 5s, screen_to = screen_now() + 5s;
    for (const auto& [id, m] : messages_) {
      if (std::any_of(m.changes.begin(), m.changes.end(), within)) return true;
      if (m.window && ((m.window->from >= screen_from && m.window->from <= screen_to) ||
                       (m.window->to >= screen_from && m.window->to <= screen_to)))
        return true;
    }
    return false;
  }

  void judge_moved() {
    if (!moved_) return;
    const auto now = Clock::now();
    Moved& mv = *moved_;
    const auto it = messages_.find(mv.id);
    // Another change of the message or of its categories ends the judging: it is no longer the
    // move alone that the rules follow.
    const bool same = it != messages_.end() && it->second.category == mv.to && categories_on_.contains(mv.from) &&
                      categories_on_.contains(mv.to) && ordinary(it->second) && !it->second.pinned_too &&
                      !it->second.player_too &&
                      (it->second.changes.empty() || it->second.changes.back() <= mv.began);
    if (!same || (mv.judged_until && now > *mv.judged_until)) {
      if (!same) note(fmt::format("message {} changed again or its categories did; its move is judged no more", mv.id));
      moved_.reset();
      return;
    }
    // Never missing from the mirror's folder nor from its page.
    ++moved_looks_judged_;
    if (page_of(mv.id).empty() && moved_reported_.insert("page").second)
      fault(fmt::format("message {}, moved from category {} to {} ({}'s list {}), has no page on disk", mv.id, mv.from,
                        mv.to, mv.to, mv.list_back ? "served again" : "failing"));
    // Never missing from the screen for longer than a rotation and a pass.
    if (screen_excused(now)) mv.seen_or_excused = now;
    if (auto seen = last_shown_.find(mv.id); seen != last_shown_.end())
      mv.seen_or_excused = std::max(mv.seen_or_excused, seen->second);
    const auto bound = one_rotation() + kMovedGap + lag_allowance();
    if (now - mv.seen_or_excused > bound && moved_reported_.insert("screen").second)
      fault(fmt::format("message {}, moved from category {} to {} ({}'s list {}), did not show for {:.0f} s (a rotation "
                        "allows {} s)",
                        mv.id, mv.from, mv.to, mv.to, mv.list_back ? "served again" : "failing",
                        std::chrono::duration<double>(now - mv.seen_or_excused).count(), bound.count()));
    // Once the list it moved to was served, it plays in that category's place in the round.
    if (mv.list_back && !mv.served_at) {
      const std::lock_guard lock(served_mutex_);
      for (const auto& s : served_)
        if (s.at > *mv.list_back && s.served_ok() && s.path == "/api/Player/GetMessagesHtmlByCategory" &&
            s.category == std::to_string(mv.to)) {
          mv.served_at = s.at;
          mv.judged_until = s.at + 2 * one_rotation() + kConverge;
          break;
        }
    }
    if (mv.served_at) judge_moved_place(mv);
  }

  // The page's reports of the slides it put in, in order: the one before the moved message and
  // the one after it stand before and after its new category's place.
  void judge_moved_place(Moved& mv) {
    static const std::regex kCame(R"(page: slide (\S+) comes in(?:; slide (\S+) ran)?)");
    const std::string self = std::to_string(mv.id);
    for (; mv.log_seen < log_.size(); ++mv.log_seen) {
      const LogLine& line = log_[mv.log_seen];
      std::smatch found;
      if (!std::regex_search(line.text, found, kCame)) continue;
      const std::string in = found[1], before = found[2].matched ? std::string(found[2]) : std::string();
      std::string neighbour;
      bool after = false;
      if (in == self && !before.empty()) neighbour = before;
      else if (before == self) neighbour = in, after = true;
      else continue;
      // A pass and a render for the served list, a calm round around the report.
      const auto at = line.read_at;
      if (at < *mv.served_at + std::chrono::seconds(kPass) + 10s + lag_allowance() ||
          disturbed_between(at - 30s, at + 1s) || pins_play(at) || all_item_ || screen_excused(at) ||
          round_changed_between(at - std::chrono::seconds(kPass + 15) - one_rotation(), at) ||
          log_has_since("has not answered for", at - 60s))
        continue;
      const auto self_place = round_place(self), other = round_place(neighbour);
      if (!self_place || !other) continue;
      ++moved_places_judged_;
      // The round starts again after the module: the one before may be the module.
      const bool fits = after ? *other > *self_place : (*other < *self_place || std::get<0>(*other) == 4);
      if (!fits && moved_reported_.insert("place").second)
        fault(fmt::format("message {}, moved to category {} and served there at {:.1f} s, came in {} slide {}: not in "
                          "its new category's place (\"{}\")",
                          mv.id, mv.to, std::chrono::duration<double>(*mv.served_at - start_).count(),
                          after ? "before" : "after", neighbour, line.text));
    }
  }

  // A message deleted while the pass that hears of it downloads another message's large picture
  // at a slow line: it leaves the screen within a bound of its list being served, long before
  // that download ends. A new round drops it whatever the pass does, so the deletion waits for a
  // moment that shows the difference: right after a pass's check, when the message last in the
  // round will come in well after the next pass has its list and before the round ends. A round
  // too short for that first gets messages more at its end.
  void delete_during_slow_download() {
    if (slow_delete_ || slow_wait_ || !failing_.empty()) return;
    const std::int64_t target = slow_delete_target();
    if (!target) return;
    // The wait below takes the last of them once they play.
    std::set<std::int64_t> added;
    if (const auto short_by = kSlowOffset + lag_allowance() - offset_in_round(target); short_by > 0s) {
      for (int seconds = 0; seconds < short_by.count() && added.size() < 4;) {
        Message m = new_message(messages_.at(target).category);
        m.sort = 9;
        m.picture.reset();
        m.look = std::string(pick(kTextLooks));
        note(fmt::format("operator: message {} added ({}, category {}, last in the round)", m.id, m.look, m.category));
        seconds += m.duration;
        added.insert(m.id);
        messages_[m.id] = m;
      }
      publish(added, true);
    }
    // The new message and its picture are drawn now: the seed's draws stay in their order.
    Message big = new_message(open_category());
    Picture p{.id = next_attachment_++, .look = std::string(pick(kPictureLooks))};
    p.bytes = picture_png(colour(p.look), kSlowPicture + static_cast<std::size_t>(p.id));
    big.picture = p;
    big.look = "picture";
    slow_wait_ = SlowDeleteWait{.since = Clock::now(), .checked = Clock::now(), .big = std::move(big), .added = added};
    track_end(std::chrono::duration<double>(kSlowWaitAtMost).count() + 5);
  }

  // The rotation message whose slide a round puts in last (the module aside): none when no
  // ordinary message of the play-all categories can play.
  std::int64_t slow_delete_target() const {
    std::int64_t target = 0;
    std::optional<std::tuple<int, int, std::int64_t>> last;
    for (const auto& [id, m] : messages_) {
      if (m.category == kOneByOne || !ordinary(m) || m.pinned_too || m.player_too || !m.playable_since ||
          failing_.contains(m.category) || !categories_on_.contains(m.category))
        continue;
      const auto place = round_place(std::to_string(id));
      if (place && (!last || *place > *last)) last = place, target = id;
    }
    return messages_.size() < 2 ? 0 : target;
  }

  // How long into a round the message comes in, by the durations before it (a fade within each,
  // the shortest offer of the one-at-a-time category).
  std::chrono::seconds offset_in_round(std::int64_t id) const {
    const auto place = round_place(std::to_string(id));
    int seconds = 0, offer = 0;
    for (const auto& [other, m] : messages_) {
      const auto there = round_place(std::to_string(other));
      if (!there || !place || *there >= *place || !valid_now(m, screen_now()) || !m.playable_since) continue;
      if (m.category == kOneByOne) offer = offer == 0 ? m.duration : std::min(offer, m.duration);
      else seconds += m.duration;
    }
    return std::chrono::seconds(seconds + offer);
  }

  // Waits for a pass's check after which the target's next coming in falls between the bound
  // the rule allows and the round's end; deletes it then, or anyway once the wait is long.
  void wait_to_delete_slow() {
    if (!slow_wait_) return;
    SlowDeleteWait& w = *slow_wait_;
    static const std::regex kCame(R"(page: slide (\S+) comes in)");
    for (; w.log_seen < log_.size(); ++w.log_seen) {
      std::smatch found;
      if (!std::regex_search(log_[w.log_seen].text, found, kCame)) continue;
      auto& [before, last] = w.came[found[1]];
      before = last;
      last = log_[w.log_seen].read_at;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> check;
    {
      const std::lock_guard lock(served_mutex_);
      for (auto it = served_.rbegin(); it != served_.rend() && it->at > w.checked; ++it)
        if (it->path == "/api/Player/GetPlaylistHtmlModified" && it->status == 304) {
          check = it->at;
          break;
        }
    }
    const bool long_wait = now - w.since > kSlowWaitAtMost;
    if (!check && !long_wait) return;
    if (check) w.checked = *check;
    const std::int64_t target = slow_delete_target();
    if (!target || !failing_.empty()) {
      if (long_wait) slow_wait_.reset();
      return;
    }
    const bool added_play = std::all_of(w.added.begin(), w.added.end(), [&](std::int64_t id) {
      return !messages_.contains(id) || messages_.at(id).playable_since;
    });
    bool timely = false;
    const auto came = w.came.find(std::to_string(target)), module = w.came.find(module_slide());
    // The round: the module's last two comings in (the module closes each round), else the
    // latest two of any slide.
    Clock::duration round{};
    if (module != w.came.end() && module->second.first != Clock::time_point{})
      round = module->second.second - module->second.first;
    else if (const auto latest = std::max_element(w.came.begin(), w.came.end(),
                                                  [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
             latest != w.came.end() && latest->second.first != Clock::time_point{})
      round = latest->second.second - latest->second.first;
    if (check && added_play && came != w.came.end() && module != w.came.end()) {
      // The next pass comes a pass after the check.
      const auto told = *check + std::chrono::seconds(kPass) + 1s;
      if (round > 10s && round < 2 * one_rotation()) {
        auto next = came->second.second;
        while (next < told) next += round;
        // The round the target comes in next begins after the module's showing before it.
        auto closes = module->second.second;
        while (closes < came->second.second) closes += round;
        const auto begins = closes - round + (next - came->second.second) + std::chrono::seconds(kModuleSeconds);
        timely = next - told >= kComesInWithin + lag_allowance() + 2s && told >= begins + 1s;
      }
    }
    if (!timely && !long_wait) return;
    Message big = std::move(w.big);
    slow_wait_.reset();
    delete_slow(target, std::move(big), timely);
  }

  void delete_slow(std::int64_t gone, Message big, bool timely) {
    const std::string category = std::to_string(messages_[gone].category);
    if (!categories_on_.contains(big.category) || failing_.contains(big.category)) big.category = messages_[gone].category;
    const std::string image = big.picture->image();
    cms_->on("/api/GetFile/GetImage", {.content_type = "image/png", .trickle_piece = kSlowPiece,
                                       .trickle_interval = kSlowInterval, .times = 1});
    track_end(std::chrono::duration<double>(slow_download_time()).count() + 20);
    // The pass renders nothing new until the trickle ends: longer than a picture's usual excuse.
    faulted(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(slow_download_time()).count()) + 30);
    slow_fault_ = faulted_.back();
    gone_[gone] = {Clock::now(), "/api/Player/GetMessagesHtmlByCategory", category};
    messages_.erase(gone);
    note(fmt::format("operator: message {} deleted{}, and message {} added with a {} MiB picture served at {} KiB/s",
                     gone, timely ? " (last in the round, timed to a pass)" : "", big.id, kSlowPicture >> 20,
                     kSlowPiece * 1000 / kSlowInterval.count() / 1024));
    const std::int64_t added = big.id;
    messages_[added] = std::move(big);
    publish({added}, true);
    slow_delete_ = SlowDelete{gone, image, Clock::now()};
  }
  // The least time the slow picture takes: its pieces, each after the interval.
  static Clock::duration slow_download_time() {
    return (kSlowPicture / kSlowPiece) * std::chrono::duration_cast<Clock::duration>(kSlowInterval);
  }

  void judge_slow_delete() {
    wait_to_delete_slow();
    if (!slow_delete_) return;
    SlowDelete& d = *slow_delete_;
    const auto now = Clock::now();
    if (const auto g = gone_.find(d.id); !d.told && g != gone_.end()) d.told = first_served_after(g->second);
    if (!d.download) {
      const std::lock_guard lock(served_mutex_);
      for (const auto& s : served_)
        if (s.at > d.at && s.path == "/api/GetFile/GetImage" && s.image == d.image) {
          d.download = s.at;
          d.slow = s.shaped && s.status == 200;
          break;
        }
    }
    if (!d.told || !d.download) {
      if (now - d.at > 3min) {
        note(fmt::format("message {}'s deletion during a slow download is not judged (no pass asked for {})", d.id,
                         d.told ? "the picture" : "its list"));
        slow_delete_.reset();
      }
      return;
    }
    const auto from = *d.told + kLeavesWithin + lag_allowance(), until = *d.download + slow_download_time();
    auto judge = [&](Clock::time_point at, const std::string& how, Clock::time_point after) {
      if (!d.slow || at < after || at > until || slow_delete_excused(*d.told, at)) return;
      if (slow_delete_reported_) return;
      slow_delete_reported_ = true;
      fault(fmt::format("message {}, deleted, {} at {:.1f} s, {:.0f} s after the CMS served its list without it, while "
                        "the pass still downloaded message's picture {} (until {:.1f} s at the earliest)",
                        d.id, how, std::chrono::duration<double>(at - start_).count(),
                        std::chrono::duration<double>(at - *d.told).count(), d.image,
                        std::chrono::duration<double>(until - start_).count()));
    };
    for (; d.looks_seen < sightings_.size(); ++d.looks_seen)
      if (const auto owner = form_owner_.find(sighting_forms_[d.looks_seen]);
          owner != form_owner_.end() && owner->second == d.id && sightings_[d.looks_seen].second != "blocking" &&
          sightings_[d.looks_seen].second != "crashing")
        judge(sightings_[d.looks_seen].first, "showed", from);
    const std::string came = fmt::format("page: slide {} comes in", d.id);
    for (; d.log_seen < log_.size(); ++d.log_seen)
      if (log_[d.log_seen].text.find(came) != std::string::npos)
        judge(log_[d.log_seen].read_at, "came in", *d.told + kComesInWithin + lag_allowance());
    if (now > until + 2s) {
      if (d.slow && !slow_delete_excused(*d.told, until)) ++slow_deletes_judged_;
      else note(fmt::format("message {}'s deletion during a slow download is not judged ({})", d.id,
                            d.slow ? "excused" : "the picture was not slow"));
      slow_delete_.reset();
    }
  }

  // The pass may keep a message its lists dropped when one of them failed, and a restart, an
  // outage or a list held back delays the pass that tells the screen.
  bool slow_delete_excused(Clock::time_point told, Clock::time_point at) const {
    if (disturbed_between(told - 1s, at) || !failing_.empty()) return true;
    if (std::any_of(faulted_.begin(), faulted_.end(),
                    [&](const auto& f) { return f != slow_fault_ && f.first <= at && f.second >= told - 20s; }))
      return true;
    const std::lock_guard lock(served_mutex_);
    if (held_answered_ < held_asked_.size()) return true;
    return std::any_of(served_.begin(), served_.end(), [&](const Served& s) {
      return s.at >= told - 20s && s.at <= at && s.path.starts_with("/api/Player/") &&
             (s.status >= 500 || !s.delivered());
    });
  }

  // The module's page plays the host's video through the proxy with a cache life shorter than
  // the day, so the entry expires between showings: the host sends it about once when it gives
  // validators, and once more for each cache life gone by when it does not.
  void proxy_video_across_expiry() {
    if (!video_host_ || module_video_ || step_s_ != 0) return;
    module_video_ = true;
    proxy_expiry_ = ProxyExpiry{chance(50)};
    if (proxy_expiry_->validators) video_host_->serve_validators();
    // The feed's data stays fresh until the module's page changes; then nothing reads it.
    const std::string feed = server::proxy_upstream_url(kFeedHost, "colour.json", "");
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
    std::ofstream(server::proxy_cache_dir(slides()) / (server::proxy_cache_key(feed) + ".json"))
        << *server::write_cache_meta({"application/json", 200, static_cast<std::uint64_t>(now_s)});
    std::string env = testing_support::read_file(data_dir() / ".env");
    env = std::regex_replace(env, std::regex("PROXY_TTL_SECONDS=\\d+"), fmt::format("PROXY_TTL_SECONDS={}", kShortTtl.count()));
    std::ofstream(data_dir() / ".env") << env;
    note(fmt::format("screen: the proxy's cache life set to {} s; a power cut, so the player reads it", kShortTtl.count()));
    cut_power();
    proxy_expiry_->since = Clock::now();
    module_page_ = proxied_video_page(fmt::format("/_proxy/{}{}", video_host_->host(), kProxiedVideo), colour("module"),
                                      colour("still"));
    module_changed_at_ = Clock::now();
    note(fmt::format("operator: the module's page plays a video through the proxy from {} ({} MiB at {} MiB/s), the "
                     "host {} validators",
                     video_host_->host(), proxied_video_.size() >> 20, kVideoLine >> 20,
                     proxy_expiry_->validators ? "giving" : "without"));
    publish({}, true);
  }

  void judge_expiry_fetches() {
    if (!proxy_expiry_ || expiry_reported_) return;
    const auto fetches = video_host_->fetches(std::string(kProxiedVideo));
    if (fetches.empty()) return;
    const double sent = static_cast<double>(counted_bytes(fetches, player_ends_));
    const double size = static_cast<double>(proxied_video_.size());
    // Without validators each cache life gone by since the first fetch may bring the file once more.
    const auto lives = proxy_expiry_->validators ? 0 : (Clock::now() - fetches.front().start) / kShortTtl;
    proxy_expiry_->allowed = 1.2 * static_cast<double>(1 + lives);
    proxy_expiry_->sent = sent / size;
    if (sent > proxy_expiry_->allowed * size) {
      expiry_reported_ = true;
      fault(fmt::format("the host {} sent {:.2f}x the proxied video's size ({} of {} bytes) with a cache life of {} s; "
                        "{:.1f}x allowed; its requests:\n{}",
                        proxy_expiry_->validators ? "giving validators" : "without validators", sent / size,
                        static_cast<std::size_t>(sent), proxied_video_.size(), kShortTtl.count(),
                        proxy_expiry_->allowed, fetch_log(fetches, player_ends_, start_)));
    }
  }


  // ---- showings from above, the list's order, and the offers' turns across pins and new rounds --

  // The next slide's load (the page's fallback) and fade, while the slide before it stays under it.
  static constexpr double kLoadAndFade = 1.75;
  // The module's slide plays this long (the playlist's ModuleDuration).
  static constexpr int kModuleSeconds = 6;
  static double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  std::string module_slide() const { return fmt::format("module-{}", kModule); }

  // How many times the page reported putting the slide in, by lines read between from and to.
  int came_in_between(const std::string& slide, Clock::time_point from, Clock::time_point to) const {
    const std::string piece = fmt::format("page: slide {} comes in", slide);
    int n = 0;
    for (auto it = log_.rbegin(); it != log_.rend() && it->read_at >= from; ++it)
      if (it->read_at <= to && it->text.find(piece) != std::string::npos) ++n;
    return n;
  }
  bool log_between(std::string_view piece, Clock::time_point from, Clock::time_point to) const {
    for (auto it = log_.rbegin(); it != log_.rend() && it->read_at >= from; ++it)
      if (it->read_at <= to && it->text.find(piece) != std::string::npos) return true;
    return false;
  }

  // A calm showing seen on the screen lasts no longer than its duration, the next slide's load and
  // fade, a look's second and twice the test's lag. Only a run in which the page put the slide in
  // once is one showing: a short slide between two showings of it can fall between the looks; and
  // a frame the web engine froze (the watchdog's line) may outstay its slide.
  void judge_showing_from_above(std::int64_t id, Clock::time_point began, Clock::time_point last, int duration) {
    const auto it = messages_.find(id);
    if (it == messages_.end() || it->second.look == "dialog" || culprits_.contains(id)) return;
    const auto wl = worst_lateness();
    if (came_in_between(std::to_string(id), began - 4s - 2 * wl, last) != 1 ||
        log_between("has not answered for", began - 3s, last + 3s))
      return;
    ++above_screen_judged_;
    const double span = secs(last - began), allowed = duration + kLoadAndFade + 1.0 + 2 * secs(wl);
    if (span > allowed && long_reported_.insert(fmt::format("screen {}", id)).second)
      fault(fmt::format("message {} ({}) showed for {:.1f} s of its {} s (at most {:.1f} s allowed: its duration, the "
                        "next slide's load and fade, a look and the lag), while it and the screen stood",
                        id, it->second.look, span, duration, allowed));
  }

  // By the page's own reports: a calm run of a slide (a message's or the module's) lasts its
  // duration at most, less the page's 1 s lead, with the report's way and the lag on top.
  void judge_runs_from_above() {
    static const std::regex kRun(R"(page: slide \S+ comes in; slide (\S+) ran ([0-9.]+) s$)");
    for (; above_runs_seen_ < log_.size(); ++above_runs_seen_) {
      const LogLine& line = log_[above_runs_seen_];
      std::smatch found;
      if (!std::regex_search(line.text, found, kRun)) continue;
      const std::string slide = found[1];
      const double ran = std::stod(found[2]);
      const auto wl = worst_lateness();
      const auto ended = line.read_at;
      const auto began = ended - 2s - wl - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ran));
      int duration = kModuleSeconds;
      if (slide != module_slide()) {
        if (slide.empty() || !std::all_of(slide.begin(), slide.end(), ::isdigit)) continue;
        const auto it = messages_.find(std::stoll(slide));
        if (it == messages_.end()) continue;
        const Message& m = it->second;
        // Pins play alone at times (a slide faded into itself runs on); pages made to misbehave
        // are judged elsewhere.
        if (m.category == 0 || m.pinned_too || m.block_s > 0 || culprits_.contains(m.id) || !held(m) ||
            m.look == "crashing" || m.look == "hanging" || m.look == "dialog" ||
            std::any_of(m.changes.begin(), m.changes.end(), [&](Clock::time_point c) {
              return c >= began - std::chrono::seconds(kPass + 15) && c <= ended + 3s;
            }))
          continue;
        duration = m.duration;
      }
      if (disturbed_between(began - 3s, ended + 3s) || !quiet_between(began - 3s, ended + 3s) ||
          log_between("has not answered for", began - 3s, ended + 3s) || webviews_near(began))
        continue;
      // A slide alone in the list runs on: only one beside another that plays for sure.
      const auto list = model_list(ended);
      if (std::none_of(list.begin(), list.end(), [&](const ListSlot& s) { return s.sure && s.slide != slide && s.slide != "offer"; }))
        continue;
      ++above_runs_judged_;
      const double allowed = duration + kRunLead + kRunReport + secs(wl);
      if (ran > allowed && long_reported_.insert(fmt::format("run {}", slide)).second)
        fault(fmt::format("slide {} was on screen for {:.1f} s of its {} s by the page's own reports (at most {:.1f} s "
                          "allowed), while it and the screen stood",
                          slide, ran, duration, allowed));
    }
  }

  // One place of the list the player derives: a message, the module, or the one-at-a-time
  // category's turn ("offer", any of its messages). A sure one is in the player's list by now;
  // the others may be missing from it (not yet fetched, a window's edge, a page held out).
  struct ListSlot {
    std::string slide;
    bool sure = false;
  };

  // Ties of sort order go as the category's list gives them, unless the message was stored from
  // another list as well (the pins, the player's own list), which leaves the tie to that list.
  bool tie_unsure(const Message& m) const {
    return tie_loose_.contains(m.category) && std::any_of(messages_.begin(), messages_.end(), [&](const auto& o) {
             return o.first != m.id && o.second.category == m.category && o.second.sort == m.sort;
           });
  }

  // The list the CMS's model gives: the playlist's items by sort order (then id), a play-all
  // category's valid messages by sort order (then as its list gives them: by id, as the CMS
  // lists them, with no creation date), the one-at-a-time category's turn, the module. Nothing
  // under the all-categories item.
  std::vector<ListSlot> model_list(Clock::time_point now) const {
    std::vector<ListSlot> out;
    const auto screen = screen_now();
    const auto after = kShowWithin + lag_allowance();
    auto sure = [&](const Message& m) {
      return m.block_s == 0 && !m.window && !culprits_.contains(m.id) && m.look != "crashing" && m.look != "hanging" &&
             !tie_unsure(m) && showable(m, now, screen, after);
    };
    std::vector<json> items = playlist()["PlaylistItems"];
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
      return std::pair(a["SortOrder"].get<int>(), a["Id"].get<int>()) < std::pair(b["SortOrder"].get<int>(), b["Id"].get<int>());
    });
    for (const json& item : items) {
      if (item.contains("Module")) {
        out.push_back({module_slide(), true});
        continue;
      }
      if (!item.contains("MessageCategory")) return {};
      const std::int64_t c = item["MessageCategory"]["Id"];
      std::vector<const Message*> in;
      for (const auto& [id, m] : messages_)
        if (m.category == c && valid_now(m, screen)) in.push_back(&m);
      std::stable_sort(in.begin(), in.end(), [](const Message* a, const Message* b) { return a->sort < b->sort; });
      if (!item["MessageCategory"]["PlayAllMessages"].get<bool>()) {
        if (!in.empty())
          out.push_back({"offer", std::all_of(in.begin(), in.end(), [&](const Message* m) { return sure(*m); })});
        continue;
      }
      for (const Message* m : in) out.push_back({std::to_string(m->id), sure(*m)});
    }
    return out;
  }

  // The list's place of a slide the page named: the offer's for a one-at-a-time message.
  std::string slot_of(const std::string& slide) const {
    if (slide.empty() || !std::all_of(slide.begin(), slide.end(), ::isdigit)) return slide;
    const auto it = messages_.find(std::stoll(slide));
    return it != messages_.end() && it->second.category == kOneByOne ? "offer" : slide;
  }

  // While calm, the slide the page puts in next is the next in the model's list, past only
  // slides that may be missing from the player's: a list played in another order puts a slide
  // in before one that comes earlier, or skips one. A change reaches the player within a pass and
  // a render, a window's edge likewise; a start, a pin, a page that blocks or a killed web
  // process start the list again (disturb()); a late or failed answer may hold a page back.
  void judge_order() {
    const auto now = Clock::now();
    const auto screen = screen_now();
    std::set<std::int64_t> open;
    for (const auto& [id, m] : messages_) {
      if (m.category != 0 && (m.pinned_too || m.player_too)) tie_loose_.insert(m.category);
      if (m.window && valid_now(m, screen)) open.insert(id);
    }
    if (open != windows_open_) {
      windows_open_ = open;
      list_changed_.push_back(now);
    }
    static const std::regex kNext(R"(page: slide (\S+) comes in; slide (\S+) ran )");
    for (; order_seen_ < log_.size(); ++order_seen_) {
      std::smatch found;
      if (std::regex_search(log_[order_seen_].text, found, kNext)) judge_next(found[2], found[1], log_[order_seen_].read_at);
    }
  }

  void judge_next(const std::string& from, const std::string& to, Clock::time_point at) {
    const auto wl = worst_lateness();
    const auto changed_since = at - std::chrono::seconds(kPass + 15) - lag_allowance();
    if (all_item_ || webviews_near(at) || disturbed_between(at - 10s - 2 * wl, at + 3s) || !quiet_between(at - 20s, at) ||
        std::any_of(list_changed_.begin(), list_changed_.end(), [&](Clock::time_point c) { return c >= changed_since && c <= at + 3s; }))
      return;
    const auto list = model_list(at);
    const std::string a = slot_of(from), b = slot_of(to);
    auto place = [&](const std::string& s) {
      return std::find_if(list.begin(), list.end(), [&](const ListSlot& l) { return l.slide == s; });
    };
    const auto i = place(a);
    if (i == list.end() || place(b) == list.end()) return;
    for (const std::string& s : {from, to})
      if (std::all_of(s.begin(), s.end(), ::isdigit))
        if (auto it = messages_.find(std::stoll(s)); it != messages_.end() && tie_unsure(it->second)) return;
    const std::size_t n = list.size(), first = static_cast<std::size_t>(i - list.begin());
    ++order_judged_;
    for (std::size_t k = 1; k <= n; ++k) {
      const ListSlot& next = list[(first + k) % n];
      if (next.slide == b) return;
      if (!next.sure || order_reported_) continue;
      std::string listed;
      for (const ListSlot& l : list) listed += fmt::format("{}{}{}", listed.empty() ? "" : ", ", l.slide, l.sure ? "" : "?");
      order_reported_ = true;
      fault(fmt::format("the page put in slide {} after slide {}; in the list the CMS gives ({}; \"?\": may be missing), "
                        "{} comes between them and plays",
                        to, from, listed, next.slide));
      return;
    }
  }

  // What starts the one-at-a-time category anew or repeats an offer by design: a start, a page
  // loaded again (a web process killed, the watchdog), a page that blocks, hangs or crashes, the
  // all-categories item, an offer held by a second list.
  void shake(Clock::time_point from, Clock::time_point to) {
    if (!shaken_.empty() && shaken_.back().second >= from) shaken_.back().second = std::max(shaken_.back().second, to);
    else shaken_.emplace_back(from, to);
  }

  // Across pins and new rounds (a list started again because the slide playing left it), the
  // offer the page puts in next is the one after the last it put in: none twice in a row, none
  // skipped. Judged by the page's reports, which name every slide.
  void judge_offer_rounds() {
    const auto now = Clock::now();
    if (last_start_ != start_seen_) {
      start_seen_ = last_start_;
      shake(last_start_ - 5s, last_start_ + 10s);
    }
    for (; ends_seen_ < player_ends_.size(); ++ends_seen_) shake(player_ends_[ends_seen_] - 5s, player_ends_[ends_seen_] + 10s);
    if (own_crash_ != crash_seen_) {
      crash_seen_ = own_crash_;
      shake(own_crash_ - 3s, own_crash_ + kCrashReload + lag_allowance());
    }
    const bool held_offer = std::any_of(messages_.begin(), messages_.end(), [](const auto& m) {
      return m.second.category == kOneByOne && (m.second.pinned_too || m.second.player_too);
    });
    const bool blocks = now < blocks_end_ || std::any_of(messages_.begin(), messages_.end(), [](const auto& m) {
                          return m.second.block_s > 0;
                        });
    if (crashing_ || hanging_ || blocks || all_item_ || held_offer) shake(now - 3s, now + std::chrono::seconds(kPass + 15));
    note_pinned_spans();
    for (; rounds_log_seen_ < log_.size(); ++rounds_log_seen_) {
      const LogLine& line = log_[rounds_log_seen_];
      if (line.text.find("renderer ready") != std::string::npos || line.text.find("has not answered for") != std::string::npos)
        shake(line.read_at - 5s, line.read_at + 3s);
      std::smatch found;
      if (!std::regex_search(line.text, found, came_in_line())) continue;
      const std::int64_t id = std::stoll(found[1]);
      const auto it = messages_.find(id);
      if (it == messages_.end() || it->second.category != kOneByOne) continue;
      if (last_offer_) judge_offer_turn(*last_offer_, id, line.read_at);
      last_offer_ = std::pair(id, line.read_at);
    }
  }

  void judge_offer_turn(std::pair<std::int64_t, Clock::time_point> before, std::int64_t id, Clock::time_point at) {
    const std::int64_t last = before.first;
    const Clock::time_point last_at = before.second;
    const auto order = one_by_one_order();
    if (order.size() < 2 || std::any_of(shaken_.begin(), shaken_.end(), [&](const auto& s) {
          return s.first <= at + 1s && s.second >= last_at - 3s;
        }))
      return;
    // An edit of the category's list: judge_turns' own rule. The first pairing, before the
    // player's first start, edits nothing under a turn.
    const auto edited_since = last_at - std::chrono::seconds(kPass + 15) - lag_allowance();
    if (std::any_of(one_by_one_changed_.begin() + (one_by_one_changed_.empty() ? 0 : 1), one_by_one_changed_.end(),
                    [&](const auto& d) { return d.first <= at && d.second >= edited_since; }))
      return;
    const bool all_playable = std::all_of(order.begin(), order.end(), [&](const Message* o) {
      return !tie_unsure(*o) && showable(*o, last_at, screen_now(), kShowWithin) && last_at - o->changed_at > kShowWithin;
    });
    if (!all_playable || !messages_.contains(last)) return;
    ++offer_rounds_judged_;
    const Message* expected = next_offer(order, last, {});
    const bool pinned = pins_between(last_at, at);
    if (pinned) ++offer_rounds_across_pins_;
    const std::string how = pinned ? " (a pin played between)" : "";
    if (id == last && offer_reported_.insert("twice").second)
      fault(fmt::format("the page put in offer {} ({}) at {:.1f} s and again at {:.1f} s, none between{}: an offer "
                        "twice in a row",
                        id, messages_.at(id).look, secs(last_at - start_), secs(at - start_), how));
    else if (id != last && expected && expected->id != id && offer_reported_.insert("skip").second)
      fault(fmt::format("the page put in offer {} ({}) after offer {} ({}){}; the next in its order is {} ({})", id,
                        messages_.at(id).look, last, messages_.at(last).look, how, expected->id, expected->look));
  }
  bool pins_between(Clock::time_point from, Clock::time_point to) const {
    for (auto it = log_.rbegin(); it != log_.rend() && it->read_at >= from; ++it) {
      std::smatch found;
      if (it->read_at > to || !std::regex_search(it->text, found, came_in_line())) continue;
      const auto span = pinned_spans_.find(std::stoll(found[1]));
      if (span != pinned_spans_.end() && span->second.first <= it->read_at && it->read_at <= span->second.second)
        return true;
    }
    return false;
  }
  // A pin is mostly deleted by the time the turn after it is judged: when each message was one.
  // A pin's page shows only as a pin; a category's message pinned as well is one while pinned
  // and until the player has let go of it.
  void note_pinned_spans() {
    const auto now = Clock::now();
    for (const auto& [id, m] : messages_) {
      if (m.category != 0 && !m.pinned_too) continue;
      const auto span = pinned_spans_.try_emplace(id, now, Clock::time_point::max()).first;
      if (m.category != 0) span->second.second = now + std::chrono::seconds(kPass + 15) + lag_allowance();
    }
  }

  std::vector<Clock::time_point> list_changed_;  // every change the CMS began to serve, a window's edge
  std::set<std::int64_t> windows_open_, tie_loose_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> shaken_;
  std::optional<std::pair<std::int64_t, Clock::time_point>> last_offer_;
  std::map<std::int64_t, std::pair<Clock::time_point, Clock::time_point>> pinned_spans_;
  Clock::time_point start_seen_, crash_seen_;
  std::size_t above_runs_seen_ = 0, order_seen_ = 0, rounds_log_seen_ = 0, ends_seen_ = 0;
  std::set<std::string> long_reported_, offer_reported_;
  bool order_reported_ = false;
  int above_screen_judged_ = 0, above_runs_judged_ = 0, order_judged_ = 0, offer_rounds_judged_ = 0,
      offer_rounds_across_pins_ = 0;

  // Last: its thread calls into the members above until it stops.
  std::unique_ptr<day_hosts::PageHost> page_host_;
};

TEST_P(ScreenDays, ADayDrawnFromTheSeedKeepsTheRules) {
  std::cerr << fmt::format("screen days: seed {}, events begin within {} s\n", seed_, length_s_);
  cms_ = std::make_unique<fake_cms::FakeCms>(first_scenario());
  cms_->set_observer([this](const fake_cms::RecordedRequest& r, int status) { observe(r, status); });
  // The update host offers the running version: no update comes. It is a host of its own that
  // stays up through the CMS's outages: the test copy asks it every 5 s, which a CMS outage
  // would turn into warnings no screen with hourly rounds would give.
  updates_ = std::make_unique<fake_cms::FakeCms>();
  updates_->serve_releases(root_ / "releases");
  ASSERT_TRUE(updates_->start());
  std::ofstream(root_ / "releases" / "latest.json")
      << json{{"version", "1.78.9"}, {"notes", ""}, {"pub_date", "2026-12-13T00:00:00Z"},
              {"url", "http://127.0.0.1:1/none"}, {"signature", "none"}}
             .dump();
  ASSERT_TRUE(cms_->start());
  cms_port_ = cms_->port();
  make_videos();
  ASSERT_NO_FATAL_FAILURE(prepare_home(fmt::format(
      "BASE_URL={0}\nCMS_URL={0}\nUPDATE_URL={2}updates/\nQV_AUTOSTART=false\nPLAYLIST_CHECK_TIMEOUT={1}\n"
      "PROXY_TTL_SECONDS={5}\n{3}{4}",
      cms_->root_url(), kPass, updates_->root_url(),
      // The pages' own host: what they ask for goes through the proxy.
      fmt::format("PROXY_HOSTS={}{}\n", video_host_ ? video_host_->host() + "," : "", page_host().host()),
      hours_env(), long_day_ ? kLongDayTtl : 86400)));
  ::chmod(step_file_.c_str(), 0644);

  run_day();
  settle_videos();
  judge_downloads(true);
  std::cerr << fmt::format("screen days: seed {}: {}; one-at-a-time showings judged {}, turns judged {}, other "
                           "showings judged {}, changes judged for convergence {}, messages judged to show {}, "
                           "runs judged by the page's reports {}, looks judged while closed {}, openings judged {}, "
                           "looks of scheduled messages judged {}; {}; showings judged from above on the screen {} and "
                           "by the page's reports {}, slides judged to follow the list's order {}, offer turns "
                           "judged across pins and new rounds {} ({} with a pin between)\n",
                           seed_, peaks(), showings_judged_, turns_judged_, form_showings_judged_, checks_judged_,
                           shown_judged_, page_runs_judged_, closed_looks_judged_, openings_judged_,
                           scheduled_looks_judged_, frame_figures(), above_screen_judged_, above_runs_judged_,
                           order_judged_, offer_rounds_judged_, offer_rounds_across_pins_);
  std::cerr << fmt::format("screen days: seed {}: also judged: colour runs for holds {}, looks at a window's colour {}, "
                           "pins waited for {}, windowed rotation messages waited for {}, looks at a form {}, looks "
                           "at a message let go of {}, messages owed showings {}, early kills {}\n",
                           seed_, holds_judged_, window_looks_judged_, pins_waited_.size(), rotation_waited_.size(),
                           stale_looks_judged_, gone_looks_judged_, owed_judged_.size(), early_kills_judged_);
  std::cerr << fmt::format("screen days: seed {}: home folder looks after a download was asked {} (files asked for {}), "
                           "changes of a suspect pair judged {}, third crashes judged {}, webview showings judged {} "
                           "(hangs ended {})\n",
                           seed_, download_scans_, page_host_ ? page_host_->saves_asked() : 0, pair_changes_judged_,
                           thirds_judged_, webview_showings_, webview_hangs_ended_);
  std::cerr << fmt::format("screen days: seed {}: looks judged at a move into a failing list {}, places judged after "
                           "it {}, deletions judged during a slow download {}{}\n",
                           seed_, moved_looks_judged_, moved_places_judged_, slow_deletes_judged_,
                           proxy_expiry_ ? fmt::format(", proxied video across expiries ({} validators): host sent "
                                                       "{:.2f}x, {:.1f}x allowed",
                                                       proxy_expiry_->validators ? "with" : "without",
                                                       proxy_expiry_->sent, proxy_expiry_->allowed)
                                         : std::string());
  std::cerr << fmt::format("screen days: seed {}: starts raced by a window's end judged {}\n", seed_,
                           start_races_judged_);
  if (module_video_)
    std::cerr << fmt::format("screen days: seed {}: the video host sent {:.2f}x the proxied video's size, {} request(s)\n",
                             seed_, static_cast<double>(video_host_->sent(std::string(kProxiedVideo))) /
                                        static_cast<double>(proxied_video_.size()),
                             video_host_->requests());

  if (long_day_) judge_long_day();

  if (!faults_.empty() || std::getenv("ORV_DAYS_TIMELINE")) {
    std::string day;
    for (const auto& [at, what] : timeline_) day += fmt::format("  {:6.1f} s  {}\n", at, what);
    std::cerr << fmt::format("screen days: seed {}: the day as it went (events and the screen):\n{}", seed_, day);
    if (!faults_.empty()) report_faults(fmt::format("seed {} (replay: ORV_DAYS_SEEDS={}): ", seed_, seed_));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScreenDays, testing::ValuesIn(seeds_from_env()),
                         [](const testing::TestParamInfo<std::uint64_t>& info) { return fmt::format("seed_{}", info.param); });

}  // namespace
