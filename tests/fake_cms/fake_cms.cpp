#include "fake_cms/fake_cms.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <algorithm>
#include <cctype>
#include <deque>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

namespace fake_cms {

namespace {

// answer strips this prefix to get the action name, and on_action and action_requests prepend it.
constexpr std::string_view kActionPrefix = "/api/Player/";
// Worker count of the pool installed through new_task_queue; each request held by a head_delay
// keeps one worker busy for that time.
constexpr std::size_t kServerThreads = 24;

// Sizes must match first, then bytes compare after tolower; the unsigned char cast keeps tolower
// defined for bytes above 127.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct PlayerEntry {
  nlohmann::json record;
  int polls = 0;
  // -1 means GetPlayer never enables the player by itself; with 3, the third GetPlayer and every
  // later one answer IsEnabled true.
  int enable_after_polls = -1;
  // When set, check_code answers this status for every action sent with the code, before the
  // action is looked at.
  std::optional<int> rejected;  // the status a rejected code gets
  std::vector<std::map<std::string, std::string>> reports;  // SavePlayerInfo, decoded
};

// What the scenario answers before any shaping.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

}  // namespace

// Linear scan; with repeated names the first one wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Unlike header(), the name must match exactly, letter case included.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

struct FakeCms::Impl {
  httplib::Server server;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  // Set by stop() and cleared by start(); pause() and the body provider read it to give up early.
  bool stopping = false;
  Scenario scenario;
  std::map<std::string, PlayerEntry> players;  // by code
  // Indexes scenario.codes while codes remain, then keeps counting for generated codes.
  std::size_t next_code = 0;
  // Shared by GetNewPlayer and by add_player for records without an Id, so ids never repeat
  // between the two.
  long long next_id = 1000;
  // One FIFO of replies per exact request path, without the query.
  std::map<std::string, std::deque<Reply>> replies;
  std::optional<std::filesystem::path> releases;  // served under /updates/
  std::vector<RecordedRequest> record;
  std::function<void(const RecordedRequest&, int)> observer;
  std::size_t in_flight = 0;
  std::size_t peak_in_flight = 0;

