// korvald-load: the load client of the side-by-side benchmark (bench/compare.sh runs it).
//
//   korvald-load run [--host H] [--port P] [--login L] [--base NAME] [--series S] [--rows R]
//                    [--conns C] [--batch B] [--pipeline D] [--read-limit N] [--add-samples N]
//       loads a running korvald (RunKorvald, korvald_load.h) and prints one "key value" line per
//       figure.
//   korvald-load openclose --server-pid PID [--host H] [--port P] [--login L] [--base NAME]
//                          [--series S] [--rows R]
//       opens and closes the base of an earlier run on a fresh korvald (RunOpenClose).
//   korvald-load soak [the options of run] [--seconds T] [--life-time D]
//       every kind of load at once for T seconds (default 60) on a fresh base, one series
//       with the life time D (default "10m"; RunSoak); prints what got done.
//       The password of all three comes from $KORVALD_LOAD_PASSWORD or the first line of
//       --password-file, never from the command line.
//   korvald-load gen --format F --dir D [--series S] [--rows R] [--conns C] [--chunk N]
//       writes the same rows as files for the other servers in one of the formats of
//       peer_files.h.
//   korvald-load maxima|last [--series S] [--rows R]
//       prints "series maximum" (or "series last value") per series, 17 significant digits, to
//       check the other servers' answers by.
//   korvald-load post --port P --path TARGET --dir D [--host H]
//                     [[--flush-path TARGET] --count-path TARGET [--count-data BODY]
//                      --count-expect TEXT]
//       posts the parts of D (PostParts, http.h) and prints post_s and post_bytes; with a count
//       query also counted_s.
//   korvald-load http --port P --path TARGET [--data BODY] [--out FILE] [--host H]
//                     [--parts N --series S --rows R]
//       one request (POST when --data is given, else GET), or N at once, each on its own
//       connection; prints http_s, the wall time from the first connect to the last reply's
//       end, and http_bytes, the bytes of the replies' bodies, each written to FILE (FILE-<k>
//       for the k-th of N) as it arrives, dropped without --out. A status other than 2xx fails.
//       In the target and the body of the k-th of N requests, {lo} and {hi} stand for the k-th
//       of N runs of consecutive series ids, {first_s} and {last_s} for the times in seconds of
//       the first and last row of the k-th of N runs of consecutive rows (a request whose run
//       would be empty is not sent); "%7B" and "%7D" stand for the braces in a target.
//   korvald-load check --format F --files "FILE ..." [--series S] [--rows R]
//       checks the replies of an "every row" read (peer_check.h) and prints checked_rows.
//   korvald-load memcpy
//   korvald-load disk --dir D [--mib N]
//   korvald-load loopback [--mib N]
//       three of the physical references (reference.h; the fourth, the loopback round trip, is
//       taken by run beside the single-row adds).
//
// Exit status: 0 on success, 1 when a phase fails or a check does not hold, 2 for wrong
// arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "load/http.h"
#include "load/korvald_load.h"
#include "load/peer_check.h"
#include "load/peer_files.h"
#include "load/reference.h"
#include "load/rows.h"

namespace {

using namespace korvald::load;

// --key value pairs after the sub-command; false on a stray word or a missing value.
bool ParseArgs(int argc, char** argv, std::map<std::string, std::string>* out) {
  for (int i = 2; i < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) return false;
    (*out)[k.substr(2)] = argv[i + 1];
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: korvald-load run|openclose|soak|gen|maxima|last|post|http|check|memcpy|"
               "disk|loopback "
               "[--key value ...] (see the source)\n");
  return 2;
}

// The target or body of the k-th of n requests of `http --parts`, or nothing when its run of
// series or rows is empty.
std::optional<std::string> ForPart(std::string s, int64_t k, int64_t n, int64_t series,
                                   int64_t rows) {
  const int64_t lo = 1 + k * series / n, hi = (k + 1) * series / n;
  const int64_t first = k * rows / n, last = (k + 1) * rows / n - 1;
  bool empty = false;
  auto put = [&](const std::string& key, int64_t v, bool run_empty) {
    for (const std::string& form : {"{" + key + "}", "%7B" + key + "%7D"}) {
      for (size_t at; (at = s.find(form)) != std::string::npos;) {
        s.replace(at, form.size(), std::to_string(v));
        empty = empty || run_empty;
      }
    }
  };
  put("lo", lo, lo > hi);
  put("hi", hi, lo > hi);
  put("first_s", RowTimeMs(first) / 1000, first > last);
  put("last_s", RowTimeMs(last) / 1000, first > last);
  if (empty) return std::nullopt;
  return s;
}

