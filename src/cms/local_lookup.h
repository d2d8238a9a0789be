#pragma once
// Where names lead here, for the address guard behind an outgoing proxy. The proxy resolves
// names itself; a name is looked up here only so that one leading to a loopback, unspecified
// or link-local address is refused before the proxy sees it. A request waits for a look-up a
// short while at most: a name that has not resolved by then goes on to the proxy. Each answer is
// kept per name for a while (a name that does not resolve, or not in time, included), so a page
// pays the wait once per name, not once per request; a kept answer grown old is still used
// while a fresh look-up runs beside. Requests for a name under look-up wait for that one
// look-up. A look-up that runs late goes on by itself and its answer still lands in the table,
// which holds a bounded number of names (the least recently asked go first).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cms {

// The addresses, as numeric text, a name resolves to; none when it does not resolve. Blocks as
// long as the resolver takes.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

// The system's resolver (getaddrinfo).
std::optional<std::vector<std::string>> system_resolver(const std::string& name);

struct LookupSettings {
  std::chrono::milliseconds wait{300};  // the most one request waits for a look-up
  std::chrono::seconds keep{300};       // after this an answer is looked up afresh, beside its use
  std::size_t names = 1024;             // names the table holds
  std::size_t running = 16;             // look-ups under way at once, each on a thread of its own
};

class LocalLookup {
 public:
  enum class Leads {
    elsewhere,  // only ordinary addresses
    here,       // at least one loopback, unspecified or link-local address
    unknown,    // does not resolve here, or not within the wait
  };

  explicit LocalLookup(Resolver resolver = system_resolver, LookupSettings settings = {});
  ~LocalLookup();
  LocalLookup(const LocalLookup&) = delete;
  LocalLookup& operator=(const LocalLookup&) = delete;

  // Blocking, at most settings.wait. name: a host name in lower case.
  Leads leads(const std::string& name);

  // Names in the table.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cms
