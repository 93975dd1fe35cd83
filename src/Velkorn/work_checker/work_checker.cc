#include "Velkorn/work_checker/work_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"

namespace korvald::work_checker {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

const zelt::structs::FieldList<RangeT>& RangeT::Fields() {
  static const zelt::structs::FieldList<RangeT> f(
      zelt::structs::Field("StartTime", "start_time", &RangeT::StartTime, "start_time,omitempty"),
      zelt::structs::Field("StopTime", "stop_time", &RangeT::StopTime, "stop_time,omitempty"),
      zelt::structs::Field("State", "state", &RangeT::State));
  return f;
}

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unix seconds as the log writes its own times: "YYYY/MM/DD HH:MM:SS", local time.
std::string LocalTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm lt{};
  localtime_r(&t, &lt);
  char out[32];
  std::strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &lt);
  return out;
}

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

StatesT::StatesT(std::shared_ptr<zelt::PlenvarT> db, std::string main_path,
                 std::function<int64_t()> now, std::chrono::milliseconds period)
    : db_(std::move(db)),
      main_path_(std::move(main_path)),
      now_(now ? std::move(now) : std::function<int64_t()>(WallSeconds)),
      period_(period) {}

StatesT::~StatesT() {
  ticker_.request_stop();
  cv_.notify_all();
}

std::vector<RangeT> StatesT::Ranges() const {
  std::lock_guard lk(mu_);
  return ranges_;
}

Status StatesT::Read() {
  if (!db_) return Fail(Error::Plain("catalogue store not opened"));
  auto loaded = zelt::LoadAll<RangeT>(*db_, kCollection);
  if (!loaded) return Fail(loaded.error());
  std::vector<RangeT> ranges;
  for (const auto& [key, r] : loaded->items) ranges.push_back(r);
  std::sort(ranges.begin(), ranges.end(),
            [](const RangeT& a, const RangeT& b) { return a.StartTime < b.StartTime; });
  // A period whose document cannot be read is left out. When it may be the latest one (its key,
  // the start time, is not earlier than every readable period's), the last readable period is not
  // the one that ended: Open then closes none.
  // A new period never takes the key of a damaged one either.
  bool latest_damaged = false;
  std::optional<int64_t> damaged_start;
  for (const auto& d : loaded->damaged) {
    LOG_ERROR(d.Err.Message() + " (work period left out)");
    const auto start = zelt::NumericKey(d.Id);
    if (!start || ranges.empty() || *start >= ranges.back().StartTime) latest_damaged = true;
    if (start && (!damaged_start || *start > *damaged_start)) damaged_start = *start;
  }
  std::lock_guard lk(mu_);
  latest_damaged_ = latest_damaged;
  damaged_start_ = damaged_start;
  ranges_ = std::move(ranges);
  last_index_ = static_cast<int64_t>(ranges_.size()) - 1;
  last_block_time_ = ranges_.empty() ? 0 : ranges_.back().StartTime;
  return {};
}

Status StatesT::Insert(int64_t start, int64_t stop, int8_t state) {
  RangeT r{start, stop, state};
  ranges_.push_back(r);
  last_block_time_ = start;
  return db_->NewInsert().To(kCollection).Insert(r);
}

Status StatesT::Write() {
  if (last_index_ < 0 || last_index_ >= static_cast<int64_t>(ranges_.size())) return {};
  const RangeT& r = ranges_[static_cast<size_t>(last_index_)];
  return db_->NewUpdate()
      .To(kCollection)
      .PKs({std::to_string(last_block_time_)})
      .FieldSet(zelt::structs::Map(r))
      .Strict(false)
      .Update();
}

int64_t StatesT::StartAfter(int64_t t) const {
  if (!ranges_.empty()) t = std::max(t, ranges_.back().StartTime + 1);
  if (damaged_start_) t = std::max(t, *damaged_start_ + 1);
  return t;
}

void StatesT::WriteLogged() {
  if (auto st = Write(); !st) LOG_ERROR(st.error().Message());
}

void StatesT::InsertLogged(int64_t start, int64_t stop, int8_t state) {
  if (auto st = Insert(start, stop, state); !st) LOG_ERROR(st.error().Message());
}

