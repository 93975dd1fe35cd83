// Tag-group commands: add (40), update (41), delete (42), list (43), list members (44), add
// members (45), remove members (46). They work on the catalogue through group/group.h; they
// neither open the base nor use the connection's base ids.
//
// Requests (S text, I 8-byte integer), read front to back:
//   40  S base, S name, S comment            41  S base, S group id, S name, S comment
//   42  S base, S group id                   43  S base               44  S base, S group id
//   45  S base, S group id, I count, count x I series id
//   46  S base, S group id, I count, count x S member id
// Replies: 40 a data packet with S the new group id; 43 I count, then per group S id, S name,
// S comment; 44 I count, then per member S member id, I series id; the others the
// acknowledgement.
//
// A missing field is refused with its own error: base BaseIncorrectName, group id GroupInvalidId,
// name GroupInvalidName, comment GroupInvalidComment, count (or a negative one) BadPacket, an entry
// of the list GroupInvalidSeriesId. A list grows only with the entries the packet holds, so an
// announced count reserves nothing.
//
// A change is announced to the websocket clients after its acknowledgement, with the key -1:
//   addTagGroup / updateTagGroup / removeTagGroup   {"GroupInst": {"id", "name", "comment"}}
//   addTagRefs / removeTagRefs                      {"TagsInst": [{"id", "baseName", "seriesId"}]}
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cust_error/catalogue.h"
#include "event/event.h"
#include "group/group.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using group::TagGroupT;
using group::TagRefInfoT;
using lintra::LintraT;
using nlohmann::ordered_json;

ordered_json GroupInst(const TagGroupT& g) {
  ordered_json j = ordered_json::object();
  j["id"] = g.Id;
  j["name"] = g.Name;
  j["comment"] = g.Comment;
  return j;
}

ordered_json TagsInst(const std::vector<TagRefInfoT>& refs) {
  ordered_json j = ordered_json::array();
  for (const auto& r : refs) j.push_back(r.ToJson());
  return j;
}

Result<std::string> ReadText(LintraT& r, const cust_error::PrjError& missing) {
  auto s = r.GetString();
  if (!s) return Fail(missing);
  return std::move(*s);
}

// The fields that name a group: S base, S group id.
struct GroupKey {
  std::string base;
  std::string id;
};

Result<GroupKey> ReadGroupKey(LintraT& r) {
  auto base = ReadText(r, cust_error::BaseIncorrectName);
  if (!base) return Fail(base.error());
  auto id = ReadText(r, cust_error::GroupInvalidId);
  if (!id) return Fail(id.error());
  return GroupKey{std::move(*base), std::move(*id)};
}

// The fields that describe a group: S name, S comment.
struct GroupText {
  std::string name;
  std::string comment;
};

Result<GroupText> ReadGroupText(LintraT& r) {
  auto name = ReadText(r, cust_error::GroupInvalidName);
  if (!name) return Fail(name.error());
  auto comment = ReadText(r, cust_error::GroupInvalidComment);
  if (!comment) return Fail(comment.error());
  return GroupText{std::move(*name), std::move(*comment)};
}

// The count of a member list: absent or negative is a bad packet.
Result<int64_t> ReadCount(LintraT& r) {
  auto n = r.GetInt();
  if (!n || *n < 0) return Fail(cust_error::BadPacket);
  return *n;
}

// I count, then `count` series ids as members {"", base, id}.
Result<std::vector<TagRefInfoT>> ReadSeriesIds(LintraT& r, const std::string& base) {
  auto count = ReadCount(r);
  if (!count) return Fail(count.error());
  std::vector<TagRefInfoT> refs;
  for (int64_t i = 0; i < *count; ++i) {
    auto id = r.GetInt();
    if (!id) return Fail(cust_error::GroupInvalidSeriesId);
    refs.push_back(TagRefInfoT{"", base, *id});
  }
  return refs;
}

// I count, then `count` member ids as members {id, "", 0}.
Result<std::vector<TagRefInfoT>> ReadMemberIds(LintraT& r) {
  auto count = ReadCount(r);
  if (!count) return Fail(count.error());
  std::vector<TagRefInfoT> refs;
  for (int64_t i = 0; i < *count; ++i) {
    auto id = r.GetString();
    if (!id) return Fail(cust_error::GroupInvalidSeriesId);
    refs.push_back(TagRefInfoT{std::move(*id), "", 0});
  }
  return refs;
}

