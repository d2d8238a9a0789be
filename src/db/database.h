#pragma once
// The player's SQLite file: one connection behind one lock, opened once at set-up with its
// schema brought up to date. Every statement function of db/ takes the lock for its whole
// duration; other subsystems may take it too and run a few statements of their own (see
// db/statement.h for the typed reads and binds they should use).
//
// Lock order: a caller's own locks (the rotation cursors of slide derivation) before Db.
// Nothing is locked while Db is held.

#include <string_view>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace SQLite {
class Database;
class Statement;
}

namespace db {

// A database error is its own description: the engine's message or the access layer's kind.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

class Db {
 public:
  static constexpr std::string_view kStateName = "vorlinax_app_lib::db::Db";
  explicit Db(std::unique_ptr<SQLite::Database> conn);
  ~Db();
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;

  // Exclusive use of the connection while it lives. An exception that escapes while it is held
  // poisons the lock: the next lock() is a panic, because the connection may be left mid-way.
  class Lock {
   public:
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    SQLite::Database& conn() const;
    // The statement of a fixed SQL text, prepared on its first use and kept until the Db closes
    // (so that statements run once per row are not prepared once per row). Handed out with its
    // bindings cleared; reset again when this lock ends. Use it under this lock only.
    SQLite::Statement& cached(const char* sql) const;

   private:
    friend class Db;
    struct State;
    explicit Lock(State& state);
    State& state_;
    int uncaught_at_entry_;
  };

  Lock lock();

 private:
  std::unique_ptr<Lock::State> state_;
};

// Opens or creates the file, runs the schema batch and the column migrations.
Result<Db> open_database(const std::filesystem::path& path);

}  // namespace db
