#pragma once
// Copies of the bridge's media cache that pages read through the local server
// ("/media-cache/<id>/<file>"): each answer marks its copy used, and the copy counts as being
// read until its answer has gone out (or its connection has closed), so making room in the
// media cache never takes a copy from under a page that is playing it.

#include "server/local_server_state.h"
#include "server/message.h"

namespace server {

// files serves the slides folder; this layer runs around it.
Task<Response> read_media_copy(LocalServerState& state, Request& request, const Service& files);

}  // namespace server
