// The start-up sequence of the coap-agent binary, run as a child process.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using tests::support::ChildOptions;
using tests::support::ExitStatus;
using tests::support::RunResult;

// The banner, byte for byte. The revision and the build time are stamped from the commit
// built, so they are matched by form rather than copied into this test.
std::string Escaped(const std::string& text) {
  // Each character with a meaning in a regular expression gets a backslash in front; "$&" in the
  // replacement stands for the matched character. "1.2" becomes "1\.2", so the dot in a version
  // matches only a dot.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Built during static initialisation with the help of Escaped. The pattern takes in the blank line
// after the warning, so the text behind the match starts exactly at the first log line.
const std::regex kBanner("^Version : " + Escaped(AGENT_VERSION) +
                         "\nCommit  : ([0-9a-f]{4,40}|unknown)\nBuilt   : \\d\\d\\.\\d\\d\\.\\d{4} "
                         "\\d\\d:\\d\\d:\\d\\d\n\nWarning : This agent is a beta release, and it may "
                         "still have some unexpected behavior\n\n");

// Standard output without its leading banner; fails the test when the banner is missing.
std::string AfterBanner(const std::string& out) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(out, match, kBanner)) << out;
  // Without a banner the whole output is returned, so the checks that follow still run and show
  // what the agent printed.
  return match.empty() ? out : match.suffix().str();
}

// Unlike AfterBanner this records no failure, which lets a test require that the banner is absent.
bool HasBanner(const std::string& out) { return std::regex_search(out, kBanner); }

ExitStatus Exited(int code) { return ExitStatus{true, code, 0}; }

// Runs the agent with `args` and `env` on top of this process's environment without any
// COAP_ variable of its own.
RunResult RunAgent(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   std::string workingDirectory = "") {
  ChildOptions options;
  options.args = std::move(args);
  // A COAP_ variable set in the developer's shell could otherwise supply an id or a token and
  // change the outcome of the tests for missing settings.
  options.unsetPrefixes = {"COAP_"};
  options.env = std::move(env);
  options.workingDirectory = std::move(workingDirectory);
  RunResult result;
  std::string error;
  std::unique_ptr<tests::support::ChildProcess> child = tests::support::ChildProcess::Start(COAP_AGENT_BINARY, options, &error);
  if (!child) {
    ADD_FAILURE() << error;
    // The tests here expect 0, 1 or 2, so 127 cannot pass for an expected status when the child
    // did not start.
    result.status = ExitStatus{true, 127, 0};
    return result;
  }
  // A configured agent goes on to dial the gateway: stop it once the supervisor has taken over.
  if (child->WaitForStdout("\tConnecting to the gateway", std::chrono::seconds(30))) child->Signal(SIGTERM);
  // A configured agent has been sent SIGTERM by now, so status 0 from it means an orderly stop.
  // Runs that fail in the start-up or only print the version end by themselves with their own
  // status.
  std::optional<ExitStatus> status = child->Wait(std::chrono::seconds(30));
  result.timedOut = !status.has_value();
  if (status) result.status = *status;
  // Read after the wait, so that the output includes what the agent writes while it shuts down.
  result.out = child->Stdout();
  result.err = child->Stderr();
  EXPECT_FALSE(result.timedOut);
  return result;
}

// The whole of standard error is one plain-logger line "YYYY/MM/DD HH:MM:SS <message>".
void ExpectFatal(const RunResult& result, const std::string& message) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(result.err, stamp)) << result.err;
  // Only the leading stamp is removed and the rest is compared as a whole, so a second line on
  // standard error fails the check.
  EXPECT_EQ(std::regex_replace(result.err, stamp, ""), message + "\n");
}

// The log lines of the start-up after the banner, each without its time column: the lines
// before the supervisor's first entry (a run stopped by RunAgent then ends with "Exiting").
std::vector<std::string> LogLines(const std::string& out) {
  std::string log = AfterBanner(out);
  std::vector<std::string> lines;
  static const std::regex time(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\t)");
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // A last line without a newline is still taken. When the text does end in one, pos reaches the
    // size and the loop stops without adding an empty line.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    lines.push_back(std::regex_replace(line, time, ""));
    pos = end + 1;
  }
  // The first entry of the supervisor marks the end of the start-up. What comes after it depends
  // on how far the dial got before SIGTERM, so tests cannot compare it exactly.
  auto supervisor = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("info\tConnecting to the gateway\t", 0) == 0;
  });
  if (supervisor != lines.end()) {
    // Checked before the erase, which removes this entry too. For example, "Starting", "Connecting
    // to the gateway" and "Exiting" are reduced to "Starting". A run that never reached the
    // supervisor keeps all its lines.
    EXPECT_EQ(lines.back(), "info\tExiting");
    lines.erase(supervisor, lines.end());
  }
  return lines;
}

// The address used when neither the command line, the environment nor a file names a gateway.
const std::string kStartingDefault = "info\tStarting\t{\"address\": \"127.0.0.1:9090\"}";

