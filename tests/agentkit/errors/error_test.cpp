/*
 * Pins down how Error behaves: it tests false when empty, compares by identity instead of text,
 * and can wrap another error while keeping its code. The shared error values are then checked for
 * their texts and for being distinct from one another.
 */
#include <gtest/gtest.h>

#include "agentkit/errors/error.h"
#include "agentkit/errors/errors.h"

namespace agentkit {
namespace {


TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(CodeOf(ok), Code::kOk);
}

TEST(ErrorTest, IdentityNotText) {
  Error same_text = Error::New("not found");
  EXPECT_NE(same_text, ErrNotFound);
  EXPECT_FALSE(same_text.Is(ErrNotFound));
  // Copying keeps the identity, so a shared value that was stored or passed on still matches.
  Error copy = ErrNotFound;
  EXPECT_EQ(copy, ErrNotFound);
}

TEST(ErrorTest, WrapKeepsCauseAndCode) {
  Error lost = Error::WithCode(Code::kUnavailable, "connection refused");
  // The message is used as given and the cause is passed separately, which is how Is and CodeOf
  // reach the original error and its kUnavailable.
  Error wrapped = Error::Wrap(fmt::format("error during GET request on temp: {}", lost), lost);
  EXPECT_EQ(wrapped.Text(), "error during GET request on temp: connection refused");
  EXPECT_TRUE(wrapped.Is(lost));
  EXPECT_EQ(CodeOf(wrapped), Code::kUnavailable);
  EXPECT_EQ(CodeOf(Error::New("plain")), Code::kUnknown);
}

TEST(ErrorTest, SharedValuesHaveTheirTexts) {
  const std::vector<std::pair<Error, std::string>> table = {
      {ErrNotFound, "not found"},
      {ErrTimedOut, "took too long"},
      {ErrConfigNotFound, "configuration not found"},
      {ErrConfigEmpty, "empty configuration"},
      {ErrIdNotFound, "identifier/s not found"},
      {ErrPropDoesNotExist, "property does not exist"},
      {ErrCacheAlreadyInitialized, "cache was already initialized"},
      {ErrMissingId, "missing agent id"},
      {ErrMissingToken, "missing agent token"},
      {ErrMissingType, "missing agent type"},
      {ErrMissingGateway, "missing gateway address"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first.Text(), table[i].second);
    // Compares against the earlier entries, so the 11 values are checked in all 55 pairs without
    // repeats.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(table[i].first, table[j].first);
  }
}

}  // namespace
}  // namespace agentkit
