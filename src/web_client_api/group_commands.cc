// The tag-group commands: groups of a base and their members, over the operations of group/.
//
// They need no permission. A handler that changes something publishes its event itself, right
// after the change, with the reply as payload and the socket's own key, so every other socket
// receives it and this one does not; the dispatcher sends the reply afterwards. A failed command
// publishes nothing and replies with an empty "p".
#include <optional>
#include <string>
#include <vector>

#include "cust_error/catalogue.h"
#include "event/event.h"
#include "event/event_system.h"
#include "group/group.h"
#include "web_client_api/commands.h"
#include "web_client_api/web_api_types/group_json.h"
#include "web_client_api/web_api_types/packet_codec.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;

// The default code of a failure that carries none.
constexpr int64_t kGroupCode = 18000;
constexpr int64_t kListCode = 11000;

// The text under `key`; a value of another JSON type counts as absent.
std::optional<std::string> Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Sends the reply of `in` with `p` to every socket but this one; returns `p`.
json PublishReply(event::EventKind kind, const InPacketT& in, json p, const SessionT& session) {
  OutPacketT reply = ReplyTo(in, p);
  event::Event().Publish(event::EventT{kind, ToEventPayload(reply)}, session.EventKey());
  return p;
}

// "baseName" and "groupId" of the commands on one group; GroupInvalidId when either is absent.
struct GroupKey {
  std::string base;
  std::string id;
};
std::optional<GroupKey> KeyOf(const json& p) {
  auto base = Text(p, "baseName");
  auto id = Text(p, "groupId");
  if (!base || !id) return std::nullopt;
  return GroupKey{*base, *id};
}

// Reads every element of "refInst" with `read`; the first that fails ends the reading.
template <typename ReadFn>
cust_error::Result<std::vector<group::TagRefInfoT>> ReadRefs(const json& list, ReadFn read) {
  std::vector<group::TagRefInfoT> refs;
  refs.reserve(list.size());
  for (const auto& elem : list) {
    auto ref = read(elem);
    if (!ref) return cust_error::Fail(ref.error());
    refs.push_back(std::move(*ref));
  }
  return refs;
}

HandlerResult getGroup(const InPacketT& in, SessionT&) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  if (!Text(in.Param, "baseName")) return Refuse(cust_error::IncorrectBaseName, kGroupCode);
  return json::object();
}

HandlerResult getGroups(const InPacketT& in, SessionT&) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket, kListCode);
  auto base = Text(in.Param, "baseName");
  if (!base) return Refuse(cust_error::IncorrectBaseName, kListCode);
  auto groups = group::GetAll(*base);
  if (!groups) return Refuse(groups.error(), kListCode);
  return json{{"GroupInst", GroupListJson(*groups)}};
}

HandlerResult addGroup(const InPacketT& in, SessionT& session) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  auto base = Text(p, "baseName");
  if (!base) return Refuse(cust_error::IncorrectBaseName, kGroupCode);
  auto inst = p.find("GroupInst");
  if (inst == p.end() || !inst->is_object()) {
    return Refuse(cust_error::GroupInvalidGroupInstData, kGroupCode);
  }
  auto name = Text(*inst, "name");
  if (!name) return Refuse(cust_error::GroupInvalidName, kGroupCode);
  group::TagGroupT g;
  g.BaseName = *base;
  g.Name = *name;
  g.Comment = Text(*inst, "comment").value_or("");
  if (auto st = g.Add(*base); !st) return Refuse(st.error(), kGroupCode);
  return PublishReply(event::AddGroup, in, json{{"GroupInst", GroupJson(g)}}, session);
}

