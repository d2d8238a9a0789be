/*
 * Builds the list of download jobs for one sync pass from four database queries: message
 * templates, their atlases, modules with their atlases, and attachments. Each row becomes an
 * AssetJob holding a CMS or base URL, a label and an optional expected digest. Its destination is
 * joined under the slides folder, and the anonymous add helper drops any job whose join fails. The
 * public overload resolves the app's data folder, Config URLs and Db, then calls the lower-level
 * overload.
 */
#include "sync/asset_list.h"

#include <fmt/format.h>

#include "app/config.h"
#include "db/asset_names.h"
#include "db/statement.h"
#include "logging/log.h"
#include "os/folders.h"
#include "util/path_join.h"
#include "util/percent_encode.h"

namespace content_sync {

namespace fs = std::filesystem;

namespace {

// Looks up the logger by its target name on each call; it is only used for skip warnings.
auto logger() { return logging::get("vorlinax_app_lib::assets"); }

// Adds the job when its destination is a path under its folder; warns and drops it otherwise.
void add(std::vector<AssetJob>& jobs, AssetJob job, const std::expected<fs::path, std::string>& dest) {
  if (!dest) {
    logger()->warn("collect_asset_list: skipping {}: {}", job.label, dest.error());
    return;
  }
  job.dest = *dest;
  jobs.push_back(std::move(job));
}

}  // namespace

std::expected<std::vector<AssetJob>, std::string> collect_asset_list(db::Db& db, const fs::path& slides,
                                                                     const AssetBases& bases) {
  // Taken before db::run and captured by reference, so the lock is held across all four queries
  // until the lambda returns.
  auto lock = db.lock();
  return db::run([&] {
    std::vector<AssetJob> jobs;
    SQLite::Database& conn = lock.conn();
    {
      // Each statement lives in its own block, so it is finalized before the next one is prepared.
      SQLite::Statement st(conn,
                           "SELECT m.Id, c.FileName, c.Hash FROM Message m JOIN Composition c "
                           "ON m.CompositionId = c.Id WHERE c.FileName IS NOT NULL");
      while (st.executeStep()) {
        const std::int64_t id = db::read_int(st, 0);
        const std::string file = db::read_text(st, 1);
        // For example, id 12 and file "index.html" give the label "template:12/index.html", and
        // the destination is joined under slides/12. The digest stays empty when Hash is NULL.
        AssetJob job{.url = bases.cms_url + "html-template/" + util::percent_encode_path(file),
                     .label = fmt::format("template:{}/{}", id, file),
                     .expected_md5 = db::read_opt_text(st, 2)};
        add(jobs, std::move(job), util::join_checked(slides / std::to_string(id), file));
      }
    }
    {
      // Same rows as the template query, read in a second pass so that every template job comes
      // before every atlas job.
      SQLite::Statement st(conn,
                           "SELECT m.Id, c.FileName FROM Message m JOIN Composition c "
                           "ON m.CompositionId = c.Id WHERE c.FileName IS NOT NULL");
      while (st.executeStep()) {
        const std::int64_t id = db::read_int(st, 0);
        const auto atlas = db::atlas_file_name(db::read_text(st, 1));
        // A template file name with no atlas name adds no job.
        if (!atlas) continue;
        AssetJob job{.url = bases.cms_url + "html-template/images/" + util::percent_encode(*atlas),
                     .label = fmt::format("template-atlas:{}/{}", id, *atlas),
                     .optional = true};
        add(jobs, std::move(job), util::join_segment(slides / std::to_string(id) / "images", *atlas));
      }
    }
    {
      // Unlike templates, a module row with a NULL Hash gets no job at all, and neither does its
      // atlas.
      SQLite::Statement st(conn, "SELECT Id, FileName, Hash FROM Module WHERE FileName IS NOT NULL AND Hash IS NOT NULL");
      while (st.executeStep()) {
        const std::int64_t id = db::read_int(st, 0);
        const std::string file = db::read_text(st, 1);
        const fs::path folder = slides / "modules" / std::to_string(id);
        AssetJob job{.url = bases.cms_url + "html-module/" + util::percent_encode_path(file),
                     .label = fmt::format("module:{}/{}", id, file),
                     .expected_md5 = db::read_text(st, 2)};
        add(jobs, std::move(job), util::join_checked(folder, file));
        // The module's atlas job is pushed right after its module job, unlike templates, whose
        // atlases come in a later group.
        if (const auto atlas = db::atlas_file_name(file)) {
          AssetJob atlas_job{.url = bases.cms_url + "html-module/images/" + util::percent_encode(*atlas),
                             .label = fmt::format("module-atlas:{}/{}", id, *atlas),
                             .optional = true};
          add(jobs, std::move(atlas_job), util::join_segment(folder / "images", *atlas));
        }
      }
    }
    {
      SQLite::Statement st(conn, "SELECT Id, MessageId, Path, Hash FROM Attachment");
      while (st.executeStep()) {
        const std::int64_t id = db::read_int(st, 0);
        const std::int64_t message_id = db::read_int(st, 1);
        const auto path = db::read_opt_text(st, 2);
        const auto hash = db::read_opt_text(st, 3);
        // Variant paths are skipped. A NULL path is not skipped; it still yields a job, named by
        // id and hash.
        if (path && db::is_variant_path(*path)) continue;
        AssetJob job{.url = bases.base_url + "api/GetFile/GetImage?ImageName=" +
                            util::percent_encode(db::attachment_image_name(id, hash, path)),
                     .label = fmt::format("attachment:{}/{}", message_id, id),
                     .expected_md5 = hash};
        // The destination folder is the message's id, not the attachment's, so every attachment of
        // a message shares slides/<message_id>.
        add(jobs, std::move(job),
            util::join_segment(slides / std::to_string(message_id), db::attachment_file_name(id, hash, path)));
      }
    }
    return jobs;
  });
}

std::expected<std::vector<AssetJob>, std::string> collect_asset_list(const shell::App& app) {
  // When the data folder can't be resolved, the resolver's error text is returned and the database
  // is never touched.
  auto data = os::app_data_dir();
  if (!data) return std::unexpected(data.error());
  const auto& config = app.state<app::Config>();
  const AssetBases bases{config.base_url, config.cms_url};
  return collect_asset_list(app.state<db::Db>(), *data / "slides", bases);
}

}  // namespace content_sync
