#include "web_client_api/query_api.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "Velkorn/Util/len_readable.h"
#include "Velkorn/bases.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tamv-convert/parse.h"
#include "users/logins.h"
#include "web_client_api/uid_store.h"
#include "web_client_api/web_api_types/rec_json.h"

namespace korvald::web_client_api {

namespace {

// Connections of requests that belong to no socket.
constexpr int64_t kSessionlessKey = -1;

QueryReplyT Text(std::string text) { return QueryReplyT{std::move(text), false}; }

// One leading and one trailing double quote go, so that a quoted name names the same base.
std::string BaseNameOf(const QueryT& query) {
  auto it = query.find("baseName");
  std::string name = it == query.end() ? "" : it->second;
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

// A decimal integer key: missing gives `missing`, unparsable the parser's text.
struct IntArg {
  std::optional<int64_t> value;
  std::string error;
};
IntArg IntOf(const QueryT& query, const char* key, const char* missing) {
  auto it = query.find(key);
  if (it == query.end()) return {std::nullopt, missing};
  auto n = tamv_types::ParseInt64(it->second);
  if (!n) return {std::nullopt, n.error().Message()};
  return {*n, ""};
}

// The base of the request, open for its whole run: a base that was closed is connected under
// the sessionless key and disconnected again when the holder goes.
class OpenBase {
 public:
  OpenBase() = default;
  OpenBase(const OpenBase&) = delete;
  OpenBase& operator=(const OpenBase&) = delete;
  ~OpenBase() {
    // Disconnect fails only for a base removed meanwhile, which holds nothing of ours any more.
    if (connected_) (void)velkorn::Bases.Disconnect(name_, kSessionlessKey);
  }

  // The failure's text, or "" once the engine is held.
  std::string Open(const std::string& name) {
    name_ = name;
    auto base = velkorn::Bases.Get(name);
    if (!base) return base.error().Message();
    db_ = (*base)->Db();
    if (db_ == nullptr || db_->IsClose()) {
      if (auto st = velkorn::Bases.Connect(name, kSessionlessKey); !st) {
        return st.error().Message();
      }
      connected_ = true;
      db_ = (*base)->Db();
    }
    // Closed between the check and now by its last holder: every use would be refused.
    if (db_ == nullptr || db_->IsClose())
      return cust_error::Error(cust_error::BaseNotOpened).Message();
    return "";
  }
  velkorn::Velkorn& Db() { return *db_; }

 private:
  std::string name_;
  bool connected_ = false;
  std::shared_ptr<velkorn::Velkorn> db_;
};

// The query key "uid" names a live session uid whose account exists, is enabled and may read
// through the URL endpoints.
bool MayQuery(const QueryT& query) {
  auto uid = query.find("uid");
  if (uid == query.end() || uid->second.empty()) return false;
  auto bound = SessionsKey().SocketAccount(uid->second);
  if (!bound) return false;
  auto account = users::Users.Acting(bound->ID, bound->Login);
  return account && account->Password == bound->Password && account->Permission.UrlGet;
}

QueryReplyT GetRange(velkorn::Velkorn& db, int64_t id, const QueryT& query) {
  IntArg min = IntOf(query, "timeMin", "incorrect min");
  if (!min.value) return Text(min.error);
  IntArg max = IntOf(query, "timeMax", "incorrect max");
  if (!max.value) return Text(max.error);
  IntArg dpi = IntOf(query, "dpi", "incorrect dpi");
  if (!dpi.value) return Text(dpi.error);
  // A negative density thins nothing: refused before the engine is asked.
  if (*dpi.value < 0) return Text("incorrect dpi");
  auto series = db.FindSeries(id);
  if (!series || !series->known) return Text("incorrect serial id");
  // No caller deadline: the read narrows itself to the configured query time-out.
  auto res = db.GetRange(*series, *min.value, *max.value, db.Converter().GetConverter(series->type),
                         *dpi.value, false, velkorn::ReadCancel{});
  if (!res) return Text(res.error().Message());
  QueryReplyT reply{RangeBody(*res), true};
  if (res->Recs) velkorn::PutRecs(std::move(*res->Recs));
  return reply;
}

QueryReplyT GetBoundary(velkorn::Velkorn& db, int64_t id) {
  auto index = db.SeriesExtent(id);
  if (!index) return {};
  const velkorn::Velkorn::SeriesExtentT& d = *index;
  auto end = db.GetCP(id, d.Max);
  if (!end) return Text(end.error().Message());
  velkorn::RecordPointerT start;
  start.Id = id;
  start.Offset = d.S;
  start.Row = 0;
  // Block counts and sizes come from the data file; the product wraps rather than overflows.
  const int64_t bytes = static_cast<int64_t>(static_cast<uint64_t>(d.Count) *
                                             static_cast<uint64_t>(db.GetBlockSize()));
  nlohmann::ordered_json j;
  j["Min"] = d.Min;
  j["Max"] = d.Max;
  j["Count"] = d.RowCount;
  j["Size"] = util::LenReadable(bytes, 2);
  j["StartCP"] = start.String();
  j["EndCP"] = end->String();
  return QueryReplyT{j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                     true};
}

}  // namespace

QueryReplyT Api(const std::string& command, const QueryT& query) {
  std::string cmd = command;
  std::transform(cmd.begin(), cmd.end(), cmd.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const bool range = cmd == "getrange";
  if (!range && cmd != "getboundary") return {};
  if (!MayQuery(query)) return Text(cust_error::Error(cust_error::IncorrectAccesDenied).Message());

  OpenBase base;
  if (std::string failed = base.Open(BaseNameOf(query)); !failed.empty()) return Text(failed);
  IntArg id = IntOf(query, "serId", "incorrect serial id");
  if (!id.value) return Text(id.error);
  return range ? GetRange(base.Db(), *id.value, query) : GetBoundary(base.Db(), *id.value);
}

}  // namespace korvald::web_client_api
