/*
 * Reads the reply files of another server's "every row" read and checks them against the rows that
 * were written. CheckPeerRows reads each file whole and hands its bytes to the parser for the
 * format. Every parser decodes rows into one Tally shared across all the files. The Tally rejects
 * a row off the written grid, a wrong value, a nonzero quality or a repeat, and Done then demands
 * every cell. Influx replies name no series, so their rows are only counted and summed across
 * files. The first failure stops the check and carries the file's name as context.
 */
#include "load/peer_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "load/little_endian.h"
#include "load/rows.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

// Every (series, row) seen once at most, each against its known value.
class Tally {
 public:
  // seen_ holds one zeroed flag per (series, row) cell; CheckPeerRows has already made both counts
  // positive.
  Tally(int64_t series, int64_t rows)
      : series_(series), rows_(rows), seen_(static_cast<size_t>(series * rows)) {}

  Status Row(int64_t s, int64_t time_ms, double v, uint32_t quality) {
    const int64_t off = time_ms - kStartMs;
    // Worked example: time_ms = kStartMs + 3 * kStepMs gives off = 3 * kStepMs and i = 3.
    const int64_t i = off / kStepMs;
    // The off < 0 test is needed because C++ division truncates toward zero, so a time just before
    // kStartMs would yield i = 0. All of these tests must pass before i and s index seen_.
    if (s < 1 || s > series_ || off < 0 || off % kStepMs != 0 || i >= rows_)
      return Wrong("a row of series " + std::to_string(s) + " at " + std::to_string(time_ms) +
                   " that was never written");
    const double want = Value(s, i);
    // Written so that a NaN fails too.
    if (!(std::fabs(v - want) <= 1e-9 * std::fmax(1.0, std::fabs(want)))) {
      char text[96];
      std::snprintf(text, sizeof text, " holds %.17g where %.17g was written", v, want);
      return Wrong(Where(s, i) + text);
    }
    if (quality != 0) return Wrong(Where(s, i) + " has quality " + std::to_string(quality));
    // The cells are stored series-major. With rows_ = 20000, series 2 row 5 is flag 20005.
    auto& seen = seen_[static_cast<size_t>((s - 1) * rows_ + i)];
    // The repeat test comes after the value test, so a second copy holding another value is
    // reported as a wrong value.
    if (seen) return Wrong(Where(s, i) + " twice");
    seen = 1;
    ++count_;
    return {};
  }
  Result<int64_t> Done() const {
    // Row counts only new, in-range cells, so a full count proves that each cell arrived exactly
    // once.
    if (count_ != series_ * rows_)
      return Fail(
          Error::Plain(std::to_string(count_) + " rows of " + std::to_string(series_ * rows_)));
    return count_;
  }

 private:
  static Status Wrong(const std::string& what) { return Fail(Error::Plain(what)); }
  static std::string Where(int64_t s, int64_t i) {
    return "series " + std::to_string(s) + " row " + std::to_string(i);
  }
  int64_t series_, rows_, count_ = 0;
  std::vector<char> seen_;
};

Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // A file that cannot be opened leaves the ifstream failed, so this test catches it.
  if (!in) return Fail(Error::Io("cannot read " + path));
  return std::move(s).str();
}

// Takes the next line off `text`, without its newline.
std::string_view TakeLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  // A last line with no newline is returned whole and empties text. For "a\n", "a" is returned and
  // no empty line follows.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

template <typename T>
bool Parse(std::string_view f, T* v) {
  auto r = std::from_chars(f.data(), f.data() + f.size(), *v);
  // The field must be consumed entirely, so "12x", " 12" and "" are all rejected.
  return r.ec == std::errc() && r.ptr == f.data() + f.size();
}

Status CheckTsv(std::string_view text, Tally& t) {
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    std::string_view f[4];
    size_t n = 0;
    // The line is split into at most four fields. Anything left after four fields means a fifth
    // field, which the test below rejects.
    for (; n < 4 && !line.empty(); ++n) {
      size_t tab = line.find('\t');
      f[n] = line.substr(0, tab);
      line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    int64_t s = 0, time = 0;
    double v = 0;
    uint32_t q = 0;
    // With three fields the quality is absent and q stays 0. An empty line gives n = 0 and is
    // rejected rather than skipped.
    if (n < 3 || !line.empty() || !Parse(f[0], &s) || !Parse(f[1], &time) || !Parse(f[2], &v) ||
        (n == 4 && !Parse(f[3], &q)))
      return Fail(Error::Plain("malformed TSV line"));
    if (auto st = t.Row(s, time, v, q); !st) return st;
  }
  return {};
}

Status CheckRowBinary(std::string_view b, Tally& t) {
  constexpr size_t kRow = 4 + 8 + 8 + 4;
  // A size that is not a whole number of 24-byte rows is refused before any row is read. This
  // keeps the loop from reading past the end.
  if (b.size() % kRow != 0) return Fail(Error::Plain("RowBinary reply of a part row"));
  for (const char* p = b.data(); p < b.data() + b.size(); p += kRow) {
    // Each row's fields sit at offsets 0, 4, 12 and 20. The uint32 series widens to int64 for Row.
    auto st = t.Row(le::Get<uint32_t>(p), le::Get<int64_t>(p + 4), le::Get<double>(p + 12),
                    le::Get<uint32_t>(p + 20));
    if (!st) return st;
  }
  return {};
}

