// The reply of stored rows is byte for byte the general range reply of the same rows, whole and
// when the payload cap cuts it in either direction.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/read_types.h"
#include "lintra/lintra.h"
#include "tamv-convert/convert.h"
#include "tcp_clien_api/read_reply.h"

namespace korvald::tcp_clien_api {
namespace {

TEST(StoredRangeReplyTest, SameBytesAsTheGeneralReply) {
  const auto conv = tamv_types::NewConvert(tamv_types::ByteOrder::kBigEndian);
  velkorn::StoredRangeT stored;
  stored.StartCP = velkorn::PointerTextT("start");
  stored.EndCP = velkorn::PointerTextT("end");
  stored.HasContinuation = true;
  velkorn::RecWitchCP general;
  general.StartCP = stored.StartCP.view();
  general.EndCP = stored.EndCP.view();
  general.HasContinuation = stored.HasContinuation;
  general.Recs.emplace();
  std::vector<uint8_t> rows;
  for (int64_t k = 0; k < 40; ++k) {
    velkorn::RecT r;
    r.Time = k * 10 - 100;
    r.Value = velkorn::Raw8{uint8_t(k), 1, 2, 3, 4, 5, 6, 0xff};
    r.Q = {uint8_t(k), 0, 0, 0xc0};
    general.Recs->push_back(r);
    uint8_t row[20];
    util::PutI64(row, r.Time);
    const auto& raw = std::get<velkorn::Raw8>(r.Value);
    std::copy(raw.begin(), raw.end(), row + 8);
    std::copy(r.Q.begin(), r.Q.end(), row + 16);
    rows.insert(rows.end(), row, row + 20);
  }
  stored.rows = 40;
  // The pointer of a row left out by a cut names its time.
  auto pointer_of = [](int64_t t) { return cust_error::Result<std::string>(std::to_string(t)); };
  for (int64_t cap : {0, 400, 150}) {
    for (int dir : {velkorn::toMax, velkorn::toMin}) {
      SCOPED_TRACE(::testing::Message() << "cap " << cap << " dir " << dir);
      TEST_SetMaxReplyPayload(cap);
      RangeReplyOptions opts;
      opts.direction = dir;
      auto want = BuildRangeReply(general, opts, conv, pointer_of);
      auto got = BuildStoredRangeReply(stored, rows, dir, conv, pointer_of);
      ASSERT_TRUE(want) << want.error().Message();
      ASSERT_TRUE(got) << got.error().Message();
      auto w = want->GetPack();
      auto g = got->GetPack();
      EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.end()), std::vector<uint8_t>(w.begin(), w.end()));
    }
  }
  TEST_SetMaxReplyPayload(0);
}

}  // namespace
}  // namespace korvald::tcp_clien_api
