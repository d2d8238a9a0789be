#include "server/media_reads.h"

#include <utility>

#include "fetch/media_cache.h"
#include "fetch/media_room.h"
#include "server/static_files.h"

namespace server {

namespace {

// The body as the files gave it, holding its copy as read while it lives.
class ReadBody final : public BodyStream {
 public:
  ReadBody(std::unique_ptr<BodyStream> inner, std::unique_ptr<fetch::MediaFetchLocks::Reading> reading)
      : inner_(std::move(inner)), reading_(std::move(reading)) {}
  Task<std::expected<std::string, std::string>> next() override { return inner_->next(); }
  std::optional<FileSpan> file_span() const override { return inner_->file_span(); }
  void consume(std::uint64_t n) override { inner_->consume(n); }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::unique_ptr<fetch::MediaFetchLocks::Reading> reading_;
};

}  // namespace

Task<Response> read_media_copy(LocalServerState& state, Request& request, const Service& files) {
  const std::optional<std::filesystem::path> relative = safe_relative_path(request_path(request.target()));
  const std::optional<shell::App> app = state.app();
  fetch::MediaFetchLocks* locks = app ? app->try_state<fetch::MediaFetchLocks>() : nullptr;
  // "media-cache", the page's id, the copy.
  if (!relative || !locks || std::distance(relative->begin(), relative->end()) != 3 ||
      *relative->begin() != "media-cache")
    co_return co_await files(request);
  const std::filesystem::path copy = state.slides_dir / *relative;
  // Held before the file is opened: room is made either before (the copy is gone, 404) or not
  // at all while the answer goes out.
  auto reading = std::make_unique<fetch::MediaFetchLocks::Reading>(*locks, copy);
  Response response = co_await files(request);
  const auto status = response.head.result();
  if (status == http::status::ok || status == http::status::partial_content || status == http::status::not_modified)
    fetch::mark_used(copy);
  if (response.stream) response.stream = std::make_unique<ReadBody>(std::move(response.stream), std::move(reading));
  co_return response;
}

}  // namespace server
