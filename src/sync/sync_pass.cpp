#include "sync/sync_pass.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/boot_progress.h"
#include "app/config.h"
#include "app/managed_state.h"
#include "cms/cms.h"
#include "cms/http.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "logging/log.h"
#include "os/folders.h"
#include "playback/render_queue.h"
#include "playback/slide_refresh.h"
#include "records/records.h"
#include "server/proxy_hosts.h"
#include "shell/page_host.h"
#include "sync/assets.h"
#include "sync/http_date.h"
#include "sync/incremental.h"
#include "sync/libs.h"
#include <SQLiteCpp/Statement.h>
#include "sync/sweep.h"
#include "sync/sync_status.h"

namespace content_sync {

namespace {

using Outcome = std::expected<void, std::string>;
using Messages = std::vector<records::Message>;

auto logger() { return logging::get(kSyncLogTarget); }

SyncStatus running(std::string what) { return SyncStatus{SyncStatus::Running{std::move(what)}}; }

// A message list request. Not sent or 400 to 599: "<action>: {}"; a body that does not arrive
// or does not read as a list of messages: "<body> body: {}".
shell::Task<std::expected<Messages, std::string>> fetch_messages(shell::Runtime& rt, cms::Client client,
                                                                 cms::Request request, std::string action,
                                                                 std::string body) {
  auto pending = cms::fetch(rt, std::move(client), std::move(request));
  auto got = co_await std::move(pending);
  if (!got) {
    if (got.error().stage == cms::HttpError::Stage::Body)
      co_return std::unexpected(fmt::format("{} body: {}", body, got.error().text));
    co_return std::unexpected(fmt::format("{}: {}", action, got.error().text));
  }
  if (auto bad = cms::status_error(*got)) co_return std::unexpected(fmt::format("{}: {}", action, bad->text));
  auto list = records::from_text<Messages>(got->body);
  if (!list) co_return std::unexpected(fmt::format("{} body: {}", body, list.error()));
  co_return std::move(*list);
}

// Pre-rendering needs the local server that the windows load their templates from.
shell::Task<void> render_stage(shell::App app) {
  auto* state = app.try_state<server::LocalServerState>();
  if (!state) co_return;
  co_await playback::run_render_queue(*state);
}

// Files that neither the current rows nor the pages on disk (nor the pages that run) name any more.
void sweep_stale(const shell::App& app, db::Db& db, const std::filesystem::path& slides,
                 std::filesystem::file_time_type started) {
  if (auto swept = sweep_stale_files(db, slides, started, messages_on_screen(app)); !swept)
    logger()->warn("stale file sweep failed: {}", swept.error());
}

// The pin scheduler looks again: a pin that opened, or whose page arrived, shows without waiting
// for the pass to end.
void wake_pins(const shell::App& app) {
  if (auto* scheduler = app.try_state<app::PinScheduler>()) scheduler->notify->notify_one();
}

// The rows the pinned list holds and their attachments as text, to tell whether a pass changed them.
std::string pinned_snapshot(db::Db& db) {
  auto lock = db.lock();
  std::string out;
  try {
    for (const char* sql : {"SELECT m.* FROM Message m JOIN MessageHold h ON h.MessageId = m.Id "
                            "WHERE h.Source = 'pinned' ORDER BY m.Id",
                            "SELECT a.* FROM Attachment a JOIN MessageHold h ON a.MessageId = h.MessageId "
                            "WHERE h.Source = 'pinned' ORDER BY a.MessageId, a.Id"}) {
      SQLite::Statement st(lock.conn(), sql);
      while (st.executeStep()) {
        for (int i = 0; i < st.getColumnCount(); ++i) out += st.getColumn(i).getString() + '\x1f';
        out += '\x1e';
      }
    }
  } catch (const std::exception& e) {
    out = std::string("unreadable: ") + e.what();
  }
  return out;
}

// Counts a pass as under way for refreshes from elsewhere, until end() or its end.
class PassMark {
 public:
  explicit PassMark(playback::PassUnderWay& way) : way_(&way) { way_->passes.fetch_add(1); }
  ~PassMark() { end(); }
  PassMark(const PassMark&) = delete;
  PassMark& operator=(const PassMark&) = delete;
  // True when a refresh kept the old list meanwhile.
  bool end() {
    if (!way_) return false;
    way_->passes.fetch_sub(1);
    const bool held = way_->held.exchange(false);
    way_ = nullptr;
    return held;
  }

