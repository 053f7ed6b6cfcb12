// The agent's command line: long options only ("--name value" or "--name=value"; a boolean
// given alone means true, and "--debug=false" works). Parsing never ends the process itself:
// it says whether the process should end and with which output and status.
#ifndef AGENTKIT_AGENTCONFIG_COMMAND_LINE_H_
#define AGENTKIT_AGENTCONFIG_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

#include "agentkit/agentconfig/option.h"

namespace agentkit::agentconfig {

// Status of a command-line error or a help request.
inline constexpr int kUsageExitStatus = 2;

struct ParseResult {
  // Set when the process is to end now with this status, after printing out and err.
  std::optional<int> exitStatus;
  std::string out;  // for standard output (the usage list asked for with --help or -h)
  std::string err;  // for standard error (the parser's message and the usage list)
  GivenOptions given;  // the options given explicitly, by name
};

class CommandLine {
 public:
  explicit CommandLine(std::string programName = "coap-agent") : program_name_(std::move(programName)) {}

  void AddText(std::string name, std::string help, std::string builtinDefault = "");
  void AddBool(std::string name, std::string help, bool builtinDefault = false);

  const std::vector<Option>& Options() const { return options_; }

  // Parses the arguments that follow the program name. An unknown option, a malformed or
  // missing value, an unexpected argument, or a request for help ("--help", "-h") sets
  // exitStatus to kUsageExitStatus.
  ParseResult Parse(const std::vector<std::string>& args) const;

 private:
  std::string program_name_;
  std::vector<Option> options_;
};

// Registers the options every agent has: config-file, id, token, gateway, debug, version, and
// the TLS files of the gateway connection: tls-ca, tls-cert, tls-key; the DTLS files of
// devices: dtls-ca, dtls-cert, dtls-key; and metrics-listen.
void BaseArguments(CommandLine& commandLine);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_COMMAND_LINE_H_
