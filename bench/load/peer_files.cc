/*
 * Writes the rows of rows.h as files in one of the other servers' import formats. WritePeerFiles
 * checks the options and deals the series round-robin to conns parts. For example, 10 series over
 * 4 parts give part-0 the series 1, 5, 9, part-1 2, 6, 10, part-2 3, 7 and part-3 4, 8. WritePart
 * renders each part time-major: its k-th row is series ids[k % n] at row k / n. The vmjson format
 * instead groups rows by series. Output buffers the bytes and writes them out at 1 MiB, and also
 * when a file is switched or the part ends.
 */
#include "load/peer_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "load/little_endian.h"
#include "load/rows.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Collects a part's bytes and writes them out whenever they pass 1 MiB, and at the end.
class Output {
 public:
  Status Open(const std::filesystem::path& p) {
    // Pending bytes belong to the previous file, so they are written before it is closed by the
    // reset. This keeps each influx chunk's lines in their own file.
    if (auto st = Flush(); !st) return st;
    f_.reset(std::fopen(p.c_str(), "wb"));
    // The name is set before the failure test so that the error can name the file.
    name_ = p.string();
    if (!f_) return Fail(Error::Io("cannot create " + name_));
    return {};
  }
  std::string& buf() { return buf_; }
  Status MaybeFlush() { return buf_.size() >= (size_t{1} << 20) ? Flush() : Status{}; }
  Status Flush() {
    // Flush with no file open writes nothing and keeps the buffer.
    if (!f_) return {};
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_.get()) != buf_.size() ||
        std::fflush(f_.get()) != 0)
      return Fail(Error::Io("write failed in " + name_));
    buf_.clear();
    return {};
  }

 private:
  File f_;
  std::string name_;
  std::string buf_;
};

