#pragma once
// A real database file in a fresh temporary folder, opened the way the player opens it, with
// raw SQL access for fixtures and checks.

#include <cstdint>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/statement.h"
#include "support/temp_dir.h"

namespace testing_support {

inline db::Db open_or_fail(const std::filesystem::path& path) {
  auto opened = db::open_database(path);
  if (!opened) throw std::runtime_error("open_database: " + opened.error());
  return std::move(*opened);
}

struct DbFile {
  TempDir dir;
  std::filesystem::path path = dir / "qvplayer.db";
  db::Db db = open_or_fail(path);

  // Errors come back as values: an exception escaping a held lock would poison it.
  db::Status try_sql(const std::string& statements) {
    auto lock = db.lock();
    return db::run([&] { lock.conn().exec(statements); });
  }

  void sql(const std::string& statements) {
    if (auto done = try_sql(statements); !done) throw std::runtime_error(statements + ": " + done.error());
  }

  // Every row as its cells joined with "|", NULL written as "NULL".
  std::vector<std::string> rows(const std::string& query) {
    auto lock = db.lock();
    auto result = db::run([&] {
      SQLite::Statement st(lock.conn(), query);
      std::vector<std::string> out;
      while (st.executeStep()) {
        std::string row;
        for (int i = 0; i < st.getColumnCount(); ++i) {
          if (i) row += "|";
          row += st.isColumnNull(i) ? std::string("NULL") : st.getColumn(i).getString();
        }
        out.push_back(row);
      }
      return out;
    });
    EXPECT_TRUE(result) << query << ": " << result.error();
    return result.value_or(std::vector<std::string>{});
  }

  // The single cell of a one-row, one-column query.
  std::string cell(const std::string& query) {
    auto all = rows(query);
    EXPECT_EQ(all.size(), 1u) << query;
    return all.empty() ? std::string() : all.front();
  }
};

// How many messages the mirror keeps from the list ("player", "category:<id>", "pinned").
inline db::Result<std::int64_t> count_messages_for_source(db::Db& db, const std::string& source) {
  auto lock = db.lock();
  return db::run([&] {
    SQLite::Statement st(lock.conn(), "SELECT COUNT(*) FROM Message WHERE Source = ?1");
    db::bind_all(st, source);
    db::step_row(st);
    return db::read_int(st, 0);
  });
}

}  // namespace testing_support
