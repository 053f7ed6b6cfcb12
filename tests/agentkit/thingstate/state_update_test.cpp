/*
 * Pins down how a status update is changed by options and what it becomes as a protobuf value.
 * Apply runs options over a fixed starting update, so a test sees just what they changed. Counted
 * goes through fmt with a counting formatter, which tells the moment an option is made from the
 * moment its text is rendered.
 */
#include "agentkit/thingstate/state_update.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/equal.h"

namespace {

// Counts how often it is formatted, to see when formatting happens.
struct Counted {
  // A pointer, so that copies of the argument held by an option still bump the caller's counter,
  // which must outlive them.
  int* count;
};

}  // namespace

// Stands outside the unnamed namespace, since a specialization must be declared in a namespace
// that encloses fmt, and before the first use that instantiates it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace agentkit::thingstate {
namespace {

StateUpdate Apply(std::vector<StateOption> options) {
  StateUpdate update{ThingStatus(kOnline), "", 0};
  for (const StateOption& option : options) option(update);
  return update;
}

TEST(ThingStatus, IsItsText) {
  EXPECT_EQ(ThingStatus("online").String(), "online");
  EXPECT_EQ(ThingStatus(std::string("any text")).String(), "any text");
  EXPECT_EQ(ThingStatus(kWarning).String(), "warning");
  EXPECT_EQ(ThingStatus().String(), "");
  EXPECT_EQ(ThingStatus(kError), ThingStatus("error"));
  EXPECT_NE(ThingStatus(kOnline), ThingStatus(kOffline));
}

TEST(StateUpdate, ToValueIsStatusAndReasonOnly) {
  // The timestamp-like third member is non-zero, yet the size check below allows just two fields,
  // so it must stay out of the value.
  StateUpdate update{ThingStatus("online"), "", 1700000000000};
  const google::protobuf::Value v = update.ToValue();
  ASSERT_EQ(v.kind_case(), google::protobuf::Value::kStructValue);
  const auto& fields = v.struct_value().fields();
  ASSERT_EQ(fields.size(), 2u);
  ASSERT_EQ(fields.count("status"), 1u);
  ASSERT_EQ(fields.count("reason"), 1u);
  EXPECT_EQ(fields.at("status").string_value(), "online");
  // An empty reason is still sent as a string. The kind is checked because string_value() also
  // returns "" for a value of another kind.
  EXPECT_EQ(fields.at("reason").kind_case(), google::protobuf::Value::kStringValue);
  EXPECT_EQ(fields.at("reason").string_value(), "");

  update.Status = "error";
  update.Reason = "connection refused";
  const google::protobuf::Value v2 = update.ToValue();
  const auto& f2 = v2.struct_value().fields();
  EXPECT_EQ(f2.at("status").string_value(), "error");
  EXPECT_EQ(f2.at("reason").string_value(), "connection refused");
}

TEST(WithReason, FormatsArguments) {
  const Error err = Error::New("no route to host");
  struct Case {
    StateOption option;
    std::string want;
  };
  std::string owned = "value";
  // Braces are the only placeholders: percent signs pass through, and an argument's own text is
  // not formatted again. WithReasonText takes even braces literally.
  const std::vector<Case> cases = {
      {WithReason("property updates"), "property updates"},
      {WithReason("100% done, no placeholders"), "100% done, no placeholders"},
      {WithReason("{}", "%s %v %d"), "%s %v %d"},
      {WithReason("{}", owned), "value"},
      {WithReason("read failed: {}", err), "read failed: no route to host"},
      {WithReason("{} of {}: {}", 3, uint64_t{7}, true), "3 of 7: true"},
      {WithReasonText("{} is not a format %s"), "{} is not a format %s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply({c.option}).Reason, c.want);
  }
}

TEST(WithReason, FormatsWhenAppliedWithArgumentsCapturedWhenMade) {
  int count = 0;
  StateOption option = WithReason("x {}", Counted{&count});
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Apply({option}).Reason, "x counted");
  // Copying the option into Apply's list formats nothing; the single application accounts for the
  // one count.
  EXPECT_EQ(count, 1);

  // Text arguments are copied: the option does not depend on the caller's buffer.
  char buffer[16] = "before";
  std::string text = "first";
  StateOption from_buffer = WithReason("{} {}", buffer, std::string_view(text));
  std::snprintf(buffer, sizeof buffer, "after");
  text = "second text, long enough to reallocate the string's storage";
  // Both sources were overwritten between making and applying, so "before first" can only come
  // from copies taken when the option was made.
  EXPECT_EQ(Apply({from_buffer}).Reason, "before first");
}

TEST(WithReason, OptionsApplyInOrder) {
  // An option replaces the whole reason instead of adding to it, so the last one wins whichever
  // kind it is.
  EXPECT_EQ(Apply({WithReasonText("a"), WithReason("b")}).Reason, "b");
  EXPECT_EQ(Apply({WithReason("b"), WithReasonText("a")}).Reason, "a");
  EXPECT_EQ(Apply({}).Reason, "");
}

}  // namespace
}  // namespace agentkit::thingstate
