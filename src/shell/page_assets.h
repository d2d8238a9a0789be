#pragma once
// The player page's files, compiled into the program Brotli-compressed (cmake/extra.cmake
// generates the table) and decompressed when served to "main" under app://localhost/.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
  std::string_view path;  // request path, "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// The generated table; empty when nothing was embedded.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string body;
  std::string mime;
};

// Looks up a request path ("/" means "/index.html"); none when there is no such file.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> data);
// The content type for a file name, by extension; "application/octet-stream" when unknown.
std::string mime_type(std::string_view path);
// Written into "/index.html" where it is served: the page shows the version of the program that
// serves it, whatever version the page was built with.
inline constexpr std::string_view kPageVersionPlaceholder = "__ORV_VERSION__";

// Serves from the embedded table, the program's version filled into "/index.html". A file that
// does not decode is logged and not served.
std::optional<ServedAsset> serve_embedded(std::string_view path);
AssetSource embedded_asset_source();

}  // namespace shell
