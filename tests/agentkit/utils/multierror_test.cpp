/*
 * Covers a collector that many threads may append errors to. Empty errors are dropped, Return
 * hands back the collected errors as one Error, and Error renders them as sorted, numbered text
 * when there are several.
 */
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/utils/multierror.h"

namespace agentkit::utils {
namespace {

TEST(MultiErrorTest, EmptyCollectorReturnsSuccess) {
  MultiError errors;
  // Two empty errors leave the collector empty, so a caller can append results without testing
  // them first.
  errors.Append({Error(), Error()});
  EXPECT_TRUE(errors.Empty());
  EXPECT_FALSE(errors.Return());
  EXPECT_EQ(errors.Error(), "");
}

TEST(MultiErrorTest, OneErrorKeepsItsText) {
  MultiError errors;
  const Error only = Error::New("property does not exist");
  errors.Append({Error(), only});
  const Error result = errors.Return();
  EXPECT_EQ(result.Text(), "property does not exist");
  // A lone error comes back without a header or number and still matches the original through Is.
  EXPECT_TRUE(result.Is(only));
}

TEST(MultiErrorTest, SeveralAreSortedAndNumbered) {
  MultiError errors;
  errors.Append({Error::New("b"), Error::New("c"), Error::New("a")});
  EXPECT_EQ(errors.Error(), "3 Errors:\n 1: a\n 2: b\n 3: c");
  // The collected list keeps the order of Append; only the rendering is sorted.
  const Error result = errors.Return();
  ASSERT_EQ(result.Errors().size(), 3u);
  EXPECT_EQ(result.Errors()[0].Text(), "b");
}

TEST(MultiErrorTest, TwoDigitPositionsTakeTheirRoom) {
  MultiError errors;
  // Appends "a" to "l". Positions are padded to two characters, so " 9: i" lines up with "10: j".
  for (char c = 'a'; c < 'a' + 12; ++c) errors.Append(Error::New(std::string(1, c)));
  const std::string text = errors.Error();
  EXPECT_EQ(text.substr(0, 10), "12 Errors:");
  EXPECT_NE(text.find("\n 9: i\n10: j\n11: k\n12: l"), std::string::npos) << text;
  // Rendering a second time gives the same text, so it leaves the collected errors as they were.
  EXPECT_EQ(text, errors.Error());
}

TEST(MultiErrorTest, EqualTextsAreAllListed) {
  MultiError errors;
  // Sorting must not merge equal texts, or the header's count would hide how often something
  // failed.
  errors.Append({Error::New("x"), Error::New("x")});
  EXPECT_EQ(errors.Error(), "2 Errors:\n 1: x\n 2: x");
}

TEST(MultiErrorTest, ReturnIsASnapshot) {
  MultiError errors;
  errors.Append(Error::New("first"));
  const Error snapshot = errors.Return();
  errors.Append(Error::New("second"));
  EXPECT_EQ(snapshot.Text(), "first");
  EXPECT_EQ(snapshot.Errors().size(), 1u);
  EXPECT_EQ(errors.Error(), "2 Errors:\n 1: first\n 2: second");
}

TEST(MultiErrorTest, ConcurrentAppendsAreAllKept) {
  MultiError errors;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        errors.Append(Error::New("e"));
        (void)errors.Error();
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them. Only then is the total final: 4
  // writers times 250 appends.
  writers.clear();
  EXPECT_EQ(errors.Return().Errors().size(), 1000u);
}

}  // namespace
}  // namespace agentkit::utils
