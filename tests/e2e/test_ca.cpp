// Linked into the test copies of the program with -Wl,--wrap=curl_easy_perform: with
// ORV_TEST_CA_FILE set, every transfer trusts the certificate authorities in that file instead of
// the system's, so a day can serve https hosts of its own.

#include <curl/curl.h>

#include <cstdlib>

extern "C" CURLcode __real_curl_easy_perform(CURL* easy);

extern "C" CURLcode __wrap_curl_easy_perform(CURL* easy) {
  if (const char* ca = std::getenv("ORV_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
  return __real_curl_easy_perform(easy);
}
