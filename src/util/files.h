#pragma once
// Whole files: read in one go, and replaced atomically (a temporary file beside the target,
// flushed to disk and renamed over it), so that a reader sees the old file or the new one,
// never a part.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace util {

// The file's bytes, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// The file's bytes handed to piece a buffer at a time, never held whole; the errno of a failure.
std::expected<void, int> read_file_pieces(const std::filesystem::path& path,
                                          const std::function<void(std::string_view)>& piece);

struct ReplaceError {
  enum class Step { create, write, flush, rename };
  Step step;
  std::string cause;  // the system's message
  std::string text;   // "create <tmp>: ...", "write <tmp>: ...", "flush <tmp>: ...", "rename <tmp> to <target>: ..."
};

// Writes bytes to tmp (a name beside target), flushes it to disk, renames it over target and
// flushes the folder. An existing target keeps exactly its mode (whatever the umask); a new one
// gets mode under the umask. A symbolic link is written through: the file it points to is
// replaced (its tmp beside that file) and the link stays. On failure target is untouched and tmp
// is removed.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                               const std::filesystem::path& tmp, mode_t mode = 0644);

}  // namespace util
