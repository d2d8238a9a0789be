#include "db/schema.h"

#include <array>

namespace db {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS Player (
  Id INTEGER PRIMARY KEY CHECK (Id = 1),
  Name TEXT,
  Description TEXT,
  ActivationCode TEXT,
  IsEnabled INTEGER DEFAULT 1,
  CustomerId INTEGER,
  CustomerName TEXT,
  RestartCron TEXT DEFAULT '0 5 * * *',
  EnableLogs INTEGER DEFAULT 1,
  EnableUpdates INTEGER DEFAULT 1
);
INSERT OR IGNORE INTO Player (Id) VALUES (1);

CREATE TABLE IF NOT EXISTS playerInfo (
  playerId INTEGER PRIMARY KEY CHECK (playerId = 1),
  lastUpdateChecked TEXT,
  nextRestartTimeout INTEGER,
  lastError TEXT,
  lastPlaylistCheck INTEGER
);
INSERT OR IGNORE INTO playerInfo (playerId) VALUES (1);

CREATE TABLE IF NOT EXISTS json_settings (
  id TEXT NOT NULL,
  is_module INTEGER NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY (id, is_module)
);

CREATE TABLE IF NOT EXISTS template_state (
  id TEXT PRIMARY KEY,
  pages_number INTEGER,
  slide_duration_ms INTEGER,
  fields TEXT
);

-- Phase 11: CMS playlist + messages mirror.
CREATE TABLE IF NOT EXISTS Playlist (
  Id INTEGER PRIMARY KEY CHECK (Id = 1),
  CmsId INTEGER,
  Name TEXT,
  ModifiedOn TEXT,
  LastFetchedAt TEXT,
  PubFrequency INTEGER DEFAULT 0,
  ModuleDuration INTEGER
);
INSERT OR IGNORE INTO Playlist (Id) VALUES (1);

CREATE TABLE IF NOT EXISTS Composition (
  Id INTEGER PRIMARY KEY,
  Name TEXT,
  Description TEXT,
  Code TEXT,
  FileName TEXT,
  Hash TEXT,
  HtmlTemplate TEXT,
  HtmlHash TEXT
);

CREATE TABLE IF NOT EXISTS Module (
  Id INTEGER PRIMARY KEY,
  Name TEXT,
  Hash TEXT,
  FileName TEXT,
  Description TEXT,
  DataUrl TEXT,
  ImageUrl TEXT,
  Title TEXT,
  Type TEXT,
  HtmlTemplate TEXT,
  HtmlHash TEXT
);

CREATE TABLE IF NOT EXISTS MessageCategory (
  Id INTEGER PRIMARY KEY,
  Name TEXT,
  Description TEXT,
  CategoryType TEXT,
  IsPublishCategory INTEGER,
  IsTouchCategory INTEGER,
  PlayAllMessages INTEGER,
  SortOrder INTEGER
);

CREATE TABLE IF NOT EXISTS Message (
  Id INTEGER PRIMARY KEY,
  Name TEXT,
  Text TEXT,
  Duration INTEGER,
  PagesCount INTEGER,
  SortOrder INTEGER,
  StartOn TEXT,
  EndOn TEXT,
  IsPublished INTEGER,
  MessageContentType TEXT,
  PublishStartTime TEXT,
  PublishEndTime TEXT,
  PublishDays TEXT,
  CompositionId INTEGER,
  MessageCategoryId INTEGER,
  CustomerId INTEGER,
  CreatedOn TEXT,
  ModifiedOn TEXT,
  IsPinned INTEGER,
  Source TEXT -- 'player' | 'category:<id>' | 'pinned'
);

CREATE TABLE IF NOT EXISTS Attachment (
  Id INTEGER PRIMARY KEY,
  MessageId INTEGER,
  Name TEXT,
  Description TEXT,
  Hash TEXT,
  Path TEXT,
  Info TEXT
);

-- Which release last opened the file, and the Playlist.LastFetchedAt that PublishedCategory
-- was written with.
CREATE TABLE IF NOT EXISTS SchemaWriter (
  Id INTEGER PRIMARY KEY CHECK (Id = 1),
  Release TEXT,
  PublishedFor TEXT
);
INSERT OR IGNORE INTO SchemaWriter (Id) VALUES (1);

CREATE TABLE IF NOT EXISTS PlaylistItem (
  Id INTEGER PRIMARY KEY,
  SortOrder INTEGER,
  UseAllMessageCategories INTEGER,
  ModuleId INTEGER,
  MessageCategoryId INTEGER,
  ContentItemId INTEGER
);
)sql";

constexpr std::array<const char*, 8> kMigrations = {
    "ALTER TABLE template_state ADD COLUMN rendered_html_hash TEXT",
    "ALTER TABLE Message ADD COLUMN FetchedIndex INTEGER",
    "ALTER TABLE Player ADD COLUMN IPAddress TEXT",
    "ALTER TABLE Player ADD COLUMN MacAddress TEXT",
    // Declared by the batch; these two only reach files made by an older schema.
    "ALTER TABLE Message ADD COLUMN CreatedOn TEXT",
    "ALTER TABLE Message ADD COLUMN IsPinned INTEGER",
    // Slide derivation reads each message's attachments: without it every read scans the table.
    "CREATE INDEX IF NOT EXISTS idx_Attachment_MessageId ON Attachment (MessageId)",
    "ALTER TABLE Playlist ADD COLUMN ModuleDuration INTEGER",
};

}  // namespace

// A message stays while any list that was last read holds it; Message.Source still names the list
// that delivered it last.
constexpr const char* kHoldsTable = R"sql(
CREATE TABLE MessageHold (
  MessageId INTEGER NOT NULL,
  Source TEXT NOT NULL,
  FetchedIndex INTEGER,
  PRIMARY KEY (MessageId, Source)
)
)sql";

constexpr const char* kHoldsFromSources =
    "INSERT OR IGNORE INTO MessageHold (MessageId, Source, FetchedIndex) "
    "SELECT Id, Source, FetchedIndex FROM Message WHERE Source IS NOT NULL";

// The categories the player publishes (CustomerPlayer.PublishCategories of the stored playlist):
// with the playlist's own categories, the lists the player reads and what an "all categories"
// item plays. Trusted only when this release wrote it with the stored playlist; otherwise (a
// file made before it existed, or last opened by another release, which may have kept it in
// another form or not at all) it starts again with the categories its lists hold and without a
// playlist date, so the first pass takes the whole playlist and writes the table.
constexpr const char* kPublishedTable = "CREATE TABLE PublishedCategory (Id INTEGER PRIMARY KEY)";

constexpr std::array<const char*, 2> kPublishedFirstFilling = {
    "INSERT OR IGNORE INTO PublishedCategory (Id) SELECT DISTINCT CAST(substr(Source, 10) AS INTEGER) "
    "FROM MessageHold WHERE Source LIKE 'category:%'",
    "UPDATE Playlist SET ModifiedOn = NULL WHERE Id = 1",
};

const char* schema_batch() { return kSchema; }

const char* holds_table() { return kHoldsTable; }
const char* holds_from_sources() { return kHoldsFromSources; }

const char* published_table() { return kPublishedTable; }
std::span<const char* const> published_first_filling() { return kPublishedFirstFilling; }

std::span<const char* const> column_migrations() { return kMigrations; }

}  // namespace db
