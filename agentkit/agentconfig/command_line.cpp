// The only translation unit that includes CLI11: its headers cost seconds per file.
#include "agentkit/agentconfig/command_line.h"

#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <sstream>

#include <CLI/CLI.hpp>

namespace agentkit::agentconfig {
namespace {

// The values a boolean option takes after '='. CLI11 would also take numbers, "yes", "on" and
// the like, and read "2" or "-1" as a boolean: those are errors here.
bool IsBooleanText(std::string_view value) {
  static constexpr std::string_view kAccepted[] = {"1", "t", "T", "TRUE", "true", "True",
                                                   "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view accepted : kAccepted) {
    if (value == accepted) return true;
  }
  return false;
}

}  // namespace

void CommandLine::AddText(std::string name, std::string help, std::string builtinDefault) {
  options_.push_back(Option{std::move(name), Value::Text(std::move(builtinDefault)), std::move(help)});
}

void CommandLine::AddBool(std::string name, std::string help, bool builtinDefault) {
  options_.push_back(Option{std::move(name), Value::Bool(builtinDefault), std::move(help)});
}

ParseResult CommandLine::Parse(const std::vector<std::string>& args) const {
  ParseResult result;
  try {
    CLI::App app("", program_name_);
    app.failure_message(CLI::FailureMessage::help);

    // Storage for the parsed values; a deque keeps references stable while growing.
    std::deque<std::string> texts;
    std::deque<bool> bools;
    std::vector<std::pair<const Option*, CLI::Option*>> bound;
    for (const Option& option : options_) {
      CLI::Option* cli = nullptr;
      if (option.IsBool()) {
        bools.push_back(option.builtinDefault.boolean);
        cli = app.add_flag("--" + option.name, bools.back(), option.help);
      } else {
        texts.push_back(option.builtinDefault.text);
        cli = app.add_option("--" + option.name, texts.back(), option.help);
        cli->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
      bound.emplace_back(&option, cli);
    }

    // "--name=" gives a text option the empty value; the parser would instead take the next
    // argument as the value, so it gets the empty value as a separate argument.
    // A boolean's value is checked here, each occurrence on its own: a later valid one
    // does not excuse an earlier invalid one.
    std::vector<std::string> expanded;
    std::optional<CLI::ValidationError> invalidBoolean;
    bool options_ended = false;
    for (const std::string& arg : args) {
      if (arg == "--") options_ended = true;
      const size_t equals = arg.find('=');
      if (!options_ended && !invalidBoolean && arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        const std::string name = arg.substr(2, equals - 2);
        const std::string value = arg.substr(equals + 1);
        for (const Option& option : options_) {
          if (option.name == name && option.IsBool() && !IsBooleanText(value)) {
            invalidBoolean.emplace("--" + name, "invalid boolean value \"" + value +
                                                    "\" (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)");
          }
        }
      }
      if (!options_ended && arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=') {
        std::string name = arg.substr(2, arg.size() - 3);
        bool text_option = false;
        for (const Option& option : options_) {
          if (option.name == name && !option.IsBool()) text_option = true;
        }
        if (text_option) {
          expanded.push_back("--" + name);
          expanded.emplace_back();
          continue;
        }
      }
      expanded.push_back(arg);
    }
    std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());
    try {
      if (invalidBoolean) throw *invalidBoolean;
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // Covers CLI::CallForHelp too: the usage goes to standard output for a help request,
      // the message and the usage to standard error otherwise.
      std::ostringstream out, err;
      app.exit(e, out, err);
      result.out = out.str();
      result.err = err.str();
      result.exitStatus = kUsageExitStatus;
      return result;
    }

    size_t text_index = 0, bool_index = 0;
    for (const auto& [option, cli] : bound) {
      if (option->IsBool()) {
        bool value = bools[bool_index++];
        if (cli->count() > 0) result.given[option->name] = Value::Bool(value);
      } else {
        std::string& value = texts[text_index++];
        if (cli->count() > 0) result.given[option->name] = Value::Text(value);
      }
    }
  } catch (const std::exception& e) {
    result = ParseResult{};
    result.err = std::string(e.what()) + "\n";
    result.exitStatus = kUsageExitStatus;
  }
  return result;
}

void BaseArguments(CommandLine& commandLine) {
  commandLine.AddText("config-file", "agent's configuration file");
  commandLine.AddText("id", "agent's id generated by the Quillon");
  commandLine.AddText("token", "agent's token generated by the Quillon");
  commandLine.AddText("gateway", "gateway address and port (e.g. 127.0.0.1:9090)");
  commandLine.AddBool("debug", "enable debug mode");
  commandLine.AddBool("version", "obtain agent's version and exit");
  commandLine.AddText("tls-ca", "CA certificates (PEM file) that verify the gateway; turns TLS on");
  commandLine.AddText("tls-cert", "client certificate chain (PEM file) for mutual TLS; needs tls-key");
  commandLine.AddText("tls-key", "private key (PEM file) of tls-cert");
  commandLine.AddText("dtls-ca", "CA certificates (PEM file) that verify devices in DTLS certificate mode");
  commandLine.AddText("dtls-cert", "certificate chain (PEM file) the agent presents to DTLS devices; needs dtls-key");
  commandLine.AddText("dtls-key", "private key (PEM file) of dtls-cert");
  commandLine.AddText("metrics-listen", "serve /metrics and /healthz on this address (e.g. 127.0.0.1:9102); off when empty");
}

}  // namespace agentkit::agentconfig