Status CheckNative(std::string_view b, Tally& t) {
  const char* p = b.data();
  const char* end = p + b.size();
  auto text = [&](std::string* out) {
    uint64_t n = 0;
    // A string's length must fit in the bytes that remain before it is copied.
    if (!le::GetVarUInt(&p, end, &n) || n > static_cast<uint64_t>(end - p)) return false;
    out->assign(p, n);
    p += n;
    return true;
  };
  static constexpr struct {
    const char* name;
    const char* type;
    size_t width;
  } kColumns[] = {{"series", "UInt32", 4},
                  {"time", "Int64", 8},
                  {"value", "Float64", 8},
                  {"quality", "UInt32", 4}};
  while (p < end) {
    uint64_t cols = 0, n = 0;
    // Each block starts with its column count, which must be 4, and its row count. A block of zero
    // rows is accepted.
    if (!le::GetVarUInt(&p, end, &cols) || !le::GetVarUInt(&p, end, &n) || cols != 4)
      return Fail(Error::Plain("malformed Native block head"));
    const char* data[4];
    for (size_t c = 0; c < 4; ++c) {
      std::string name, type;
      // The columns must come in kColumns' order with those exact names and types. The division
      // keeps n times the width from overflowing while it checks that the column's values fit.
      if (!text(&name) || !text(&type) || name != kColumns[c].name || type != kColumns[c].type ||
          n > static_cast<uint64_t>(end - p) / kColumns[c].width)
        return Fail(Error::Plain("malformed Native column"));
      data[c] = p;
      p += n * kColumns[c].width;
    }
    // Rows are checked only once all four columns of the block have been located. Row r takes the
    // r-th value of each column.
    for (uint64_t r = 0; r < n; ++r) {
      auto st = t.Row(le::Get<uint32_t>(data[0] + 4 * r), le::Get<int64_t>(data[1] + 8 * r),
                      le::Get<double>(data[2] + 8 * r), le::Get<uint32_t>(data[3] + 4 * r));
      if (!st) return st;
    }
  }
  return {};
}

Status CheckVmJson(std::string_view text, Tally& t) {
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    if (line.empty()) continue;
    // Parsing without exceptions turns bad JSON into a discarded value instead of a throw.
    auto j = nlohmann::json::parse(line, nullptr, false);
    int64_t s = 0;
    // The series label must be a JSON string that holds a whole integer. A missing values or
    // timestamps key is not an array, so it fails here.
    if (j.is_discarded() || !j.contains("metric") || !j["metric"].contains("series") ||
        !j["metric"]["series"].is_string() ||
        !Parse(std::string_view(j["metric"]["series"].get_ref<const std::string&>()), &s) ||
        !j["values"].is_array() || !j["timestamps"].is_array() ||
        j["values"].size() != j["timestamps"].size())
      return Fail(Error::Plain("malformed export line"));
    for (size_t k = 0; k < j["values"].size(); ++k) {
      const auto& v = j["values"][k];
      const auto& ts = j["timestamps"][k];
      if (!v.is_number() || !ts.is_number_integer())
        return Fail(Error::Plain("malformed export value"));
      // These rows carry no quality, so 0 is passed for it.
      if (auto st = t.Row(s, ts.get<int64_t>(), v.get<double>(), 0); !st) return st;
    }
  }
  return {};
}

Result<int64_t> CountInflux(std::string_view text) {
  int64_t n = 0;
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j["results"].is_array())
      return Fail(Error::Plain("malformed InfluxDB reply"));
    for (const auto& r : j["results"]) {
      if (r.contains("error")) return Fail(Error::Plain("InfluxDB: " + r["error"].dump()));
      if (!r.contains("series")) continue;
      for (const auto& s : r["series"])
        for (const auto& v : s["values"]) {
          // Each row must be a [time, value] pair with a numeric value. A result that has no
          // series adds nothing.
          if (!v.is_array() || v.size() != 2 || !v[1].is_number())
            return Fail(Error::Plain("malformed InfluxDB row"));
          ++n;
        }
    }
  }
  return n;
}

}  // namespace

Result<int64_t> CheckPeerRows(const std::string& format, const std::vector<std::string>& files,
                              int64_t series, int64_t rows) {
  if (series < 1 || rows < 1)
    return Fail(Error::InvalidArgument("series and rows must be positive"));
  Tally t(series, rows);
  int64_t influx = 0;
  for (const auto& f : files) {
    auto body = Slurp(f);
    if (!body) return Fail(body.error());
    Status st;
    // The format is checked for each file after that file is read. With no files at all, an
    // unknown format reaches Done and fails there on the row count.
    if (format == "tsv") {
      st = CheckTsv(*body, t);
    } else if (format == "rowbinary") {
      st = CheckRowBinary(*body, t);
    } else if (format == "native") {
      st = CheckNative(*body, t);
    } else if (format == "vmjson") {
      st = CheckVmJson(*body, t);
    } else if (format == "influx") {
      auto n = CountInflux(*body);
      if (!n) return Fail(n.error().WithContext(f));
      influx += *n;
    } else {
      return Fail(Error::InvalidArgument("unknown reply format " + format));
    }
    if (!st) return Fail(st.error().WithContext(f));
  }
  if (format != "influx") return t.Done();
  // The influx rows are compared in total over all the files, since no single row can be placed.
  if (influx != series * rows)
    return Fail(Error::Plain(std::to_string(influx) + " rows of " + std::to_string(series * rows)));
  return influx;
}

}  // namespace korvald::load
