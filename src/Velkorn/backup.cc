// The backup run body: the rows of the run's series, read two blocks at a time through the
// pointer reads, written to a backup file (backup_format.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/backup_format.h"
#include "Velkorn/backup_run.h"
#include "Velkorn/blocks.h"
#include "Velkorn/chain_walk.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/read_common.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_window.h"
#include "Velkorn/velkorn.h"
#include "base_fs/file.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

constexpr int64_t kNoKey = event::EventSystemT::kNoKey;

Error SysError(const std::string& what, const std::string& path) {
  return Error::Io(what + " " + path + ": " + std::strerror(errno));
}

// Creates the folder and its missing parents with mode 0755.
Status MakeFolder(const std::string& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::path at;
  for (const fs::path& part : fs::path(folder).lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/" || fs::is_directory(at, ec)) continue;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", at));
  }
  return {};
}

// The backup file while a run writes it. The bytes go to a temporary name beside the target
// ("." + name + "." + task id + ".part"), which no whole backup ever has and no other task's run
// shares; Commit syncs the file and renames it
// over the target, so that the target only ever names a whole backup (an older one of the same
// name stays until then). On every other way out the temporary file is closed and removed.
class BackupFile {
 public:
  explicit BackupFile(base_fs::Env* env) : env_(env ? env : base_fs::Env::Default()) {}
  ~BackupFile() {
    if (!file_) return;
    (void)file_->Close();
    if (auto st = env_->Remove(tmp_); !st) LOG_ERROR(st.error().Message());
  }
  Status Open(const std::string& path, int64_t taskId) {
    path_ = path;
    const fs::path p(path);
    tmp_ =
        (p.parent_path() / ("." + p.filename().string() + "." + std::to_string(taskId) + ".part"))
            .string();
    // A part left by a run that was killed goes first: removing it never follows a link planted
    // under its name, and the new one is made afresh.
    (void)env_->Remove(tmp_);
    auto f = env_->Open(tmp_, base_fs::Env::Mode::kReadWriteCreate);
    if (!f) return Fail(f.error());
    file_ = std::move(*f);
    return file_->Truncate(0);
  }
  // Appends at the end of what was written.
  Status Append(std::string_view bytes) {
    if (auto st = WriteAt(bytes.data(), bytes.size(), end_); !st) return st;
    end_ += static_cast<int64_t>(bytes.size());
    return {};
  }
  Status WriteAt(const void* data, size_t n, int64_t at) {
    return file_->WriteAt({static_cast<const uint8_t*>(data), n}, at);
  }
  int64_t End() const { return end_; }
  // Puts the whole file in place under the target name.
  Status Commit() {
    if (auto st = file_->Sync(); !st) return st;
    auto closed = file_->Close();
    file_.reset();
    if (!closed) {
      (void)env_->Remove(tmp_);
      return closed;
    }
    if (auto st = env_->Rename(tmp_, path_); !st) {
      (void)env_->Remove(tmp_);
      return st;
    }
    // The rename itself must survive a crash before the run reports success.
    const std::string dir = fs::path(path_).parent_path().string();
    return env_->SyncDir(dir.empty() ? "." : dir);
  }

 private:
  base_fs::Env* const env_;
  std::unique_ptr<base_fs::File> file_;  // the open temporary file; none once committed
  std::string path_;
  std::string tmp_;
  int64_t end_ = 0;
};

}  // namespace

