#pragma once
// Reading a message's XML text (a root element "data" whose direct children carry the values).
// One small pull reader serves both readers of it:
//  - external_page: the "url" and "rendermode" children (names compared in ASCII lower case),
//    the text before each closing tag, trimmed; it makes a message an external web page.
//  - message_values: every direct child's text by its exact name, each text run trimmed of XML
//    white space; it fills a template's fields.
// Both keep the first value of a name. Reading stops at the end or at the first malformed
// construct (an end tag that does not match included), keeping what was found before it; empty
// elements, CDATA, comments, processing instructions and declarations contribute nothing. Text
// is unescaped (the five named entities and numeric references); a run that cannot be is taken raw.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace playback {

struct ExternalPage {
  std::optional<std::string> url;
  std::optional<std::string> render_mode;
};

ExternalPage external_page(std::string_view xml);

std::map<std::string, std::string> message_values(std::string_view xml);

// The five named entities and "&#N;" / "&#xH;" decoded; none when a reference is unknown or malformed.
std::optional<std::string> unescape_xml(std::string_view text);

}  // namespace playback
