// The coap-agent binary against hostile command lines and configuration files: every case
// ends with the status the start-up defines (2 for a command-line error, 1 for a configuration
// file that cannot be loaded), never with a signal.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using tests::support::ChildOptions;
using tests::support::ChildProcess;
using tests::support::ExitStatus;

struct Outcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the agent without any COAP_ variable; every case here ends before the gateway is
// dialled.
Outcome RunAgent(std::vector<std::string> args) {
  ChildOptions options;
  options.args = std::move(args);
  options.unsetPrefixes = {"COAP_"};
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(COAP_AGENT_BINARY, options, &error);
  if (!child) {
    ADD_FAILURE() << error;
    return {};
  }
  std::optional<ExitStatus> status = child->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << "the agent did not end";
  return {status.value_or(ExitStatus{}), child->Stdout(), child->Stderr()};
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Describe(const ExitStatus& status) {
  return status.exited ? "exit " + std::to_string(status.code) : "signal " + std::to_string(status.signal);
}

// A boolean option takes exactly 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False;
// anything else is a command-line error, wherever it stands.
TEST(HostileStartup, BooleanOptionValues) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--debug=2", "--version"}, 2},
      {{"--debug=-1", "--version"}, 2},
      {{"--debug=10", "--version"}, 2},
      {{"--debug=maybe", "--debug=1", "--version"}, 2},
      {{"--version", "--debug=1", "--debug=yes"}, 2},
      {{"--debug=", "--version"}, 2},
      {{"--version=2"}, 2},
      {{"--version=on"}, 2},
      {{"--debug=1", "--version"}, 0},
      {{"--debug=False", "--version"}, 0},
      {{"--debug=T", "--version=TRUE"}, 0},
      {{"--version=t"}, 0},
      {{"--version", "--debug"}, 0},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& arg : c.args) name += arg + " ";
    Outcome outcome = RunAgent(c.args);
    EXPECT_EQ(outcome.status, (ExitStatus{true, c.status, 0})) << name << ": " << Describe(outcome.status);
    if (c.status == 2) {
      EXPECT_NE(outcome.err.find("invalid boolean value"), std::string::npos) << name << outcome.err;
      EXPECT_EQ(outcome.out.find("Version :"), std::string::npos) << name << ": no banner after a parse error";
    }
  }
}

// Configuration files nested too deep for any reader, or too large: status 1 with a message
// naming the file; a flat format takes the brackets as text (then the token is missing).
TEST(HostileStartup, DeepAndLargeConfigurationFiles) {
  const auto deepJson = [](int n) { return "{\"id\": " + Repeat("[", n) + Repeat("]", n) + "}"; };
  const auto deepToml = [](int n) { return "id = " + Repeat("[", n) + "1" + Repeat("]", n) + "\n"; };
  const auto dottedToml = [](int n) { return Repeat("a.", n) + "id = \"x\"\n"; };
  const auto deepYaml = [](int n) { return "id: " + Repeat("[", n) + Repeat("]", n) + "\n"; };
  const auto dashYaml = [](int n) { return "id:\n  " + Repeat("- ", n) + "x\n"; };
  const auto bracketText = [](int n) { return Repeat("[", n) + Repeat("]", n); };
  struct Case {
    std::string file;
    std::string content;
    std::string message;  // after "error loading config file: "; empty: a file that loads
  } cases[] = {
      {"agent.json", deepJson(65), "invalid JSON: nested deeper than 64 levels"},
      {"agent.json", deepJson(20000), "invalid JSON: nested deeper than 64 levels"},
      {"agent.json", deepJson(400000), "invalid JSON: nested deeper than 64 levels"},
      {"agent.toml", deepToml(20000), "invalid TOML: nested deeper than 64 levels"},
      {"agent.toml", dottedToml(300000), "invalid TOML: nested deeper than 64 levels"},
      {"agent.toml", "[" + Repeat("a.", 300000) + "b]\n", "invalid TOML: nested deeper than 64 levels"},
      {"agent.yaml", deepYaml(20000), "invalid YAML: nested deeper than 64 levels"},
      {"agent.yml", dashYaml(300000), "invalid YAML: nested deeper than 64 levels"},
      {"agent.yaml", dashYaml(100), "invalid YAML: nested deeper than 64 levels"},
      {"agent.hcl", "id = " + bracketText(20000) + "\n", "invalid HCL"},
      {"agent.properties", "id = " + bracketText(20000) + "\n", ""},
      {"agent.env", "ID=" + bracketText(20000) + "\n", ""},
      {"agent.ini", "id = " + bracketText(50) + "\n[" + bracketText(20000) + "]\n", "invalid INI"},
      {"agent.json", "{\"id\": \"" + std::string(1 << 20, 'x') + "\"}", "larger than 1048576 bytes"},
      {"agent.yaml", "id: x\n" + std::string(3 << 20, '\n'), "larger than 1048576 bytes"},
      {"agent.ini", "id = x\n" + std::string(1 << 20, ';'), "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    tests::support::TempDir dir;
    const std::string path = dir.Write(c.file, c.content);
    Outcome outcome = RunAgent({"--config-file", path});
    const std::string name = c.file + " of " + std::to_string(c.content.size()) + " bytes";
    EXPECT_EQ(outcome.status, (ExitStatus{true, 1, 0})) << name << ": " << Describe(outcome.status);
    if (c.message.empty()) {
      EXPECT_NE(outcome.err.find("agent configuration error: missing agent token"), std::string::npos)
          << name << ": " << outcome.err.substr(0, 300);
    } else {
      EXPECT_NE(outcome.err.find("error loading config file: "), std::string::npos) << name;
      EXPECT_NE(outcome.err.find(path), std::string::npos) << name << ": the message names the file";
      EXPECT_NE(outcome.err.find(c.message), std::string::npos) << name << ": " << outcome.err.substr(0, 300);
    }
  }
}

}  // namespace
