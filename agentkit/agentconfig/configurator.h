// The agent's configuration: turns the settings store into one validated Config.
#ifndef AGENTKIT_AGENTCONFIG_CONFIGURATOR_H_
#define AGENTKIT_AGENTCONFIG_CONFIGURATOR_H_

#include <string>
#include <utility>

#include "agentkit/agentconfig/config.h"
#include "agentkit/agentconfig/settings.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"

namespace agentkit::agentconfig {

class Configurator {
 public:
  explicit Configurator(Settings loader) : loader_(std::move(loader)) {}

  // The settings store, for registering options, defaults and the environment prefix.
  Settings& Loader() { return loader_; }
  const Settings& Loader() const { return loader_; }

  // Reads the configuration file named by `path` and checks that it does not change the
  // agent type. The configuration name is the file name without (every occurrence of) its
  // extension, and only the file's own directory is searched, for every supported extension
  // in order: the extension written in `path` does not choose the format. A path without a
  // directory part finds nothing.
  Error LoadConfigFile(const std::string& path);

  // Decodes the known settings into a Config and validates it: id, token, type and gateway
  // must not be empty, checked in that order; then the file settings are resolved against
  // the environment's $CREDENTIALS_DIRECTORY (ResolveFilePath) and the TLS files are read and
  // checked (ReadTlsFiles). A failure yields the first error found and no record. The file's
  // keys that no setting reads are listed in the record's UnknownKeys, not refused.
  Result<Config> AgentConfig() const;

 private:
  Settings loader_;
};

// A Configurator with an empty settings store reading the process environment.
Configurator NewConfigurator();
// The same with an injected environment (tests).
Configurator NewConfigurator(Settings::Environment environment);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_CONFIGURATOR_H_
