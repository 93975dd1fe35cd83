#include "tasks/legacy_tasks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "Velkorn/Util/big_endian.h"
#include "lintra/lintra.h"

namespace korvald::tasks::legacy {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using zelt::structs::Doc;

constexpr size_t kHeader = 5;

// The field bytes of the packet in `path`: empty when its length field says there are none.
Result<std::vector<uint8_t>> ReadFields(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Error::Io("open " + path + ": " + std::strerror(errno)));
  uint8_t head[kHeader];
  if (std::fread(head, 1, kHeader, f) != kHeader) {
    std::fclose(f);
    return Fail(Error::Io("read " + path + ": unexpected EOF"));
  }
  uint32_t len = util::GetU32(head + 1);
  std::vector<uint8_t> fields;
  if (len != 0 && len < (uint32_t{1} << 31)) {
    fields.resize(len);
    size_t got = std::fread(fields.data(), 1, len, f);
    if (got != len) {
      std::fclose(f);
      return Fail(Error::Io("read " + path + ": unexpected EOF"));
    }
  }
  std::fclose(f);
  return fields;
}

Doc ToDoc(const lintra::MapValue& v);

Doc ToDoc(const lintra::MapT& m) {
  Doc out = Doc::object();
  for (const auto& [k, v] : m) out[k] = ToDoc(v);
  return out;
}

Doc ToDoc(const lintra::MapValue& v) {
  return std::visit(
      [](const auto& x) -> Doc {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, lintra::MapT>) {
          return ToDoc(x);
        } else if constexpr (std::is_same_v<X, std::vector<uint8_t>>) {
          Doc a = Doc::array();
          for (uint8_t b : x) a.push_back(b);
          return a;
        } else {
          return Doc(x);
        }
      },
      v.v);
}

// The records of a legacy list file: I count, then the records one after another; `readOne`
// reads one record and gives none when a field is missing. An empty file holds no records; a
// missing count or field fails the whole list with the text `bad`.
template <typename T, typename ReadOne>
Result<std::vector<T>> ReadList(const std::string& path, const char* bad, ReadOne readOne) {
  auto fields = ReadFields(path);
  if (!fields) return Fail(fields.error());
  std::vector<T> out;
  if (fields->empty()) return out;
  lintra::LintraT r{std::span<const uint8_t>(*fields)};
  auto count = r.GetInt();
  if (!count) return Fail(Error::Plain(bad));
  for (int64_t i = 0; i < *count; ++i) {
    std::optional<T> one = readOne(r);
    if (!one) return Fail(Error::Plain(bad));
    out.push_back(std::move(*one));
  }
  return out;
}

// One record of the tasks file; none when a field is missing.
std::optional<TaskT> ReadTask(lintra::LintraT& r) {
  TaskT t;
  auto id = r.GetInt();
  auto name = r.GetString();
  auto comment = r.GetString();
  auto next = r.GetInt64();
  auto last = r.GetInt64();
  auto state = r.GetInt();
  auto typ = r.GetInt();
  auto params = r.GetMap();
  if (!id || !name || !comment || !next || !last || !state || !typ || !params) {
    return std::nullopt;
  }
  t.ID = *id;
  t.Name = std::move(*name);
  t.Comment = std::move(*comment);
  t.NextStart = *next;
  t.LastStart = *last;
  t.State = *state;
  t.Typ = *typ;
  t.Parameters = ToDoc(*params);
  return t;
}

// One record of the schedules file; none when a field is missing. The last-duration text is
// optional.
std::optional<ScheduleT> ReadSchedule(lintra::LintraT& r) {
  ScheduleT s;
  auto id = r.GetInt();
  auto name = r.GetString();
  auto comment = r.GetString();
  auto task = r.GetInt();
  auto enabled = r.GetByte();
  auto job = r.GetInt();
  auto start = r.GetInt64();
  auto interval = r.GetString();
  auto retry = r.GetInt();
  auto last = r.GetInt64();
  if (!id || !name || !comment || !task || !enabled || !job || !start || !interval || !retry ||
      !last) {
    return std::nullopt;
  }
  s.Id = *id;
  s.Name = std::move(*name);
  s.Comment = std::move(*comment);
  s.TaskId = *task;
  s.Enabled = *enabled != 0;
  s.JobType = *job;
  s.StartTime = *start;
  s.Interval = std::move(*interval);
  s.RetryCount = *retry;
  s.LastTime = *last;
  s.LastDuration = r.GetString().value_or("");
  s.State = 0;
  return s;
}

}  // namespace

Result<std::vector<TaskT>> ReadTasks(const std::string& path) {
  return ReadList<TaskT>(path, "init tasks error", ReadTask);
}

Result<std::vector<ScheduleT>> ReadSchedules(const std::string& path) {
  return ReadList<ScheduleT>(path, "init schedule tasks error", ReadSchedule);
}

}  // namespace korvald::tasks::legacy
