#pragma once
// Slide derivation: the mirror (database rows and the files under "slides") turned into the
// ordered list of slides that should play now. Active pinned messages whose slide can play
// override the playlist; otherwise the playlist items are walked in order (categories that play
// all their messages, one-at-a-time categories rotating through RotationCursors, "use all
// categories" items, which play the categories the player reads, modules).
// A message plays when its weekday and time-of-day gates allow it and its rendered page is on
// disk (a page is written only with every file it names beside it, so a page whose message has
// new files on the way still plays as it is); a message with only its template on disk plays
// once every required attachment is downloaded.
//
// Never fails: statement errors are logged (or dropped) and the part they concern adds nothing.
// The caller holds the rotation cursors' lock for the whole call; this takes the Db lock once per
// statement inside it (lock order: RotationCursors, then Db).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/managed_state.h"
#include "db/database.h"
#include "db/queries.h"
#include "util/clock.h"

namespace playback {

inline constexpr std::uint64_t kWebPageDefaultMs = 30000;
inline constexpr std::uint64_t kMessagePageDefaultMs = 10000;

enum class Round { goes_on, wraps, starts_again };

// What the page has shown of the round so far.
struct Showings {
  std::vector<std::string> shown;      // the slides it put in since the round began
  std::optional<std::string> playing;  // the slide it has in now, once it reported it in
  // A sync pass is bringing files: a turn whose page is not on disk yet waits for it rather
  // than counting as had.
  bool files_coming = false;
};

// Active pinned messages take over only with a slide that can play: while none of them can
// (page not on disk yet, gates closed, or held: ids of slides held out, hang_hold.h), the
// playlist is walked as if no pin were active. pinned_override, when given, tells whether the
// list is the pinned one.
// A cursor holds, by id, the message each playlist item of its category shows this round.
// Round::wraps (the rotation went round, nothing known of what showed): each one-at-a-time
// category goes on with the message after the one it showed, in the order it has now.
// Round::starts_again (a new round begins: a wrap, or the list starts again from its first
// slide): a category goes on after the last of its turns had this round (shown, or one that
// cannot play now: gates closed, held, page not on disk and no pass bringing it), as at a wrap, so no offer shows twice in a row; one with none had keeps its
// turns, so a turn passed over (the list played a pin, or the category came in above the slide
// playing) is not lost. Round::goes_on: each shows the message it shows now,
// wherever an edit moved it; when that message left the category (deleted, moved, unpublished),
// the message after it takes its turn, unless it was shown this round (or a turn had that the
// cursor keeps for the round, as a later look no longer finds it among the slides): its turn was
// had, and while it is the slide playing it stays in the list while it can still play (moved to
// another category), so it plays to its end.
// A category not shown yet starts at its first message either way; one that no item plays one at
// a time any more loses its cursor.
std::vector<app::Slide> derive_slides(db::Db& db, const std::filesystem::path& slides, app::RotationMap& cursors,
                                      std::uint64_t module_seconds, const util::Clock& clock = util::system_clock(),
                                      const std::vector<std::string>& held = {}, bool* pinned_override = nullptr,
                                      Round round = Round::wraps, const Showings& seen = {});

// One message's slide, or none when it does not play now (gates, page or attachment missing,
// no composition file name).
std::optional<app::Slide> derive_message_slide(db::Db& db, const db::MessageRow& row,
                                               const std::filesystem::path& slides,
                                               const util::Clock& clock = util::system_clock());

// A PublishStartTime or PublishEndTime as the minute of the local day it names ("H:M:S" or
// "H:M", hour 0-23, seconds dropped); none when absent, blank or no time of day (that side of
// the gate is then open).
std::optional<unsigned> publish_minute(const std::optional<std::string>& text);

// The attachment file names that must be on disk before the message plays, in row order: rows
// described "IsOrigin" or "IsSnapShot" and variant paths (see db/asset_names.h) are left out.
std::vector<std::string> required_attachment_files(const std::vector<db::AttachmentRow>& rows);

// The file under slides that a slide address of the local server names, its path segments
// percent-decoded; none for another address, or for a path that could leave the folder.
std::optional<std::filesystem::path> slide_file(const std::filesystem::path& slides, std::string_view url);

// a × b, held at the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace playback
