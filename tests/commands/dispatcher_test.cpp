/*
 * Covers the command layer from argument decoding to answers. Typed decoding accepts only values
 * of the exact JSON kind and range, and records take either an object or an array of exactly their
 * fields. The dispatcher is checked for its exact command names, for the order of checks before a
 * body runs, for answers encoded in declaration order, and for task commands that read their
 * arguments before working. The page host's lane is then driven through a fake window manager with
 * a scripted dispatcher, to show that inline calls run one at a time and that events reach the
 * main thread before their answer.
 */
#include "commands/dispatcher.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_mode.h"
#include "app/managed_state.h"
#include "commands/arguments.h"
#include "commands/records.h"
#include "db/database.h"
#include "shell/fake_windows.h"
#include "shell/page_host.h"
#include "cms/http.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "commands/support.h"

namespace {

using nlohmann::json;
using testing_support::CommandHarness;

// ---- decoding ----------------------------------------------------------------------------------

template <class T>
bool decodes(const char* text) {
  // Only whether decoding succeeds is checked, not the decoded value.
  return commands::decode<T>(json::parse(text)).has_value();
}

// Integers must be JSON integers within range: "1e3", "2.5" and "2.0" are floats to
// nlohmann::json, so they are refused. "number" accepts integers as well. A record given as an
// array must have exactly its field count, so info refuses three nulls while {} passes, and hours
// needs exactly seven days.
TEST(Decode, EachTypeTakesOnlyItsOwnValues) {
  struct Case {
    const char* type;
    const char* json;
    bool accepted;
  } cases[] = {
      {"text", R"("3")", true},          {"text", "3", false},
      {"text", "null", false},           {"bool", "true", true},
      {"bool", "1", false},              {"u32", "0", true},
      {"u32", "4294967295", true},       {"u32", "4294967296", false},
      {"u32", "-1", false},              {"u32", "2.5", false},
      {"u32", "1e3", false},             {"u32", R"("3")", false},
      {"i64", "-9223372036854775808", true}, {"i64", "9223372036854775808", false},
      {"i64", "2.0", false},             {"u64", "18446744073709551615", true},
      {"u64", "18446744073709551616", false}, {"u64", "-1", false},
      {"number", "2.5", true},           {"number", "7", true},
      {"number", R"("7")", false},       {"any", "null", true},
      {"opt-u64", "null", true},         {"opt-u64", "5", true},
      {"opt-u64", "true", false},        {"texts", "[]", true},
      {"texts", R"(["a", 1])", false},   {"texts", R"("a")", false},
      // Records: object or the array of exactly their fields; unknown members ignored.
      {"day", R"({"open":"09:00","close":"17:00","x":1})", true},
      {"day", R"(["09:00","17:00"])", true},
      {"day", R"(["09:00","17:00","x"])", false},
      {"day", R"(["09:00"])", false},
      {"day", R"({"open":"09:00"})", false},
      {"info", "{}", true},
      {"info", R"({"name":null,"version":"1"})", true},
      {"info", R"([null,null,null])", false},
      {"media", R"([{"url":"u"},{"url":"v","cache_seconds":5,"cachebusting":null}])", true},
      {"media", R"([{"url":"u"},{"cache_seconds":5}])", false},
      {"opts", R"({"url":"u","x":1,"y":2.5,"width":3,"height":4})", true},
      {"opts", R"({"url":"u","x":"1","y":2,"width":3,"height":4})", false},
      {"hours", R"({"days":[null,null,null,null,null,null,null],"mode":"off"})", true},
      {"hours", R"({"days":[null,null,null,null,null,null],"mode":"off"})", false},
      {"hours", R"({"days":[null,null,null,null,null,null,null,null],"mode":"off"})", false},
      {"hours", R"([[["09:00","17:00"],null,null,null,null,null,null],"off"])", true},
  };
  // Maps each type tag to a decode instantiation; an unknown tag fails the test, so new rows need
  // a matching branch.
  for (const auto& c : cases) {
    const std::string type = c.type;
    bool got = false;
    if (type == "text") got = decodes<std::string>(c.json);
    else if (type == "bool") got = decodes<bool>(c.json);
    else if (type == "u32") got = decodes<std::uint32_t>(c.json);
    else if (type == "i64") got = decodes<std::int64_t>(c.json);
    else if (type == "u64") got = decodes<std::uint64_t>(c.json);
    else if (type == "number") got = decodes<double>(c.json);
    else if (type == "any") got = decodes<json>(c.json);
    else if (type == "opt-u64") got = decodes<std::optional<std::uint64_t>>(c.json);
    else if (type == "texts") got = decodes<std::vector<std::string>>(c.json);
    else if (type == "day") got = decodes<app::DayHoursStr>(c.json);
    else if (type == "info") got = decodes<commands::PlayerInfo>(c.json);
    else if (type == "media") got = decodes<std::vector<commands::MediaItem>>(c.json);
    else if (type == "opts") got = decodes<app::ShowOptions>(c.json);
    else if (type == "hours") got = decodes<commands::SaveHoursRequest>(c.json);
    else FAIL() << type;
    EXPECT_EQ(got, c.accepted) << c.type << " " << c.json;
  }
}

// A missing field is named, a wrong top-level type names the value and the struct, and faults
// inside nested values add their location, such as $.days[0].
TEST(Decode, RecordFaultsNameTheFieldAndTheRecord) {
  auto missing = commands::decode<commands::SaveHoursRequest>(json::parse(R"({"days":[]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `mode`");
  auto wrong = commands::decode<commands::SaveHoursRequest>(json::parse("5"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct SaveHoursRequest");
  auto day = commands::decode<commands::SaveHoursRequest>(json::parse(R"({"days":[{"open":"1"}],"mode":"off"})"));
  ASSERT_FALSE(day);
  EXPECT_EQ(day.error(), "missing field `close` at $.days[0]");
}

// ---- dispatching -------------------------------------------------------------------------------

TEST(Dispatcher, KnowsExactlyTheThirtyNineNames) {
  // Compared as sets, so the order of kCommandNames doesn't matter. Adding or renaming a command
  // means updating this list.
  const std::set<std::string_view> names(commands::kCommandNames.begin(), commands::kCommandNames.end());
  const std::set<std::string_view> expected = {
      "open_log_location", "open_app_folder", "open_env_file", "set_activation_code", "send_player_info",
      "renderer_ready", "get_db_data", "get_fields", "set_pages", "get_json_settings", "set_json_settings",
      "get_slide_duration", "current_slide", "next_slide", "previous_slide", "load_playlist",
      "ready_to_show_template", "get_activation_state", "confirm_reset", "get_player_info", "get_playlist_view",
      "confirm_quit", "get_mode", "get_online_status", "get_boot_progress", "get_hours_config",
      "get_hours_status", "save_hours_config", "override_hours", "show_external_webview",
      "destroy_external_webview", "reload_external_webview", "get_external_webview_state", "signal_fade_complete", "report_stage",
      "get_powerbi_embed", "get_data", "cache_media", "get_media"};
  EXPECT_EQ(names, expected);

  CommandHarness h;
  // Names match exactly: case, camelCase, a trailing space, an empty name and a prefix all fall
  // through to "<not handled>".
  for (const char* name : {"Get_Mode", "getMode", "get_mode ", "", "get_mod"})
    EXPECT_EQ(h.text(name), "error: <not handled>") << name;
}

// Checks before a body, in order: managed state first, then each parameter in declaration order,
// where a missing key is reported before a wrong type. Only the first failure is reported.
TEST(Dispatcher, PreBodyTextsNameTheFirstFailingParameter) {
  CommandHarness h;
  h.app.manage<app::Playlist>();
  h.app.manage<app::ActivationState>();
  // Before set-up: the core value is checked first, whatever the arguments hold.
  EXPECT_EQ(h.text("get_fields", json{{"id", 5}}),
            "error: state not managed for field `db` on command `get_fields`. You must call `.manage()` before using "
            "this command");
  // get_mode takes no arguments, but its state must still be managed.
  EXPECT_EQ(h.text("get_mode"),
            "error: state not managed for field `state` on command `get_mode`. You must call `.manage()` before using "
            "this command");

  // The database is moved out of the DbFile into managed state.
  testing_support::DbFile file;
  h.app.manage<db::Db>(std::move(file.db));
  h.app.manage<app::AppMode>(app::AppMode::Regular);
  struct Case {
    const char* command;
    json args;
    const char* answer;
  } cases[] = {
      {"set_pages", json{{"id", "1"}}, "error: command set_pages missing required key pagesNumber"},
      {"set_pages", json{{"pagesNumber", 2}}, "error: command set_pages missing required key id"},
      {"set_pages", json{{"id", "1"}, {"pagesNumber", 2.5}},
       "error: invalid args `pagesNumber` for command `set_pages`: invalid type: floating point `2.5`, expected an "
       "unsigned 32-bit integer"},
      {"set_pages", json{{"id", "1"}, {"pagesNumber", -1}},
       "error: invalid args `pagesNumber` for command `set_pages`: invalid value: integer `-1`, expected an unsigned "
       "32-bit integer"},
      {"set_pages", json{{"id", 1}, {"pagesNumber", "x"}},
       "error: invalid args `id` for command `set_pages`: invalid type: integer `1`, expected a string"},
      {"signal_fade_complete", json{{"id", "7"}},
       "error: invalid args `id` for command `signal_fade_complete`: invalid type: string \"7\", expected a signed "
       "64-bit integer"},
      {"signal_fade_complete", json{{"id", -7}}, "null"},
      {"set_json_settings", json{{"id", "a"}, {"isModule", false}},
       "error: command set_json_settings missing required key json"},
      {"set_json_settings", json{{"id", "a"}, {"isModule", false}, {"json", nullptr}}, "null"},
      {"get_json_settings", json{{"id", "a"}, {"isModule", false}}, "null"},
      {"get_fields", json::binary({1, 2}),
       "error: command get_fields expected a value for key id but the IPC call used a bytes payload"},
      {"get_mode", json::binary({1, 2}), "\"regular\""},  // takes no JSON argument
      {"next_slide", json{{"id", "ignored"}}, "null"},
      {"send_player_info", json{{"info", json::object()}}, "null"},
      {"save_hours_config", json{{"req", {{"days", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}, {"mode", "off"}}}},
       "error: invalid args `req` for command `save_hours_config`: invalid length 6, expected 7 days at $.days"},
      {"show_external_webview", json{{"opts", {{"url", "u"}, {"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}}}},
       "error: invalid args `opts` for command `show_external_webview`: invalid type: string \"1\", expected a "
       "number at $.x"},
      {"get_media", json{{"id", "1"}, {"mediaUrl", "u"}},
       "error: state not managed for field `http` on command `get_media`. You must call `.manage()` before using "
       "this command"},
  };
  // Each row is independent apart from the state managed above.
  for (const auto& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

// Answers keep their fields' declaration order, not alphabetical order; for example, the
// activation answer puts status before code.
TEST(Dispatcher, AnswersAreEncodedInTheirKeyOrder) {
  CommandHarness h;
  h.app.manage<app::Playlist>();
  h.app.manage<app::ActivationState>();
  h.app.manage<app::OnlineState>();
  h.app.manage<app::BootProgressState>();
  EXPECT_EQ(h.text("current_slide"), "null");
  EXPECT_EQ(h.text("get_online_status"), "null");
  EXPECT_EQ(h.text("get_boot_progress"), "null");
  // Before ExternalWebviewState is managed, this command still answers, with shown false, rather
  // than reporting missing state.
  EXPECT_EQ(h.text("get_external_webview_state"), R"({"shown":false})");
  h.app.manage<app::ExternalWebviewState>();
  h.app.state<app::ExternalWebviewState>().set(app::ExternalWebview{"https://example.com/", 1});
  EXPECT_EQ(h.text("get_external_webview_state"), R"({"shown":true})");
  EXPECT_EQ(h.text("get_activation_state"), R"({"status":"booting"})");
  h.app.state<app::ActivationState>().set(app::activation::Activating{"ABCDEF", "ABC-DEF", std::nullopt});
  h.app.state<app::OnlineState>().set(false);
  h.app.state<app::BootProgressState>().set(app::BootProgress{"connecting", "Connecting to Orvanteel", 10});
  EXPECT_EQ(h.text("get_activation_state"), R"({"status":"activating","code":"ABCDEF","formatted":"ABC-DEF","name":null})");
  EXPECT_EQ(h.text("get_online_status"), "false");
  EXPECT_EQ(h.text("get_boot_progress"), R"({"phase":"connecting","label":"Connecting to Orvanteel","percent":10})");
  // A stored slide with a 7000 ms duration and 3 pages is echoed with those values in place of
  // nulls.
  h.app.state<app::Playlist>().set({{{"5", "http://x/5", app::SlideKind::iframe, 7000, 3}}, 0});
  EXPECT_EQ(h.text("current_slide"), R"({"id":"5","url":"http://x/5","kind":"iframe","duration_ms":7000,"pages":3})");

  // Every field of the view is written, with unset ones as null, in declaration order.
  commands::PlayerInfoView view{.local_dir = "/d", .total_memory_mb = 2048, .player_version = "1.78.8", .mac_address = "AA"};
  EXPECT_EQ(commands::to_json(view).dump(),
            R"({"local_dir":"/d","total_memory_mb":2048,"last_update_check":null,"player_version":"1.78.8",)"
            R"("player_name":null,"customer_name":null,"session_id":null,"playlist_name":null,)"
            R"("activation_code":null,"ip_address":null,"mac_address":"AA"})");
}

// Task commands still decode every argument before working, and report failures from the work
// itself, such as the HTTP client refusing a file URL or an id containing '/'. The embed kind is
// case-sensitive, and a 2-element array is refused for a 3-field request. None of these paths
// emits an event.
TEST(Dispatcher, TaskCommandsAnswerFromATaskAfterReadingTheirArguments) {
  testing_support::TempDir data;
  commands::CommandHooks hooks;
  // Points the local data folder at a temporary directory.
  hooks.local_data_dir = [dir = data.path()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
  CommandHarness h(std::move(hooks));
  h.app.manage<cms::HttpClient>(cms::build_http_client());
  EXPECT_EQ(h.text("get_data", json{{"id", "1"}}), "error: command get_data missing required key dataUrl");
  EXPECT_EQ(h.text("get_data", json{{"id", "1"}, {"dataUrl", "file:///x"}}),
            "error: GET file:///x: error sending request for url (file:///x): unsupported URL scheme 'file'");
  EXPECT_EQ(h.text("get_media", json{{"id", "1/2"}, {"mediaUrl", "u"}}), "error: invalid media id");
  EXPECT_EQ(h.text("get_media", json{{"id", "1"}, {"mediaUrl", "u"}, {"cachebusting", 1}}),
            "error: invalid args `cachebusting` for command `get_media`: invalid type: integer `1`, expected a "
            "boolean");
  EXPECT_EQ(h.text("cache_media", json{{"id", "1"}, {"media", json::array({{{"url", 1}}})}}),
            "error: invalid args `media` for command `cache_media`: invalid type: integer `1`, expected a string at "
            "$[0].url");
  EXPECT_EQ(h.text("get_powerbi_embed", json{{"req", {"Report", "g", "i"}}}), "error: unknown kind: Report");
  EXPECT_EQ(h.text("get_powerbi_embed", json{{"req", {"report", "g"}}}),
            "error: invalid args `req` for command `get_powerbi_embed`: invalid length 2, expected struct "
            "PowerBiRequest with 3 elements");
  EXPECT_TRUE(h.sink->events().empty());
}

// ---- the page host's serial lane ---------------------------------------------------------------

// "slow" holds the lane until released; "mark" records its arrival; "async" answers from
// another thread later; "emit" sends an event, then answers.
class LaneDispatcher : public shell::IpcDispatcher {
 public:
  // sink_ is stored as a raw pointer, so the host passed in must outlive the dispatcher's calls.
  explicit LaneDispatcher(shell::EventSink* sink) : sink_(sink) {}
  // Returns false for any other command, which the host treats as unhandled. "slow" blocks the
  // calling thread until release is set or 10 s pass.
  bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override {
    if (call.command == "slow") {
      entered.set_value();
      release_future.wait_for(std::chrono::seconds(10));
      responder.resolve("slow");
    } else if (call.command == "mark") {
      std::lock_guard lock(mutex);
      order.push_back(call.args.get<int>());
      responder.resolve(nullptr);
    } else if (call.command == "async") {
      // The responder and shared future are copied into the detached thread, so invoke returns at
      // once and the answer arrives later.
      std::thread([responder, release = release_future] {
        release.wait_for(std::chrono::seconds(10));
        responder.resolve("async");
      }).detach();
    } else if (call.command == "emit") {
      (void)sink_->try_emit("qv:set-slide", nlohmann::ordered_json{{"id", "1"}});
      responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
  // entered tells the test that "slow" holds the lane. release frees both "slow" and "async",
  // through the shared future. order is guarded by mutex because marks run off the test thread.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;

 private:
  shell::EventSink* sink_;
};

// With slow holding the lane, five marks must wait: none has run after 100 ms. Once released, all
// six answer, with the marks in arrival order and slow first.
TEST(PageHostLane, InlineCallsRunOneAtATimeInArrivalOrder) {
  shell::Runtime runtime{1, 4};
  auto windows = std::make_shared<shell::FakeWindowManager>();
  shell::WindowSettings main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(windows->create(main));
  shell::PageHost host(windows, runtime);
  auto dispatcher = std::make_shared<LaneDispatcher>(&host);
  host.set_dispatcher(dispatcher);

  std::vector<std::string> answers;
  std::mutex mutex;
  auto record = [&](std::string tag) {
    return [&, tag](shell::IpcAnswer a) {
      std::lock_guard lock(mutex);
      answers.push_back(tag + (a ? a->dump() : a.error()));
    };
  };
  // Waiting on entered ensures the marks are sent while slow is still inside invoke.
  auto entered = dispatcher->entered.get_future();
  ASSERT_TRUE(windows->page_call({"slow", json::object(), "main"}, record("slow ")));
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(windows->page_call({"mark", i, "main"}, record("mark ")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(dispatcher->mutex);
    EXPECT_TRUE(dispatcher->order.empty()) << "a call overtook the slow one";
  }
  dispatcher->release.set_value();
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 6;
  }));
  EXPECT_EQ(dispatcher->order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(answers.front(), "slow \"slow\"");
}

// "async" returns from invoke without answering, so the lane moves on: mark answers while async is
// still pending, and async answers only after release.
TEST(PageHostLane, ACallAnsweredLaterDoesNotHoldTheLane) {
  shell::Runtime runtime{1, 4};
  auto windows = std::make_shared<shell::FakeWindowManager>();
  shell::WindowSettings main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(windows->create(main));
  shell::PageHost host(windows, runtime);
  auto dispatcher = std::make_shared<LaneDispatcher>(&host);
  host.set_dispatcher(dispatcher);
  std::promise<shell::IpcAnswer> later, mark;
  ASSERT_TRUE(windows->page_call({"async", json::object(), "main"}, [&](shell::IpcAnswer a) { later.set_value(a); }));
  ASSERT_TRUE(windows->page_call({"mark", 1, "main"}, [&](shell::IpcAnswer a) { mark.set_value(a); }));
  EXPECT_EQ(mark.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto pending = later.get_future();
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  dispatcher->release.set_value();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(PageHostLane, EventsOfACallReachTheMainThreadBeforeItsAnswer) {
  shell::Runtime runtime{1, 4};
  auto windows = std::make_shared<shell::FakeWindowManager>();
  // Main-thread work is queued and runs only when drained, which fixes the order of evals and
  // answers.
  windows->set_queued_main(true);  // what the main thread runs, in order
  shell::WindowSettings main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(windows->create(main));
  shell::PageHost host(windows, runtime);
  host.set_dispatcher(std::make_shared<LaneDispatcher>(&host));

  std::vector<std::string> seen;  // main-thread order of evals and answers
  std::mutex mutex;
  std::promise<void> done;
  // The answer records how many evals had run on the main thread when it ran. Expecting 1 means
  // emit's event was queued ahead of its answer.
  ASSERT_TRUE(windows->page_call({"emit", json::object(), "main"}, [&](shell::IpcAnswer) {
    // The answer, posted to the main thread like the real backend does.
    windows->post([&] {
      std::lock_guard lock(mutex);
      seen.push_back("answer after " + std::to_string(windows->fake("main")->state().evals.size()) + " event(s)");
      done.set_value();
    });
  }));
  auto f = done.get_future();
  // Drains repeatedly, because the answer is posted only after the lane's work reaches the main
  // queue.
  ASSERT_TRUE(testing_support::eventually([&] {
    windows->drain_main();
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"answer after 1 event(s)"}));
}

}  // namespace
