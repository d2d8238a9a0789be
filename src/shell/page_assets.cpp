/*
 * Serves the page files built into the program. serve_embedded looks up a path in embedded_assets,
 * Brotli-decodes its bytes, writes the version into index.html and picks a MIME type from the
 * extension. embedded_asset_source wraps serve_embedded as an AssetSource.
 */
#include "shell/page_assets.h"

#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "logging/log.h"
#include "util/identity.h"
#include "util/quoted.h"

namespace shell {

// Decodes in 64 KiB chunks. NEEDS_MORE_OUTPUT means the buffer filled, so the loop goes on.
// NEEDS_MORE_INPUT once all input is given means the stream ended early.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli: out of memory"));
  std::string out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    std::size_t avail_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Bytes are appended before the result is checked, so the last chunk is kept on success.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("brotli: truncated data"));
    return std::unexpected(
        std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},        {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  // The extension runs from the last dot, and a slash after that dot means the dot belongs to a
  // directory: "/a.b/c" gets application/octet-stream. The comparison ignores case, so "/logo.PNG"
  // gets image/png.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
    return "application/octet-stream";
  const std::string ext = util::ascii_lower(path.substr(dot));
  for (auto [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_embedded(std::string_view path) {
  // An empty path and "/" both serve "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path != path) continue;
    auto body = brotli_decode({asset.data, asset.size});
    // A decode failure is logged and answered as if the asset were absent.
    if (!body) {
      logging::get("vorlinax_app_lib::page_assets")->error("embedded asset {}: {}", path, body.error());
      return std::nullopt;
    }
    // Every occurrence of the placeholder is replaced. The search resumes after the inserted
    // version, so a version that contains the placeholder cannot loop.
    if (path == "/index.html")
      for (auto pos = body->find(kPageVersionPlaceholder); pos != std::string::npos;
           pos = body->find(kPageVersionPlaceholder, pos + util::kVersion.size()))
        body->replace(pos, kPageVersionPlaceholder.size(), util::kVersion);
    return ServedAsset{std::move(*body), mime_type(path)};
  }
  // An unknown path gives nullopt.
  return std::nullopt;
}

AssetSource embedded_asset_source() {
  return [](std::string_view path) { return serve_embedded(path); };
}

}  // namespace shell