  // Sleeps unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true only when stopping became true, so a full wait yields
    // true and a stop yields false.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  std::string new_code() {
    // Scenario codes go out in order; past them, the counter is multiplied modulo 2^32 and its low
    // 28 bits are printed as seven upper-case hex digits, e.g. n=1 gives "E3779B1".
    if (next_code < scenario.codes.size()) return scenario.codes[next_code++];
    const auto n = static_cast<std::uint32_t>(++next_code);
    return fmt::format("{:07X}", (n * 2654435761u) & 0xFFFFFFFu);
  }

  std::optional<Reply> take_reply(const std::string& path) {
    auto it = replies.find(path);
    if (it == replies.end()) return std::nullopt;
    auto& q = it->second;
    while (!q.empty() && q.front().times == 0) q.pop_front();
    if (q.empty()) return std::nullopt;
    Reply r = q.front();
    // With times 2, two requests get this reply and the third lookup pops it.
    if (q.front().times > 0) --q.front().times;
    return r;
  }

  static Answer json_answer(const nlohmann::json& j) { return {200, j.dump(), "application/json"}; }

  // Looks up the caller's player by its ActivationCode; an error answer when it has none.
  std::optional<Answer> check_code(const httplib::Request& req) {
    // Missing header gives 401, an unknown code 404, and a rejected one its stored status.
    if (!req.has_header("ActivationCode")) return Answer{401, "", "text/plain"};
    auto it = players.find(req.get_header_value("ActivationCode"));
    if (it == players.end()) return Answer{404, "", "text/plain"};
    if (it->second.rejected) return Answer{*it->second.rejected, "", "text/plain"};
    return std::nullopt;
  }

  Answer answer_action(const std::string& action, const httplib::Request& req) {
    if (action == "GetNewPlayer") {
      PlayerEntry e;
      // The template supplies extra fields; Id, ActivationCode and IsEnabled are always
      // overwritten, SessionId only filled when absent.
      e.record = scenario.new_player.is_object() ? scenario.new_player : nlohmann::json::object();
      const long long id = next_id++;
      const std::string code = new_code();
      e.record["Id"] = id;
      e.record["ActivationCode"] = code;
      e.record["IsEnabled"] = false;
      if (!e.record.contains("SessionId")) e.record["SessionId"] = fmt::format("session-{}", id);
      // Copied at creation, so later edits of scenario.enable_after_polls leave existing players
      // alone.
      e.enable_after_polls = scenario.enable_after_polls;
      Answer a = json_answer(e.record);
      players[code] = std::move(e);
      return a;
    }
    if (auto bad = check_code(req)) return *bad;
    // operator[] cannot create an entry here because check_code has just found the code.
    PlayerEntry& p = players[req.get_header_value("ActivationCode")];
    if (action == "GetPlayer") {
      ++p.polls;
      // With enable_after_polls 0 the first GetPlayer already enables, since polls is 1 by then.
      if (p.enable_after_polls >= 0 && p.polls >= p.enable_after_polls) p.record["IsEnabled"] = true;
      return json_answer(p.record);
    }
    if (action == "GetPlaylistHtml" || action == "GetPlaylistHtmlModified") {
      if (scenario.playlist.is_null()) return {404, "", "text/plain"};
      if (action == "GetPlaylistHtmlModified") {
        // Pending 205 answers come before any date check and are spent even without a
        // lastModification parameter.
        if (scenario.rebuild_answers > 0) {
          --scenario.rebuild_answers;
          return {205, "", "text/plain"};
        }
        const auto since = iso_from_http_date(req.get_param_value("lastModification"));
        // Truncation to 19 characters keeps only the seconds-precision part, so both sides share
        // one format and compare correctly as strings; a missing or unparsable since date sends
        // the full playlist.
        const std::string modified = scenario.playlist.value("ModifiedOn", std::string()).substr(0, 19);
        if (since && !modified.empty() && modified <= *since) return {304, "", "text/plain"};
      }
      return json_answer(scenario.playlist);
    }
    if (action == "GetMessagesHtmlByPlayer") return json_answer(scenario.messages);
    if (action == "GetMessagesHtmlByCategory") {
      // Listed failing categories answer 500 before the lookup; an unknown category gets an empty
      // array.
      if (scenario.failing_categories.contains(req.get_param_value("categoryId"))) return {500, "", "text/plain"};
      auto it = scenario.category_messages.find(req.get_param_value("categoryId"));
      return json_answer(it == scenario.category_messages.end() ? nlohmann::json::array() : it->second);
    }
    if (action == "GetPinnedMessagesHtmlByPlayer") return json_answer(scenario.pinned);
    if (action == "GetMessageModified") {
      // A fixed modified_messages answer overrides the per-id computation below.
      if (!scenario.modified_messages.is_null()) return json_answer(scenario.modified_messages);
      return json_answer(changed_messages(req));
    }
    if (action == "GetPlayerChannel") return {200, scenario.channel, "text/plain"};
    if (action == "SavePlayerInfo") {
      std::map<std::string, std::string> report;
      // httplib has already decoded the values; emplace keeps the first value of a repeated key.
      for (const auto& [k, v] : req.params) report.emplace(k, v);
      p.reports.push_back(std::move(report));
      return {200, "", "text/plain"};
    }
    // An unknown action still passes the code check first, so a bad code answers 401 or 404
    // instead.
    return {404, "", "text/plain"};
  }

  // "Wed, 01 May 2024 10:20:30 GMT" as "2024-05-01T10:20:30".
  static std::optional<std::string> iso_from_http_date(const std::string& text) {
    std::tm tm{};
    // The whole text must be consumed, so trailing characters or an empty string give nullopt;
    // tm_year counts from 1900 and tm_mon from 0, hence the adjustments below.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }

  // Every list the scenario serves, for lookups by message id.
  std::vector<nlohmann::json*> message_lists() {
    // Raw pointers into the scenario, usable only under the lock; the search order is messages,
    // pinned, then categories in map key order.
    std::vector<nlohmann::json*> lists{&scenario.messages, &scenario.pinned};
    for (auto& [id, list] : scenario.category_messages) lists.push_back(&list);
    return lists;
  }

  // The posted ids whose message changed after lastModification, each once.
  nlohmann::json changed_messages(const httplib::Request& req) {
    nlohmann::json out = nlohmann::json::array();
    const auto since = iso_from_http_date(req.get_param_value("lastModification"));
    // Parsing without exceptions turns a malformed body into a non-array value, which yields the
    // empty answer.
    const auto posted = nlohmann::json::parse(req.body, nullptr, false);
    if (!since || !posted.is_array()) return out;
    std::set<std::int64_t> seen;
    for (const auto& id_value : posted) {
      if (!id_value.is_number_integer()) continue;
      const auto id = id_value.get<std::int64_t>();
      auto when = scenario.message_changed_on.find(id);
      // Skips ids without a change date, changes not newer than since (string comparison of the
      // ISO forms), and ids already answered.
      if (when == scenario.message_changed_on.end() || when->second <= *since || !seen.insert(id).second) continue;
      for (nlohmann::json* list : message_lists()) {
        // A message without an Id reads as -1 and so never matches a real id.
        auto it = std::find_if(list->begin(), list->end(), [&](const nlohmann::json& m) { return m.value("Id", -1LL) == id; });
        if (it != list->end()) {
          out.push_back(*it);
          break;
        }
      }
    }
    return out;
  }

  Answer answer(const httplib::Request& req) {
    const std::string& path = req.path;
    // "/api/Player/GetPlayer" yields the action "GetPlayer".
    if (path.starts_with(kActionPrefix)) return answer_action(path.substr(kActionPrefix.size()), req);
    if (path == "/api/GetFile/GetImage") {
      auto it = scenario.images.find(req.get_param_value("ImageName"));
      if (it == scenario.images.end()) return {404, "", "text/plain"};
      return {200, it->second, "application/octet-stream"};
    }
    if (path.starts_with("/updates/") && releases) {
      // Dropping the 9 characters of "/updates/" leaves the file name; the checks below allow only
      // a non-empty name directly inside the folder.
      const std::string name = path.substr(9);
      if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
        return {404, "", "text/plain"};
      std::ifstream in(*releases / name, std::ios::binary);
      if (!in) return {404, "", "text/plain"};
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return {200, std::move(bytes), name.ends_with(".json") ? "application/json" : "application/octet-stream"};
    }
    if (path.starts_with("http://") || path.starts_with("https://"))
      return {200, "proxied", "text/plain"};  // a request sent to us as a proxy
    // Other paths look up scenario.files without the leading slash, so "/" looks up the empty key.
    auto it = scenario.files.find(path.substr(1));
    if (it == scenario.files.end()) return {404, "", "text/plain"};
    return {200, it->second, "application/octet-stream"};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) rec.params.emplace_back(k, v);
    rec.body = req.body;

    Answer a;
    std::optional<Reply> reply;
    std::function<void(const RecordedRequest&, int)> obs;
    // Counts from here until handle returns, head pause included; the content provider runs after
    // handle returns, so body delays and trickling are not counted.
    struct InFlight {
      Impl& impl;
      explicit InFlight(Impl& i) : impl(i) {
        std::lock_guard lock(impl.mutex);
        impl.peak_in_flight = std::max(impl.peak_in_flight, ++impl.in_flight);
      }
      ~InFlight() {
        std::lock_guard lock(impl.mutex);
        --impl.in_flight;
      }
    } in_flight_guard(*this);
    {
      std::lock_guard lock(mutex);
      // Taking the reply and appending the record under one lock gives replies to requests in
      // arrival order and lets wait_for_requests see the request as soon as it is shaped.
      reply = take_reply(req.path);
      // A watcher reads the hold from the record while the answer still waits.
      if (reply) rec.head_delay = reply->head_delay;
      record.push_back(rec);
      changed.notify_all();
      // A reply with its own status stands in for the scenario: nothing is created or counted.
      if (!reply || !reply->status) a = answer(req);
      // Copied so the observer can be called after the lock is released.
      obs = observer;
    }
    rec.shaped = reply.has_value();
    Reply r = reply.value_or(Reply{});
    if (r.status) a.status = *r.status;
    if (r.body) a.body = *r.body;
    if (reply) a.content_type = r.content_type;
    // A reply carrying only headers, a content type or a head delay still leaves the answer whole.
    rec.whole = !r.status && !r.body && !r.cut_after && !r.announced && r.trickle_piece == 0 &&
                r.body_delay.count() == 0;
    rec.head_delay = r.head_delay;
    if (r.head_delay.count() > 0 && !pause(r.head_delay)) {
      // Stopped while the answer waited: an outage, so the line drops after a bare 503 head.
      res.status = 503;
      // Announcing one byte and then failing the provider makes httplib abort the connection after
      // the head.
      res.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      rec.whole = false;
      if (obs) obs(rec, res.status);
      return;
    }

    res.status = a.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    const bool shaped = r.body_delay.count() > 0 || r.cut_after || r.announced || r.trickle_piece > 0;
    if (!shaped) {
      // An empty body with a status other than 200 (for example 304 or 205) is sent without
      // content; an empty 200 still gets its content type.
      if (!a.body.empty() || a.status == 200) res.set_content(a.body, a.content_type);
    } else {
      // Shared so the provider, which is copied and outlives this call, keeps the body alive.
      auto body = std::make_shared<std::string>(std::move(a.body));
      const std::size_t length = r.announced.value_or(body->size());
      res.set_content_provider(
          length, a.content_type,
          [this, body, r](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The body delay applies only before the first piece.
            if (offset == 0 && r.body_delay.count() > 0 && !pause(r.body_delay)) return false;
            std::size_t end = body->size();
            if (r.cut_after) {
              if (offset >= *r.cut_after) return false;  // drops the connection mid-body
              end = std::min(end, *r.cut_after);
            }
            if (offset >= end) return false;  // less than announced: the line drops
            std::size_t n = end - offset;
            if (r.trickle_piece > 0) {
              n = std::min(n, r.trickle_piece);
              if (offset > 0 && !pause(r.trickle_interval)) return false;
            }
            return sink.write(body->data() + offset, n);
          });
    }
    // Reports the final status after any override by the reply, while the body may still be
    // sending.
    if (obs) obs(rec, a.status);
  }
};