void Velkorn::Backup(int64_t taskId, std::string folder, std::string fileName, int64_t timeForStart,
                     int64_t timeForEnd, std::vector<SeriesT> series,
                     std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
                     std::shared_ptr<TimeQueue> times, std::stop_token stop) {
  RunControl control(taskId, std::move(cmd), stop);
  const std::string baseName = fs::path(path).filename().string();
  RunLogT log("backup", taskId, baseName);
  auto failed = [&](const Error& e) {
    log.Failed(e);
    return RunFailedWith(taskId, e);
  };

  auto run = [&]() -> RunOutcome {
    SendBackupStatus(kNoKey, taskId, "Start");
    folder = NameGenerator(folder, baseName);
    fileName = NameGenerator(fileName, baseName);
    log.file = (fs::path(folder) / fileName).string();
    log.Started(std::to_string(series.size()) + " series to " + log.file);
    auto target = BackupFilePath(folder, fileName);
    if (!target) return failed(target.error());
    log.file = *target;
    if (auto st = MakeFolder(folder); !st) return failed(st.error());
    if (auto st = CheckReplaceable(*target); !st) return failed(st.error());
    BackupFile file(env_);
    if (auto st = file.Open(*target, taskId); !st) return failed(st.error());
    {
      uint8_t v[kBackupVersionSize];
      util::PutU64(v, kBackupVersion);
      if (auto st = file.Append({reinterpret_cast<const char*>(v), sizeof v}); !st) {
        return failed(st.error());
      }
    }

    const velkorn::Converter raw;  // rows keep their stored bytes
    const int64_t limit = 2 * blockList.GetBlockDataSize();
    std::optional<int64_t> latest;
    std::string buf;
    const size_t n = series.size();
    for (size_t k = 0; k < n; ++k) {
      const SeriesT& s = series[k];
      SendBackupStatus(kNoKey, taskId, "Tick", static_cast<int64_t>(k * 100 / n));
      buf.clear();
      AppendSeriesHeader(s, buf);
      if (auto st = file.Append(buf); !st) return failed(st.error());
      const int64_t trailerAt = file.End();
      if (auto st = file.Append(std::string(kBackupTrailerSize, '\0')); !st) {
        return failed(st.error());
      }
      auto index = GetVar(s.Id);
      if (!index) {
        SendBackupError(kNoKey, Error::Plain("series " + s.Name + " not entry"));
        return log.Failed(Error::Plain("series " + s.Name + " not entry"));
      }
      const BlockIndexData d = index->Snapshot();
      // A series without rows keeps its zeros: there is no row to point at.
      if (d.Min > d.Max) continue;
      const int64_t start = timeForStart > 0 && timeForStart > d.Min ? timeForStart : d.Min;
      const int64_t end = timeForEnd > 0 && timeForEnd < d.Max ? timeForEnd : d.Max;
      auto read = ReadSeriesOf(blockList, s.Id);
      if (!read) return failed(read.error());
      auto cp = velkorn::GetCP(blockList, *read, start);
      if (!cp) return failed(cp.error());
      RecordPointerT p = *cp;

      int64_t firstTime = 0, lastTime = 0, area = 0;
      bool firstChunk = true, wrote = false, done = false;
      std::optional<int64_t> prevEnd;  // the time of the row the previous chunk ended on
      while (!done) {
        if (control.StopRequested()) {
          SendBackupStatus(kNoKey, taskId, "Stop");
          return RunOutcome::kStopped;
        }
        // The first chunk starts at the row GetCP named (rows of an earlier block included, as
        // they are); each later one goes on after the row the one before ended on. A block that
        // retention or a delete removed meanwhile is no error of the backup (StartBy::kEngine).
        const int64_t after = prevEnd && *prevEnd < kTimeMax ? *prevEnd + 1 : start;
        auto chunk = firstChunk
                         ? velkorn::GetRangeFromCP(blockList, *read, p, kTimeMin, kTimeMax, limit,
                                                   toMax, raw, ReadCancel{stop})
                         : velkorn::GetRangeFromCP(blockList, *read, p, after, kTimeMax, limit,
                                                   toMax, raw, ReadCancel{stop}, StartBy::kEngine);
        if (firstChunk && !chunk && chunk.error().Is(cust_error::DataIncorrectCP)) {
          chunk = velkorn::GetRangeFromCP(blockList, *read, p, start, kTimeMax, limit, toMax, raw,
                                          ReadCancel{stop}, StartBy::kEngine);
        }
        if (!chunk) return failed(chunk.error());
        buf.clear();
        const std::vector<RecT> none;
        const std::vector<RecT>& rows = chunk->Recs ? *chunk->Recs : none;
        size_t i = 0;
        if (firstChunk) {
          if (!rows.empty()) firstTime = rows.front().Time;
          firstChunk = false;
        } else if (!rows.empty() && prevEnd && rows.front().Time <= *prevEnd) {
          i = 1;  // the row the previous chunk ended on
        }
        size_t added = 0;
        for (; i < rows.size(); ++i) {
          if (rows[i].Time > end) {
            done = true;
            break;
          }
          AppendBackupRow(s.Type, rows[i], buf);
          lastTime = rows[i].Time;
          wrote = true;
          ++added;
          ++log.rows;
        }
        if (!chunk->HasContinuation || rows.empty()) done = true;
        if (!rows.empty()) prevEnd = rows.back().Time;
        if (auto st = file.Append(buf); !st) return failed(st.error());
        area += static_cast<int64_t>(buf.size());
        if (done) break;
        RecordPointerT next;
        if (auto st = next.Decode(chunk->EndCP); !st) return failed(st.error());
        // A continuation that neither moves nor gives a new row would read the same chunk again.
        if (added == 0 && next.Offset == p.Offset && next.Row == p.Row) break;
        p = next;
        std::this_thread::yield();
      }
      uint8_t trailer[kBackupTrailerSize];
      EncodeSeriesTrailer(firstTime, lastTime, area, trailer);
      if (auto st = file.WriteAt(trailer, sizeof trailer, trailerAt); !st) {
        return failed(st.error());
      }
      if (wrote && (!latest || lastTime > *latest)) latest = lastTime;
    }
    log.bytes = file.End();
    if (auto st = file.Commit(); !st) return failed(st.error());
    if (times) (void)times->Send(latest.value_or(0), stop);
    SendBackupStatus(kNoKey, taskId, "End");
    return RunOutcome::kDone;
  };

  const RunOutcome out = run();
  log.End(out);
  PostRunState(state.get(), out, stop);
}

}  // namespace korvald::velkorn
