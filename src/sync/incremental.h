#pragma once
// The incremental message update of a pass whose playlist was unchanged: the ids of every
// stored message go to GetMessageModified with a date; the messages it returns are upserted in
// one transaction. Their files stay: a changed attachment comes under a new name and a changed
// template fails its digest check, so the asset stage fetches exactly what changed and a message
// keeps playing its old files if the CMS's file routes fail meanwhile.

#include <cstddef>
#include <expected>
#include <string>

#include "shell/app.h"
#include "shell/runtime.h"

namespace content_sync {

// Fails only when the stored message ids cannot be read (the database's text); every other
// failure is one log line and the pass goes on. http_date is "Wed, 01 May 2024 10:20:30 GMT".
// The number of messages whose rows changed: the same record stored again counts for none.
shell::Task<std::expected<std::size_t, std::string>> incremental_message_update(shell::App app, std::string code,
                                                                          std::string http_date);

}  // namespace content_sync
