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
//   korvald-load gen --format tsv|influx --dir D [--series S] [--rows R] [--conns C] [--chunk N]
//       writes the same rows as files for the other servers (peer_files.h).
//   korvald-load maxima [--series S] [--rows R]
//       prints "series maximum" per series, 17 significant digits, to check the other servers'
//       answers by.
//   korvald-load post --port P --path TARGET --dir D [--host H]
//       posts the parts of D (PostParts, http.h) and prints post_s.
//   korvald-load http --port P --path TARGET [--data BODY] [--out FILE] [--host H]
//       one request (POST when --data is given, else GET); prints http_s, the wall time from
//       connecting to the reply's end, the body written to FILE as it arrives (dropped without
//       --out). A status other than 2xx fails; its body is then in FILE.
//   korvald-load memcpy
//   korvald-load disk --dir D [--mib N]
//       two of the physical references (reference.h; the third, the loopback round trip, is
//       taken by run beside the single-row adds).
//
// Exit status: 0 on success, 1 when a phase fails or a check does not hold, 2 for wrong
// arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "load/http.h"
#include "load/korvald_load.h"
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
               "usage: korvald-load run|openclose|soak|gen|maxima|post|http|memcpy|disk "
               "[--key value ...] (see the source)\n");
  return 2;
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
    std::printf("create_s %.6f\n", f->create_s);
    std::printf("ingest_ack_s %.6f\ningest_ack_rows_per_s %.0f\n", f->ingest_ack_s,
                rows / f->ingest_ack_s);
    std::printf("ingest_counted_s %.6f\n", f->ingest_counted_s);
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
  if (cmd == "maxima") {
    int64_t series = num("series", 100), rows = num("rows", 20000);
    if (series < 1 || rows < 1) return Usage();
    Expected e(series, rows);
    for (int64_t s = 1; s <= series; ++s)
      std::printf("%lld %.17g\n", static_cast<long long>(s), e.Max(s));
    return 0;
  }
  if (cmd == "post") {
    if (!a.count("port") || !a.count("path") || !a.count("dir")) return Usage();
    auto s =
        PostParts(text("host", "127.0.0.1"), static_cast<int>(num("port", 0)), a["path"], a["dir"]);
    if (!s) return Failed(s.error());
    std::printf("post_s %.6f\n", *s);
    return 0;
  }
  if (cmd == "http") {
    if (!a.count("port") || !a.count("path")) return Usage();
    const bool post = a.count("data") != 0;
    // The body goes to the file as it arrives, as any client that keeps a reply would.
    std::FILE* out = nullptr;
    if (a.count("out") && !(out = std::fopen(a["out"].c_str(), "wb"))) {
      std::fprintf(stderr, "korvald-load: cannot create %s\n", a["out"].c_str());
      return 1;
    }
    auto sink = [out](std::string_view b) -> korvald::cust_error::Status {
      if (out && std::fwrite(b.data(), 1, b.size(), out) != b.size())
        return korvald::cust_error::Fail(korvald::cust_error::Error::Io("write failed"));
      return {};
    };
    auto t0 = std::chrono::steady_clock::now();
    auto r = HttpCall(text("host", "127.0.0.1"), static_cast<int>(num("port", 0)),
                      post ? "POST" : "GET", a["path"], text("data", ""), sink);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out && std::fclose(out) != 0 && r) {
      std::fprintf(stderr, "korvald-load: cannot write %s\n", a["out"].c_str());
      return 1;
    }
    if (!r) return Failed(r.error());
    if (r->status / 100 != 2) {
      std::fprintf(stderr, "korvald-load: HTTP %d\n", r->status);
      return 1;
    }
    std::printf("http_s %.6f\n", s);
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