void Printf(std::string& out, const char* fmt, auto... args) {
  char line[128];
  int n = std::snprintf(line, sizeof line, fmt, args...);
  // snprintf returns the length it wanted, so the clamp appends only what fitted in the 127
  // characters and nothing on an error.
  out.append(line, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
}

void NativeColumnHead(std::string& out, const char* name, const char* type) {
  le::AppendVarUInt(out, std::char_traits<char>::length(name));
  out.append(name);
  le::AppendVarUInt(out, std::char_traits<char>::length(type));
  out.append(type);
}

// One Native block of the rows [from, to) of a part's time-major order over `ids`.
void NativeBlock(std::string& out, const std::vector<int64_t>& ids, int64_t from, int64_t to) {
  const auto n = static_cast<int64_t>(ids.size());
  le::AppendVarUInt(out, 4);
  le::AppendVarUInt(out, static_cast<uint64_t>(to - from));
  NativeColumnHead(out, "series", "UInt32");
  // Worked example: with ids {1, 5, 9}, k = 4 is series 5 at row 1. The columns are written in the
  // order CheckNative expects.
  for (int64_t k = from; k < to; ++k) le::Append(out, static_cast<uint32_t>(ids[k % n]));
  NativeColumnHead(out, "time", "Int64");
  for (int64_t k = from; k < to; ++k) le::Append(out, RowTimeMs(k / n));
  NativeColumnHead(out, "value", "Float64");
  for (int64_t k = from; k < to; ++k) le::Append(out, Value(ids[k % n], k / n));
  NativeColumnHead(out, "quality", "UInt32");
  for (int64_t k = from; k < to; ++k) le::Append(out, uint32_t{0});
}

Status WritePart(const PeerFileOptions& o, const std::vector<int64_t>& ids,
                 const std::filesystem::path& part) {
  Output out;
  std::string& b = out.buf();
  const auto n = static_cast<int64_t>(ids.size());
  const int64_t total = n * o.rows;
  if (o.format == "influx") {
    std::error_code ec;
    std::filesystem::create_directories(part, ec);
    if (ec) return Fail(Error::Io("cannot create " + part.string() + ": " + ec.message()));
    for (int64_t k = 0; k < total; ++k) {
      if (k % o.chunk == 0) {
        char name[32];
        std::snprintf(name, sizeof name, "chunk-%06lld.lp", static_cast<long long>(k / o.chunk));
        if (auto st = out.Open(part / name); !st) return st;
      }
      const int64_t s = ids[static_cast<size_t>(k % n)], i = k / n;
      // The nanosecond time is the millisecond time with six zeros appended as text.
      Printf(b, "m,series=%lld value=%.17g %lld000000\n", static_cast<long long>(s), Value(s, i),
             static_cast<long long>(RowTimeMs(i)));
      if (auto st = out.MaybeFlush(); !st) return st;
    }
    return out.Flush();
  }
  static constexpr struct {
    const char* format;
    const char* ext;
  } kExt[] = {{"tsv", ".tsv"},
              {"rowbinary", ".bin"},
              {"native", ".native"},
              {"vmjson", ".jsonl"},
              {"csv", ".csv"}};
  // WritePeerFiles admits only formats in kFormats, and influx has already returned, so every
  // remaining format has an entry here and e is never the end.
  const auto* e = std::find_if(std::begin(kExt), std::end(kExt),
                               [&](const auto& x) { return o.format == x.format; });
  if (auto st = out.Open(part.string() + e->ext); !st) return st;
  if (o.format == "native") {
    for (int64_t k = 0; k < total; k += o.chunk) {
      NativeBlock(b, ids, k, std::min(total, k + o.chunk));
      // Each block is written out as soon as it is built, whatever the buffer's size.
      if (auto st = out.Flush(); !st) return st;
    }
    return out.Flush();
  }
  if (o.format == "vmjson") {
    for (int64_t s : ids) {
      for (int64_t i0 = 0; i0 < o.rows; i0 += o.chunk) {
        // Each series gets one line per run of at most chunk rows. For example, rows = 20000 with
        // chunk = 10000 gives two lines per series.
        const int64_t i1 = std::min(o.rows, i0 + o.chunk);
        Printf(b, "{\"metric\":{\"__name__\":\"m_value\",\"series\":\"%lld\"},\"values\":[",
               static_cast<long long>(s));
        for (int64_t i = i0; i < i1; ++i) Printf(b, i > i0 ? ",%.17g" : "%.17g", Value(s, i));
        b += "],\"timestamps\":[";
        for (int64_t i = i0; i < i1; ++i)
          Printf(b, i > i0 ? ",%lld" : "%lld", static_cast<long long>(RowTimeMs(i)));
        b += "]}\n";
        if (auto st = out.MaybeFlush(); !st) return st;
      }
    }
    return out.Flush();
  }
  for (int64_t k = 0; k < total; ++k) {
    const int64_t s = ids[static_cast<size_t>(k % n)], i = k / n;
    const auto ls = static_cast<long long>(s);
    const auto lt = static_cast<long long>(RowTimeMs(i));
    if (o.format == "tsv") {
      Printf(b, "%lld\t%lld\t%.17g\t0\n", ls, lt, Value(s, i));
    } else if (o.format == "csv") {
      Printf(b, "%lld,%lld,%.17g\n", ls, lt, Value(s, i));
    } else {
      // This branch is rowbinary: 24 little-endian bytes per row, laid out as CheckRowBinary reads
      // them.
      le::Append(b, static_cast<uint32_t>(s));
      le::Append(b, RowTimeMs(i));
      le::Append(b, Value(s, i));
      le::Append(b, uint32_t{0});
    }
    if (auto st = out.MaybeFlush(); !st) return st;
  }
  return out.Flush();
}

}  // namespace

cust_error::Status WritePeerFiles(const PeerFileOptions& o) {
  static const char* const kFormats[] = {"tsv", "rowbinary", "native", "influx", "vmjson", "csv"};
  if (std::none_of(std::begin(kFormats), std::end(kFormats),
                   [&](const char* f) { return o.format == f; }))
    return Fail(
        Error::InvalidArgument("format must be tsv, rowbinary, native, influx, vmjson or csv"));
  // Zero conns would write no parts, and a zero chunk would divide by zero in WritePart.
  if (o.series < 1 || o.rows < 1 || o.conns < 1 || o.chunk < 1)
    return Fail(Error::InvalidArgument("series, rows, conns and chunk must be positive"));
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) return Fail(Error::Io("cannot create " + o.dir + ": " + ec.message()));
  for (int c = 0; c < o.conns; ++c) {
    std::vector<int64_t> ids;
    for (int64_t s = 1 + c; s <= o.series; s += o.conns) ids.push_back(s);
    // A part gets no series when conns exceeds series, and no file is written for it. For example,
    // 3 series over 4 conns leave part-3 out.
    if (ids.empty()) continue;
    auto part = std::filesystem::path(o.dir) / ("part-" + std::to_string(c));
    if (auto st = WritePart(o, ids, part); !st) return st;
  }
  return {};
}

}  // namespace korvald::load