FakeCms::FakeCms(Scenario scenario) : impl_(std::make_unique<Impl>()) {
  impl_->scenario = std::move(scenario);
  // Seed players go through add_player, so records without an Id draw from next_id.
  for (auto& p : impl_->scenario.players) add_player(p);
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  impl_->server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // Every GET and POST path, including proxy-form targets, reaches handle.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
}

FakeCms::~FakeCms() { stop(); }

bool FakeCms::start(int port) {
  // A running server is left as it is, with its bound port.
  if (impl_->thread.joinable()) return true;
  {
    // Started again after stop(): a CMS that was down and comes back.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  if (port == 0) {
    // httplib reports a failed bind with a non-positive port.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is lost on a server that has not begun listening yet.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

void FakeCms::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set and announced before server.stop() so handlers paused in head or body delays wake and
    // drop their answers instead of holding up shutdown.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCms::root_url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

// Throws when the record lacks ActivationCode; an existing entry with the same code is replaced,
// losing its polls, reports and rejection.
void FakeCms::add_player(nlohmann::json record) {
  std::lock_guard lock(impl_->mutex);
  const std::string code = record.at("ActivationCode").get<std::string>();
  if (!record.contains("Id")) record["Id"] = impl_->next_id++;
  PlayerEntry e;
  e.record = std::move(record);
  impl_->players[code] = std::move(e);
}

void FakeCms::enable_player(const std::string& code, bool enabled) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->players.find(code);
  if (it != impl_->players.end()) {
    it->second.record["IsEnabled"] = enabled;
    // Also cancels automatic enabling, so later GetPlayer calls keep this value.
    it->second.enable_after_polls = -1;
  }
}

void FakeCms::reject_code(const std::string& code, int status) {
  std::lock_guard lock(impl_->mutex);
  // operator[] creates an entry with a null record for an unknown code, so even a never-issued
  // code answers this status.
  impl_->players[code].rejected = status;
}

std::optional<nlohmann::json> FakeCms::player(const std::string& code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->players.find(code);
  if (it == impl_->players.end()) return std::nullopt;
  return it->second.record;
}

int FakeCms::polls(const std::string& code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->players.find(code);
  return it == impl_->players.end() ? 0 : it->second.polls;
}

std::vector<std::map<std::string, std::string>> FakeCms::reports(const std::string& code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->players.find(code);
  return it == impl_->players.end() ? std::vector<std::map<std::string, std::string>>{} : it->second.reports;
}

// The change date feeds GetMessageModified; the first list holding the id gets the message
// replaced, otherwise it is appended to the player's messages.
void FakeCms::put_message(nlohmann::json message, const std::string& changed_on) {
  std::lock_guard lock(impl_->mutex);
  const auto id = message.at("Id").get<std::int64_t>();
  impl_->scenario.message_changed_on[id] = changed_on;
  for (nlohmann::json* list : impl_->message_lists()) {
    for (auto& m : *list)
      if (m.value("Id", -1LL) == id) {
        m = message;
        return;
      }
  }
  impl_->scenario.messages.push_back(std::move(message));
}

void FakeCms::delete_message(std::int64_t id) {
  std::lock_guard lock(impl_->mutex);
  for (nlohmann::json* list : impl_->message_lists()) {
    // get_ref throws unless each list is a JSON array, so a null messages or pinned list makes
    // this call throw.
    auto& arr = list->get_ref<nlohmann::json::array_t&>();
    std::erase_if(arr, [&](const nlohmann::json& m) { return m.value("Id", -1LL) == id; });
  }
  impl_->scenario.message_changed_on.erase(id);
}

void FakeCms::move_playlist_date(const std::string& modified_on) {
  std::lock_guard lock(impl_->mutex);
  // On a null playlist, operator[] turns it into an object, so GetPlaylistHtml stops answering
  // 404.
  impl_->scenario.playlist["ModifiedOn"] = modified_on;
}

void FakeCms::rebuild_next(int times) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any pending count; 0 cancels the 205 answers.
  impl_->scenario.rebuild_answers = times;
}

