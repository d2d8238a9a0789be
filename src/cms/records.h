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
//   cms::from_text<cms::Player>(body)                      GetNewPlayer, GetPlayer
//   cms::from_text<cms::PlaylistResponse>(body)            GetPlaylistHtml(Modified)
//   cms::from_text<std::vector<cms::Message>>(body)        the three message lists
//   util::json_reader::parse(body), then, unless null,
//   cms::from_value<std::vector<cms::Message>>(value)      GetMessageModified
//   cms::fields_from_json(list)                            the page bridge's getfields

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace cms {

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
  std::optional<cms::Module> Module;
  std::optional<cms::MessageCategory> MessageCategory;
  std::optional<cms::ContentItem> ContentItem;
  bool operator==(const PlaylistItem&) const = default;
};

struct CustomerPlayer {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::vector<cms::MessageCategory>> MessageCategories;  // defaulted
  std::optional<std::vector<cms::MessageCategory>> PublishCategories;  // defaulted
  std::optional<std::int64_t> PubFrequency;
  std::optional<double> ModuleDuration;  // defaulted
  bool operator==(const CustomerPlayer&) const = default;
};

struct PlaylistResponse {
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::optional<std::string> ModifiedOn;
  std::vector<PlaylistItem> PlaylistItems;  // defaulted
  cms::CustomerPlayer CustomerPlayer;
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
  std::optional<cms::Composition> Composition;
  std::optional<cms::MessageCategory> MessageCategory;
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

}  // namespace cms

namespace util::json_reader {
template <> const RecordDesc& describe<cms::Player>();
template <> const RecordDesc& describe<cms::PlaylistResponse>();
template <> const RecordDesc& describe<cms::CustomerPlayer>();
template <> const RecordDesc& describe<cms::PlaylistItem>();
template <> const RecordDesc& describe<cms::ContentItem>();
template <> const RecordDesc& describe<cms::Module>();
template <> const RecordDesc& describe<cms::MessageCategory>();
template <> const RecordDesc& describe<cms::Message>();
template <> const RecordDesc& describe<cms::Composition>();
template <> const RecordDesc& describe<cms::Attachment>();
template <> const RecordDesc& describe<cms::Field>();
}  // namespace util::json_reader

#if defined(__cpp_lib_expected)
namespace cms {

using util::json_reader::from_text;
using util::json_reader::from_value;

// The page's list of declared fields, taken over; the first element that fails fails the call.
std::expected<std::vector<Field>, std::string> fields_from_json(nlohmann::json::array_t values);

}  // namespace cms
#endif
