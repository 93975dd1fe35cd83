#include "load/peer_files.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "load/rows.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

cust_error::Result<File> Create(const std::filesystem::path& p) {
  File f(std::fopen(p.c_str(), "w"));
  if (!f) return Fail(Error::Io("cannot create " + p.string()));
  return f;
}

}  // namespace

cust_error::Status WritePeerFiles(const PeerFileOptions& o) {
  if (o.format != "tsv" && o.format != "influx")
    return Fail(Error::InvalidArgument("format must be tsv or influx"));
  if (o.series < 1 || o.rows < 1 || o.conns < 1 || o.chunk < 1)
    return Fail(Error::InvalidArgument("series, rows, conns and chunk must be positive"));
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) return Fail(Error::Io("cannot create " + o.dir + ": " + ec.message()));

  for (int c = 0; c < o.conns; ++c) {
    std::vector<int64_t> ids;
    for (int64_t s = 1 + c; s <= o.series; s += o.conns) ids.push_back(s);
    if (ids.empty()) continue;
    const std::filesystem::path part = std::filesystem::path(o.dir) / ("part-" + std::to_string(c));
    File out;
    if (o.format == "tsv") {
      auto f = Create(part.string() + ".tsv");
      if (!f) return Fail(f.error());
      out = std::move(*f);
    } else {
      std::filesystem::create_directories(part, ec);
      if (ec) return Fail(Error::Io("cannot create " + part.string() + ": " + ec.message()));
    }
    int64_t line = 0;
    for (int64_t i = 0; i < o.rows; ++i) {
      for (int64_t s : ids) {
        if (o.format == "tsv") {
          std::fprintf(out.get(), "%lld\t%lld\t%.17g\n", static_cast<long long>(s),
                       static_cast<long long>(RowTimeMs(i)), Value(s, i));
          continue;
        }
        if (line % o.chunk == 0) {
          char name[32];
          std::snprintf(name, sizeof name, "chunk-%06lld.lp",
                        static_cast<long long>(line / o.chunk));
          auto f = Create(part / name);
          if (!f) return Fail(f.error());
          out = std::move(*f);
        }
        std::fprintf(out.get(), "m,series=%lld value=%.17g %lld000000\n", static_cast<long long>(s),
                     Value(s, i), static_cast<long long>(RowTimeMs(i)));
        ++line;
      }
    }
    if (out && std::fflush(out.get()) != 0) return Fail(Error::Io("write failed in " + o.dir));
  }
  return {};
}

}  // namespace korvald::load
