/*
 * Wraps three body sources as BodyStream objects whose next() gives one piece per call, an empty
 * string once the body is done, or an error text. PipeStream pulls from an UpstreamPipe, checks
 * the running total against the announced length, then drops skip bytes and passes at most take
 * bytes, cancelling the pipe once take is spent. HeldStream cuts a shared in-memory body into
 * kFileChunk slices. CopyStream reads a range of a GrowingCopy and is registered as its reader
 * from construction until it ends or is destroyed.
 */
#include "server/proxy_stream.h"

#include <algorithm>

#include "server/static_files.h"

namespace server {

namespace {

class PipeStream final : public BodyStream {
 public:
  PipeStream(std::shared_ptr<UpstreamPipe> pipe, std::optional<std::uint64_t> length, std::uint64_t skip,
             std::optional<std::uint64_t> take)
      : owner_{std::move(pipe)}, length_(length), skip_(skip), take_(take) {}
  // Loops because a piece can vanish whole into skip_: with skip_ 5000 and a 4096-byte piece, the
  // piece is dropped, skip_ falls to 904, and the next piece loses its first 904 bytes.
  Task<std::expected<std::string, std::string>> next() override {
    for (;;) {
      if (take_ && *take_ == 0) {
        // The range is sent: the rest of the transfer is not wanted, and its place goes back.
        if (owner_.pipe) owner_.pipe->cancel();
        // Releasing the pipe here keeps PipeOwner from cancelling it again; take_ stays 0, so
        // later calls return the empty end without touching the pipe.
        owner_.pipe.reset();
        co_return std::string();
      }
      auto piece = co_await owner_.pipe->next();
      if (!piece) co_return piece;
      if (length_) {
        // got_ never exceeds length_ once past this check, so the subtraction cannot wrap. With
        // length 100 and got_ 90, a 20-byte piece (20 > 10) and an end marker (90 != 100) both
        // fail.
        const bool wrong = piece->empty() ? got_ != *length_ : piece->size() > *length_ - got_;
        if (wrong) co_return std::unexpected(std::string("upstream body: not the announced length"));
      }
      got_ += piece->size();
      // The upstream end marker, passed on after the length check.
      if (piece->empty()) co_return piece;
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, piece->size()));
      skip_ -= drop;
      piece->erase(0, drop);
      if (take_) {
        // With take_ 300 and a 1000-byte piece, 300 bytes go out and take_ reaches 0, so the next
        // call ends the body.
        if (piece->size() > *take_) piece->resize(static_cast<std::size_t>(*take_));
        *take_ -= piece->size();
      }
      if (!piece->empty()) co_return piece;
    }
  }

 private:
  PipeOwner owner_;
  std::optional<std::uint64_t> length_;
  std::uint64_t got_ = 0;
  std::uint64_t skip_;
  std::optional<std::uint64_t> take_;
};

class HeldStream final : public BodyStream {
 public:
  HeldStream(std::shared_ptr<const HeldBody> held, std::size_t offset, std::size_t length)
      : held_(std::move(held)), offset_(offset), end_(offset + length) {}
  Task<std::expected<std::string, std::string>> next() override {
    if (!held_) co_return std::string();
    // Clamped to end_; when the held text is shorter than end_, substr stops at its size and the
    // body ends there.
    const std::string_view text = std::string_view(held_->text).substr(0, end_);
    std::string piece(text.substr(offset_, kFileChunk));
    offset_ += piece.size();
    // Dropping the reference at the last slice lets the body and its lease go before the stream
    // itself, and makes the next call return the end.
    if (offset_ >= text.size()) held_.reset();
    co_return piece;
  }

 private:
  std::shared_ptr<const HeldBody> held_;
  std::size_t offset_;
  std::size_t end_;
};

class CopyStream final : public BodyStream {
 public:
  CopyStream(std::shared_ptr<GrowingCopy> copy, std::uint64_t offset, std::uint64_t length,
             std::chrono::milliseconds silence)
      : copy_(std::move(copy)), offset_(offset), left_(length), silence_(silence) {
    copy_->reading_began();
  }
  // let_go clears copy_, so reading_ended runs once whether the body ends through next() or the
  // stream is destroyed midway.
  ~CopyStream() override { let_go(); }
  Task<std::expected<std::string, std::string>> next() override {
    if (left_ == 0) {
      let_go();
      co_return std::string();
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFileChunk));
    // Asks for at most kFileChunk and advances by what came, which may be less; an error from the
    // copy goes to the reader unchanged.
    auto piece = co_await copy_->read(offset_, want, silence_);
    if (!piece) co_return piece;
    offset_ += piece->size();
    left_ -= piece->size();
    co_return piece;
  }

 private:
  void let_go() {
    if (copy_) copy_->reading_ended();
    copy_.reset();
  }

  std::shared_ptr<GrowingCopy> copy_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::chrono::milliseconds silence_;
};

}  // namespace

std::unique_ptr<BodyStream> pipe_body(std::shared_ptr<UpstreamPipe> pipe, std::optional<std::uint64_t> length,
                                      std::uint64_t skip, std::optional<std::uint64_t> take) {
  return std::make_unique<PipeStream>(std::move(pipe), length, skip, take);
}

std::unique_ptr<BodyStream> held_body(std::shared_ptr<const HeldBody> held, std::size_t offset, std::size_t length) {
  return std::make_unique<HeldStream>(std::move(held), offset, length);
}

std::unique_ptr<BodyStream> copy_body(std::shared_ptr<GrowingCopy> copy, std::uint64_t offset, std::uint64_t length,
                                      std::chrono::milliseconds silence) {
  return std::make_unique<CopyStream>(std::move(copy), offset, length, silence);
}

}  // namespace server
