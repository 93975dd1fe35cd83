// The fixture of the write command tests: the base "plant" made and opened with the LINT series
// 1, and a connection that holds it as base id kBase and an entry without engine as kClosed.
#pragma once

#include <cstdint>

#include "tcp_clien_api/base_fixture.h"
#include "tcp_clien_api/write_serve.h"

namespace korvald::tcp_clien_api::testing {

inline constexpr int64_t kBase = 5;    // a base id of the connection, open
inline constexpr int64_t kClosed = 6;  // a base id whose entry holds no engine

class WriteFixture : public BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    MakeBase("plant");
    db_ = OpenBase("plant");
    ASSERT_TRUE(db_);
    AddSeries(*db_, 1);
    conn_.Open(kBase, db_);
    conn_.Open(kClosed, nullptr);
  }

  // Runs the connection over `wire` as "admin", with its queue writer.
  Bytes Serve(const Bytes& wire, size_t piece = 4096) {
    return testing::Serve(wire, "admin", conn_, piece);
  }

  EnginePtr db_;
  Conn conn_;
};

}  // namespace korvald::tcp_clien_api::testing
