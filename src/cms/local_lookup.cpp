#include "cms/local_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cms/address_guard.h"

namespace cms {

namespace {

using Clock = std::chrono::steady_clock;

LocalLookup::Leads leads_of(const std::optional<std::vector<std::string>>& addresses) {
  if (!addresses || addresses->empty()) return LocalLookup::Leads::unknown;
  for (const std::string& address : *addresses) {
    const std::optional<HostReading> read = read_host(address);
    // An answer that is not an address cannot be trusted to lead elsewhere.
    if (!read || read->kind == HostReading::Kind::name || reach_of(*read) != Reach::ordinary)
      return LocalLookup::Leads::here;
  }
  return LocalLookup::Leads::elsewhere;
}

}  // namespace

std::optional<std::vector<std::string>> system_resolver(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

struct LocalLookup::State {
  Resolver resolver;
  LookupSettings settings;

  struct Entry {
    std::optional<Leads> leads;  // none until the first answer, or the first wait, ends
    Clock::time_point answered;
    Clock::time_point asked;
    bool looking = false;
    Clock::time_point look_started;
  };

  mutable std::mutex mutex;  // guards the members below
  std::condition_variable answered;
  std::map<std::string, Entry, std::less<>> table;
  std::size_t running = 0;

  // Under the lock. Room for one more name: the least recently asked name not under look-up
  // goes. False when every name is under look-up.
  bool make_room() {
    if (table.size() < settings.names) return true;
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it)
      if (!it->second.looking && (oldest == table.end() || it->second.asked < oldest->second.asked)) oldest = it;
    if (oldest == table.end()) return false;
    table.erase(oldest);
    return true;
  }

  // Under the lock. Starts a look-up of name on a thread of its own; false when too many run.
  static bool start(const std::shared_ptr<State>& self, const std::string& name, Entry& entry) {
    if (self->running >= self->settings.running) return false;
    try {
      std::thread([self, name] { self->finish(name, self->resolver(name)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++self->running;
    entry.looking = true;
    entry.look_started = Clock::now();
    return true;
  }

  void finish(const std::string& name, const std::optional<std::vector<std::string>>& addresses) {
    const Leads found = leads_of(addresses);
    {
      std::lock_guard lock(mutex);
      --running;
      if (auto it = table.find(name); it != table.end()) {
        it->second.leads = found;
        it->second.answered = Clock::now();
        it->second.looking = false;
      }
    }
    answered.notify_all();
  }
};

LocalLookup::LocalLookup(Resolver resolver, LookupSettings settings) : state_(std::make_shared<State>()) {
  state_->resolver = std::move(resolver);
  state_->settings = settings;
}

// Look-ups under way keep the state alive and end by themselves.
LocalLookup::~LocalLookup() = default;

LocalLookup::Leads LocalLookup::leads(const std::string& name) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto it = s.table.find(name);
  if (it == s.table.end()) {
    if (!s.make_room()) return Leads::unknown;
    it = s.table.emplace(name, State::Entry{}).first;
  }
  State::Entry& entry = it->second;
  const auto now = Clock::now();
  entry.asked = now;
  if (entry.leads) {
    if (!entry.looking && now - entry.answered >= s.settings.keep) State::start(state_, name, entry);
    return *entry.leads;
  }
  if (!entry.looking && !State::start(state_, name, entry)) {
    s.table.erase(it);
    return Leads::unknown;
  }
  const auto until = entry.look_started + s.settings.wait;
  s.answered.wait_until(lock, until, [&] {
    const auto found = s.table.find(name);
    return found == s.table.end() || found->second.leads.has_value();
  });
  it = s.table.find(name);
  if (it == s.table.end()) return Leads::unknown;
  // Not in time: the name goes on to the proxy, and so do the next requests until the look-up
  // under way brings its answer.
  if (!it->second.leads) {
    it->second.leads = Leads::unknown;
    it->second.answered = Clock::now();
  }
  return *it->second.leads;
}

std::size_t LocalLookup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->table.size();
}

}  // namespace cms
