// What the integration tests of a base's life (kills, full disks, files of another owner) say
// over TCP: create a base and a LINT series, open a base that may be under repair, write rows in
// one batch and read a series' rows back whole.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "integration/tcp_client.h"
#include "testing/poll.h"

namespace korvald::testing {

// time -> value of a LINT series.
using Rows = std::map<int64_t, int64_t>;

// BaseCreate (1) of a base in `folder`.
inline Reply CreateBase(TcpClient& c, const std::string& name, const std::string& folder,
                        const std::string& fs = "fs", const std::string& size = "64mb") {
  return c.Ack(1, Cat({Text(name), Text(""), Text(folder), Text(fs), Text(size)}));
}

// SeriesCreate (8) of LINT series `id` in base `base`.
inline Reply CreateLintSeries(TcpClient& c, const std::string& base, int64_t id) {
  constexpr int64_t kLINT = 4;
  return c.Ack(8, Cat({Text(base),
                       I64(id),
                       Text("s" + std::to_string(id)),
                       I64(kLINT),
                       {0},
                       Text(""),
                       {0},
                       Text("")}));
}

// BaseOpen (2) of `name` as `baseId`, asked again while the base answers that it is broken or
// under repair (an automatic repair runs in the background), and no longer; the last answer.
inline Reply OpenRepaired(TcpClient& c, int64_t baseId, const std::string& name,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Reply r;
  PollUntil(
      [&] {
        r = c.Ack(2, Cat({I64(baseId), Text(name)}));
        const bool waits =
            !r.ok && (r.error.rfind("#10012 ", 0) == 0 || r.error.rfind("#10006 ", 0) == 0);
        return !waits;
      },
      timeout, std::chrono::milliseconds(50));
  return r;
}

// DataAddRows (32) of `rows` into series `series` of `baseId`.
inline Reply AddRows(TcpClient& c, int64_t baseId, int64_t series, const Rows& rows) {
  Bytes batch = I64(baseId);
  for (const auto& [t, v] : rows)
    batch = Cat({batch, I64(series), {0}, I64(t), I64(v), {0, 0, 0, 1}});
  return c.Ack(32, batch);
}

// Every row of a LINT series, by a range read (25) over all times; `twice` counts times read
// more than once.
inline Rows ReadRows(TcpClient& c, int64_t baseId, int64_t series, int64_t* twice = nullptr) {
  Reply r = c.Data(25, Cat({I64(baseId),
                            I64(series),
                            {1},
                            I64(10000),
                            I64(std::numeric_limits<int64_t>::min()),
                            I64(std::numeric_limits<int64_t>::max()),
                            I16(0)}));
  EXPECT_TRUE(r.ok) << r.error;
  FieldReader f(r.payload);
  f.Text();
  f.Text();
  f.Byte();
  const int64_t n = f.I64();
  Rows got;
  for (int64_t i = 0; i < n && !f.bad; ++i) {
    const int64_t t = f.I64();
    const int64_t v = f.I64();
    f.Raw(4);
    if (twice) *twice += static_cast<int64_t>(got.count(t));
    got[t] = v;
  }
  return got;
}

}  // namespace korvald::testing
