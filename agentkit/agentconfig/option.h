// A command-line option as the agent registers it: its name (also its settings key), its
// built-in default (whose kind, text or boolean, is the option's type) and its help text.
#ifndef AGENTKIT_AGENTCONFIG_OPTION_H_
#define AGENTKIT_AGENTCONFIG_OPTION_H_

#include <map>
#include <string>

#include "agentkit/agentconfig/value.h"

namespace agentkit::agentconfig {

struct Option {
  std::string name;
  Value builtinDefault;  // Value::Text or Value::Bool
  std::string help;

  bool IsBool() const { return builtinDefault.kind == Value::Kind::kBool; }
};

// The options given explicitly on a command line, by name.
using GivenOptions = std::map<std::string, Value>;

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_OPTION_H_
