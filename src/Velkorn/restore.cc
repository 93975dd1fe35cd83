// The restore run body: a backup file (backup_format.h) read through a block buffer, its series
// registered when the base lacks them and its rows stored through the write path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Velkorn/Util/duration.h"
#include "Velkorn/backup_format.h"
#include "Velkorn/backup_run.h"
#include "Velkorn/blocks.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"

namespace korvald::velkorn {
namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

constexpr int64_t kNoKey = event::EventSystemT::kNoKey;
constexpr int64_t kTickRows = 1000;

// Closes the file on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void Velkorn::Restore(int64_t taskId, std::string folder, std::string fileName,
                      std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
                      std::stop_token stop) {
  RunControl control(taskId, std::move(cmd), stop);
  RunLogT log("restore", taskId, fs::path(path).filename().string());
  auto failed = [&](const Error& e) {
    log.Failed(e);
    return RunFailedWith(taskId, e);
  };
  auto failedText = [&](const char* text) { return failed(Error::Plain(text)); };

  auto run = [&]() -> RunOutcome {
    SendBackupStatus(kNoKey, taskId, "Start");
    log.file = (fs::path(folder) / fileName).string();
    log.Started("from " + log.file);
    auto target = BackupFilePath(folder, fileName);
    if (!target) return failed(target.error());
    log.file = *target;
    std::error_code ec;
    if (!fs::exists(*target, ec)) return failedText("file not exist");
    Fd file;
    file.fd = ::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.fd < 0) return failed(Error::Io("open " + *target + ": " + std::strerror(errno)));
    buff_reader::BufReaderT r;
    if (auto st = r.CreateStream(file.fd, buff_reader::kRestoreBlockSize); !st) {
      return failed(st.error());
    }
    auto version = ReadBackupInt64(r);
    if (!version) return failed(version.error());
    if (static_cast<uint64_t>(*version) != kBackupVersion) return failedText("invalid file format");

    int64_t count = 0;  // rows restored in this run
    // The file ends where a section would begin; a cut anywhere else fails in the reads.
    while (r.Unread() > 0) {
      auto name = ReadBackupText(r);
      if (!name) return failed(name.error());
      auto comment = ReadBackupText(r);
      if (!comment) {
        SendBackupError(kNoKey, comment.error());
        return failed(comment.error());
      }
      auto cls = ReadBackupByte(r);
      if (!cls) return failed(cls.error());
      auto type = ReadBackupInt64(r);
      if (!type) return failed(type.error());
      auto id = ReadBackupInt64(r);
      if (!id) return failed(id.error());
      auto loopType = ReadBackupByte(r);
      if (!loopType) return failed(loopType.error());
      auto lt = ReadBackupText(r);
      if (!lt) return failed(lt.error());
      for (int f = 0; f < 2; ++f) {  // the first-row and last-row times are not used
        if (auto t = ReadBackupInt64(r); !t) return failed(t.error());
      }
      auto area = ReadBackupInt64(r);
      if (!area) return failed(area.error());

      SeriesT s;
      s.Name.assign(name->begin(), name->end());
      s.Comment.assign(comment->begin(), comment->end());
      s.Class = *cls;
      s.Type = *type;
      s.Id = *id;
      s.Looping.Type = *loopType;
      s.Looping.Lt.assign(lt->begin(), lt->end());
      if (!s.Looping.Lt.empty()) {
        auto d = util::ParseDuration(s.Looping.Lt);
        if (!d) return failed(d.error());
        s.Looping.LifeTime = *d;
      }
      // The rows' form follows the type; a type the class does not allow has no row form.
      if (s.Type < 0 || s.Type > BANY || ClassOfType(s.Type) != s.Class || *area < 0) {
        return failedText(kBadBackupFormat);
      }

      if (auto have = Series().Load(s.Id).value_or(std::nullopt); !have) {
        if (auto st = AddSeries(s); !st) return failed(st.error());
      } else if (have->Class != s.Class) {
        return failedText("series type conflict");
      }

      const bool text = BackupTextRow(s.Type);
      int64_t left = *area;
      while (left > 0) {
        if (count % kTickRows == 0) SendBackupStatus(kNoKey, taskId, "Tick", count);
        if (control.StopRequested()) {
          SendBackupStatus(kNoKey, taskId, "Tick", count);
          SendBackupStatus(kNoKey, taskId, "Stop");
          return RunOutcome::kStopped;
        }
        auto time = ReadBackupInt64(r);
        if (!time) return failed(time.error());
        tamv_types::Value value;
        int64_t size = kBackupSimpleRowSize;
        if (text) {
          auto bytes = ReadBackupText(r);
          if (!bytes) return failed(bytes.error());
          size = kBackupTextRowHead + static_cast<int64_t>(bytes->size());
          value = std::move(*bytes);
        } else {
          // The stored bytes as a byte run, which both the append and the insert path take
          // as they are.
          tamv_types::Bytes v(8);
          if (auto st = ReadBackupBytes(r, v); !st) return failed(st.error());
          value = std::move(v);
        }
        std::array<uint8_t, 4> q;
        if (auto st = ReadBackupBytes(r, q); !st) return failed(st.error());
        // A row that runs past its area would shift every section after it.
        if (size > left) return failedText(kBadBackupFormat);
        left -= size;
        if (auto st = Add(s.Id, *time, value, q); !st) return failed(st.error());
        ++count;
        log.rows = count;
      }
      SendBackupStatus(kNoKey, taskId, "Tick", count);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) == 0) log.bytes = st.st_size;  // every byte of it was read
    SendBackupStatus(kNoKey, taskId, "End");
    return RunOutcome::kDone;
  };

  const RunOutcome out = run();
  log.End(out);
  PostRunState(state.get(), out, stop);
}

}  // namespace korvald::velkorn
