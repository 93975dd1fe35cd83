// A table row for TCP command tests that expect a refusal, and a text field no request can hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvald::tcp_clien_api::testing {

// A request the server must refuse, with the error text of its reply ("#<code> <text>").
struct RefusedRequest {
  const char* what;
  std::vector<uint8_t> request;
  std::string error;
};

// A text field whose length runs past the end of the request.
inline std::vector<uint8_t> OverlongText() { return {0x7f, 0xff, 0xff, 0xff, 'x'}; }

}  // namespace korvald::tcp_clien_api::testing