// The callback runs under the non-recursive mutex, so calling a locking FakeCms method from it
// deadlocks.
void FakeCms::edit(const std::function<void(Scenario&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->scenario);
}

void FakeCms::serve_releases(std::filesystem::path dir) {
  std::lock_guard lock(impl_->mutex);
  impl_->releases = std::move(dir);
}

void FakeCms::on(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  // Queued behind earlier replies for the same path; it is reached only after those are used up.
  impl_->replies[path].push_back(std::move(reply));
}

void FakeCms::on_action(const std::string& action, Reply reply) {
  on(std::string(kActionPrefix) + action, std::move(reply));
}

void FakeCms::clear_replies() {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.clear();
}

std::vector<RecordedRequest> FakeCms::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::vector<RecordedRequest> FakeCms::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<RecordedRequest> FakeCms::action_requests(const std::string& action) const {
  return requests_to(std::string(kActionPrefix) + action);
}

bool FakeCms::wait_for_requests(const std::string& path, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is rechecked on every notify (each recorded request and stop()), counting the
  // whole record, so clear_requests resets the count.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->record.begin(), impl_->record.end(),
                                                  [&](const auto& r) { return r.path == path; })) >= count;
  });
}

void FakeCms::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->record.clear();
}

std::size_t FakeCms::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak_in_flight;
}

// Called from server worker threads outside the lock, so calls for concurrent requests may
// overlap.
void FakeCms::set_observer(std::function<void(const RecordedRequest&, int)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

}  // namespace fake_cms
