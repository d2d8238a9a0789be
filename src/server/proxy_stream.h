#pragma once
// The content proxy's answer bodies as they go to their readers: an upstream transfer passed
// through (cut to a range, checked against its announced length), a body held in memory, and a
// range of a cache copy that may still be growing. None of them holds more than a piece at a
// time of its own; a held body is paid for from the memory for answers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/answer_memory.h"
#include "server/message.h"
#include "server/proxy_copy.h"
#include "server/proxy_upstream.h"

namespace server {

// length: what the upstream announced, when it did; a body that comes out otherwise fails, so
// the reader sees it cut short instead of a smaller whole. skip and take: the range of it that
// is answered (a 200 cut to the page's range); the transfer stops once that is sent.
std::unique_ptr<BodyStream> pipe_body(std::shared_ptr<UpstreamPipe> pipe, std::optional<std::uint64_t> length,
                                      std::uint64_t skip = 0, std::optional<std::uint64_t> take = std::nullopt);

// A body held in memory for its answer and, meanwhile, for the store: one copy, with what it
// holds of the memory for answers, given back when both are done with it.
struct HeldBody {
  std::string text;
  AnswerMemory::Lease lease;
};

// length bytes of the held body from offset.
std::unique_ptr<BodyStream> held_body(std::shared_ptr<const HeldBody> held, std::size_t offset, std::size_t length);

// length bytes of the copy from offset, each piece sent as soon as it has arrived. Fails when
// the copy fails before they are all there, or brings nothing for silence.
std::unique_ptr<BodyStream> copy_body(std::shared_ptr<GrowingCopy> copy, std::uint64_t offset, std::uint64_t length,
                                      std::chrono::milliseconds silence);

}  // namespace server