Result<std::optional<int64_t>> StatesT::ReadHeartbeat() const {
  const std::string hb = HeartbeatPath();
  int fd = ::open(hb.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<int64_t>();
    return Fail(Error::Io(Errno("open", hb)));
  }
  uint8_t b[8];
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  if (n < 0) {
    Error e = Error::Io(Errno("read", hb));
    ::close(fd);
    return Fail(std::move(e));
  }
  if (n == static_cast<ssize_t>(sizeof b)) {
    ::close(fd);
    return std::optional<int64_t>(static_cast<int64_t>(util::GetU64(b)));
  }
  // Cut short (the process died while it wrote the file): the file's own time is the last sign
  // of life.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::Io(Errno("stat", hb));
    ::close(fd);
    return Fail(std::move(e));
  }
  ::close(fd);
  LOG_WARNING("heartbeat file " + hb + " is shorter than 8 bytes: its modification time " +
              std::to_string(st.st_mtim.tv_sec) + " is taken as the last heartbeat");
  return std::optional<int64_t>(static_cast<int64_t>(st.st_mtim.tv_sec));
}

Status StatesT::Open() {
  if (auto st = Read(); !st) return st;
  auto beat = ReadHeartbeat();
  if (!beat) return Fail(beat.error());
  std::lock_guard lk(mu_);
  // A heartbeat file beside a stored stopped period was left by a clean stop whose removal of
  // the file failed: the server did stop.
  const bool unclean = beat->has_value() && (ranges_.empty() || ranges_.back().State != StopState);
  const int64_t now = now_();
  int64_t start = 0;
  if (unclean) {
    LOG_WARNING(
        "the last run did not stop cleanly (killed, or the machine stopped): its last "
        "sign of life was at " +
        LocalTime(**beat) + " (" + HeartbeatPath() + ")");
    const int64_t gap = StartAfter(**beat);
    if (!ranges_.empty() && !latest_damaged_) {
      ranges_.back().StopTime = gap;
      WriteLogged();
    }
    start = std::max(now, gap + 1);
    InsertLogged(gap, start, ErrorState);
  } else {
    start = StartAfter(now);
    if (!ranges_.empty() && !latest_damaged_) {
      ranges_.back().StopTime = start;
      WriteLogged();
    }
  }
  InsertLogged(start, 0, WorkState);
  last_index_ = static_cast<int64_t>(ranges_.size()) - 1;
  opened_ = true;
  // The first heartbeat is on disk before Open returns.
  if (Beat()) ticker_ = std::jthread([this](std::stop_token st) { Tick(st); });
  return {};
}

bool StatesT::Beat() {
  const std::string hb = HeartbeatPath();
  int fd = ::open(hb.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG_ERROR(Errno("open", hb));
    return false;  // the heartbeat stops for good
  }
  uint8_t b[8];
  const int64_t now = now_();
  util::PutU64(b, static_cast<uint64_t>(now));
  const ssize_t n = ::pwrite(fd, b, sizeof b, 0);
  if (n == static_cast<ssize_t>(sizeof b)) {
    last_update_ = now;
  } else {
    LOG_ERROR(n < 0 ? Errno("write", hb) : "write " + hb + ": short write");
  }
  ::close(fd);
  return true;
}

void StatesT::Tick(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait_for(lk, st, period_, [this] { return closed_; });
    if (closed_ || st.stop_requested() || !Beat()) return;
  }
}

Status StatesT::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  cv_.notify_all();
  const std::string hb = HeartbeatPath();
  Status removed;
  if (::unlink(hb.c_str()) != 0 && errno != ENOENT) removed = Fail(Error::Io(Errno("remove", hb)));
  if (!opened_) {
    // Nothing was recorded: nothing to finish. The file is gone so that the next start is not
    // held up by it; the shutdown goes on whatever happened.
    if (!removed) LOG_ERROR(removed.error().Message());
    return {};
  }
  const int64_t stop = StartAfter(now_());
  ranges_[static_cast<size_t>(last_index_)].StopTime = stop;
  // The stopped period is stored even when the file could not be removed (Open then sees it
  // beside the stopped period and knows the stop was clean).
  Status written = Write();
  Status inserted = Insert(stop, 0, StopState);
  if (!removed) return removed;
  if (!written) return written;
  return inserted;
}

}  // namespace korvald::work_checker
