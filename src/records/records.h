#pragma once
// The CMS records: the content of the CMS's JSON answers, read whole under the strict rules of
// util/json_reader.h, plus the template field record that a page sends through the page bridge.
//
// Members are named exactly as their JSON keys; each record's members are in declaration order,
// which is also the element order of the record's array form. Per member: a plain value is
// required unless noted; std::optional is none when absent or null; "defaulted" members may be
// absent (and left off the end of the array form) but reject null unless optional.
//
// Reading (the whole record or list, or the first fault as "<fault> at <JSON path>"):
//   records::from_text<records::Player>(body)                   GetNewPlayer, GetPlayer
//   records::from_text<records::PlaylistResponse>(body)         GetPlaylistHtml(Modified)
//   records::from_text<std::vector<records::Message>>(body)     the three message lists
//   util::json_reader::parse(body), then, unless null,
//   records::from_value<std::vector<records::Message>>(value)   GetMessageModified
//   records::fields_from_json(list)                             the page bridge's getfields

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace records {

struct Player {
  std::int64_t Id = 0;
  std::string ActivationCode;
  bool IsEnabled = false;  // defaulted
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::int64_t> CustomerId;
  std::optional<std::string> RestartCron;
  std::optional<std::string> SessionId;                // this and the rest: defaulted
  std::optional<std::string> SessionStartedOn;
  std::optional<std::int64_t> PlaylistCheckTimeout;    // minutes
  std::optional<bool> EnableLogs;
  std::optional<bool> EnableUpdates;
  bool operator==(const Player&) const = default;
};

struct MessageCategory {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> CategoryType;
  bool IsPublishCategory = false;  // defaulted
  bool IsTouchCategory = false;    // defaulted
  bool PlayAllMessages = false;    // defaulted
  std::optional<std::int64_t> SortOrder;
  bool operator==(const MessageCategory&) const = default;
};

struct ContentItem {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  bool operator==(const ContentItem&) const = default;
};

struct Module {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Hash;
  std::optional<std::string> Filename;  // lower-case n, unlike Composition's FileName
  std::optional<std::string> Description;
  std::optional<std::string> DataUrl;
  std::optional<std::string> ImageUrl;
  std::optional<std::string> Title;
  std::optional<std::string> Type;
  std::optional<std::string> HtmlTemplate;
  std::optional<std::string> HtmlHash;
  bool operator==(const Module&) const = default;
};

struct PlaylistItem {
  std::int64_t Id = 0;
  std::optional<std::int64_t> SortOrder;
  bool UseAllMessageCategories = false;  // defaulted
  std::optional<records::Module> Module;
  std::optional<records::MessageCategory> MessageCategory;
  std::optional<records::ContentItem> ContentItem;
  bool operator==(const PlaylistItem&) const = default;
};

struct CustomerPlayer {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::vector<records::MessageCategory>> MessageCategories;  // defaulted
  std::optional<std::vector<records::MessageCategory>> PublishCategories;  // defaulted
  std::optional<std::int64_t> PubFrequency;
  std::optional<double> ModuleDuration;  // defaulted
  bool operator==(const CustomerPlayer&) const = default;
};

struct PlaylistResponse {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> ModifiedOn;
  std::vector<PlaylistItem> PlaylistItems;  // defaulted
  records::CustomerPlayer CustomerPlayer;
  bool operator==(const PlaylistResponse&) const = default;
};

struct Composition {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Code;
  std::optional<std::string> FileName;
  std::optional<std::string> Hash;
  std::optional<std::string> HtmlTemplate;
  std::optional<std::string> HtmlHash;
  bool operator==(const Composition&) const = default;
};

struct Attachment {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Hash;
  std::optional<std::string> Path;
  std::optional<std::string> Info;
  bool operator==(const Attachment&) const = default;
};

struct Message {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Text;
  std::optional<std::int64_t> Duration;  // seconds
  std::optional<std::int64_t> PagesCount;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> StartOn;
  std::optional<std::string> EndOn;
  std::optional<bool> IsPublished;
  std::optional<bool> IsPinned;  // defaulted
  std::optional<std::string> MessageContentType;
  std::optional<std::string> PublishStartTime;
  std::optional<std::string> PublishEndTime;
  std::optional<std::string> PublishDays;
  std::optional<std::int64_t> CustomerId;
  std::optional<std::string> CreatedOn;
  std::optional<std::string> ModifiedOn;
  std::optional<records::Composition> Composition;
  std::optional<records::MessageCategory> MessageCategory;
  std::optional<std::vector<Attachment>> Attachments;
  bool operator==(const Message&) const = default;
};

// One field that a template page declares; only ever read from a parsed value.
struct Field {
  std::int64_t index = 0;
  nlohmann::json label;  // defaulted: any value, null when absent
  std::string type;
  nlohmann::json content;    // defaulted, any value
  nlohmann::json multipage;  // defaulted, any value
  bool operator==(const Field&) const = default;
};

}  // namespace records

namespace util::json_reader {
template <> const RecordDesc& describe<records::Player>();
template <> const RecordDesc& describe<records::PlaylistResponse>();
template <> const RecordDesc& describe<records::CustomerPlayer>();
template <> const RecordDesc& describe<records::PlaylistItem>();
template <> const RecordDesc& describe<records::ContentItem>();
template <> const RecordDesc& describe<records::Module>();
template <> const RecordDesc& describe<records::MessageCategory>();
template <> const RecordDesc& describe<records::Message>();
template <> const RecordDesc& describe<records::Composition>();
template <> const RecordDesc& describe<records::Attachment>();
template <> const RecordDesc& describe<records::Field>();
}  // namespace util::json_reader

#if defined(__cpp_lib_expected)
namespace records {

using util::json_reader::from_text;
using util::json_reader::from_value;

// The page's list of declared fields, taken over; the first element that fails fails the call.
std::expected<std::vector<Field>, std::string> fields_from_json(nlohmann::json::array_t values);

}  // namespace records
#endif
