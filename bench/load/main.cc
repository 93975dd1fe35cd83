// korvald-load: the load client of the side-by-side benchmark (bench/compare.sh runs it).
//
//   korvald-load run [--host H] [--port P] [--login L] [--base NAME] [--series S] [--rows R]
//                    [--conns C] [--batch B] [--pipeline D] [--add-samples N]
//       loads a running korvald (see korvald_load.h) and prints one "key value" line per figure.
//       The password comes from $KORVALD_LOAD_PASSWORD or the first line of --password-file,
//       never from the command line.
//   korvald-load gen --format tsv|influx --dir D [--series S] [--rows R] [--conns C] [--chunk N]
//       writes the same rows as files for the other servers (peer_files.h).
//   korvald-load memcpy
//   korvald-load disk --dir D [--mib N]
//       the physical references (reference.h), printed as bytes per second.
//
// Exit status: 0 on success, 1 when a phase fails or a check does not hold, 2 for wrong
// arguments.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "load/korvald_load.h"
#include "load/peer_files.h"
#include "load/reference.h"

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
               "usage: korvald-load run|gen|memcpy|disk [--key value ...] (see the source)\n");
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

  if (cmd == "run") {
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
    o.add_samples = num("add-samples", o.add_samples);
    if (const char* env = std::getenv("KORVALD_LOAD_PASSWORD")) {
      o.password = env;
    } else if (a.count("password-file")) {
      std::ifstream in(a["password-file"]);
      std::getline(in, o.password);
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
    std::printf("read_s %.6f\nread_rows_per_s %.0f\n", f->read_s, rows / f->read_s);
    std::printf("max_s %.6f\n", f->max_s);
    std::printf("add_p50_us %.1f\nadd_p99_us %.1f\n", f->add_p50_us, f->add_p99_us);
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
