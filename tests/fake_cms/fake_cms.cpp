#include "fake_cms/fake_cms.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <httplib.h>

namespace fake_cms {

namespace {

constexpr std::string_view kActionPrefix = "/api/Player/";
constexpr std::size_t kServerThreads = 24;

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct PlayerEntry {
  nlohmann::json record;
  int polls = 0;
  int enable_after_polls = -1;
  std::optional<int> rejected;  // the status a rejected code gets
};

// What the scenario answers before any shaping.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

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
  bool stopping = false;
  Scenario scenario;
  std::map<std::string, PlayerEntry> players;  // by code
  std::size_t next_code = 0;
  long long next_id = 1000;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<RecordedRequest> record;
  std::function<void(const RecordedRequest&, int)> observer;
  std::size_t in_flight = 0;
  std::size_t peak_in_flight = 0;

  // Sleeps unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  std::string new_code() {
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
    if (q.front().times > 0) --q.front().times;
    return r;
  }

  static Answer json_answer(const nlohmann::json& j) { return {200, j.dump(), "application/json"}; }

  // Looks up the caller's player by its ActivationCode; an error answer when it has none.
  std::optional<Answer> check_code(const httplib::Request& req) {
    if (!req.has_header("ActivationCode")) return Answer{401, "", "text/plain"};
    auto it = players.find(req.get_header_value("ActivationCode"));
    if (it == players.end()) return Answer{404, "", "text/plain"};
    if (it->second.rejected) return Answer{*it->second.rejected, "", "text/plain"};
    return std::nullopt;
  }

  Answer answer_action(const std::string& action, const httplib::Request& req) {
    if (action == "GetNewPlayer") {
      PlayerEntry e;
      e.record = scenario.new_player.is_object() ? scenario.new_player : nlohmann::json::object();
      const long long id = next_id++;
      const std::string code = new_code();
      e.record["Id"] = id;
      e.record["ActivationCode"] = code;
      e.record["IsEnabled"] = false;
      if (!e.record.contains("SessionId")) e.record["SessionId"] = fmt::format("session-{}", id);
      e.enable_after_polls = scenario.enable_after_polls;
      Answer a = json_answer(e.record);
      players[code] = std::move(e);
      return a;
    }
    if (auto bad = check_code(req)) return *bad;
    PlayerEntry& p = players[req.get_header_value("ActivationCode")];
    if (action == "GetPlayer") {
      ++p.polls;
      if (p.enable_after_polls >= 0 && p.polls >= p.enable_after_polls) p.record["IsEnabled"] = true;
      return json_answer(p.record);
    }
    if (action == "GetPlaylistHtml" || action == "GetPlaylistHtmlModified") {
      if (scenario.playlist.is_null()) return {404, "", "text/plain"};
      return json_answer(scenario.playlist);
    }
    if (action == "GetMessagesHtmlByPlayer") return json_answer(scenario.messages);
    if (action == "GetMessagesHtmlByCategory") {
      auto it = scenario.category_messages.find(req.get_param_value("categoryId"));
      return json_answer(it == scenario.category_messages.end() ? nlohmann::json::array() : it->second);
    }
    if (action == "GetPinnedMessagesHtmlByPlayer") return json_answer(scenario.pinned);
    if (action == "GetMessageModified") return json_answer(scenario.modified_messages);
    if (action == "GetPlayerChannel") return {200, scenario.channel, "text/plain"};
    if (action == "SavePlayerInfo") return {200, "", "text/plain"};
    return {404, "", "text/plain"};
  }

  Answer answer(const httplib::Request& req) {
    const std::string& path = req.path;
    if (path.starts_with(kActionPrefix)) return answer_action(path.substr(kActionPrefix.size()), req);
    if (path == "/api/GetFile/GetImage") {
      auto it = scenario.images.find(req.get_param_value("ImageName"));
      if (it == scenario.images.end()) return {404, "", "text/plain"};
      return {200, it->second, "application/octet-stream"};
    }
    if (path.starts_with("http://") || path.starts_with("https://"))
      return {200, "proxied", "text/plain"};  // a request sent to us as a proxy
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
      record.push_back(rec);
      changed.notify_all();
      reply = take_reply(req.path);
      // A reply with its own status stands in for the scenario: nothing is created or counted.
      if (!reply || !reply->status) a = answer(req);
      obs = observer;
    }
    Reply r = reply.value_or(Reply{});
    if (r.status) a.status = *r.status;
    if (r.body) a.body = *r.body;
    if (reply) a.content_type = r.content_type;
    if (r.head_delay.count() > 0 && !pause(r.head_delay)) return;

    res.status = a.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    const bool shaped = r.body_delay.count() > 0 || r.cut_after || r.trickle_piece > 0;
    if (!shaped) {
      if (!a.body.empty() || a.status == 200) res.set_content(a.body, a.content_type);
    } else {
      auto body = std::make_shared<std::string>(std::move(a.body));
      res.set_content_provider(
          body->size(), a.content_type,
          [this, body, r](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0 && r.body_delay.count() > 0 && !pause(r.body_delay)) return false;
            std::size_t end = body->size();
            if (r.cut_after) {
              if (offset >= *r.cut_after) return false;  // drops the connection mid-body
              end = std::min(end, *r.cut_after);
            }
            std::size_t n = end - offset;
            if (r.trickle_piece > 0) {
              n = std::min(n, r.trickle_piece);
              if (offset > 0 && !pause(r.trickle_interval)) return false;
            }
            return sink.write(body->data() + offset, n);
          });
    }
    if (obs) obs(rec, a.status);
  }
};

FakeCms::FakeCms(Scenario scenario) : impl_(std::make_unique<Impl>()) {
  impl_->scenario = std::move(scenario);
  for (auto& p : impl_->scenario.players) add_player(p);
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  impl_->server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
}

FakeCms::~FakeCms() { stop(); }

bool FakeCms::start(int port) {
  if (impl_->thread.joinable()) return true;
  if (port == 0) {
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
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCms::root_url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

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
    it->second.enable_after_polls = -1;
  }
}

void FakeCms::reject_code(const std::string& code, int status) {
  std::lock_guard lock(impl_->mutex);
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

void FakeCms::edit(const std::function<void(Scenario&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->scenario);
}

void FakeCms::on(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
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

void FakeCms::set_observer(std::function<void(const RecordedRequest&, int)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

}  // namespace fake_cms
