#pragma once
// Writes of the CMS's view of the player: its own row and the mirror of its content. Every
// operation returns the database error; a transaction either replaces its rows or changes
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "records/records.h"

namespace db {

// Name, Description, CustomerId, RestartCron, EnableLogs, EnableUpdates when present;
// ActivationCode and IsEnabled always.
Status upsert_player(Db& db, const records::Player& player);
// The empty text clears the code.
Status store_activation_code(Db& db, const std::string& code);
Status set_customer_name(Db& db, const std::string& name);
// The module slides' duration in seconds as the last stored playlist gave it, for the next start.
Status set_module_duration(Db& db, std::uint64_t seconds);
Status set_ip_and_mac(Db& db, const std::optional<std::string>& ip, const std::optional<std::string>& mac);

// Playlist header, categories, modules and items replaced in one transaction. Compositions go
// too, except those a stored message still refers to. The stored playlist date is cleared: a
// new playlist counts as taken only once its message lists are in too.
Status replace_playlist(Db& db, const records::PlaylistResponse& playlist);
// The playlist's ModifiedOn, stored last, once everything the playlist needs is in; the next
// pass asks for changes since it.
Status set_playlist_modified_on(Db& db, const std::optional<std::string>& modified_on);

// The messages of one source ("player", "category:<id>", "pinned") and their attachments
// replaced by the list; each message takes Source = source and FetchedIndex = its position, and
// the list holds it. A message the list drops keeps its rows (it may be on its way to a list not
// stored yet): its Source and FetchedIndex become those of the list that held it most recently,
// when one still does, and once the pinned list has let it go it is no longer pinned. What no
// list holds leaves only with release_unread_lists. A list that was not read keeps its holds.
Status replace_messages_for_source(Db& db, const std::string& source, const std::vector<records::Message>& messages);

// The end of a pass that read every list it needs (the player's, each category's the stored
// playlist names, the pinned one), as one transaction: the holds of every list the player no
// longer reads go (all but the player's, the pinned one and those of kCategoriesRead,
// db/queries.h), a message that no list holds any more leaves the mirror with its attachments,
// its template state and its page settings (also one that no list ever held, such as a message
// the incremental update brought in uninvited), and one that a list still read holds stays, its
// Source that list's. Gives how many messages left. A pass short of any list must not call it:
// what a list dropped may be held by the list that failed.
Result<std::size_t> release_unread_lists(Db& db);

// Each message written over its stored row, keeping its Source, FetchedIndex and holds; its
// attachments replaced, leaving out those described "IsOrigin" or "IsSnapShot". Gives how many
// messages changed: a record that stores what the rows already held counts for none.
Result<std::size_t> upsert_message(Db& db, const std::vector<records::Message>& messages);

// Clears the player's CMS fields, the playlist header, playerInfo, the mirror and the local
// tables; the activation code, schedule, switches and network address stay.
Status wipe_cms_state(Db& db);

}  // namespace db
