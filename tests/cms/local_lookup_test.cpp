// Behind an outgoing proxy the guard looks names up here. A resolver that never answers costs
// one look-up per name, not one per request; names that lead here stay refused before the
// proxy sees them, a late answer included.

#include "cms/local_lookup.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cms/http.h"
#include "support/eventually.h"
#include "support/raw_http_listener.h"

using namespace std::chrono_literals;
using Leads = cms::LocalLookup::Leads;

namespace {

// Names in answers resolve at once; names in late resolve once the gate opens; the others
// never answer until it opens, and then do not resolve.
struct Resolving {
  std::mutex mutex;
  std::condition_variable gate;
  bool open = false;
  std::map<std::string, int> calls;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, std::vector<std::string>> late;

  int calls_of(const std::string& name) {
    std::lock_guard lock(mutex);
    return calls[name];
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    gate.notify_all();
  }
};

cms::Resolver resolver_of(const std::shared_ptr<Resolving>& r) {
  return [r](const std::string& name) -> std::optional<std::vector<std::string>> {
    std::unique_lock lock(r->mutex);
    ++r->calls[name];
    if (auto it = r->answers.find(name); it != r->answers.end()) return it->second;
    r->gate.wait(lock, [&] { return r->open; });
    if (auto it = r->late.find(name); it != r->late.end()) return it->second;
    return std::nullopt;
  };
}

class GuardBehindAProxy : public testing::Test {
 protected:
  GuardBehindAProxy() {
    resolving->answers = {{"here.example", {"127.0.0.1"}},
                          {"meta.example", {"169.254.169.254"}},
                          {"mixed.example", {"192.0.2.10", "::1"}},
                          {"public.example", {"192.0.2.20", "2001:db8::1"}}};
    resolving->late = {{"late.example", {"127.0.0.1"}}};
    cms::ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 20s;
    settings.names = names;
    client = cms::Client(settings, fmt::format("http://127.0.0.1:{}", proxy.port()));
  }
  // Look-ups still waiting end with the test.
  ~GuardBehindAProxy() override { resolving->open_gate(); }

  cms::HttpResult<cms::Response> get(const std::string& url) const {
    cms::Request request = cms::Request::get(url);
    request.guard = guard;
    return client.send(request);
  }
  std::size_t seen(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& request : proxy.requests()) n += request.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<Resolving> resolving = std::make_shared<Resolving>();
  std::shared_ptr<cms::LocalLookup> names =
      std::make_shared<cms::LocalLookup>(resolver_of(resolving), cms::LookupSettings{.wait = 100ms});
  testing_support::RawHttpListener proxy;
  std::shared_ptr<const cms::AddressGuard> guard = std::make_shared<const cms::AddressGuard>(std::vector<std::string>{});
  cms::Client client;
};

}  // namespace

TEST_F(GuardBehindAProxy, ANameTheResolverNeverAnswersIsLookedUpOnceAndGoesToTheProxy) {
  for (const char* path : {"/a", "/b", "/c"}) {
    const auto r = get(std::string("http://silent.example") + path);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(seen(std::string("GET http://silent.example") + path), 1u);
  }
  EXPECT_EQ(resolving->calls_of("silent.example"), 1);

  // A page's pictures asked at once wait for one look-up between them.
  std::vector<std::future<cms::HttpResult<cms::Response>>> page;
  for (int i = 0; i < 6; ++i)
    page.push_back(std::async(std::launch::async, [this, i] { return get(fmt::format("http://crowd.example/{}", i)); }));
  for (auto& picture : page) {
    const auto r = picture.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(resolving->calls_of("crowd.example"), 1);

  const auto resolved = get("http://public.example/feed");
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(seen("GET http://public.example/feed"), 1u);
}

TEST_F(GuardBehindAProxy, NamesLeadingHereAreRefusedBeforeTheProxySeesThem) {
  struct Case {
    std::string host;
    int lookups;  // literals and localhost are never looked up
  };
  const Case cases[] = {{"localhost", 0},    {"127.1", 0},        {"[::1]", 0},         {"169.254.169.254", 0},
                        {"here.example", 1}, {"meta.example", 1}, {"mixed.example", 1}};
  for (const Case& c : cases) {
    for (int asked = 0; asked < 2; ++asked) {
      const auto r = get("http://" + c.host + "/secret");
      ASSERT_FALSE(r) << c.host;
      EXPECT_TRUE(r.error().refused) << c.host << ": " << r.error().text;
    }
    EXPECT_EQ(resolving->calls_of(c.host), c.lookups) << c.host;
  }
  EXPECT_TRUE(proxy.requests().empty()) << fmt::format("{}", fmt::join(proxy.requests(), "|"));

  // Not resolved within the wait: handed to the proxy. Once the answer lands, the name is
  // refused like any other that leads here.
  ASSERT_TRUE(get("http://late.example/first"));
  EXPECT_EQ(seen("GET http://late.example/first"), 1u);
  resolving->open_gate();
  EXPECT_TRUE(testing_support::eventually([&] { return names->leads("late.example") == Leads::here; }));
  const auto later = get("http://late.example/later");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().refused) << later.error().text;
  EXPECT_EQ(resolving->calls_of("late.example"), 1);
  EXPECT_EQ(seen("late.example/later"), 0u);
}

TEST(LocalLookup, HoldsABoundedTableAndRenewsOldAnswersBesideTheirUse) {
  auto resolving = std::make_shared<Resolving>();
  for (const char* name : {"a.example", "b.example", "c.example", "d.example"})
    resolving->answers[name] = {"192.0.2.1"};

  cms::LocalLookup lookup(resolver_of(resolving), {.wait = 5s, .keep = 3600s, .names = 3});
  for (const char* name : {"a.example", "b.example", "c.example", "d.example"})
    EXPECT_EQ(lookup.leads(name), Leads::elsewhere) << name;
  EXPECT_EQ(lookup.size(), 3u);
  // The name asked least recently made room, and is looked up again.
  EXPECT_EQ(lookup.leads("d.example"), Leads::elsewhere);
  EXPECT_EQ(lookup.leads("a.example"), Leads::elsewhere);
  EXPECT_EQ(resolving->calls_of("a.example"), 2);
  EXPECT_EQ(resolving->calls_of("d.example"), 1);

  // An old answer is used at once while a fresh look-up runs; the fresh one then counts.
  cms::LocalLookup renewing(resolver_of(resolving), {.wait = 5s, .keep = 0s});
  EXPECT_EQ(renewing.leads("b.example"), Leads::elsewhere);
  {
    std::lock_guard lock(resolving->mutex);
    resolving->answers["b.example"] = {"127.0.0.1"};
  }
  EXPECT_TRUE(testing_support::eventually([&] { return renewing.leads("b.example") == Leads::here; }));
}
