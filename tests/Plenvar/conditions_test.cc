// The condition language: what a condition selects, how it parses, and its errors.
#include <gtest/gtest.h>

#include "Plenvar/zelt/conditions/evaluate.h"
#include "Plenvar/zelt/conditions/parser.h"

namespace korvald::zelt::conditions {
namespace {

const nlohmann::json kDoc = {
    {"ca", 5},          {"Cn", 2},          {"Cname", "abc"},   {"Cflag", true},
    {"Cs", "text"},     {"Cl", {"x", "y"}}, {"plant.temp", 4},  {"Cu", 7u},
    {"Cm", {{"k", 1}}}, {"Cf", 2.5},        {"Ca", 1},          {"Cb", "b"},
    {"1", 2},           {"@name", 3},       {"Cnull", nullptr}, {"Cnums", {1, 2}},
};

struct Case {
  const char* text;
  bool value;
  const char* error;  // nullptr: evaluates to `value`
};

TEST(Conditions, Table) {
  const Case cases[] = {
      {"ca == 5", true, nullptr},
      {"$ca == 5", true, nullptr},
      {"[ca] == 5", true, nullptr},
      {"CA == 5", false, "argument: CA not found"},
      {"x == 5", false, "Parsing error: tok=ILLEGAL, lit=x"},
      {"[plant][temp] > 3", true, nullptr},
      {"[@name] == 3", true, nullptr},
      {"Cname =~ /^ab/", true, nullptr},
      {"Cname !~ /^ab/", false, nullptr},
      {"/^ab/ =~ Cname", false, nullptr},  // the document's value is the pattern
      {"Cname =~ /(/", false, "error parsing regexp: missing ): ("},
      {"Cn IN [1, 2, 3]", true, nullptr},
      {"Cn NOT IN [1, 2, 3]", false, nullptr},
      {"Cname in [\"abc\", \"d\"]", true, nullptr},
      {"Cn IN [1]", false, "literal is not a slice of float64: 2.000"},
      {"Cn IN [\"a\", 1]", false, "Slice of unknow type %!s(float64=1) float64"},
      {"Cflag IN [1, 2]", false,
       "can not evaluate Literal of unknow type true *conditions.BooleanLiteral"},
      {"Cflag", true, nullptr},
      {"5", false, "unexpected result of the root expression: &conditions.NumberLiteral{Val:5}"},
      {"Ca == 1 AND Cb", false, "literal is not a boolean: \"b\""},
      {"Ca == 2 AND Cb", false, "literal is not a boolean: \"b\""},  // no short cut
      {"Cs == 5", false, "cannot compare string with non-string"},
      {"Cl == 5", false, nullptr},
      {"Cl != 5", false, nullptr},
      {"Cflag == 1", false, "Cannot compare boolean with non-boolean"},
      {"Cflag != 1", false, "cannot compare boolean with non-boolean"},
      {"Cn == \"2\"", false, "cannot compare number with non-number"},
      {"TRUE and false or TRUE", true, nullptr},
      {"true XOR true", false, nullptr},
      {"true NAND false", true, nullptr},
      {"(Cn < 3) AND (Cf >= 2.5)", true, nullptr},
      {"Cn <= -1", false, nullptr},
      {"Cn > \"a\"", false, "literal is not a number: \"a\""},
      {"Cu == 7", false, "unsupported argument Cu type: uint64"},
      {"Cm == 1", false, "unsupported argument Cm type: map"},
      {"Cnums == 1", false, "unsupported argument Cnums type: slice"},
      {"Cnull == 1", false, "unsupported argument Cnull type: invalid"},
      {"Cn == 2 // trailing comment", true, nullptr},
      {"Cn == 2 Cn", true, nullptr},  // text after a complete expression is not examined
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto expr = ParseCondition(c.text);
    Result<bool> v = expr ? Evaluate(*expr, kDoc) : Result<bool>(Fail(expr.error()));
    if (c.error == nullptr) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

TEST(Conditions, ParseErrorsAndTreeShapes) {
  const std::pair<const char*, const char*> errors[] = {
      {"Cn ==", "Parsing error: tok=EOF, lit="},
      {"Cn = 1", "ILLEGAL 1"},
      {"(Cn == 1", "Missing )"},
      {"Cn == 0x1F", "Unable to parse number"},
      {"Cn IN []", "Empty Slice not castable"},
      {"Cn IN [1, 2", "list not terminated"},
      {"Cs =~ /ab", "pattern not terminated"},
      {"Cs == \"ab", "literal not terminated"},
      {"Cn == 1 NOT Cn", "ILLEGAL NOT"},
      {"Cs == 'a'", "Parsing error: tok=ILLEGAL, lit='a'"},
  };
  for (const auto& [text, error] : errors) {
    auto r = ParseCondition(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), error) << text;
  }
  const std::pair<const char*, const char*> shapes[] = {
      {"Ca AND Cb == 1", "Ca AND Cb == 1.000"},
      {"Ca OR Cb AND Cc == 1", "Ca OR Cb AND Cc == 1.000"},
      {"[ca] IN [\"x\", \"y\"]", "ca IN [x y]"},
      {"[\"a b\"] == 1", "\"\\\"a b\\\"\" == 1.000"},
  };
  for (const auto& [text, form] : shapes) {
    auto r = ParseCondition(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ((*r)->String(), form) << text;
  }
  // One level of precedence climbing: a lower operator after a comparison takes the whole tree.
  auto t = *ParseCondition("Ca OR Cb AND Cc == 1");
  const auto& top = static_cast<const BinaryExpr&>(*t);
  ASSERT_EQ(top.Op, OR);
  const auto& right = static_cast<const BinaryExpr&>(*top.RHS);
  EXPECT_EQ(right.Op, EQ);
  EXPECT_EQ(static_cast<const BinaryExpr&>(*right.LHS).Op, AND);
}

// A tree is as deep as its operators and parentheses, and evaluation, the text forms and the
// release of a tree descend by recursion, as does the parser once per parenthesis: a long chain
// of ANDs or deep parentheses used to overflow the stack. Conditions with more than kMaxNodes
// operators and parentheses, or parentheses nested deeper than kMaxNesting, are refused.
TEST(Conditions, OperatorsAndParenthesesAreBounded) {
  auto chain = [](int ops) {
    std::string s = "Cflag";
    for (int i = 0; i < ops; ++i) s += " AND Cflag";
    return s;
  };
  auto parens = [](int n, const std::string& inner) {
    return std::string(static_cast<size_t>(n), '(') + inner +
           std::string(static_cast<size_t>(n), ')');
  };
  // kMaxNesting groups of kMaxNesting parentheses each, side by side.
  auto groups = [&](int n) {
    std::string s = parens(kMaxNesting, "Cflag");
    for (int i = 1; i < n; ++i) s += " AND " + parens(kMaxNesting, "Cflag");
    return s;
  };
  const std::string too_many = "Parsing error: more than 1000 operators and parentheses";
  const std::string too_deep = "Parsing error: parentheses nested deeper than 100 levels";
  struct Bound {
    std::string text;
    const std::string* error;  // nullptr: evaluates to true
  };
  const Bound cases[] = {
      {chain(kMaxNodes), nullptr},
      {chain(kMaxNodes + 1), &too_many},
      {chain(200000), &too_many},
      {parens(kMaxNesting, chain(kMaxNodes - kMaxNesting)), nullptr},
      {parens(kMaxNesting + 1, "Cflag"), &too_deep},
      {parens(200000, "Cflag"), &too_deep},
      {groups(9), nullptr},  // 900 parentheses, 8 operators
      {groups(10), &too_many},
  };
  for (const auto& c : cases) {
    auto tree = ParseCondition(c.text);
    if (!c.error) {
      ASSERT_TRUE(tree) << tree.error().Message();
      auto v = Evaluate(*tree, kDoc);
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_TRUE(*v);
      EXPECT_FALSE((*tree)->String().empty());
    } else {
      ASSERT_FALSE(tree) << c.text.size();
      EXPECT_EQ(tree.error().Message(), *c.error);
    }
  }
}

}  // namespace
}  // namespace korvald::zelt::conditions
