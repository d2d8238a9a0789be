/*
 * Tests how PageHost turns page calls into answers. A call comes in through the window manager's
 * page_call, or straight into handle_call. Commands named "plugin:…" are checked against a
 * PermissionSet for the calling window and answered by the host's built-ins. Other names go to the
 * IpcDispatcher on another thread, and each call gets exactly one IpcAnswer: a JSON value or one
 * error text. Events go the other way: try_emit turns them into a script that runs only in window
 * "main" while it shows the player page. The bridge's message parsing and answer encoding are
 * checked last.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/fake_windows.h"
#include "shell/page_bridge.h"
#include "shell/page_host.h"

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Knows "echo" (answers its args and the thread it ran on), "fail", "later" (answers from
// another thread) and "lost" (drops its responder).
class TestDispatcher : public shell::IpcDispatcher {
 public:
  // Each call's thread is recorded before the command is checked, even for names it does not know.
  // Returning false means the command is unknown, which the host reports as "not found". "lost"
  // returns true without ever answering, so the host must notice the dropped responder.
  bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override {
    threads.push_back(std::this_thread::get_id());
    if (call.command == "echo") {
      responder.resolve(ordered_json{{"args", call.args}, {"window", call.window}});
      responder.resolve("second answer is dropped");
    } else if (call.command == "fail") {
      responder.reject("fail: on purpose");
    } else if (call.command == "later") {
      // The responder is copied into a detached thread that answers 20 ms later, after invoke has
      // returned; call() blocks on its future until then.
      std::thread([responder] {
        std::this_thread::sleep_for(20ms);
        responder.resolve(42);
      }).detach();
    } else if (call.command != "lost") {
      return false;
    }
    return true;
  }
  std::vector<std::thread::id> threads;
};

struct PageHostTest : ::testing::Test {
  shell::Runtime runtime{2, 2};
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  // Members are built in declaration order, so windows and runtime already exist when host is
  // built from them.
  shell::PageHost host{windows, runtime};
  std::shared_ptr<TestDispatcher> dispatcher = std::make_shared<TestDispatcher>();

  // Both windows are on the app's own page URL; only the label decides that "external" gets no
  // events or calls.
  PageHostTest() {
    shell::WindowSettings main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    EXPECT_TRUE(windows->create(main));
    shell::WindowSettings overlay;
    overlay.label = "external";
    overlay.url = "app://localhost/index.html";  // even on the app origin it hears nothing
    EXPECT_TRUE(windows->create(overlay));
  }

  // The window field is left empty, but the echo answer shows "main" arriving, so page_call sends
  // calls as window "main". The promise sits in a shared_ptr so the answer callback stays valid on
  // whatever thread runs it; waiting is capped at 5 s.
  shell::IpcAnswer call(std::string command, json args = json::object()) {
    auto p = std::make_shared<std::promise<shell::IpcAnswer>>();
    auto f = p->get_future();
    shell::IpcCall c{std::move(command), std::move(args), ""};
    EXPECT_TRUE(windows->page_call(std::move(c), [p](shell::IpcAnswer a) { p->set_value(std::move(a)); }));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

}  // namespace

TEST_F(PageHostTest, CallsRunOffTheCallingThreadAndAnswerOnce) {
  host.set_dispatcher(dispatcher);
  auto echo = call("echo", json{{"id", "7"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->dump(), R"({"args":{"id":"7"},"window":"main"})");
  EXPECT_NE(dispatcher->threads.at(0), std::this_thread::get_id());

  auto later = call("later");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 42);
}

TEST_F(PageHostTest, FailuresReachThePageAsOneText) {
  struct Case {
    const char* command;
    bool with_dispatcher;
    const char* error;
  } cases[] = {
      {"fail", true, "fail: on purpose"},
      {"Echo", true, "Command Echo not found"},  // names are exact
      {"echo ", true, "Command echo  not found"},
      {"echo", false, "Command echo not found"},  // nothing registered yet
      {"lost", true, "command lost ended without an answer"},
  };
  // One host serves every case, and its dispatcher is swapped each time; nullptr leaves nothing
  // registered, so even "echo" is unknown. "echo " shows the name is quoted exactly as sent,
  // trailing space included.
  for (const auto& c : cases) {
    host.set_dispatcher(c.with_dispatcher ? dispatcher : nullptr);
    auto answer = call(c.command);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error);
  }
}

// Built-ins against a small grant: only "main" may listen and ask is_fullscreen.
struct BuiltinTest : PageHostTest {
  // Each of the three keys is granted only for local pages in window "main".
  static shell::PermissionSet grants() {
    shell::PermissionSet set;
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_fullscreen"})
      set.grant(key, {.local_pages = true, .windows = {"main"}});
    return set;
  }
  // A second host on the same windows and runtime; call_from feeds it directly through
  // handle_call, so the test picks the window label.
  shell::PageHost granted{windows, runtime, grants()};  // the page host of this test's calls

  shell::IpcAnswer call_from(std::string window, std::string command, json args = json::object()) {
    auto p = std::make_shared<std::promise<shell::IpcAnswer>>();
    auto f = p->get_future();
    granted.handle_call({std::move(command), std::move(args), std::move(window)},
                        [p](shell::IpcAnswer a) { p->set_value(std::move(a)); });
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(BuiltinTest, ARefusedKeyNeverReachesTheDispatcherAnOwnCommandDoes) {
  // A dispatcher that would answer anything: whatever it sees got past the check.
  struct Greedy : shell::IpcDispatcher {
    bool invoke(const shell::IpcCall& call, shell::IpcResponder responder) override {
      seen.push_back(call.command);
      responder.resolve("dispatched");
      return true;
    }
    std::vector<std::string> seen;
  };
  auto greedy = std::make_shared<Greedy>();
  granted.set_dispatcher(greedy);
  struct Case {
    const char* window;
    const char* command;
    const char* answer;  // the JSON answer, or the error text
    bool ok;
  } cases[] = {
      {"main", "plugin:window|set_fullscreen", "command plugin:window|set_fullscreen not allowed", false},
      {"main", "plugin:global-shortcut|register", "command plugin:global-shortcut|register not allowed", false},
      {"main", "plugin:nothing|at_all", "command plugin:nothing|at_all not allowed", false},
      {"external", "plugin:event|listen", "command plugin:event|listen not allowed", false},
      {"render-5", "plugin:window|is_fullscreen", "command plugin:window|is_fullscreen not allowed", false},
      // Granted, but this shell has no such built-in.
      {"main", "plugin:window|is_fullscreen", "Command plugin:window|is_fullscreen not found", false},
      {"main", "plugin:event|unlisten", "null", true},
      {"main", "get_mode", "\"dispatched\"", true},
  };
  // The permission check comes first: an ungranted "plugin:" name, or a granted one from another
  // window, is "not allowed" (lowercase). A granted key with no built-in is "not found" (capital
  // C). A name without the "plugin:" prefix needs no grant and goes to the dispatcher.
  for (const auto& c : cases) {
    auto answer = call_from(c.window, c.command);
    ASSERT_EQ(answer.has_value(), c.ok) << c.window << " " << c.command;
    EXPECT_EQ(c.ok ? answer->dump() : answer.error(), c.answer) << c.window << " " << c.command;
  }
  // Only get_mode got through, so no refused or built-in command ever reached the dispatcher.
  EXPECT_EQ(greedy->seen, std::vector<std::string>{"get_mode"});
}

// Each listen answers a new unsigned id, even for the same event name. A missing name, a
// non-string, one with a space, an empty one, or args that are not an object all get the same
// single error.
TEST_F(BuiltinTest, ListenVouchesForValidEventNames) {
  auto first = call_from("main", "plugin:event|listen", json{{"event", "qv:set-slide"}});
  auto second = call_from("main", "plugin:event|listen", json{{"event", "qv:set-slide"}});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is_number_unsigned());
  EXPECT_NE(*first, *second);
  for (json bad : {json::object(), json{{"event", 5}}, json{{"event", "qv:bad name"}}, json{{"event", ""}}, json(7)}) {
    auto refused = call_from("main", "plugin:event|listen", bad);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), "plugin:event|listen: invalid event name");
  }
}

// host was built without a PermissionSet, so every built-in is refused and the dispatcher never
// runs.
TEST_F(PageHostTest, WithoutPermissionsEveryBuiltinIsRefused) {
  host.set_dispatcher(dispatcher);
  auto answer = call("plugin:event|listen", json{{"event", "qv:x"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "command plugin:event|listen not allowed");
  EXPECT_TRUE(dispatcher->threads.empty());
}

// An event is one script evaluated in "main", with ordered_json keeping the payload's key order.
// After main navigates elsewhere, try_emit still succeeds but evaluates nothing.
TEST_F(PageHostTest, EventsReachOnlyThePlayerPageOfMain) {
  ASSERT_TRUE(host.try_emit("qv:boot-progress", ordered_json{{"phase", "ready"}, {"label", "Starting playback"}, {"percent", 100}}));
  auto main = windows->fake("main")->state();
  ASSERT_EQ(main.evals.size(), 1u);
  // The payload keeps its key order and is ASCII-safe inside the script.
  EXPECT_NE(main.evals[0].find(R"("qv:boot-progress",{"phase":"ready","label":"Starting playback","percent":100})"),
            std::string::npos);
  EXPECT_TRUE(windows->fake("external")->state().evals.empty());

  // Once "main" shows another page, it hears nothing.
  windows->fake("main")->set_url("http://example.com/");
  ASSERT_TRUE(host.try_emit("qv:sync-status", nullptr));
  EXPECT_EQ(windows->fake("main")->state().evals.size(), 1u);
}

TEST_F(PageHostTest, EmitErrors) {
  auto bad = host.try_emit("qv:bad name", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid event name: qv:bad name");

  // "\xff\xfe" is not valid UTF-8, which nlohmann's dump rejects by default, so the failure shows
  // up as a serialize error.
  auto unserialisable = host.try_emit("qv:x", ordered_json("\xff\xfe"));
  ASSERT_FALSE(unserialisable);
  EXPECT_TRUE(unserialisable.error().starts_with("serialize event qv:x: ")) << unserialisable.error();

  // When posting to the main loop fails, the emit reports it and no script reaches the page.
  windows->set_post_fails(true);
  auto undelivered = host.try_emit("qv:x", nullptr);
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error(), "emit qv:x: main loop unavailable");
  EXPECT_TRUE(windows->fake("main")->state().evals.empty());
}

// Before any PageHost is managed, event_sink hands back a sink that accepts events and drops them.
// Once a PageHost is managed, it is that host. runtime is declared first so it is destroyed after
// app.
TEST(PageHostLookup, EventsBeforeThereIsAPageHostAreDropped) {
  shell::Runtime runtime{1, 1};  // outlives the App, whose page host holds a strand on it
  shell::App app;
  EXPECT_TRUE(shell::event_sink(app).try_emit("qv:x", nullptr));
  auto windows = std::make_shared<shell::FakeWindowManager>();
  app.manage<shell::PageHost>(windows, runtime);
  EXPECT_EQ(&shell::event_sink(app), app.try_state<shell::PageHost>());
}

TEST(PageBridge, CallMessages) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"nonce":"n1","cmd":"get_mode","args":{"a":1}})", ""},
      {R"({"nonce":"n1","cmd":"get_mode"})", ""},
      {R"({"nonce":"n2","cmd":"get_mode"})", "ipc call refused: not the player page"},
      {R"({"cmd":"get_mode"})", "ipc call refused: not the player page"},
      {R"({"nonce":"n1"})", "ipc message: no command name"},
      {R"([1,2])", "ipc message: not a JSON object"},
      {R"({"nonce":"n1","cmd":"x","bytes":[1,256]})", "ipc message: bytes holds a value that is not a byte"},
  };
  for (const auto& c : cases) {
    // "n1" is the expected nonce: a message with another nonce or none is refused. A missing
    // "args" becomes an empty object.
    auto call = shell::parse_call_message(c.text, "n1");
    if (*c.error) {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error(), c.error);
    } else {
      ASSERT_TRUE(call) << c.text << ": " << call.error();
      EXPECT_EQ(call->command, "get_mode");
      EXPECT_TRUE(call->args.is_object());
    }
  }
  // A "bytes" array of values 0 to 255 replaces args with binary data; 256 was rejected above.
  auto bytes = shell::parse_call_message(R"({"nonce":"n1","cmd":"x","bytes":[0,255]})", "n1");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(bytes->args.is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->args.get_binary()), (std::vector<std::uint8_t>{0, 255}));

  // A value is wrapped as {"ok":…} with its key order kept, and an error text as {"error":…}.
  EXPECT_EQ(shell::encode_answer(ordered_json{{"token", 1}, {"reused", false}}), R"({"ok":{"token":1,"reused":false}})");
  EXPECT_EQ(shell::encode_answer(std::unexpected(std::string("boom"))), R"({"error":"boom"})");
}
