// A table row for websocket command tests that expect a refusal, and the check of the reply.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api::testing {

// A request a command must refuse: the command, its "p" and the code of the reply.
struct RefusedCall {
  const char* cmd;
  nlohmann::ordered_json p;
  int64_t code;
};

// The refusal of `c`: the handler failed (`ok` false), the reply carries `c.code` and an empty
// "p".
inline void ExpectRefused(const RefusedCall& c, const OutPacketT& out, bool ok) {
  EXPECT_FALSE(ok) << c.cmd << " " << c.p.dump();
  EXPECT_EQ(out.Code, c.code) << c.cmd << " " << c.p.dump() << ": " << out.Description;
  EXPECT_EQ(out.Param, nlohmann::ordered_json::object()) << c.cmd << " " << c.p.dump();
}

}  // namespace korvald::web_client_api::testing
