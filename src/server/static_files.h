#pragma once
// The static file service of the local server, with a folder as its document root. Nothing
// outside the root is ever served: a ".." segment, a drive prefix, a NUL byte, a path that
// does not decode to UTF-8 or one that passes through a symbolic link is answered 404, like a
// missing or unreadable file or anything but a regular file (empty body, no Content-Type). Files are streamed in 64 KiB pieces read on the runtime's blocking pool;
// single byte ranges and If-Modified-Since are honoured.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "server/message.h"

namespace server {

inline constexpr std::size_t kFileChunk = 65536;

// The Content-Type for a file name by its extension (letter case ignored), without charset;
// "application/octet-stream" when the extension is unknown.
std::string_view content_type_for(std::string_view file_name);

// The relative path that a request path (still percent-encoded, without query) names: decoded,
// split at "/" and "\", empty and "." segments skipped. None when it must not be served.
std::optional<std::filesystem::path> safe_relative_path(std::string_view request_path);

// An answer body of length bytes of an open file from offset, read a piece at a time (at once
// when the page cache holds it, on the blocking pool otherwise) and handed to the socket by the
// kernel where it can be. Takes fd, closed with the body.
std::unique_ptr<BodyStream> file_body(shell::Runtime& runtime, int fd, std::uint64_t offset, std::uint64_t length);

// GET and HEAD only (anything else: 405, Allow "GET,HEAD"). A folder asked for without a
// trailing "/" is redirected (307) to the path with one, the query kept; with one, its
// "index.html" is served.
Service static_file_service(std::filesystem::path root, shell::Runtime& runtime);

}  // namespace server
