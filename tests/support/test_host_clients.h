#pragma once
// The player's HTTP clients for a test whose hosts serve TLS with the test's own certificates:
// both trust its authority, connect within 5 s, and a download gives up after 30 s of silence.

#include <chrono>
#include <optional>

#include "cms/http.h"
#include "support/test_tls.h"

namespace testing_support {

inline cms::HttpClient test_host_clients(const TlsFiles& tls) {
  cms::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.ca_file = tls.ca_cert.string();
  cms::ClientSettings download = settings;
  download.idle_timeout = std::chrono::seconds(30);
  return cms::HttpClient{cms::Client(settings, std::nullopt), cms::Client(download, std::nullopt)};
}

}  // namespace testing_support
