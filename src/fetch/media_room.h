#pragma once
// The room of one media-cache folder: its bound, and making room in it. A copy's access time
// says when it was last used (fetched, found by a fetch, or read by a page through the local
// server), so the order survives a restart at no cost beyond one metadata write per use; the
// copies used least recently go first. A ".part" file is a download under way and is never
// taken, unless nothing has written it for an hour (a download cut by a power loss).

#include <cstdint>
#include <filesystem>
#include <functional>

namespace fetch {

// Blocking: the space the regular files under dir take on disk (links are not followed).
std::uint64_t folder_bytes(const std::filesystem::path& dir);

// Marks a copy used now (its access time; the modification time, which pages see as
// Last-Modified, stays). A failure is ignored: the copy only looks older than it is.
void mark_used(const std::filesystem::path& copy);

// Blocking: what everything under base may hold: share_percent of the room its file system has
// for it (free space plus what base holds), at most cap bytes. 0 when base cannot be measured.
std::uint64_t folder_bound(const std::filesystem::path& base, std::uint64_t cap, unsigned share_percent);

// Blocking: removes files under base, least recently used first, until what base holds besides
// own leaves `wanted` bytes of `bound` (or nothing more may go). Never removes own, a download
// under way, or a file remove() declines: it removes the file itself (true) or keeps it (false),
// so its caller can refuse a copy being read. Returns the bytes left for own.
std::uint64_t make_room(const std::filesystem::path& base, std::uint64_t bound, std::uint64_t wanted,
                        const std::filesystem::path& own,
                        const std::function<bool(const std::filesystem::path&)>& remove);

}  // namespace fetch
