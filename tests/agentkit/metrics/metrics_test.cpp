// The figures as a scraper reads them: every family with its HELP and TYPE, labels escaped,
// histograms cumulative, and the things counted by status at render time.
#include "agentkit/metrics/metrics.h"

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using agentkit::metrics::AgentMetrics;
using agentkit::metrics::CommandKind;
using agentkit::metrics::GatewayOp;
using agentkit::metrics::Histogram;
using agentkit::metrics::Counter;
using agentkit::metrics::Index;

// The newline that ends a text adds no empty last entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares entire lines, so an expected value of 1 is not satisfied by 10, as it would be in a
// substring search.
bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// The gateway link's own figures, then those another module registered.
TEST(Metrics, RendersEveryFamilyWithItsCounts) {
  AgentMetrics metrics;
  metrics.SetBuild("1.2.3", "abc\"def");
  // The callback below holds this counter by reference and runs during Render(), so the counter
  // must outlive the last Render().
  Counter registered;
  registered.Add(5);
  metrics.Register([&](std::string& out) {
    agentkit::metrics::RenderCounter(out, "coap_agent_module_total", "A module's own figure.", registered);
  });
  // One success is counted for this kind, yet its failure series is expected too, at 0: a series
  // is present before its first event.
  metrics.Acknowledged(CommandKind::kThing, true);
  metrics.Acknowledged(CommandKind::kMalformed, false);
  // Started and failed calls are separate totals. Two starts and one failure give 2 and 1; the
  // failure is not taken off the starts.
  metrics.CallStarted(GatewayOp::kValueUpdate);
  metrics.CallStarted(GatewayOp::kValueUpdate);
  metrics.CallFailed(GatewayOp::kValueUpdate);
  metrics.reconnects.Add();
  metrics.gatewayStreamUp.Set(1);
  const std::string text = metrics.Render();

  for (const char* line : {
           R"(coap_agent_build_info{version="1.2.3",commit="abc\"def"} 1)",
           R"(coap_agent_commands_total{kind="thing",status="success"} 1)",
           R"(coap_agent_commands_total{kind="thing",status="failure"} 0)",
           R"(coap_agent_commands_total{kind="malformed",status="failure"} 1)",
           R"(coap_agent_gateway_calls_total{op="SendValueUpdate"} 2)",
           R"(coap_agent_gateway_call_failures_total{op="SendValueUpdate"} 1)",
           R"(coap_agent_gateway_calls_total{op="SendSyncCommandRequest"} 0)",
           "coap_agent_gateway_reconnects_total 1",
           "coap_agent_gateway_stream_up 1",
           "coap_agent_module_total 5",
           "# TYPE coap_agent_module_total counter",
           "# TYPE coap_agent_things gauge",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nnot in:\n" << text;
  }
  // Every sample belongs to a family announced before it.
  std::string family;
  for (const auto& line : Lines(text)) {
    // Skips the 7 characters of "# TYPE " and takes the name up to the next space, so "# TYPE
    // coap_agent_things gauge" yields "coap_agent_things".
    if (line.rfind("# TYPE ", 0) == 0) family = line.substr(7, line.find(' ', 7) - 7);
    if (line.empty() || line[0] == '#') continue;
    // A prefix is enough, because histogram samples add _bucket, _sum or _count to the family
    // name.
    EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside " << family;
  }
}

TEST(Metrics, HistogramBucketsAreCumulative) {
  // Bounds are in seconds, while observations are given as durations.
  Histogram histogram({0.001, 0.01, 1});
  // The elements of a braced list in a range-for must share one type, so each duration is
  // converted to nanoseconds first.
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(500us), std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(2ms),
                                     std::chrono::nanoseconds(30ms), std::chrono::nanoseconds(2s)}) {
    histogram.Observe(d);
  }
  histogram.Observe(-5ms);  // a clock that went back counts as zero
  const Histogram::Snapshot snapshot = histogram.Take();
  // 500us, 1ms and the negative value fall under 0.001, giving 3. Adding 2ms gives 4 and 30ms
  // gives 5; 2s is above the last bound and shows only in the final, unbounded entry, 6.
  EXPECT_EQ(snapshot.cumulative, (std::vector<uint64_t>{3, 4, 5, 6}));  // a bound is inclusive
  EXPECT_EQ(snapshot.count, 6u);
  // The negative observation raises the count but adds nothing to the sum.
  EXPECT_DOUBLE_EQ(snapshot.sumSeconds, 0.0005 + 0.001 + 0.002 + 0.03 + 2);

  std::string text;
  agentkit::metrics::RenderHistogram(text, "coap_agent_poll_interval_seconds", "Poll intervals.",
                                     [] {
                                       // Static, so that the reference returned by the lambda is
                                       // still valid while the histogram is rendered.
                                       static Histogram h({0.5, 1, 1.01});
                                       h.Observe(1005ms);
                                       return std::cref(h);
                                     }());
  // 1.005 s lies between the bounds 1 and 1.01, so the first of these buckets stays at 0 and the
  // next ones count it. Bounds are printed in short form, "1" and "1.01".
  EXPECT_TRUE(HasLine(text, R"(coap_agent_poll_interval_seconds_bucket{le="1"} 0)")) << text;
  EXPECT_TRUE(HasLine(text, R"(coap_agent_poll_interval_seconds_bucket{le="1.01"} 1)")) << text;
  EXPECT_TRUE(HasLine(text, R"(coap_agent_poll_interval_seconds_bucket{le="+Inf"} 1)")) << text;
  EXPECT_TRUE(HasLine(text, "coap_agent_poll_interval_seconds_count 1")) << text;
  EXPECT_TRUE(HasLine(text, "coap_agent_poll_interval_seconds_sum 1.005")) << text;
}

TEST(Metrics, ThingsAreCountedByStatusWhenRendered) {
  AgentMetrics metrics;
  // Without a source the four statuses still show, at zero.
  EXPECT_TRUE(HasLine(metrics.Render(), R"(coap_agent_things{status="online"} 0)"));

  // The last status is not one of the four standard ones. It must still be shown, with its quotes
  // and newline escaped so that the sample stays on one line.
  std::map<std::string, uint64_t> now = {{"online", 3}, {"error", 1}, {"odd \"one\"\n", 2}};
  // The source reads the local map by reference, and Render() asks it again each time. That is why
  // replacing the map below changes the next text without another call to SetThingsSource().
  metrics.SetThingsSource([&] { return now; });
  std::string text = metrics.Render();
  for (const char* line : {R"(coap_agent_things{status="online"} 3)", R"(coap_agent_things{status="error"} 1)",
                                  R"(coap_agent_things{status="offline"} 0)", R"(coap_agent_things{status="warning"} 0)",
                                  R"(coap_agent_things{status="odd \"one\"\n"} 2)"}) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nnot in:\n" << text;
  }
  now = {{"online", 1}};
  EXPECT_TRUE(HasLine(metrics.Render(), R"(coap_agent_things{status="online"} 1)"));
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Counter counter;
  Histogram histogram({0.001});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share both objects without a lock, so a lost update would leave a total below 4
    // * 10000 = 40000.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.Add();
        histogram.Observe(1ms);
      }
    });
  }
  // Joining first makes sure the writes are finished before the totals are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), 40000u);
  EXPECT_EQ(histogram.Take().count, 40000u);
}

}  // namespace