int Failed(const korvald::cust_error::Error& e) {
  std::fprintf(stderr, "korvald-load: %s\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> a;
  if (!ParseArgs(argc, argv, &a)) return Usage();
  auto num = [&](const char* k, int64_t def) {
    auto it = a.find(k);
    return it == a.end() ? def : std::strtoll(it->second.c_str(), nullptr, 10);
  };
  auto text = [&](const char* k, const std::string& def) {
    auto it = a.find(k);
    return it == a.end() ? def : it->second;
  };

  if (cmd == "run" || cmd == "openclose" || cmd == "soak") {
    LoadOptions o;
    o.host = text("host", o.host);
    o.port = static_cast<int>(num("port", o.port));
    o.login = text("login", o.login);
    o.base = text("base", o.base);
    o.series = num("series", o.series);
    o.rows = num("rows", o.rows);
    o.conns = static_cast<int>(num("conns", o.conns));
    o.batch = num("batch", o.batch);
    o.pipeline = static_cast<int>(num("pipeline", o.pipeline));
    o.read_limit = num("read-limit", o.read_limit);
    o.add_samples = num("add-samples", o.add_samples);
    if (const char* env = std::getenv("KORVALD_LOAD_PASSWORD")) {
      o.password = env;
    } else if (a.count("password-file")) {
      std::ifstream in(a["password-file"]);
      std::getline(in, o.password);
    }
    if (cmd == "soak") {
      auto f = RunSoak(o, std::atof(text("seconds", "60").c_str()), text("life-time", "10m"));
      if (!f) return Failed(f.error());
      std::printf("rows_written %lld\nread_rounds %lld\nmax_rounds %lld\nlast_rounds %lld\n",
                  static_cast<long long>(f->rows_written), static_cast<long long>(f->read_rounds),
                  static_cast<long long>(f->max_rounds), static_cast<long long>(f->last_rounds));
      std::printf("reopens %lld\n", static_cast<long long>(f->reopens));
      return 0;
    }
    if (cmd == "openclose") {
      if (!a.count("server-pid")) return Usage();
      auto f = RunOpenClose(o, static_cast<int>(num("server-pid", 0)));
      if (!f) return Failed(f.error());
      std::printf("series %lld\n", static_cast<long long>(o.series));
      std::printf("rss_before_bytes %lld\nrss_open_bytes %lld\n",
                  static_cast<long long>(f->rss_before), static_cast<long long>(f->rss_open));
      std::printf("rss_per_series_bytes %.0f\n",
                  static_cast<double>(f->rss_open - f->rss_before) / static_cast<double>(o.series));
      std::printf("open_s %.6f\nlast_after_open_s %.6f\nclose_s %.6f\n", f->open_s, f->last_s,
                  f->close_s);
      return 0;
    }
    auto f = RunKorvald(o);
    if (!f) return Failed(f.error());
    double rows = static_cast<double>(o.series * o.rows);
    std::printf("series %lld\nrows %lld\nconns %d\n", static_cast<long long>(o.series),
                static_cast<long long>(o.series * o.rows), o.conns);
    std::printf("base_create_s %.6f\nseries_create_s %.6f\n", f->base_create_s, f->series_create_s);
    std::printf("ingest_ack_s %.6f\ningest_ack_rows_per_s %.0f\n", f->ingest_ack_s,
                rows / f->ingest_ack_s);
    std::printf("ingest_bytes %lld\nread_bytes %lld\n", static_cast<long long>(f->ingest_bytes),
                static_cast<long long>(f->read_bytes));
    std::printf("ingest_counted_s %.6f\n", f->ingest_counted_s);
    std::printf("writeback_s %.6f\nreopen_s %.6f\n", f->writeback_s, f->reopen_s);
    const struct {
      const char* name;
      const ReadFigures& f;
    } reads[] = {{"read", f->read}, {"max", f->max}, {"last", f->last}};
    for (const auto& r : reads) {
      std::printf("%s_s %.6f\n%s_again_s %.6f\n%s_again_one_at_a_time_s %.6f\n", r.name,
                  r.f.first_s, r.name, r.f.again_s, r.name, r.f.again_one_at_a_time_s);
    }
    std::printf("read_rows_per_s %.0f\n", rows / f->read.first_s);
    if (o.add_samples > 0) {
      std::printf("add_p50_us %.1f\nadd_p99_us %.1f\n", f->add_p50_us, f->add_p99_us);
      std::printf("loopback_p50_us %.1f\nloopback_p99_us %.1f\n", f->loopback_p50_us,
                  f->loopback_p99_us);
    }
    std::printf("close_s %.6f\n", f->close_s);
    return 0;
  }
  if (cmd == "gen") {
    PeerFileOptions o;
    o.format = text("format", "");
    o.dir = text("dir", "");
    o.series = num("series", o.series);
    o.rows = num("rows", o.rows);
    o.conns = static_cast<int>(num("conns", o.conns));
    o.chunk = num("chunk", o.chunk);
    if (o.dir.empty()) return Usage();
    if (auto st = WritePeerFiles(o); !st) return Failed(st.error());
    return 0;
  }
  if (cmd == "maxima" || cmd == "last") {
    int64_t series = num("series", 100), rows = num("rows", 20000);
    if (series < 1 || rows < 1) return Usage();
    Expected e(series, rows);
    for (int64_t s = 1; s <= series; ++s)
      std::printf("%lld %.17g\n", static_cast<long long>(s),
                  cmd == "maxima" ? e.Max(s) : e.Value(s, rows - 1));
    return 0;
  }
  if (cmd == "post") {
    if (!a.count("port") || !a.count("path") || !a.count("dir")) return Usage();
    CountQuery count{text("flush-path", ""), text("count-path", ""), text("count-data", ""),
                     text("count-expect", "")};
    if (count.target.empty() != count.expect.empty()) return Usage();
    auto f = PostParts(text("host", "127.0.0.1"), static_cast<int>(num("port", 0)), a["path"],
                       a["dir"], count.target.empty() ? nullptr : &count);
    if (!f) return Failed(f.error());
    std::printf("post_s %.6f\npost_bytes %lld\n", f->post_s, static_cast<long long>(f->bytes));
    if (!count.target.empty()) std::printf("counted_s %.6f\n", f->counted_s);
    return 0;
  }
  if (cmd == "http") {
    if (!a.count("port") || !a.count("path")) return Usage();
    const int64_t parts = num("parts", 1), series = num("series", 1), rows = num("rows", 1);
    if (parts < 1 || parts > 256 || series < 1 || rows < 1) return Usage();
    // Each body goes to its file as it arrives, as any client that keeps a reply would.
    struct FileCloser {
      void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::vector<std::unique_ptr<std::FILE, FileCloser>> files;
    std::vector<PartRequest> requests;
    for (int64_t k = 0; k < parts; ++k) {
      auto target = ForPart(a["path"], k, parts, series, rows);
      auto body = ForPart(text("data", ""), k, parts, series, rows);
      if (!target || !body) continue;
      PartRequest& rq = requests.emplace_back(PartRequest{*target, *body, nullptr});
      if (!a.count("out")) continue;
      std::string name = parts == 1 ? a["out"] : a["out"] + "-" + std::to_string(k);
      std::FILE* f = files.emplace_back(std::fopen(name.c_str(), "wb")).get();
      if (!f) {
        std::fprintf(stderr, "korvald-load: cannot create %s\n", name.c_str());
        return 1;
      }
      rq.sink = [f](std::string_view b) -> korvald::cust_error::Status {
        if (std::fwrite(b.data(), 1, b.size(), f) != b.size())
          return korvald::cust_error::Fail(korvald::cust_error::Error::Io("write failed"));
        return {};
      };
    }
    auto r = HttpParts(text("host", "127.0.0.1"), static_cast<int>(num("port", 0)), requests);
    for (auto& f : files) {
      if (std::fflush(f.get()) != 0 && r) {
        std::fprintf(stderr, "korvald-load: cannot write the reply\n");
        return 1;
      }
    }
    if (!r) return Failed(r.error());
    std::printf("http_s %.6f\nhttp_bytes %lld\n", r->seconds,
                static_cast<long long>(r->bytes_received));
    return 0;
  }
  if (cmd == "check") {
    if (!a.count("format") || !a.count("files")) return Usage();
    std::vector<std::string> files;
    std::istringstream names(a["files"]);
    for (std::string f; names >> f;) files.push_back(f);
    auto n = CheckPeerRows(a["format"], files, num("series", 100), num("rows", 20000));
    if (!n) return Failed(n.error());
    std::printf("checked_rows %lld\n", static_cast<long long>(*n));
    return 0;
  }
  if (cmd == "loopback") {
    auto r = LoopbackBandwidth(num("mib", 1024));
    if (!r) return Failed(r.error());
    std::printf("loopback_bytes_per_s %.0f\n", *r);
    return 0;
  }
  if (cmd == "memcpy") {
    std::printf("memcpy_bytes_per_s %.0f\n", MemcpyBandwidth());
    return 0;
  }
  if (cmd == "disk") {
    if (!a.count("dir")) return Usage();
    auto r = SyncWriteRate(a["dir"], num("mib", 256));
    if (!r) return Failed(r.error());
    std::printf("disk_sync_write_bytes_per_s %.0f\n", *r);
    return 0;
  }
  return Usage();
}
