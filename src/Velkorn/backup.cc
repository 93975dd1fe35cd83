// The backup run body: the rows of the run's series, read two blocks at a time through the
// pointer reads, written to a backup file (backup_format.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/backup_format.h"
#include "Velkorn/backup_run.h"
#include "Velkorn/read_common.h"
#include "Velkorn/read_range.h"
#include "Velkorn/velkorn.h"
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

// The open backup file; closed on every way out.
class BackupFile {
 public:
  ~BackupFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return Fail(SysError("open", path));
    return {};
  }
  // Appends at the end of what was written.
  Status Append(std::string_view bytes) {
    if (auto st = WriteAt(bytes.data(), bytes.size(), end_); !st) return st;
    end_ += static_cast<int64_t>(bytes.size());
    return {};
  }
  Status WriteAt(const void* data, size_t n, int64_t at) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_));
      }
      p += w;
      n -= static_cast<size_t>(w);
      at += w;
    }
    return {};
  }
  int64_t End() const { return end_; }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t end_ = 0;
};

}  // namespace

void Velkorn::Backup(int64_t taskId, std::string folder, std::string fileName, int64_t timeForStart,
                     int64_t timeForEnd, std::vector<SeriesT> series,
                     std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
                     std::shared_ptr<TimeQueue> times, std::stop_token stop) {
  RunControl control(taskId, std::move(cmd), stop);
  auto failed = [&](const Error& e) { return RunFailedWith(taskId, e); };

  auto run = [&]() -> RunOutcome {
    SendBackupStatus(kNoKey, taskId, "Start");
    const std::string baseName = fs::path(path).filename().string();
    folder = NameGenerator(folder, baseName);
    fileName = NameGenerator(fileName, baseName);
    auto target = BackupFilePath(folder, fileName);
    if (!target) return failed(target.error());
    if (auto st = MakeFolder(folder); !st) return failed(st.error());
    if (auto st = CheckReplaceable(*target); !st) return failed(st.error());
    BackupFile file;
    if (auto st = file.Open(*target); !st) return failed(st.error());
    {
      uint8_t v[kBackupVersionSize];
      util::PutU64(v, kBackupVersion);
      if (auto st = file.Append({reinterpret_cast<const char*>(v), sizeof v}); !st) {
        return failed(st.error());
      }
    }

    const velkorn::Converter raw;  // rows keep their stored bytes
    const int64_t limit = 2 * blockList.BlockDataSize;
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
        return RunOutcome::kFailed;
      }
      const BlockIndexData d = index->Snapshot();
      // A series without rows keeps its zeros: there is no row to point at.
      if (d.Min > d.Max) continue;
      const int64_t start = timeForStart > 0 && timeForStart > d.Min ? timeForStart : d.Min;
      const int64_t end = timeForEnd > 0 && timeForEnd < d.Max ? timeForEnd : d.Max;
      auto cp = GetCP(blockList, s.Id, start);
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
        auto chunk = GetFromCP(blockList, p, limit, toMax, raw, ReadCancel{stop});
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
      (void)file.WriteAt(trailer, sizeof trailer, trailerAt);
      if (wrote && (!latest || lastTime > *latest)) latest = lastTime;
    }
    if (times) (void)times->Send(latest.value_or(0), stop);
    SendBackupStatus(kNoKey, taskId, "End");
    return RunOutcome::kDone;
  };

  PostRunState(state.get(), run(), stop);
}

}  // namespace korvald::velkorn
