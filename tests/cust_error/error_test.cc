/*
 * Checks the catalogue's coded errors: the text each one renders, with and without context. It
 * also checks how entries that share a code are still told apart, and that store errors keep their
 * numbers apart from server codes. Last, it checks that Result carries either a value or an error.
 */
#include "cust_error/error.h"

#include <gtest/gtest.h>

#include "cust_error/catalogue.h"

namespace korvald::cust_error {
namespace {

TEST(ErrorTest, TextsOfCodedErrors) {
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {BaseNotFound, "#10001 base not found"},
      {BaseBusy, "#10006 base is busy"},
      {BaseAlreadyExist, "#10006 base already exist"},
      {IncorrectParamTimeMax, "#110011 incorrect time max"},
      {IncorrectUserToken, "#130010 incorrect token"},
      {Error(BaseNotFound).WithContext("x"), "x: #10001 base not found"},
      {Error::Plain("y").WithContext("x"), "x: y"},
      {Error::Store(10001, "project not opened"), "#10001 project not opened"},
      {Error::Deadline(), "context deadline exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

// BaseBusy and BaseAlreadyExist both render as #10006, so Is must compare the catalogue entry
// itself and not its number.
TEST(ErrorTest, SharedCodesAreToldApartByIdentity) {
  Error busy = BaseBusy;
  EXPECT_EQ(busy.Code(), BaseAlreadyExist.Code);
  EXPECT_TRUE(busy.Is(BaseBusy));
  EXPECT_FALSE(busy.Is(BaseAlreadyExist));
}

// A store error keeps its number only in StoreCode and leaves Code at 0, so store 10001 never
// matches BaseNotFound's 10001.
TEST(ErrorTest, StoreCodesNeverPassForServerCodes) {
  Error store = Error::Store(10001, "project not opened");
  EXPECT_EQ(store.Prj(), nullptr);
  EXPECT_EQ(store.Code(), 0);
  EXPECT_EQ(store.StoreCode(), 10001);
  EXPECT_FALSE(store.Is(BaseNotFound));
}

// Odd input fails: Half(3) gives IncorrectParamValue, while Half(4) gives 2.
Result<int> Half(int v) {
  if (v % 2) return Fail(IncorrectParamValue);
  return v / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(IncorrectParamValue));
}

}  // namespace
}  // namespace korvald::cust_error
