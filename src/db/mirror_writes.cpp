/*
 * Writes the CMS's view into the local mirror. It covers single-row updates of Player and
 * Playlist, whole replacement of the playlist, message lists tracked per source through
 * MessageHold, and in-place message updates. Each public function takes the database lock first
 * and runs its statements through run or transaction, so a thrown SQLite error comes back as the
 * error value. MessageWriter prepares the Composition, Message and Attachment inserts once per
 * operation, and exec_again rebinds them for each record. replace_messages_for_source records
 * which list holds each message, and release_unread_lists later removes what no list holds.
 */
#include "db/mirror_writes.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/queries.h"
#include "db/statement.h"

namespace db {

namespace {

// Re-runs a prepared statement with new parameters.
template <class... Args>
void exec_again(SQLite::Statement& st, const Args&... args) {
  // reset returns the statement to its start so it can run again after an earlier exec; the new
  // values are then bound before it runs.
  st.reset();
  bind_all(st, args...);
  st.exec();
}

template <class Record>
std::optional<std::int64_t> id_of(const std::optional<Record>& record) {
  // An absent record gives an absent id, which the callers bind in place of the foreign key.
  if (!record) return std::nullopt;
  return record->Id;
}

// The statements that store messages, prepared once per operation.
class MessageWriter {
 public:
  // The three statements use INSERT OR REPLACE, which deletes a conflicting row and inserts the
  // new one. Columns not listed here, if the tables have any, therefore fall back to their
  // defaults instead of keeping their stored values.
  explicit MessageWriter(SQLite::Database& conn)
      : composition_(conn,
                     "INSERT OR REPLACE INTO Composition (Id, Name, Description, Code, FileName, Hash, "
                     "HtmlTemplate, HtmlHash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
        message_(conn,
                 "INSERT OR REPLACE INTO Message (Id, Name, Text, Duration, PagesCount, SortOrder, StartOn, EndOn, "
                 "IsPublished, MessageContentType, PublishStartTime, PublishEndTime, PublishDays, CompositionId, "
                 "MessageCategoryId, CustomerId, CreatedOn, ModifiedOn, IsPinned, Source, FetchedIndex) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)"),
        attachment_(conn,
                    "INSERT OR REPLACE INTO Attachment (Id, MessageId, Name, Description, Hash, Path, Info) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") {}

  void composition(const records::Message& m) {
    // A message without a composition writes no Composition row, and its CompositionId comes out
    // absent through id_of.
    if (!m.Composition) return;
    const records::Composition& c = *m.Composition;
    exec_again(composition_, c.Id, c.Name, c.Description, c.Code, c.FileName, c.Hash, c.HtmlTemplate, c.HtmlHash);
  }

  void message(const records::Message& m, const std::optional<std::string>& source,
               const std::optional<std::int64_t>& fetched_index) {
    // The argument order must follow ?1..?21 of message_. Source and FetchedIndex come from the
    // caller, not from the record, because the REPLACE would otherwise drop the stored ones.
    exec_again(message_, m.Id, m.Name, m.Text, m.Duration, m.PagesCount, m.SortOrder, m.StartOn, m.EndOn,
               m.IsPublished, m.MessageContentType, m.PublishStartTime, m.PublishEndTime, m.PublishDays,
               id_of(m.Composition), id_of(m.MessageCategory), m.CustomerId, m.CreatedOn, m.ModifiedOn, m.IsPinned,
               source, fetched_index);
  }

  void attachment(std::int64_t message_id, const records::Attachment& a) {
    exec_again(attachment_, a.Id, message_id, a.Name, a.Description, a.Hash, a.Path, a.Info);
  }

 private:
  SQLite::Statement composition_;
  SQLite::Statement message_;
  SQLite::Statement attachment_;
};

// A static empty vector lets callers loop over a message whose Attachments is absent without a
// copy or a branch. The returned reference stays valid for the whole program.
const std::vector<records::Attachment>& attachments_of(const records::Message& m) {
  static const std::vector<records::Attachment> none;
  return m.Attachments ? *m.Attachments : none;
}

}  // namespace

// COALESCE(?n, column) keeps the stored value when the parameter is absent. ActivationCode and
// IsEnabled have no COALESCE, so an absent value clears them. Only the row with Id 1 is touched;
// if that row is missing, the update changes nothing and reports no error.
Status upsert_player(Db& db, const records::Player& p) {
  auto lock = db.lock();
  return run([&] {
    exec(lock.conn(),
         "UPDATE Player SET Name = COALESCE(?1, Name), Description = COALESCE(?2, Description), "
         "ActivationCode = ?3, IsEnabled = ?4, CustomerId = COALESCE(?5, CustomerId), "
         "RestartCron = COALESCE(?6, RestartCron), EnableLogs = COALESCE(?7, EnableLogs), "
         "EnableUpdates = COALESCE(?8, EnableUpdates) WHERE Id = 1",
         p.Name, p.Description, p.ActivationCode, p.IsEnabled, p.CustomerId, p.RestartCron, p.EnableLogs,
         p.EnableUpdates);
  });
}

Status store_activation_code(Db& db, const std::string& code) {
  auto lock = db.lock();
  return run([&] { exec(lock.conn(), "UPDATE Player SET ActivationCode = ?1 WHERE Id = 1", code); });
}

Status set_customer_name(Db& db, const std::string& name) {
  auto lock = db.lock();
  return run([&] { exec(lock.conn(), "UPDATE Player SET CustomerName = ?1 WHERE Id = 1", name); });
}

Status set_module_duration(Db& db, std::uint64_t seconds) {
  // The value is clamped before the cast so a huge count cannot wrap negative. For example, 2^64-1
  // seconds is stored as 9223372036854775807.
  const auto stored = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
  auto lock = db.lock();
  return run([&] { exec(lock.conn(), "UPDATE Playlist SET ModuleDuration = ?1 WHERE Id = 1", stored); });
}

Status set_ip_and_mac(Db& db, const std::optional<std::string>& ip, const std::optional<std::string>& mac) {
  auto lock = db.lock();
  return run([&] { exec(lock.conn(), "UPDATE Player SET IPAddress = ?1, MacAddress = ?2 WHERE Id = 1", ip, mac); });
}

Status replace_playlist(Db& db, const records::PlaylistResponse& playlist) {
  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();
  // The old playlist rows go first, inside the same transaction, so a failure part-way restores
  // them all.
  return transaction(conn, [&] {
    conn.exec("DELETE FROM PlaylistItem");
    conn.exec("DELETE FROM MessageCategory");
    conn.exec("DELETE FROM Module");
    // Compositions of stored messages stay: after a 205 answer or a failed message-list fetch
    // nothing would write them again, and those messages would stop playing.
    conn.exec("DELETE FROM Composition WHERE Id NOT IN "
              "(SELECT CompositionId FROM Message WHERE CompositionId IS NOT NULL)");

    const records::CustomerPlayer& customer = playlist.CustomerPlayer;
    // ModifiedOn is cleared here and set again by set_playlist_modified_on. LastFetchedAt gets
    // SQLite's current UTC time with fractional seconds, and an absent PubFrequency is stored as
    // 0.
    exec(conn,
         "UPDATE Playlist SET CmsId = ?1, Name = ?2, ModifiedOn = NULL, "
         "LastFetchedAt = strftime('%Y-%m-%dT%H:%M:%f','now'), PubFrequency = ?3 WHERE Id = 1",
         playlist.Id, playlist.Name, customer.PubFrequency.value_or(0));

    SQLite::Statement category(conn,
                               "INSERT OR REPLACE INTO MessageCategory (Id, Name, Description, CategoryType, "
                               "IsPublishCategory, IsTouchCategory, PlayAllMessages, SortOrder) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // Both category lists go into one table. A category in both lists is written twice, and the
    // PublishCategories entry, written second, is the one that stays.
    for (const auto* list : {&customer.MessageCategories, &customer.PublishCategories}) {
      if (!*list) continue;
      for (const records::MessageCategory& c : **list)
        exec_again(category, c.Id, c.Name, c.Description, c.CategoryType, c.IsPublishCategory, c.IsTouchCategory,
                   c.PlayAllMessages, c.SortOrder);
    }
    // PublishedCategory is rebuilt only from PublishCategories. INSERT OR IGNORE drops a category
    // id the list repeats instead of failing.
    conn.exec("DELETE FROM PublishedCategory");
    SQLite::Statement published(conn, "INSERT OR IGNORE INTO PublishedCategory (Id) VALUES (?1)");
    if (customer.PublishCategories)
      for (const records::MessageCategory& c : *customer.PublishCategories) exec_again(published, c.Id);
    // Written with this playlist: a release that stores another without writing the table
    // leaves them apart, and the table is filled anew at the next open.
    conn.exec("UPDATE SchemaWriter SET PublishedFor = (SELECT LastFetchedAt FROM Playlist WHERE Id = 1) WHERE Id = 1");

    SQLite::Statement module(conn,
                             "INSERT OR REPLACE INTO Module (Id, Name, Hash, FileName, Description, DataUrl, "
                             "ImageUrl, Title, Type, HtmlTemplate, HtmlHash) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    SQLite::Statement item(conn,
                           "INSERT OR REPLACE INTO PlaylistItem (Id, SortOrder, UseAllMessageCategories, ModuleId, "
                           "MessageCategoryId, ContentItemId) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // Each item's module is written just before the item. A module used by several items is
    // written once per item, and the last write stays.
    for (const records::PlaylistItem& i : playlist.PlaylistItems) {
      if (const auto& m = i.Module)
        exec_again(module, m->Id, m->Name, m->Hash, m->Filename, m->Description, m->DataUrl, m->ImageUrl, m->Title,
                   m->Type, m->HtmlTemplate, m->HtmlHash);
      exec_again(item, i.Id, i.SortOrder, i.UseAllMessageCategories, id_of(i.Module), id_of(i.MessageCategory),
                 id_of(i.ContentItem));
    }
  });
}

Status set_playlist_modified_on(Db& db, const std::optional<std::string>& modified_on) {
  auto lock = db.lock();
  return run([&] { exec(lock.conn(), "UPDATE Playlist SET ModifiedOn = ?1 WHERE Id = 1", modified_on); });
}

Status replace_messages_for_source(Db& db, const std::string& source, const std::vector<records::Message>& messages) {
  // The listed ids travel as one JSON array text, such as [5,9], which json_each expands inside
  // the SQL. An empty list gives [], so every message the source held counts as dropped.
  nlohmann::json listed_ids = nlohmann::json::array();
  for (const records::Message& m : messages) listed_ids.push_back(m.Id);
  const std::string listed = listed_ids.dump();

  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();
  return transaction(conn, [&] {
    // What this list drops keeps its rows: it may be on its way to a list not stored yet, and
    // only the end of a pass that read every list may tell (release_unread_lists). Delivered
    // last by the list that held it most recently, when one still does; no longer pinned once
    // the pinned list has let it go.
    constexpr const char* kDropped =
        "(Source = ?1 OR Id IN (SELECT MessageId FROM MessageHold WHERE Source = ?1)) "
        "AND Id NOT IN (SELECT value FROM json_each(?2))";
    // The 'pinned' test makes this a no-op for every other source, so only the pinned list can
    // unpin a message.
    exec(conn,
         fmt::format("UPDATE Message SET IsPinned = 0 WHERE ?1 = 'pinned' AND {}", kDropped).c_str(), source,
         listed);
    // Both subqueries use the same ordering, so Source and FetchedIndex come from the same hold
    // row: the one with the highest rowid among other lists. For example, message 7 is held by
    // 'category:3' at index 2 and, through a later row, by 'player' at index 0. When the player
    // list drops it, message 7 takes 'category:3' and 2. A dropped message that no other list
    // holds keeps its Source here.
    exec(conn,
         fmt::format("UPDATE Message SET "
                     "Source = (SELECT h.Source FROM MessageHold h WHERE h.MessageId = Message.Id AND h.Source <> ?1 "
                     "ORDER BY h.rowid DESC LIMIT 1), "
                     "FetchedIndex = (SELECT h.FetchedIndex FROM MessageHold h WHERE h.MessageId = Message.Id "
                     "AND h.Source <> ?1 ORDER BY h.rowid DESC LIMIT 1) "
                     "WHERE {} AND Id IN (SELECT MessageId FROM MessageHold WHERE Source <> ?1)",
                     kDropped)
             .c_str(),
         source, listed);
    // The attachments of listed messages are written again: an attachment removed in the CMS
    // must not survive a message that came through two lists.
    exec(conn, "DELETE FROM Attachment WHERE MessageId IN (SELECT value FROM json_each(?1))", listed);
    // This source's holds are deleted only after the two updates, because kDropped reads them. The
    // loop below writes them again from the list.
    exec(conn, "DELETE FROM MessageHold WHERE Source = ?1", source);

    MessageWriter writer(conn);
    SQLite::Statement delete_attachments(conn, "DELETE FROM Attachment WHERE MessageId = ?1");
    SQLite::Statement hold(conn, "INSERT OR REPLACE INTO MessageHold (MessageId, Source, FetchedIndex) VALUES (?1, ?2, ?3)");
    // seen collects the ids already written in this call, so a repeated id is recognized on its
    // second occurrence.
    std::unordered_set<std::int64_t> seen;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const records::Message& m = messages[i];
      // FetchedIndex is the position in the list, 0 for the first message.
      const auto index = static_cast<std::int64_t>(i);
      writer.composition(m);
      // INSERT OR REPLACE lets a repeated id's later entry overwrite the earlier one's Message
      // row.
      writer.message(m, source, index);
      exec_again(hold, m.Id, source, index);
      // A message listed twice ends as its last occurrence, attachments included: the later
      // entry is the one the list ends with, and keeping parts of both would store a message
      // that no entry of the list describes.
      if (!seen.insert(m.Id).second) exec_again(delete_attachments, m.Id);
      // New attachments are added after the optional delete, so a repeated message ends with only
      // its last entry's attachments.
      for (const records::Attachment& a : attachments_of(m)) writer.attachment(m.Id, a);
    }
  });
}

Result<std::size_t> release_unread_lists(Db& db) {
  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();
  std::size_t left = 0;
  // left is set inside the transaction and returned only when the transaction commits.
  auto released = transaction(conn, [&] {
    // Read lists are 'player', 'pinned' and 'category:' followed by each id from kCategoriesRead,
    // so category 12 becomes 'category:12'. Every other Source counts as unread.
    const std::string unread = fmt::format(
        "Source NOT IN (SELECT 'player' UNION SELECT 'pinned' UNION SELECT 'category:' || Id FROM ({}))",
        kCategoriesRead);
    // Unread holds go first, so the update below can only pick a Source from a hold that a read
    // list still keeps.
    conn.exec("DELETE FROM MessageHold WHERE " + unread);
    // A message that a list still read holds stays, delivered last by the list that held it
    // most recently.
    conn.exec(
        "UPDATE Message SET "
        "Source = (SELECT h.Source FROM MessageHold h WHERE h.MessageId = Message.Id ORDER BY h.rowid DESC LIMIT 1), "
        "FetchedIndex = (SELECT h.FetchedIndex FROM MessageHold h WHERE h.MessageId = Message.Id "
        "ORDER BY h.rowid DESC LIMIT 1), "
        "IsPinned = CASE WHEN Source = 'pinned' THEN 0 ELSE IsPinned END "
        "WHERE " + unread + " AND Id IN (SELECT MessageId FROM MessageHold)");
    // Attachments are deleted before their messages, both by the same test of having no hold. This
    // also removes messages that were never held at all.
    conn.exec("DELETE FROM Attachment WHERE MessageId NOT IN (SELECT MessageId FROM MessageHold)");
    // exec's changed-row count of this delete is the number of messages that left.
    left = static_cast<std::size_t>(conn.exec("DELETE FROM Message WHERE Id NOT IN (SELECT MessageId FROM MessageHold)"));
    // Compositions go only once no remaining message refers to them, which is why this runs after
    // the message delete.
    conn.exec("DELETE FROM Composition WHERE Id NOT IN "
              "(SELECT CompositionId FROM Message WHERE CompositionId IS NOT NULL)");
    // What a message's pages kept goes with it: rows named by a message id that is stored no
    // more (nor a module's); pages of other names are left alone.
    constexpr const char* kGoneMessage =
        "id = CAST(CAST(id AS INTEGER) AS TEXT) "
        "AND id NOT IN (SELECT CAST(Id AS TEXT) FROM Message) "
        "AND id NOT IN (SELECT CAST(Id AS TEXT) FROM Module)";
    // The first test keeps only ids written as a canonical integer. "42" passes; "042" and "abc"
    // do not, because they cast to 42 and 0 and come back as different text. Ids that a module
    // also uses are kept.
    conn.exec(fmt::format("DELETE FROM template_state WHERE {}", kGoneMessage));
    // Only message settings (is_module = 0) are checked, so module settings stay even when their
    // id matches a removed message.
    conn.exec(fmt::format("DELETE FROM json_settings WHERE is_module = 0 AND {}", kGoneMessage));
  });
  if (!released) return std::unexpected(std::move(released.error()));
  return left;
}

Result<std::size_t> upsert_message(Db& db, const std::vector<records::Message>& messages) {
  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();
  std::size_t changed = 0;
  auto written = transaction(conn, [&] {
    MessageWriter writer(conn);
    SQLite::Statement stored(conn, "SELECT Source, FetchedIndex FROM Message WHERE Id = ?1");
    SQLite::Statement delete_attachments(conn, "DELETE FROM Attachment WHERE MessageId = ?1");
    // Everything the CMS's record puts into the rows, to tell an edit from the same record again.
    SQLite::Statement content(
        conn,
        "SELECT json_array("
        "(SELECT json_array(Name, Text, Duration, PagesCount, SortOrder, StartOn, EndOn, IsPublished, "
        "MessageContentType, PublishStartTime, PublishEndTime, PublishDays, CompositionId, MessageCategoryId, "
        "CustomerId, CreatedOn, ModifiedOn, IsPinned) FROM Message WHERE Id = ?1), "
        "(SELECT json_group_array(json_array(Id, Name, Description, Hash, Path, Info)) "
        "FROM (SELECT * FROM Attachment WHERE MessageId = ?1 ORDER BY Id)), "
        "(SELECT json_array(Id, Name, Description, Code, FileName, Hash, HtmlTemplate, HtmlHash) FROM Composition "
        "WHERE Id = (SELECT CompositionId FROM Message WHERE Id = ?1)))");
    // Gives the JSON text of the message row, its attachments sorted by Id, and its composition.
    // It gives an empty string when nothing is read. The statement is reset after reading so it is
    // not left mid-step while the writes run.
    auto content_of = [&](std::int64_t id) {
      content.reset();
      bind_all(content, id);
      std::string out;
      if (content.executeStep()) out = read_opt_text(content, 0).value_or("");
      content.reset();
      return out;
    };
    for (const records::Message& m : messages) {
      // This snapshot is taken before any write for the message, so it can be compared after.
      const std::string before = content_of(m.Id);
      writer.composition(m);

      // A message not stored yet, or an unreadable row, has neither until a list delivers it.
      using Stored = std::pair<std::optional<std::string>, std::optional<std::int64_t>>;
      // If the read fails, value_or gives an empty pair, so the message is written with absent
      // Source and FetchedIndex and the batch does not fail.
      auto [source, fetched_index] = run([&] {
                                       stored.reset();
                                       bind_all(stored, m.Id);
                                       Stored found;
                                       if (stored.executeStep())
                                         found = {read_opt_text(stored, 0), read_opt_int(stored, 1)};
                                       stored.reset();
                                       return found;
                                     }).value_or(Stored{});
      // The stored Source and FetchedIndex are written back, because INSERT OR REPLACE would
      // otherwise replace them with absent values.
      writer.message(m, source, fetched_index);

      // Every stored attachment of the message is removed, including those a full list wrote. Only
      // the attachments not skipped below are added again.
      exec_again(delete_attachments, m.Id);
      for (const records::Attachment& a : attachments_of(m)) {
        // Origin and snapshot files come with the full lists only.
        if (a.Description == "IsOrigin" || a.Description == "IsSnapShot") continue;
        writer.attachment(m.Id, a);
      }
      // Only the columns the CMS record sets are compared, so a record that stores exactly what
      // was there adds nothing to the count. Source and FetchedIndex are not part of the
      // comparison.
      if (content_of(m.Id) != before) ++changed;
    }
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

Status wipe_cms_state(Db& db) {
  auto lock = db.lock();
  SQLite::Database& conn = lock.conn();
  // Everything is cleared in one transaction, so a failure leaves the previous mirror whole.
  return transaction(conn, [&] {
    conn.exec("UPDATE Player SET Name=NULL, Description=NULL, IsEnabled=0, CustomerId=NULL, CustomerName=NULL "
              "WHERE Id = 1");
    conn.exec("UPDATE Playlist SET CmsId=NULL, Name=NULL, ModifiedOn=NULL, LastFetchedAt=NULL, PubFrequency=0, "
              "ModuleDuration=NULL WHERE Id = 1");
    conn.exec("UPDATE playerInfo SET lastUpdateChecked=NULL, nextRestartTimeout=NULL, lastError=NULL, "
              "lastPlaylistCheck=NULL WHERE playerId = 1");
    // Each table is emptied completely; Player's ActivationCode, RestartCron, switches and
    // addresses are not in any of these statements.
    for (const char* table : {"Composition", "Module", "MessageCategory", "Message", "Attachment", "PlaylistItem",
                              "json_settings", "template_state", "MessageHold", "PublishedCategory"})
      conn.exec(fmt::format("DELETE FROM {}", table));
    // PublishedFor is cleared together with PublishedCategory, so no playlist date is left
    // describing a table that is now empty.
    conn.exec("UPDATE SchemaWriter SET PublishedFor = NULL WHERE Id = 1");
  });
}

}  // namespace db
