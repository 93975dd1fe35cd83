// ParseBounded: the one way a JSON or MessagePack document that comes from outside the process
// (websocket frames, catalogue documents, the configuration file, legacy files, literals of the
// condition language) becomes a tree.
//
// The readers themselves walk JSON without recursion, but the MessagePack reader descends once
// per level, and so does everything that later copies, compares, walks or writes a tree: a
// frame of 200 000 nested lists would run a thread out of stack long after the parse. So the
// tree is built here, level by level, and the parse stops at the first object or list that
// opens more than `limits.depth` levels deep (the outermost value is level 1), before any tree
// deeper than that exists. `limits.values` bounds the number of values (every scalar, object
// and list, at any depth) for readers whose input is cheap to send but dear to hold: a tree
// takes many times the bytes of its text.
//
// A failure says why (DocFailT::Why) and carries a reason text without the reader's own error
// numbers: the reader's complaint ("syntax error while parsing value - ..."), "nested deeper
// than 128 levels" or "more than N values". Trailing bytes after the value are a syntax error.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvald::util {

// Deeper than any document the server reads or writes (the deepest, a task event, has 6 levels),
// and shallow enough that a recursive walk of the tree on any thread's stack is harmless.
inline constexpr int kMaxDocDepth = 128;

enum class DocFormat { kJson, kMsgpack };

struct DocLimits {
  int depth = kMaxDocDepth;
  size_t values = std::numeric_limits<size_t>::max();
};

struct DocFailT {
  enum class Why { kSyntax, kTooDeep, kTooMany };
  Why why = Why::kSyntax;
  std::string reason;
};

template <typename J>
tl::expected<J, DocFailT> ParseBounded(std::string_view data, DocFormat format = DocFormat::kJson,
                                       DocLimits limits = {});

extern template tl::expected<nlohmann::json, DocFailT> ParseBounded<nlohmann::json>(
    std::string_view, DocFormat, DocLimits);
extern template tl::expected<nlohmann::ordered_json, DocFailT> ParseBounded<nlohmann::ordered_json>(
    std::string_view, DocFormat, DocLimits);

}  // namespace korvald::util