void Publish(event::EventKind kind, const char* cmd, const char* key, ordered_json value) {
  PublishBaseEvent(kind, cmd, {{key, std::move(value)}});
}

}  // namespace

namespace body {

CommandResult GroupAdd(CommandRequest& rq) {
  auto base = ReadText(rq.fields, cust_error::BaseIncorrectName);
  if (!base) return Fail(base.error());
  auto text = ReadGroupText(rq.fields);
  if (!text) return Fail(text.error());
  TagGroupT g{"", *base, text->name, text->comment, {}};
  if (auto st = g.Add(*base); !st) return Fail(st.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddString(g.Id);
  return CommandReply::Data(std::move(w)).Then([g] {
    Publish(event::AddGroup, "addTagGroup", "GroupInst", GroupInst(g));
  });
}

CommandResult GroupUpdate(CommandRequest& rq) {
  auto key = ReadGroupKey(rq.fields);
  if (!key) return Fail(key.error());
  auto text = ReadGroupText(rq.fields);
  if (!text) return Fail(text.error());
  TagGroupT g{key->id, key->base, text->name, text->comment, {}};
  if (auto st = g.Update(key->base); !st) return Fail(st.error());
  return CommandReply::Ack().Then(
      [g] { Publish(event::UpdateGroup, "updateTagGroup", "GroupInst", GroupInst(g)); });
}

// Delete reads the stored group first, so the event carries its name and comment.
CommandResult GroupDelete(CommandRequest& rq) {
  auto key = ReadGroupKey(rq.fields);
  if (!key) return Fail(key.error());
  TagGroupT g{key->id, key->base, "", "", {}};
  if (auto st = g.Delete(key->base); !st) return Fail(st.error());
  return CommandReply::Ack().Then(
      [g] { Publish(event::RemoveGroup, "removeTagGroup", "GroupInst", GroupInst(g)); });
}

CommandResult GroupGetAll(CommandRequest& rq) {
  auto base = ReadText(rq.fields, cust_error::BaseIncorrectName);
  if (!base) return Fail(base.error());
  auto groups = group::GetAll(*base);
  if (!groups) return Fail(groups.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(groups->size()));
  for (const auto& g : *groups) {
    w.AddString(g.Id);
    w.AddString(g.Name);
    w.AddString(g.Comment);
  }
  return CommandReply::Data(std::move(w));
}

CommandResult GroupGetRefs(CommandRequest& rq) {
  auto key = ReadGroupKey(rq.fields);
  if (!key) return Fail(key.error());
  auto refs = group::GetGroupTagRefs(key->base, key->id);
  if (!refs) return Fail(refs.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(refs->size()));
  for (const auto& m : *refs) {
    w.AddString(m.Id);
    w.AddInt(m.SeriesId);
  }
  return CommandReply::Data(std::move(w));
}

// AddTagRefs leaves in the list exactly the members it stored.
CommandResult GroupAddRefs(CommandRequest& rq) {
  auto key = ReadGroupKey(rq.fields);
  if (!key) return Fail(key.error());
  auto refs = ReadSeriesIds(rq.fields, key->base);
  if (!refs) return Fail(refs.error());
  if (auto st = group::AddTagRefs(key->base, key->id, *refs); !st) return Fail(st.error());
  return CommandReply::Ack().Then([added = std::move(*refs)] {
    Publish(event::AddGroupTags, "addTagRefs", "TagsInst", TagsInst(added));
  });
}

CommandResult GroupRemoveRefs(CommandRequest& rq) {
  auto key = ReadGroupKey(rq.fields);
  if (!key) return Fail(key.error());
  auto refs = ReadMemberIds(rq.fields);
  if (!refs) return Fail(refs.error());
  if (auto st = group::RemoveTagRefs(key->base, key->id, *refs); !st) return Fail(st.error());
  return CommandReply::Ack().Then([removed = std::move(*refs)] {
    Publish(event::RemoveGroupTags, "removeTagRefs", "TagsInst", TagsInst(removed));
  });
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
