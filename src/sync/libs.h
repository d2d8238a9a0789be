#pragma once
// Library and font files: every pass mirrors the CMS's lists "libs/materials.json" and
// "libs/fonts.json" and the files they name (all fetched from CMS_URL + "libs/") into
// "slides/libs" and "slides/fonts" with the first HTTP handle, one file at a time. A file that is
// present (and matches its list's "hash" when it has one) is left alone; every file, the lists
// included, is written under a temporary name and moved into place. Nothing is deleted.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cms/http.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/json_reader.h"

namespace content_sync {

// One element of a list file: {"filename": "a/b.js", "hash": "<md5 hex>" | null}.
struct Manifest {
  std::string filename;             // relative to "libs/" and to the local folder; "/" makes sub-folders
  std::optional<std::string> hash;  // MD5 of the content, any letter case
};

// The step as the pass runs it: the materials list and its files, then the fonts list and its
// files, then "libs sync done". Fails only when the data folder cannot be resolved or
// "libs/materials.json" cannot be fetched or written (then no file is touched).
shell::Task<std::expected<void, std::string>> sync_library_files(shell::App app);

// GET base + path and write the body, whatever it holds, to folder / (path after its last "/").
// Errors: the client's text, or "write {file}: {cause}".
shell::Task<std::expected<void, std::string>> fetch_json_file(shell::Runtime& rt, cms::Client client, std::string base,
                                                              std::string path, std::filesystem::path folder);

// Brings each listed file to folder / filename from base + dir + "/" + filename, in list order;
// each download is logged ("lib downloaded: {}"), each failure too ("lib {}: {}").
shell::Task<void> sync_libs(shell::Runtime& rt, cms::Client client, std::string base, std::string dir,
                            std::filesystem::path folder, std::vector<Manifest> list);

// A list file's text as its elements; the reader's fault for anything but an array of such objects.
std::expected<std::vector<Manifest>, std::string> read_manifest(std::string_view text);

}  // namespace content_sync

namespace util::json_reader {
template <>
const RecordDesc& describe<content_sync::Manifest>();
}  // namespace util::json_reader
