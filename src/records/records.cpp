/*
 * Describes each CMS record to the strict JSON reader. Each describe<T>() specialization names the
 * record and lists, for every member, a pointer to it, its JSON key and its presence rule. The
 * descriptions are built once and then shared by every read. Nested record types have their own
 * descriptions here, so a PlaylistResponse's CustomerPlayer or a Message's Attachments are read by
 * those. fields_from_json reads the page bridge's raw array into Field records the same way.
 */
#include "records/records.h"

namespace util::json_reader {

namespace {
// A required member missing from the JSON fails the whole read; here every record's Id is
// required, plus Player's ActivationCode, PlaylistResponse's CustomerPlayer and Field's index and
// type.
constexpr Presence required = Presence::required;
// Used only on std::optional members, which come out as none when the key is absent or null.
constexpr Presence optional = Presence::optional;
// May be absent, but null is refused unless the member is itself a std::optional, as with Player's
// SessionId or CustomerPlayer's MessageCategories.
constexpr Presence defaulted = Presence::defaulted;
}  // namespace

// Player has both kinds of defaulted member: IsEnabled is a plain bool, so a null fails the read,
// while SessionId through EnableUpdates are std::optional and also take null.
template <>
const RecordDesc& describe<records::Player>() {
  using R = records::Player;
  // A function-local static, built on the first call; the list follows the member order in
  // records.h, which the header makes the element order of the array form, so a member added there
  // goes in the same place here.
  static const RecordDesc desc = record(
      "Player", {
                    field<&R::Id>("Id", required),
                    field<&R::ActivationCode>("ActivationCode", required),
                    field<&R::IsEnabled>("IsEnabled", defaulted),
                    field<&R::Name>("Name", optional),
                    field<&R::Description>("Description", optional),
                    field<&R::CustomerId>("CustomerId", optional),
                    field<&R::RestartCron>("RestartCron", optional),
                    field<&R::SessionId>("SessionId", defaulted),
                    field<&R::SessionStartedOn>("SessionStartedOn", defaulted),
                    field<&R::PlaylistCheckTimeout>("PlaylistCheckTimeout", defaulted),
                    field<&R::EnableLogs>("EnableLogs", defaulted),
                    field<&R::EnableUpdates>("EnableUpdates", defaulted),
                });
  // Returned by reference: the static lives as long as the program.
  return desc;
}

// A response without CustomerPlayer, or whose CustomerPlayer lacks an Id, fails as a whole;
// PlaylistItems may be left out.
template <>
const RecordDesc& describe<records::PlaylistResponse>() {
  using R = records::PlaylistResponse;
  static const RecordDesc desc =
      record("PlaylistResponse", {
                                     field<&R::Id>("Id", required),
                                     field<&R::Name>("Name", optional),
                                     field<&R::ModifiedOn>("ModifiedOn", optional),
                                     field<&R::PlaylistItems>("PlaylistItems", defaulted),
                                     field<&R::CustomerPlayer>("CustomerPlayer", required),
                                 });
  return desc;
}

// Both category lists are defaulted std::optional vectors, so absent and null give none, while []
// gives an empty vector.
template <>
const RecordDesc& describe<records::CustomerPlayer>() {
  using R = records::CustomerPlayer;
  static const RecordDesc desc = record(
      "CustomerPlayer", {
                            field<&R::Id>("Id", required),
                            field<&R::Name>("Name", optional),
                            field<&R::MessageCategories>("MessageCategories", defaulted),
                            field<&R::PublishCategories>("PublishCategories", defaulted),
                            field<&R::PubFrequency>("PubFrequency", optional),
                            field<&R::ModuleDuration>("ModuleDuration", defaulted),
                        });
  return desc;
}

// Module, MessageCategory and ContentItem are each optional, but when present each is read by its
// own description and must carry its Id.
template <>
const RecordDesc& describe<records::PlaylistItem>() {
  using R = records::PlaylistItem;
  static const RecordDesc desc = record(
      "PlaylistItem",
      {
          field<&R::Id>("Id", required),
          field<&R::SortOrder>("SortOrder", optional),
          field<&R::UseAllMessageCategories>("UseAllMessageCategories", defaulted),
          field<&R::Module>("Module", optional),
          field<&R::MessageCategory>("MessageCategory", optional),
          field<&R::ContentItem>("ContentItem", optional),
      });
  return desc;
}

template <>
const RecordDesc& describe<records::ContentItem>() {
  using R = records::ContentItem;
  static const RecordDesc desc = record("ContentItem", {
                                                           field<&R::Id>("Id", required),
                                                           field<&R::Name>("Name", optional),
                                                       });
  return desc;
}

// Every member past Id is optional, so an object with only an Id reads.
template <>
const RecordDesc& describe<records::Module>() {
  using R = records::Module;
  static const RecordDesc desc = record("Module", {
                                                      field<&R::Id>("Id", required),
                                                      field<&R::Name>("Name", optional),
                                                      field<&R::Hash>("Hash", optional),
                                                      field<&R::Filename>("Filename", optional),
                                                      field<&R::Description>("Description", optional),
                                                      field<&R::DataUrl>("DataUrl", optional),
                                                      field<&R::ImageUrl>("ImageUrl", optional),
                                                      field<&R::Title>("Title", optional),
                                                      field<&R::Type>("Type", optional),
                                                      field<&R::HtmlTemplate>("HtmlTemplate", optional),
                                                      field<&R::HtmlHash>("HtmlHash", optional),
                                                  });
  return desc;
}

// The three flags are plain bools under the defaulted rule: they may be left out, but a null one
// fails the read.
template <>
const RecordDesc& describe<records::MessageCategory>() {
  using R = records::MessageCategory;
  static const RecordDesc desc =
      record("MessageCategory", {
                                    field<&R::Id>("Id", required),
                                    field<&R::Name>("Name", optional),
                                    field<&R::Description>("Description", optional),
                                    field<&R::CategoryType>("CategoryType", optional),
                                    field<&R::IsPublishCategory>("IsPublishCategory", defaulted),
                                    field<&R::IsTouchCategory>("IsTouchCategory", defaulted),
                                    field<&R::PlayAllMessages>("PlayAllMessages", defaulted),
                                    field<&R::SortOrder>("SortOrder", optional),
                                });
  return desc;
}

// Composition, MessageCategory and each Attachment go through their own descriptions, so a fault
// inside any of them fails the message, and in a message list the whole list.
template <>
const RecordDesc& describe<records::Message>() {
  using R = records::Message;
  static const RecordDesc desc =
      record("Message", {
                            field<&R::Id>("Id", required),
                            field<&R::Name>("Name", optional),
                            field<&R::Text>("Text", optional),
                            field<&R::Duration>("Duration", optional),
                            field<&R::PagesCount>("PagesCount", optional),
                            field<&R::SortOrder>("SortOrder", optional),
                            field<&R::StartOn>("StartOn", optional),
                            field<&R::EndOn>("EndOn", optional),
                            field<&R::IsPublished>("IsPublished", optional),
                            field<&R::IsPinned>("IsPinned", defaulted),
                            field<&R::MessageContentType>("MessageContentType", optional),
                            field<&R::PublishStartTime>("PublishStartTime", optional),
                            field<&R::PublishEndTime>("PublishEndTime", optional),
                            field<&R::PublishDays>("PublishDays", optional),
                            field<&R::CustomerId>("CustomerId", optional),
                            field<&R::CreatedOn>("CreatedOn", optional),
                            field<&R::ModifiedOn>("ModifiedOn", optional),
                            field<&R::Composition>("Composition", optional),
                            field<&R::MessageCategory>("MessageCategory", optional),
                            field<&R::Attachments>("Attachments", optional),
                        });
  return desc;
}

// Only Id is required; the file name key here is FileName, with a capital N, and each key string
// must match the JSON exactly.
template <>
const RecordDesc& describe<records::Composition>() {
  using R = records::Composition;
  static const RecordDesc desc =
      record("Composition", {
                                field<&R::Id>("Id", required),
                                field<&R::Name>("Name", optional),
                                field<&R::Description>("Description", optional),
                                field<&R::Code>("Code", optional),
                                field<&R::FileName>("FileName", optional),
                                field<&R::Hash>("Hash", optional),
                                field<&R::HtmlTemplate>("HtmlTemplate", optional),
                                field<&R::HtmlHash>("HtmlHash", optional),
                            });
  return desc;
}

template <>
const RecordDesc& describe<records::Attachment>() {
  using R = records::Attachment;
  static const RecordDesc desc = record("Attachment", {
                                                          field<&R::Id>("Id", required),
                                                          field<&R::Name>("Name", optional),
                                                          field<&R::Description>("Description", optional),
                                                          field<&R::Hash>("Hash", optional),
                                                          field<&R::Path>("Path", optional),
                                                          field<&R::Info>("Info", optional),
                                                      });
  return desc;
}

// Keys are lower-case as the page sends them; label, content and multipage are json values that
// take any JSON, while index must read as a 64-bit integer and type as a string.
template <>
const RecordDesc& describe<records::Field>() {
  using R = records::Field;
  static const RecordDesc desc = record("Field", {
                                                     field<&R::index>("index", required),
                                                     field<&R::label>("label", defaulted),
                                                     field<&R::type>("type", required),
                                                     field<&R::content>("content", defaulted),
                                                     field<&R::multipage>("multipage", defaulted),
                                                 });
  return desc;
}

}  // namespace util::json_reader

#if defined(__cpp_lib_expected)
namespace records {

// Wraps the array back into a json value so the generic from_value reads it as a list of Field;
// built only where std::expected exists, as is its declaration.
std::expected<std::vector<Field>, std::string> fields_from_json(nlohmann::json::array_t values) {
  return from_value<std::vector<Field>>(nlohmann::json(std::move(values)));
}

}  // namespace records
#endif
