/*
 * Tests the value behaviour of Error: wrappers prefix their cause's message and keep it reachable,
 * and sentinels match by identity. Type, codes and details are found through the chain, and
 * setters on a shared copy leave the original alone. TRY returns the first failure from nested
 * Results.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

// Quarter(8) halves to 4, then to 2. Quarter(6) halves to 3, and the second TRY returns "odd value
// 3" unchanged.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

// TRY on a Status yields nothing and only propagates the failure, so Check(3) fails with "odd
// value 3".
Status Check(int v) {
  TRY(Half(v));
  return {};
}

TEST(Error, WrapKeepsCauseAndPrefixesContext) {
  Error cause("credential not found");
  Error wrapped = Error::Wrap(Error::Wrap(cause, "OS keychain"), "save");
  EXPECT_EQ(wrapped.Message(), "save: OS keychain: credential not found");
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Message(), "OS keychain: credential not found");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
}

TEST(Error, SentinelsAreFoundByIdentityNotText) {
  Error same_text(kCanceled.Message());
  EXPECT_FALSE(same_text.Is(kCanceled));
  EXPECT_TRUE(Is(Error::Wrap(kCanceled, "query"), kCanceled));
  EXPECT_FALSE(Is(Error::Wrap(kCanceled, "query"), kDeadlineExceeded));
  Error copy = kCanceled;
  EXPECT_TRUE(copy.Is(kCanceled));
}

TEST(Error, TypeAndCodesComeFromTheChainNotTheMessage) {
  Error e("UNIQUE constraint failed", "sqlite.Error");
  e.SetCodes({.sqlstate = "", .code = 19, .extended = 2067});
  Error w = Error::Wrap(e, "customers");
  EXPECT_EQ(w.Type(), "sqlite.Error");
  EXPECT_EQ(w.Codes().code, 19);
  EXPECT_EQ(w.Codes().extended, 2067);
  EXPECT_EQ(w.Message(), "customers: UNIQUE constraint failed");
  // The stack comes from e, the innermost node, because Wrap captures none.
  EXPECT_FALSE(w.Stack().empty());
  EXPECT_TRUE(kCanceled.Stack().empty());
}

TEST(Error, SetTypeOnACopyLeavesTheOriginal) {
  Error a("x");
  Error b = a;
  b.SetType("t");
  EXPECT_EQ(a.Type(), "");
  EXPECT_EQ(b.Type(), "t");
}

TEST(Error, DetailIsFoundThroughWrappersByItsType) {
  struct Affected {
    int rows;
  };
  struct Other {};
  Error e("batch failed");
  e.SetDetail(std::make_shared<const Affected>(Affected{3}));
  Error copy = e;
  Error wrapped = Error::Wrap(Error::Wrap(e, "customers"), "apply");
  ASSERT_TRUE(wrapped.Detail<Affected>());
  EXPECT_EQ(wrapped.Detail<Affected>()->rows, 3);
  EXPECT_FALSE(wrapped.Detail<Other>());
  EXPECT_FALSE(Error("plain").Detail<Affected>());
  // Setting a detail on a shared error copies it first.
  Error plain("x");
  Error shared = plain;
  // shared shares plain's node, so SetDetail copies it first and plain keeps no detail.
  shared.SetDetail(std::make_shared<const Other>());
  EXPECT_FALSE(plain.Detail<Other>());
  EXPECT_TRUE(shared.Detail<Other>());
  EXPECT_TRUE(copy.Detail<Affected>());
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(Check(2).has_value());
  EXPECT_EQ(Check(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace tessary