HandlerResult updateGroup(const InPacketT& in, SessionT& session) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  auto key = KeyOf(p);
  if (!key) return Refuse(cust_error::GroupInvalidId, kGroupCode);
  group::TagGroupT g;
  g.Id = key->id;
  if (!g.GetGroup(key->base)) return Refuse(cust_error::GroupInvalidId, kGroupCode);
  auto inst = p.find("GroupInst");
  if (inst == p.end() || !inst->is_object()) {
    return Refuse(cust_error::GroupInvalidGroupInstData, kGroupCode);
  }
  if (auto name = Text(*inst, "name")) g.Name = *name;
  if (auto comment = Text(*inst, "comment")) g.Comment = *comment;
  if (auto st = g.Update(key->base); !st) return Refuse(st.error(), kGroupCode);
  return PublishReply(event::UpdateGroup, in, json{{"GroupInst", GroupJson(g)}}, session);
}

HandlerResult removeGroup(const InPacketT& in, SessionT& session) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  auto key = KeyOf(in.Param);
  if (!key) return Refuse(cust_error::GroupInvalidId, kGroupCode);
  group::TagGroupT g;
  g.Id = key->id;
  g.BaseName = key->base;
  if (auto st = g.Delete(key->base); !st) return Refuse(st.error(), kGroupCode);
  return PublishReply(event::RemoveGroup, in, json{{"GroupInst", GroupJson(g)}}, session);
}

HandlerResult getGroupTagRefs(const InPacketT& in, SessionT&) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  auto key = KeyOf(in.Param);
  if (!key) return Refuse(cust_error::GroupInvalidId, kGroupCode);
  auto refs = group::GetGroupTagRefs(key->base, key->id);
  if (!refs) return Refuse(refs.error(), kGroupCode);
  return json{{"TagsInst", TagRefListJson(*refs)}};
}

// Steps shared by "addTagRefs" and "removeTagRefs": the group's key and the "refInst" array.
struct RefRequest {
  GroupKey key;
  const json* list = nullptr;
};
Checked<RefRequest> RefRequestOf(const InPacketT& in) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket, kGroupCode);
  auto key = KeyOf(p);
  if (!key) return Refuse(cust_error::GroupInvalidId, kGroupCode);
  auto list = p.find("refInst");
  if (list == p.end() || !list->is_array()) {
    return Refuse(cust_error::GroupTagsRefIsEmpty, kGroupCode);
  }
  return RefRequest{*key, &*list};
}

HandlerResult addTagRefs(const InPacketT& in, SessionT& session) {
  auto req = RefRequestOf(in);
  if (!req) return Refused(req);
  auto refs = ReadRefs(*req->list, ReadAddTagRef);
  if (!refs) return Refuse(refs.error(), kGroupCode);
  if (auto st = group::AddTagRefs(req->key.base, req->key.id, *refs); !st) {
    return Refuse(st.error(), kGroupCode);
  }
  return PublishReply(event::AddGroupTags, in,
                      json{{"groupId", req->key.id}, {"TagsInst", TagRefListJson(*refs)}}, session);
}

HandlerResult removeFromGroup(const InPacketT& in, SessionT& session) {
  auto req = RefRequestOf(in);
  if (!req) return Refused(req);
  auto refs = ReadRefs(*req->list, ReadRemoveTagRef);
  if (!refs) return Refuse(refs.error(), kGroupCode);
  if (auto st = group::RemoveTagRefs(req->key.base, req->key.id, *refs); !st) {
    return Refuse(st.error(), kGroupCode);
  }
  return PublishReply(event::RemoveGroupTags, in,
                      json{{"groupId", req->key.id}, {"TagsInst", TagRefListJson(*refs)}}, session);
}

}  // namespace

void RegisterGroupCommands(HandlerMap& handlers) {
  handlers["getGroup"] = getGroup;
  handlers["getTagGroups"] = getGroups;
  handlers["addTagGroup"] = addGroup;
  handlers["updateTagGroup"] = updateGroup;
  handlers["removeTagGroup"] = removeGroup;
  handlers["removeGroup"] = removeGroup;
  handlers["getTagRefs"] = getGroupTagRefs;
  handlers["addTagRefs"] = addTagRefs;
  handlers["removeTagRefs"] = removeFromGroup;
}

}  // namespace korvald::web_client_api