// Both the id and the token are missing, but only the id is reported: it is checked first, and the
// first error ends the run.
TEST(Startup, NoConfigurationAtAll) {
  RunResult r = RunAgent({});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(AfterBanner(r.out), "");
  ExpectFatal(r, "agent configuration error: missing agent id");
}

TEST(Startup, IdWithoutToken) {
  RunResult r = RunAgent({"--id", "agent-1"});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(AfterBanner(r.out), "");
  ExpectFatal(r, "agent configuration error: missing agent token");
}

// The two options use the two accepted spellings, with the value as a separate argument and after
// an equals sign.
TEST(Startup, IdAndTokenStartWithTheDefaultGateway) {
  RunResult r = RunAgent({"--id", "agent-1", "--token=secret-token"});
  EXPECT_EQ(r.status, Exited(0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogLines(r.out), std::vector<std::string>{kStartingDefault});
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
}

// The cases fix the precedence: the option --debug=false wins over COAP_DEBUG=true, and an empty
// COAP_DEBUG leaves debug mode off. The lines are compared as a whole, so the "Debug mode" entry
// must come after "Starting" when it is on and be absent when it is off.
TEST(Startup, DebugMode) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool debug;
  } cases[] = {
      {{"--id=a", "--token=t"}, {{"COAP_DEBUG", "true"}}, true},
      {{"--id=a", "--token=t", "--debug"}, {}, true},
      {{"--id=a", "--token=t", "--debug=false"}, {{"COAP_DEBUG", "true"}}, false},
      {{"--id=a", "--token=t"}, {{"COAP_DEBUG", ""}}, false},
  };
  for (const auto& c : cases) {
    RunResult r = RunAgent(c.args, c.env);
    EXPECT_EQ(r.status, Exited(0));
    std::vector<std::string> want{kStartingDefault};
    if (c.debug) want.push_back("debug\tDebug mode");
    EXPECT_EQ(LogLines(r.out), want) << c.args.back();
  }
}

TEST(Startup, VersionEndsBeforeAnyFileIsRead) {
  tests::support::TempDir dir;
  // Read, this file would fail the type check.
  std::string path = dir.Write("agent.yaml", "type: other\n");
  // The version is requested by option and by environment variable, with a file of the wrong type
  // and with one that does not exist. Reading either file would end in status 1 and a message on
  // standard error.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--version", "--config-file", path}, {}},
           {{"--config-file", path}, {{"COAP_VERSION", "true"}}},
           {{"--version"}, {{"COAP_CONFIG-FILE", dir.Path() + "/missing.yaml"}}},
       }) {
    RunResult r = RunAgent(args, env);
    EXPECT_EQ(r.status, Exited(0));
    EXPECT_EQ(AfterBanner(r.out), "");
    EXPECT_EQ(r.err, "");
  }
}

// Help and command-line errors share status 2 and the same usage text. They differ in the stream:
// help goes to standard output, an error to standard error.
TEST(Startup, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--bogus"}, false},
      {{"--debug=maybe"}, false},
      {{"--id"}, false},
      {{"--help"}, true},
      {{"-h"}, true},
  };
  for (const auto& c : cases) {
    RunResult r = RunAgent(c.args);
    EXPECT_EQ(r.status, Exited(2)) << c.args[0];
    // No banner: the parser ends the process first.
    EXPECT_FALSE(HasBanner(r.out));
    // Stricter than the check above, which would also pass for a banner that is damaged or cut
    // short.
    EXPECT_EQ(r.out.find("Version :"), std::string::npos);
    const std::string& usage = c.help ? r.out : r.err;
    for (const char* help : {"agent's configuration file", "agent's id generated by the Quillon",
                             "agent's token generated by the Quillon", "gateway address and port (e.g. 127.0.0.1:9090)",
                             "enable debug mode", "obtain agent's version and exit", "multicast address"}) {
      EXPECT_NE(usage.find(help), std::string::npos) << c.args[0] << ": " << help;
    }
    if (!c.help) {
      // The error must name the option without its value: "--debug=maybe" is looked for as
      // "--debug". Without an equals sign find gives npos, and substr keeps the whole argument.
      EXPECT_NE(r.err.find(c.args[0].substr(0, c.args[0].find('='))), std::string::npos) << r.err;
    }
  }
}