 private:
  playback::PassUnderWay* way_;
};

}  // namespace

SyncStages default_sync_stages() {
  SyncStages s;
  s.library_files = [](shell::App app) { return sync_library_files(std::move(app)); };
  s.assets = [](shell::App app) { return sync_assets(std::move(app)); };
  s.render_queue = [](shell::App app) { return render_stage(std::move(app)); };
  s.learn_hosts = [](const shell::App& app) { server::learn_hosts_from_playlist(app); };
  s.refresh_slides = [](const shell::App& app) { playback::refresh_slides(app); };
  return s;
}

SyncStages sync_stages_of(const shell::App& app) {
  SyncStages s = default_sync_stages();
  if (const SyncStages* set = app.try_state<SyncStages>()) {
    if (set->library_files) s.library_files = set->library_files;
    if (set->assets) s.assets = set->assets;
    if (set->render_queue) s.render_queue = set->render_queue;
    if (set->learn_hosts) s.learn_hosts = set->learn_hosts;
    if (set->refresh_slides) s.refresh_slides = set->refresh_slides;
  }
  return s;
}

std::uint64_t module_duration_seconds(std::optional<double> raw) {
  constexpr std::uint64_t kDefault = 30;
  constexpr std::uint64_t kShortest = 5;
  if (!raw || !(*raw > 0)) return kDefault;
  const double v = *raw;
  const double s = std::round(v <= 5 ? v * 60 : v);
  std::uint64_t out = 0;
  if (s >= 18446744073709551616.0)
    out = std::numeric_limits<std::uint64_t>::max();
  else if (s > 0)
    out = static_cast<std::uint64_t>(s);
  return std::max(out, kShortest);
}

std::string module_duration_text(std::optional<double> raw) {
  if (!raw) return "None";
  std::string x = fmt::format("{}", *raw);
  if (x.find_first_of(".eEn") == std::string::npos) x += ".0";  // n: inf and nan
  return fmt::format("Some({})", x);
}

shell::Task<std::expected<void, std::string>> sync_once(shell::App app) {
  co_return co_await sync_once(app, shell::event_sink(app), util::system_clock());
}

shell::Task<std::expected<void, std::string>> sync_once(shell::App app, shell::EventSink& sink, util::Clock clock) {
  auto log = logger();
  shell::Runtime& rt = app.runtime();
  db::Db& db = app.state<db::Db>();
  const std::string base = app.state<app::Config>().base_url;
  const cms::HttpClient http = app.state<cms::HttpClient>();
  const SyncStages stages = sync_stages_of(app);
  const auto started = std::filesystem::file_time_type::clock::now();
  app.manage<playback::PassUnderWay>();  // first pass registers it
  PassMark mark(app.state<playback::PassUnderWay>());

  // Start.
  const std::optional<std::string> code_stored = db::load_activation_code(db);
  if (!code_stored) co_return std::unexpected(std::string("no activation code; cannot sync"));
  const std::string code = *code_stored;
  const std::optional<std::string> stored_date = db::playlist_modified_on(db);
  emit_sync_status(sink, running("playlist"));
  app::emit_boot_progress(app, sink, app::BootStage::loading_playlist);
  std::optional<std::string> http_date;
  if (stored_date) http_date = http_date_from_modified_on(*stored_date);

  std::expected<cms::PlaylistFetch, std::string> answer;
  if (http_date) {
    auto pending = cms::fetch_playlist(
        rt, http, fmt::format("{}api/Player/GetPlaylistHtmlModified?lastModification={}", base,
                              encode_query_value(*http_date)),
        code);
    answer = co_await std::move(pending);
  } else {
    auto pending = cms::get_playlist_html(rt, http, base, code);
    answer = co_await std::move(pending);
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  bool changed = false;
  std::size_t upserted = 0;  // messages the incremental update changed
  // A new playlist's date, stored at the end once every list it needs is in: until then the
  // stored date stays cleared and the next pass asks for the whole playlist and its lists again.
  std::optional<std::string> taken_date;
  std::optional<std::string> list_failed;  // the first list that did not come in
  // The stored lists are those the stored playlist names, each read in full: false once a 205
  // stored a playlist whose lists were not asked for.
  bool lists_read = true;
  // Declared before the if: it lives across the awaits of its branch.
  cms::playlist_fetch::Updated* updated = std::get_if<cms::playlist_fetch::Updated>(&*answer);
  if (updated) {
    // 200: a new playlist, then the player's and the categories' lists.
    changed = true;
    const records::PlaylistResponse& playlist = updated->playlist;
    const records::CustomerPlayer& customer = playlist.CustomerPlayer;
    log->info("playlist updated: id={} items={} categories={}", playlist.Id, playlist.PlaylistItems.size(),
              customer.MessageCategories ? customer.MessageCategories->size() : 0);
    if (auto* duration = app.try_state<app::ModuleDuration>()) {
      const std::uint64_t seconds = module_duration_seconds(customer.ModuleDuration);
      duration->set(seconds);
      log->info("module duration: {}s (CustomerPlayer.ModuleDuration={})", seconds,
                module_duration_text(customer.ModuleDuration));
      // Kept for the next start, whose first pass usually finds the playlist unchanged.
      if (auto kept = db::set_module_duration(db, seconds); !kept) log->warn("set_module_duration: {}", kept.error());
    }
    if (customer.Name && !customer.Name->empty()) {
      if (auto named = db::set_customer_name(db, *customer.Name); !named)
        log->warn("set_customer_name: {}", named.error());
    }
    if (auto stored = db::replace_playlist(db, playlist); !stored) co_return std::unexpected(std::move(stored.error()));

    emit_sync_status(sink, running("messages"));
    auto player_request = cms::cms_request(base + "api/Player/GetMessagesHtmlByPlayer", code);
    auto pending_player = fetch_messages(rt, http.first, std::move(player_request), "GetMessagesHtmlByPlayer",
                                         "MessagesHtmlByPlayer");
    auto player_list = co_await std::move(pending_player);
    if (!player_list) co_return std::unexpected(std::move(player_list.error()));
    log->info("got {} player messages", player_list->size());
    if (auto stored = db::replace_messages_for_source(db, "player", *player_list); !stored)
      co_return std::unexpected(std::move(stored.error()));

    std::vector<std::int64_t> categories;
    if (customer.PublishCategories)
      for (const records::MessageCategory& c : *customer.PublishCategories) categories.push_back(c.Id);
    // A failing read adds nothing: the published categories are still fetched.
    if (auto from_items = db::playlist_category_ids(db)) {
      for (std::int64_t id : *from_items)
        if (std::find(categories.begin(), categories.end(), id) == categories.end()) categories.push_back(id);
    }
    for (std::int64_t id : categories) {
      emit_sync_status(sink, running(fmt::format("category:{}", id)));
      cms::Request request = cms::Request::get(fmt::format(
          "{}api/Player/GetMessagesHtmlByCategory?customerId={}&categoryId={}", base, customer.Id, id));
      request.header("ActivationCode", code);
      auto pending = fetch_messages(rt, http.first, std::move(request), "GetMessagesHtmlByCategory",
                                    "MessagesHtmlByCategory");
      auto list = co_await std::move(pending);
      if (!list) {
        log->warn("category {}: {}", id, list.error());
        if (!list_failed) list_failed = fmt::format("category {}: {}", id, list.error());
        continue;
      }
      log->info("got {} messages in category {}", list->size(), id);
      if (auto stored = db::replace_messages_for_source(db, fmt::format("category:{}", id), *list); !stored) {
        log->warn("replace category messages: {}", stored.error());
        if (!list_failed) list_failed = fmt::format("replace category messages: {}", stored.error());
      }
    }
    // The other categories and the rest of the pass still run: one category the CMS keeps
    // failing must not hold back the pins and the files.
    if (!list_failed) taken_date = playlist.ModifiedOn;
  } else if (std::holds_alternative<cms::playlist_fetch::NotModified>(*answer)) {
    // 304: only what changed among the stored messages.
    log->debug("playlist 304; running incremental message check");
    auto pending = incremental_message_update(app, code, http_date ? *http_date : http_date_now(clock));
    auto updated = co_await std::move(pending);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    upserted = *updated;
  } else {
    // 205: the playlist again, from scratch; the message lists stay as they are.
    changed = true;
    log->info("playlist rebuild signal (205); refetching from scratch");
    auto pending = cms::get_playlist_html(rt, http, base, code);
    auto again = co_await std::move(pending);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto* rebuilt = std::get_if<cms::playlist_fetch::Updated>(&*again);
    if (!rebuilt) co_return std::unexpected(std::string("rebuild loop: server still returning non-200"));
    // Stored without its date: the message lists were not asked for, so the next pass asks
    // for the whole playlist (a 200) and takes them with it.
    lists_read = false;
    if (auto stored = db::replace_playlist(db, rebuilt->playlist); !stored)
      co_return std::unexpected(std::move(stored.error()));
  }

  // Every answer: the pinned list; the scheduler looks again now and once their pages are in.
  const std::string pinned_before = pinned_snapshot(db);
  emit_sync_status(sink, running("pinned"));
  auto pinned_request = cms::cms_request(base + "api/Player/GetPinnedMessagesHtmlByPlayer", code);
  auto pending_pinned = fetch_messages(rt, http.first, std::move(pinned_request), "GetPinnedMessagesHtmlByPlayer",
                                       "PinnedMessagesHtmlByPlayer");
  auto pinned = co_await std::move(pending_pinned);
  bool pinned_read = false;
  if (!pinned) {
    log->warn("GetPinnedMessagesHtmlByPlayer: {}", pinned.error());
  } else {
    log->info("got {} pinned message(s)", pinned->size());
    if (auto stored = db::replace_messages_for_source(db, "pinned", *pinned); !stored)
      log->warn("replace pinned messages: {}", stored.error());
    else
      pinned_read = true;
  }
  const bool pinned_changed = pinned_snapshot(db) != pinned_before;
  wake_pins(app);

  // The pass's lists are one change: what a list dropped leaves, and the lists the stored
  // playlist no longer names let go of their messages, only once every list is in. A message
  // moving into a list that failed (or was not asked for, or is still on its way) would
  // otherwise leave the screen and the disk until that list comes.
  std::size_t released = 0;
  if (lists_read && !list_failed && pinned_read) {
    if (auto left = db::release_unread_lists(db); !left)
      log->warn("release unread lists: {}", left.error());
    else
      released = *left;
  }
  if (released > 0) log->info("{} message(s) that no list read holds any more left the mirror", released);
  // The screen follows the lists as soon as they are stored: what left plays no more, while
  // what is new or changed waits for its files (a refresh under way keeps the pages on disk).
  const bool lists_changed = changed || upserted > 0 || pinned_changed || released > 0;
  // Every pass, changed or not (a restart starts with no learned host and a 304), and before the
  // screen hears of the lists: a module page put in now asks its hosts at once.
  stages.learn_hosts(app);
  if (lists_changed) stages.refresh_slides(app);

  // A pass that missed a list is not done: the loop reports its error.
  if (!list_failed) {
    const std::int64_t count = db::count_held_messages(db, "player").value_or(0);
    emit_sync_status(sink, SyncStatus{SyncStatus::Done{count}});
  }

  // File stages.
  {
    auto pending = stages.library_files(app);
    auto libs = co_await std::move(pending);
    if (!libs) log->warn("libs sync failed: {}", libs.error());
  }
  app::emit_boot_progress(app, sink, app::BootStage::caching_media);
  {
    auto pending = stages.assets(app);
    auto assets = co_await std::move(pending);
    if (!assets) log->warn("asset sync failed: {}", assets.error());
  }
  wake_pins(app);
  app::emit_boot_progress(app, sink, app::BootStage::preparing_slides);
  if (stages.render_queue) {
    auto pending = stages.render_queue(app);
    co_await std::move(pending);
  }
  wake_pins(app);

  const auto data_dir = os::app_data_dir();
  if (data_dir) sweep_stale(app, db, *data_dir / "slides", started);

  // A pin taken off the pinned list leaves the mirror too, in a pass whose playlist is unchanged.
  if (changed || pinned_changed || released > 0) {
    if (data_dir) {
      if (auto swept = sweep_orphan_dirs(db, *data_dir / "slides"); !swept)
        log->warn("orphan sweep failed: {}", swept.error());
    }
  }
  if (auto* done = app.try_state<app::InitialSyncDone>()) done->value.store(true);
  // Pinned rows or messages that changed may change what plays now even when the playlist did not.
  const bool held = mark.end();
  if (lists_changed || held) stages.refresh_slides(app);
  if (list_failed) co_return std::unexpected(std::move(*list_failed));
  // Last, so that a pass cut short anywhere before (a failed list, a power cut) leaves the
  // date cleared and the next pass takes the change again.
  if (taken_date) {
    if (auto stored = db::set_playlist_modified_on(db, taken_date); !stored)
      log->warn("set playlist date: {}", stored.error());
  }
  co_return Outcome{};
}

}  // namespace content_sync
