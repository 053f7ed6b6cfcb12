// Fuzz target: the agent's command-line parser with its base options. The input is the
// argument list, arguments separated by NUL bytes.
//
// Beyond "no crash, no hang": a parse that ends the process says why (help or an error text);
// one that goes on gives only registered options, each with a value of the option's kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/agentconfig/command_line.h"

namespace {

using agentkit::agentconfig::CommandLine;
using agentkit::agentconfig::Value;

// A boolean option's "--name=value" takes only the words 1, t, T, TRUE, true, True, 0, f, F,
// FALSE, false, False.
constexpr bool kCheckBooleanWords = true;

bool IsBooleanWord(std::string_view word) {
  for (std::string_view known : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    if (word == known) return true;
  }
  return false;
}

const CommandLine& BaseCommandLine() {
  static const CommandLine commandLine = [] {
    CommandLine built;
    agentkit::agentconfig::BaseArguments(built);
    return built;
  }();
  return commandLine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back().push_back(static_cast<char>(data[i]));
      }
    }
  }

  const CommandLine& commandLine = BaseCommandLine();
  const agentkit::agentconfig::ParseResult result = commandLine.Parse(args);
  if (result.exitStatus) {
    if (result.out.empty() && result.err.empty()) std::abort();
    return 0;
  }
  for (const auto& [name, value] : result.given) {
    const agentkit::agentconfig::Option* option = nullptr;
    for (const auto& candidate : commandLine.Options()) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) std::abort();  // an option nobody registered
    const Value::Kind expected = option->IsBool() ? Value::Kind::kBool : Value::Kind::kText;
    if (value.kind != expected) std::abort();
  }
  if (kCheckBooleanWords) {
    for (const auto& arg : args) {
      for (const auto& option : commandLine.Options()) {
        const std::string prefix = "--" + option.name + "=";
        if (option.IsBool() && arg.starts_with(prefix) && !IsBooleanWord(std::string_view(arg).substr(prefix.size()))) {
          std::abort();  // the parse went on with a boolean option's value that is not a boolean word
        }
      }
    }
  }
  return 0;
}
