#pragma once
// A fake CMS on 127.0.0.1 for tests and the demo: the "api/Player/" actions, the image action
// and file downloads, served from a Scenario, with a control interface to shape answers
// (status, delay, cut or trickled body) and a record of every request with its headers.
//
// Paths: BASE_URL and CMS_URL are both root_url(), so an action is "/api/Player/<Action>" and a
// file "html-template/a.html" is "/html-template/a.html". The server also accepts requests in
// proxy form ("GET http://host/path"), which are recorded with that path and answered 200, so a
// test can use it as the HTTP proxy.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "fake_cms/scenario.h"

namespace fake_cms {

// How to answer the next matching requests instead of (or on top of) the scenario.
struct Reply {
  std::optional<int> status;        // answer this status (the scenario is not consulted)
  std::optional<std::string> body;  // with this body instead of the scenario's
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  std::chrono::milliseconds head_delay{0};       // wait before the answer's head
  std::chrono::milliseconds body_delay{0};       // wait after the head, before the body
  std::optional<std::size_t> cut_after;          // send this many body bytes, then drop the line
  std::optional<std::size_t> announced;          // Content-Length to announce instead (a liar drops the line)
  std::size_t trickle_piece = 0;                 // > 0: the body in pieces of this size ...
  std::chrono::milliseconds trickle_interval{0};  // ... this far apart
  int times = -1;                                // how many requests it serves (-1: all)
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, any letter case.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> params;
  bool shaped = false;  // answered by a Reply (on()), not by the scenario alone; set for the observer
  // For the observer, which is called once the head is sent: whether the status and the body are
  // the scenario's, sent at once after the head (an answer whose head came late still is), and
  // how long the head was held back.
  bool whole = true;
  std::chrono::milliseconds head_delay{0};
};

class FakeCms {
 public:
  explicit FakeCms(Scenario scenario = {});
  ~FakeCms();
  FakeCms(const FakeCms&) = delete;
  FakeCms& operator=(const FakeCms&) = delete;

  // Binds 127.0.0.1 on the given port (0: a free one) and starts serving; false when the port
  // cannot be bound. The constructor does not start the server; after stop() it can start again
  // (a CMS that was down comes back), with its players and scenario as they were.
  bool start(int port = 0);
  void stop();

  int port() const { return port_; }
  std::string root_url() const;  // "http://127.0.0.1:<port>/"

  // Players.
  void add_player(nlohmann::json record);
  void enable_player(const std::string& code, bool enabled = true);
  // GetPlayer (and every call with this code) answers this status from now on.
  void reject_code(const std::string& code, int status = 401);
  std::optional<nlohmann::json> player(const std::string& code) const;
  int polls(const std::string& code) const;
  // The SavePlayerInfo reports of the player with this code, oldest first, each as its query
  // keys with their decoded values.
  std::vector<std::map<std::string, std::string>> reports(const std::string& code) const;

  // Changes the scenario under the server's lock.
  void edit(const std::function<void(Scenario&)>& change);

  // Scenario changes between passes. Dates are "2024-01-01T00:00:00" (UTC).
  // Adds the message to the player's list, or replaces it in whichever list holds it.
  void put_message(nlohmann::json message, const std::string& changed_on);
  void delete_message(std::int64_t id);  // from every list
  void move_playlist_date(const std::string& modified_on);
  void rebuild_next(int times = 1);  // GetPlaylistHtmlModified answers 205 so often

  // Serves the files of dir under "/updates/<name>" (a release folder: manifests, programs).
  void serve_releases(std::filesystem::path dir);

  // Answer shaping for a path ("/api/Player/GetPlayer"); rules apply first come, first served.
  void on(const std::string& path, Reply reply);
  void on_action(const std::string& action, Reply reply);  // "/api/Player/" + action
  void clear_replies();

  // The record.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<RecordedRequest> action_requests(const std::string& action) const;
  // Waits until at least count requests to path have arrived; false on timeout.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  void clear_requests();
  // The most requests that were being answered at one time (head delays included).
  std::size_t peak_in_flight() const;

  // Called after each answer with the request and the status (for the demo's output).
  void set_observer(std::function<void(const RecordedRequest&, int status)> observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace fake_cms
