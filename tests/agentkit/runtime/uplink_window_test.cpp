#include "agentkit/runtime/uplink_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentkit::runtime {
namespace {

// Records the order in which queued polls are given their turn.
struct Turns {
  std::vector<std::string> given;
  std::function<bool()> Wants(std::string name) {
    return [this, name] {
      given.push_back(name);
      return true;
    };
  }
  std::function<bool()> Stopped(std::string name) {
    return [this, name] {
      given.push_back(name + " (stopped)");
      return false;
    };
  }
};

TEST(UplinkWindowTest, PollsWaitAtTheLimitAndGetTheirTurnsInOrder) {
  UplinkWindow window(2);
  Turns turns;
  EXPECT_TRUE(window.Admit(turns.Wants("a")));
  window.Added();
  EXPECT_TRUE(window.Admit(turns.Wants("b")));
  window.Added();
  EXPECT_FALSE(window.Admit(turns.Wants("c")));
  EXPECT_FALSE(window.Admit(turns.Wants("d")));
  EXPECT_EQ(window.WaitingForTesting(), 2u);

  window.Delivered();
  EXPECT_EQ(turns.given, std::vector<std::string>{"c"});
  // The place is held for "c" until its poll starts: the next poll still waits its turn.
  EXPECT_FALSE(window.Admit(turns.Wants("e")));
  // A running poll holds no place until it hands its reading over, so the next one may start.
  window.Resumed();
  EXPECT_EQ(turns.given, (std::vector<std::string>{"c", "d"}));
  window.Delivered();
  EXPECT_EQ(turns.given, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(window.WaitingForTesting(), 0u);
}

TEST(UplinkWindowTest, AStoppedPollPassesItsTurnOn) {
  UplinkWindow window(1);
  Turns turns;
  EXPECT_TRUE(window.Admit(turns.Wants("a")));
  window.Added();
  EXPECT_FALSE(window.Admit(turns.Stopped("b")));
  EXPECT_FALSE(window.Admit(turns.Wants("c")));
  window.Delivered();
  EXPECT_EQ(turns.given, (std::vector<std::string>{"b (stopped)", "c"}));
  window.Resumed();
  EXPECT_TRUE(window.Admit(turns.Wants("d"))) << "nothing undelivered, nobody waiting";
}

TEST(UplinkWindowTest, NobodyWaitsWhenAllReadingsAreDelivered) {
  // However the places were freed, a queue never outlives the readings that filled the window.
  UplinkWindow window(3);
  Turns turns;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(window.Admit(turns.Wants("early")));
    window.Added();
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(window.Admit(turns.Wants(std::to_string(i))));
  for (int i = 0; i < 3; ++i) window.Delivered();
  EXPECT_EQ(turns.given, (std::vector<std::string>{"0", "1", "2"}));
  for (int i = 0; i < 3; ++i) window.Resumed();
  EXPECT_EQ(turns.given.size(), 5u) << "started polls hold no place until they hand a reading over";
  EXPECT_EQ(window.WaitingForTesting(), 0u);
}

}  // namespace
}  // namespace agentkit::runtime
