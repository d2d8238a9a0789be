/*
 * Reads small XML documents without a full parser. read_xml walks the text once and reports start
 * tags, end tags and raw text runs through Events. The two readers keep a Depth stack of names to
 * pick out only the elements that sit directly under a root named "data". external_page keeps the
 * first url and rendermode children, matched regardless of ASCII case; message_values keeps the
 * first value of every direct child under its exact name. Text is decoded by unescape_xml, a run
 * it cannot decode is kept as written, and malformed markup ends the read quietly with whatever
 * was gathered before it.
 */
#include "playback/message_xml.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "util/quoted.h"

namespace playback {

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Encodes one code point as UTF-8 in one to four bytes; callers must pass at most 0x10FFFF, since
// larger values would spill past the four-byte lead pattern. For example, 233 falls in the
// two-byte range and becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Events {
  std::function<void(std::string_view name)> start;
  // Empty-element tags such as <br/> raise neither start nor end, so a reader never sees them.
  std::function<void(std::string_view name)> end;   // after the name was checked and popped
  std::function<void(std::string_view raw)> text;   // one run between two pieces of markup
};

// Pulls the text apart and reports what it finds; the stack of open names is kept here.
void read_xml(std::string_view xml, const Events& on) {
  // Views into xml itself, so they stay valid only while the caller's text does.
  std::vector<std::string_view> open;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    if (xml[pos] != '<') {
      const std::size_t next = xml.find('<', pos);
      const std::size_t end = next == std::string_view::npos ? xml.size() : next;
      on.text(xml.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const std::string_view rest = xml.substr(pos);
    auto skip_past = [&](std::string_view terminator) {
      const std::size_t at = rest.find(terminator);
      if (at == std::string_view::npos) return false;
      pos += at + terminator.size();
      return true;
    };
    // Comments, CDATA sections, processing instructions and declarations are skipped whole; CDATA
    // content is never reported as text. Any of them left unterminated ends the read.
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return;
    } else if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return;
    } else if (rest.starts_with("<!")) {
      // A declaration; a document type may hold an internal subset in brackets.
      int brackets = 0;
      std::size_t i = 2;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '[') ++brackets;
        else if (rest[i] == ']') --brackets;
        else if (rest[i] == '>' && brackets <= 0) break;
      }
      if (i >= rest.size()) return;
      pos += i + 1;
    } else if (rest.starts_with("</")) {
      const std::size_t close = rest.find('>');
      if (close == std::string_view::npos) return;
      std::string_view name = rest.substr(2, close - 2);
      while (!name.empty() && xml_space(name.back())) name.remove_suffix(1);
      // A close tag that does not match the innermost open name stops the read, so every end event
      // is balanced with a start.
      if (open.empty() || open.back() != name) return;
      open.pop_back();
      on.end(name);
      pos += close + 1;
    } else {
      // A start or empty-element tag: find its end outside quoted attribute values.
      char quote = 0;
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        if (quote) {
          if (rest[i] == quote) quote = 0;
        } else if (rest[i] == '"' || rest[i] == '\'') {
          quote = rest[i];
        } else if (rest[i] == '>') {
          break;
        }
      }
      if (i >= rest.size()) return;
      // For "<br/>", i is 4 and rest[3] is '/', so inner is "br"; for "<a x='1'>", inner is "a
      // x='1'" and the name is "a".
      const bool empty_element = rest[i - 1] == '/';
      std::string_view inner = rest.substr(1, (empty_element ? i - 1 : i) - 1);
      std::size_t name_end = 0;
      while (name_end < inner.size() && !xml_space(inner[name_end])) ++name_end;
      const std::string_view name = inner.substr(0, name_end);
      // A tag like "< a>" or "<>" has no name and ends the read.
      if (name.empty()) return;
      pos += i + 1;
      if (empty_element) continue;
      open.push_back(name);
      on.start(name);
    }
  }
}

// The events above with the stack depth and root name at hand for the two readers.
struct Depth {
  // Owned copies of the open names, root first, so they can outlive a single event.
  std::vector<std::string> names;
  // True when the element just closed was a direct child of a root named exactly "data";
  // call before popping.
  bool child_of_data() const { return names.size() == 2 && names.front() == "data"; }
};

}  // namespace

std::optional<std::string> unescape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const std::size_t semi = text.find(';', amp);
    // An '&' with no ';' after it anywhere makes the whole run undecodable.
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = text.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lowercase 'x' marks hex; "&#X41;" fails because 'X' is not a decimal digit.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // More than eight digits is refused before the sum could overflow 32 bits.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // NUL, values past the Unicode range and surrogate halves are refused rather than encoded.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    pos = semi + 1;
  }
  return out;
}

ExternalPage external_page(std::string_view xml) {
  ExternalPage page;
  Depth depth;
  std::string collected;
  read_xml(xml, Events{
                    .start =
                        [&](std::string_view name) {
                          depth.names.emplace_back(name);
                          // Opening a child drops the text gathered so far, so a parent's value is
                          // only the text after its last child closes.
                          collected.clear();
                        },
                    .end =
                        [&](std::string_view) {
                          const bool direct = depth.child_of_data();
                          // Names compare in lowercase here, so "URL" and "RenderMode" match too.
                          const std::string name = util::ascii_lower(depth.names.back());
                          depth.names.pop_back();
                          if (direct) {
                            const std::string value(util::trim(collected));
                            // Only the first url and the first rendermode are kept; later ones are
                            // ignored.
                            if (name == "url" && !page.url) page.url = value;
                            else if (name == "rendermode" && !page.render_mode) page.render_mode = value;
                          }
                          collected.clear();
                        },
                    .text =
                        [&](std::string_view raw) {
                          auto text = unescape_xml(raw);
                          // Each raw run is decoded whole, its whitespace included, and trimming
                          // waits until the element closes.
                          collected += text ? *text : std::string(raw);
                        },
                });
  return page;
}

std::map<std::string, std::string> message_values(std::string_view xml) {
  std::map<std::string, std::string> values;
  Depth depth;
  std::string buffer;
  read_xml(xml, Events{
                    .start =
                        [&](std::string_view name) {
                          depth.names.emplace_back(name);
                          buffer.clear();
                        },
                    .end =
                        [&](std::string_view) {
                          const bool direct = depth.child_of_data();
                          const std::string name = std::move(depth.names.back());
                          depth.names.pop_back();
                          // try_emplace keeps the first value of a repeated name. Names are
                          // case-sensitive, and an element with only whitespace inside maps to an
                          // empty string.
                          if (direct) values.try_emplace(name, buffer);
                          buffer.clear();
                        },
                    .text =
                        [&](std::string_view raw) {
                          // Each run is trimmed before decoding and whitespace-only runs are
                          // dropped. Runs split by a comment are therefore joined with no space:
                          // "a <!--x--> b" gives "ab".
                          const std::string_view run = trim_xml_space(raw);
                          if (run.empty()) return;
                          auto text = unescape_xml(run);
                          buffer += text ? *text : std::string(run);
                        },
                });
  return values;
}

}  // namespace playback
