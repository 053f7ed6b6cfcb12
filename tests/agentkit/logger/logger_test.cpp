/*
 * Runs the logger against an in-memory stream and compares the exact text it writes. Create()
 * installs a logger through CreateLogger, Logger objects then write through it, and Lines() and
 * Rest() turn the stream into entries without their time column. Creating a logger writes entries
 * of its own, so tests that count only their own lines empty the stream right after Create().
 */
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agentkit/logger/logger.h"
#include "agentkit/utils/text.h"

namespace agentkit::logger {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  // With debug off this leaves one start entry in out_, with debug on two. A second call adds to
  // the same stream, so earlier text stays until it is cleared.
  void Create(bool debug, std::string token = "", std::string secret = "") {
    agentconfig::Config config;
    config.Gateway = "127.0.0.1:9090";
    config.Debug = debug;
    config.Token = std::move(token);
    config.ControllerSecret = std::move(secret);
    CreateLogger(config, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The line without its time column.
  static std::string Rest(const std::string& line) {
    // The time differs on each run, so only its shape is checked. If it does not match, the line
    // is returned whole and the caller's comparison fails too.
    static const std::regex time(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\t)");
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    return std::regex_replace(line, time, "");
  }

  // The sink refers to this stream, and the fixture is built anew for each test, so a test must
  // call Create() before it logs.
  std::ostringstream out_;
};

TEST_F(LoggerTest, StartEntriesAndLevelFiltering) {
  Create(false);
  Logger().Debug("Hidden");
  Logger().Info("Shown");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Rest(lines[0]), "info\tStarting\t{\"address\": \"127.0.0.1:9090\"}");
  EXPECT_EQ(Rest(lines[1]), "info\tShown");

  out_.str("");
  Create(true);
  Logger().Debug("Visible");
  lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Rest(lines[1]), "debug\tDebug mode");
  EXPECT_EQ(Rest(lines[2]), "debug\tVisible");
}

TEST_F(LoggerTest, FieldTypesAndLevels) {
  Create(true);
  out_.str("");
  const Logger log;
  // Durations are written in seconds: 2s gives 2 and 500ms gives 0.5.
  log.Warn("Restart", Duration("backoff", 2s), Uint("retry", 3));
  log.Warnw("Restart", "backoff", 500ms, "retry", 1u);
  log.Error("Gateway communication error", Err(Error::New("rpc error: \"closed\"")));
  // A tab inside a text is escaped because raw tabs separate the columns. An empty Error still
  // shows its key, with an empty text.
  log.Infow("Types", "text", "a\tb", "int", -4, "flag", true, "none", Error());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Rest(lines[0]), "warn\tRestart\t{\"backoff\": 2, \"retry\": 3}");
  EXPECT_EQ(Rest(lines[1]), "warn\tRestart\t{\"backoff\": 0.5, \"retry\": 1}");
  EXPECT_EQ(Rest(lines[2]), "error\tGateway communication error\t{\"error\": \"rpc error: \\\"closed\\\"\"}");
  EXPECT_EQ(Rest(lines[3]), "info\tTypes\t{\"text\": \"a\\tb\", \"int\": -4, \"flag\": true, \"none\": \"\"}");
}

TEST_F(LoggerTest, ChildLoggersJoinNamesAndPrependFields) {
  Create(true);
  out_.str("");
  const Logger coap = Logger().Named("coap");
  coap.Info("Plain");
  // Names join with a dot, and the fields bound by With() come before those of the call.
  const Logger step = coap.Named("agent.thing").With({Uint("thing-id", 7)});
  step.Debugw("Handle thing creation", "property", "temp");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Rest(lines[0]), "info\tcoap\tPlain");
  EXPECT_EQ(Rest(lines[1]), "debug\tcoap.agent.thing\tHandle thing creation\t{\"thing-id\": 7, \"property\": \"temp\"}");
}

TEST_F(LoggerTest, SecretsNeverReachTheLog) {
  Create(true, "tok", "controller-secret-value");
  out_.str("");
  const Logger log;
  // The short token is masked where it is the entire value, but "tokens are fine", which merely
  // contains it, stays readable. The controller secret is also removed from inside a message.
  log.Infow("Oops", "token", "tok", "value", "tok", "other", "tokens are fine");
  log.Info("Dial failed for controller-secret-value");
  const std::string all = out_.str();
  EXPECT_EQ(all.find("controller-secret-value"), std::string::npos) << all;
  EXPECT_NE(all.find("\"token\": \"[REDACTED]\", \"value\": \"[REDACTED]\", \"other\": \"tokens are fine\""),
            std::string::npos)
      << all;
}

TEST_F(LoggerTest, DeviceBytesAreEscapedAndLinesStayWhole) {
  Create(false);
  out_.str("");
  Logger().Warnw("Bad\npayload", "error", Error::New("bad \xFF byte"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(utils::IsValidUtf8(lines[0]));
  // The message shows one backslash before n. The field shows two before xff, because the stray
  // byte is first spelled as \xff and the quoting then escapes that backslash.
  EXPECT_EQ(Rest(lines[0]), "warn\tBad\\npayload\t{\"error\": \"bad \\\\xff byte\"}");
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  Create(false);
  out_.str("");
  {
    // The jthreads join when this block ends, so the stream is read only after the last write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        const Logger log = Logger().Named("w" + std::to_string(t));
        for (int i = 0; i < 200; ++i) log.Infow("Entry", "n", i, "text", std::string(100, 'x'));
      });
    }
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 800u);
  // The pattern spans the entire entry, so two mixed entries fail even if the count of 4 * 200 =
  // 800 lines still holds.
  static const std::regex whole(R"(^info\tw\d\tEntry\t\{"n": \d+, "text": "x{100}"\}$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(Rest(line), whole)) << line;
}

}  // namespace
}  // namespace agentkit::logger
