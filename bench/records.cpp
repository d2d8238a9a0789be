// Reads a generated message list of about 10 MB with the strict record reader and parses the same
// text with plain nlohmann::json::parse; prints both times and their ratio (target: at most 1.5).
//
//   build/bench/bench_records [megabytes]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Deterministic filler so every run reads the same text.
struct Lcg {
  // Every Lcg starts from this same state, so a given byte count always yields the same text; the
  // output also depends on the order of next() calls across word, hex and message, so reordering
  // fields or calls changes the text.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 31 bits of the 64-bit state, so each value is below 2^31.
    return state >> 33;
  }
  std::string word(std::size_t n) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string out;
    // sizeof kChars counts the terminating NUL, so subtracting 1 leaves 37 choices (26 letters, 10
    // digits, space) and the NUL is never picked.
    for (std::size_t i = 0; i < n; ++i) out += kChars[next() % (sizeof kChars - 1)];
    return out;
  }
  std::string hex(std::size_t n) {
    std::string out;
    // Each step indexes one of the 16 digits, so hex(32) gives 32 hex characters.
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[next() % 16];
    return out;
  }
};

// Every seventh id gets Description "IsOrigin" and the rest null; odd ids get png paths and even
// ids mp4. Message 7 passes ids 70, 71 and 72: 70 is divisible by 7, so it is marked, 70 is mp4
// and 71 is png.
json attachment(Lcg& g, std::int64_t id) {
  return {{"Id", id},
          {"Name", g.word(12)},
          {"Description", id % 7 == 0 ? json("IsOrigin") : json(nullptr)},
          {"Hash", g.hex(32)},
          {"Path", fmt::format("{}.{}", g.hex(16), id % 2 ? "png" : "mp4")},
          {"Info", g.word(20)}};
}

json message(Lcg& g, std::int64_t id) {
  std::string text = "<fields>";
  // Six fields of 90 generated characters each, joined into one markup string.
  for (int f = 0; f < 6; ++f) text += fmt::format("<field index=\"{}\">{}</field>", f, g.word(90));
  text += "</fields>";
  json attachments = json::array();
  // Ids id*10+a stay unique across messages while there are fewer than ten attachments per
  // message.
  for (std::int64_t a = 0; a < 3; ++a) attachments.push_back(attachment(g, id * 10 + a));
  // These keys have to read as records::Message, because main exits with 1 when the strict reader
  // rejects the generated list.
  return {{"Id", id},
          {"Name", "Message \u00e9 " + g.word(16)},
          {"Text", text},
          {"Duration", 5 + static_cast<std::int64_t>(g.next() % 30)},
          {"PagesCount", 1},
          {"SortOrder", static_cast<std::int64_t>(g.next() % 100)},
          {"StartOn", "2024-01-01T00:00:00"},
          {"EndOn", nullptr},
          {"IsPublished", true},
          {"IsPinned", id % 50 == 0},
          {"MessageContentType", id % 3 ? "Html" : "Video-Image"},
          {"PublishStartTime", "08:00:00"},
          {"PublishEndTime", "20:00:00"},
          {"PublishDays", "1,2,3,4,5"},
          {"CustomerId", 17},
          {"CreatedOn", "2023-11-02T10:11:12.345"},
          {"ModifiedOn", "2024-02-03T04:05:06.789"},
          {"Composition",
           {{"Id", 1000 + id % 40},
            {"Name", g.word(10)},
            {"Description", nullptr},
            {"Code", g.word(8)},
            {"FileName", fmt::format("template-{}.html", id % 40)},
            {"Hash", g.hex(32)},
            {"HtmlTemplate", "<div class=\\\"slide\\\">" + g.word(400) + "</div>"},
            {"HtmlHash", g.hex(32)}}},
          {"MessageCategory", {{"Id", id % 12}, {"Name", g.word(10)}, {"PlayAllMessages", false}}},
          {"Attachments", attachments},
          // Keys the record does not declare, as a CMS adds them.
          {"Tags", {g.word(5), g.word(5)}},
          {"Audit", {{"By", g.word(8)}, {"At", "2024-02-03T04:05:06"}}}};
}

std::string generate(std::size_t bytes) {
  Lcg g;
  std::string out = "[";
  // Appends whole messages until the text reaches the requested size, so it overshoots by up to
  // one message; for 0 or 1 bytes the loop never runs and the result is "[]".
  for (std::int64_t id = 1; out.size() < bytes; ++id) {
    if (id > 1) out += ',';
    out += message(g, id).dump();
  }
  out += ']';
  return out;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0 and gives an empty list.
  double megabytes = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string text = generate(static_cast<std::size_t>(megabytes * 1e6));

  // The reader is checked only here; the timed lambdas below dereference its results without
  // checking.
  auto check = records::from_text<std::vector<records::Message>>(text);
  if (!check) {
    fmt::print(stderr, "bench_records: the generated list does not read: {}\n", check.error());
    return 1;
  }
  fmt::print("message list: {:.1f} MB, {} messages\n", text.size() / 1e6, check->size());

  constexpr int kRuns = 7;
  // Every timed parse adds its element count here, and the exit status depends on the total, so
  // the parse results are used.
  std::size_t sink = 0;
  double plain = 0, strict = 0, value = 0;
  // Interleaved, so a busy neighbour slows both sides alike.
  for (int round = 0; round < 2; ++round) {
    double p = best_ms(kRuns, [&] { sink += json::parse(text).size(); });
    double s = best_ms(kRuns, [&] { sink += records::from_text<std::vector<records::Message>>(text)->size(); });
    double v = best_ms(kRuns, [&] {
      // The third timing parses into util::json_reader's value first and then converts it,
      // separating parse cost from record reading.
      auto parsed = util::json_reader::parse(text);
      sink += records::from_value<std::vector<records::Message>>(*parsed)->size();
    });
    // Round 0 takes each time as it is; round 1 keeps the smaller of the two.
    plain = round ? std::min(plain, p) : p;
    strict = round ? std::min(strict, s) : s;
    value = round ? std::min(value, v) : v;
  }

  fmt::print("nlohmann::json::parse           {:8.1f} ms\n", plain);
  fmt::print("strict reader (text)            {:8.1f} ms\n", strict);
  fmt::print("parse + strict reader (value)   {:8.1f} ms\n", value);
  fmt::print("ratio strict / plain            {:8.2f} (target <= 1.50)\n", strict / plain);
  // An empty list leaves sink at zero, so the run then exits with 1.
  return sink == 0 ? 1 : 0;
}