// The file lies in the working directory, yet its bare name is not found; the message shows the
// name without its extension and an empty list of places searched. The same file given as
// "./agent.yaml" is loaded, as its gateway address in the "Starting" entry proves.
TEST(Startup, BareConfigFileNameFindsNothing) {
  tests::support::TempDir dir;
  dir.Write("agent.yaml", "id: from-file\ntoken: file-token\ngateway: 127.0.0.9:1234\n");
  RunResult bare = RunAgent({"--config-file", "agent.yaml"}, {}, dir.Path());
  EXPECT_EQ(bare.status, Exited(1));
  EXPECT_EQ(AfterBanner(bare.out), "");
  ExpectFatal(bare, "error loading config file: config file \"agent\" not found in []");

  RunResult dotted = RunAgent({"--config-file", "./agent.yaml"}, {}, dir.Path());
  EXPECT_EQ(dotted.status, Exited(0));
  EXPECT_EQ(dotted.err, "");
  EXPECT_EQ(LogLines(dotted.out), std::vector<std::string>{"info\tStarting\t{\"address\": \"127.0.0.9:1234\"}"});
}

// Unknown keys do not stop the agent. The warnings follow "Starting" in the order of the file, and
// only the key close to a known one carries a suggestion.
TEST(Startup, UnknownFileKeysAreWarnedAboutOnceTheLoggerExists) {
  tests::support::TempDir dir;
  std::string path = dir.Write("agent.yaml", "id: a\ntoken: t\ngatway: 127.0.0.9:1234\ncolour: blue\n");
  RunResult r = RunAgent({"--config-file", path});
  EXPECT_EQ(r.status, Exited(0));
  EXPECT_EQ(r.err, "");
  // The misspelt key is not read: the agent dials the default gateway.
  EXPECT_EQ(LogLines(r.out),
            (std::vector<std::string>{
                kStartingDefault,
                "warn\tUnknown configuration key\t{\"key\": \"gatway\", \"did-you-mean\": \"gateway\"}",
                "warn\tUnknown configuration key\t{\"key\": \"colour\"}",
            }));
}

// The id and token are valid, so the type is the only reason for the failure.
TEST(Startup, WrongAgentTypeInFile) {
  tests::support::TempDir dir;
  std::string path = dir.Write("agent.json", R"({"id": "a", "token": "t", "type": "other"})");
  RunResult r = RunAgent({"--config-file=" + path});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(AfterBanner(r.out), "");
  ExpectFatal(r, "error loading config file: other is the wrong agent type. The agent type must be: coap");
}

// Without a file the type is not checked: the same value that fails in the test above starts the
// agent normally here.
TEST(Startup, OtherTypeFromEnvironmentWithoutFile) {
  RunResult r = RunAgent({"--id=a", "--token=t"}, {{"COAP_TYPE", "other"}});
  EXPECT_EQ(r.status, Exited(0));
  EXPECT_EQ(LogLines(r.out), std::vector<std::string>{kStartingDefault});
}

// The hyphen of the option name stays in the variable name; it is not turned into an underscore.
// The file is found through COAP_CONFIG-FILE and supplies the id and token, while COAP_GATEWAY
// wins over its gateway: port 7001, not 7000.
TEST(Startup, HyphenatedEnvironmentNames) {
  tests::support::TempDir dir;
  std::string path = dir.Write("agent.toml", "id = \"a\"\ntoken = \"t\"\ngateway = \"127.0.0.5:7000\"\n");
  RunResult r = RunAgent({}, {{"COAP_CONFIG-FILE", path}, {"COAP_GATEWAY", "127.0.0.6:7001"}});
  EXPECT_EQ(r.status, Exited(0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogLines(r.out), std::vector<std::string>{"info\tStarting\t{\"address\": \"127.0.0.6:7001\"}"});
}

// The rest of the configuration is complete, so the run would otherwise start. The address is
// refused before the "Starting" entry is written.
TEST(Startup, UnusableMetricsAddress) {
  RunResult r = RunAgent({"--id", "a", "--token", "t", "--metrics-listen", "localhost"});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(AfterBanner(r.out), "");
  ExpectFatal(r, "metrics endpoint error: invalid metrics listen address \"localhost\": missing port");
}

// The file parses, and the failure comes when the value is converted. That is why the message
// begins with "agent configuration error" and not with "error loading config file". The same word
// given to --debug on the command line ends with status 2 instead.
TEST(Startup, UndecodableFileValue) {
  tests::support::TempDir dir;
  std::string path = dir.Write("agent.yaml", "id: a\ntoken: t\ndebug: maybe\n");
  RunResult r = RunAgent({"--config-file", path});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(AfterBanner(r.out), "");
  ExpectFatal(r, "agent configuration error: 'debug' must be a boolean (true, false, 1 or 0), but it is \"maybe\"");
}

TEST(Startup, SyntaxErrorInFile) {
  tests::support::TempDir dir;
  std::string path = dir.Write("agent.json", "{\"id\": ");
  RunResult r = RunAgent({"--config-file", path});
  EXPECT_EQ(r.status, Exited(1));
  // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters long, so position 20 puts the message
  // directly behind it. Only the beginning is compared, which leaves the parser's own details
  // after "invalid JSON" open; ExpectFatal would need the full text.
  EXPECT_EQ(r.err.find("error loading config file: could not parse config file " + path + ": invalid JSON"), 20u)
      << r.err;
}

}  // namespace
