/*
 * Tests Result, which holds either a value or an error, from construction through access to moving
 * the content out. A table of factories covers ways to build one; the later tests cover error
 * identity, converting construction, move-only types and changes in place. Errors are compared by
 * identity, so the expectations use kRefused itself or a copy of it, not a new error with the same
 * text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"

namespace agentkit {
namespace {

const Error kRefused = Error::WithCode(Code::kUnavailable, "connection refused");

// Name tells which object is reached: a Derived held through a Base pointer must answer "derived".
struct Base {
  virtual ~Base() = default;
  virtual std::string Name() const { return "base"; }
};
struct Derived final : Base {
  std::string Name() const override { return "derived"; }
};

// Each case makes a Result<std::string> and says what it must hold: the value or the error.
struct Case {
  std::string name;
  // Called inside the loop, so the Result is created under the SCOPED_TRACE of its own case.
  std::function<Result<std::string>()> make;
  bool ok;
  std::string value;  // when ok
  Error error;        // when not ok
};

TEST(ResultTest, HoldsEitherValueOrError) {
  const std::vector<Case> table = {
      {"from a value", [] { return Result<std::string>(std::string("21.5")); }, true, "21.5", {}},
      {"from a literal", []() -> Result<std::string> { return "on"; }, true, "on", {}},
      {"an empty value is still a value", []() -> Result<std::string> { return std::string(); }, true, "", {}},
      {"from an error", []() -> Result<std::string> { return kRefused; }, false, "", kRefused},
      {"an empty error is never success",
       []() -> Result<std::string> { return Error(); }, false, "", ErrResultWithoutValue},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Result<std::string> result = c.make();
    // Stops the test on a mismatch, since the branches below read the value or the error depending
    // on c.ok.
    ASSERT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(static_cast<bool>(result.error()), !c.ok);
    if (c.ok) {
      EXPECT_EQ(result.value(), c.value);
      EXPECT_EQ(*result, c.value);
      EXPECT_EQ(result->size(), c.value.size());
    } else {
      EXPECT_FALSE(result.error().Text().empty());
      EXPECT_EQ(result.value_or("fallback"), "fallback");
      EXPECT_THROW((void)result.value(), std::bad_optional_access) << "a failure has no value to give";
    }
  }
}

TEST(ResultTest, ErrorKeepsIdentityAndCode) {
  Result<int> result = Error::Wrap("error during GET request on temp: connection refused", kRefused);
  EXPECT_TRUE(result.error().Is(kRefused));
  EXPECT_EQ(CodeOf(result.error()), Code::kUnavailable);
}

TEST(ResultTest, ConvertsValuesTheValueTypeAccepts) {
  Result<std::shared_ptr<Base>> result = std::make_shared<Derived>();
  ASSERT_TRUE(result.ok());
  // The arrow reaches the stored shared_ptr, whose get gives the raw pointer; the star form gets
  // to the same object through the shared_ptr's own arrow.
  EXPECT_EQ(result->get()->Name(), "derived");
  EXPECT_EQ((*result)->Name(), "derived");
}

TEST(ResultTest, MovesOutMoveOnlyValues) {
  Result<std::unique_ptr<int>> result = std::make_unique<int>(7);
  ASSERT_TRUE(result.ok());
  // A unique_ptr cannot be copied, so value and the star below need an rvalue Result to hand the
  // pointer over.
  std::unique_ptr<int> taken = std::move(result).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> again = std::make_unique<int>(8);
  std::unique_ptr<int> viaStar = *std::move(again);
  EXPECT_EQ(*viaStar, 8);
}

TEST(ResultTest, ValueCanBeChangedInPlace) {
  Result<std::vector<int>> result = std::vector<int>{1, 2};
  // Both accessors give a reference into the Result; with a copy, the added 3 and 4 would be lost.
  result->push_back(3);
  result.value().push_back(4);
  EXPECT_EQ(*result, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace agentkit
