// The settings store: one place that answers "what is the value of key K", merging the
// command line, the environment, a configuration file and defaults. Keys are
// case-insensitive. For each key the first source that has a value wins:
//
//   1. the option, when it was given on the command line;
//   2. the environment variable PREFIX_KEY (upper-cased, hyphens kept), when automatic
//      environment lookup is on and the variable is set and not empty;
//   3. the configuration file, when it holds the key with a value other than null;
//   4. the default set with SetDefault;
//   5. the option's built-in default.
//
// A key is "known" when it is a bound option, has a default, or appears in the file; Keys()
// lists them. The environment alone does not make a key known.
//
// Not thread-safe: the store is filled and read by the start-up sequence only.
#ifndef AGENTKIT_AGENTCONFIG_SETTINGS_H_
#define AGENTKIT_AGENTCONFIG_SETTINGS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/agentconfig/option.h"
#include "agentkit/agentconfig/readers.h"
#include "agentkit/agentconfig/value.h"
#include "agentkit/errors/error.h"

namespace agentkit::agentconfig {

// Cause of the error ReadInConfig returns when no file matches.
extern const Error ErrConfigFileNotFound;

class Settings {
 public:
  // Looks up an environment variable by its full name; nullopt when it is not set.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  // The process environment (getenv).
  static Environment ProcessEnvironment();

  explicit Settings(Environment environment = ProcessEnvironment());

  // The key separator "." and the configuration name "config" are fixed defaults.
  void SetEnvPrefix(std::string_view prefix);
  void AutomaticEnv();
  // The environment variable consulted for `key`: "PREFIX_KEY" upper-cased ("KEY" without a
  // prefix).
  std::string EnvName(std::string_view key) const;
  // The variable `name` of the store's environment, taken as it is (no prefix); nullopt when
  // it is not set.
  std::optional<std::string> Env(const std::string& name) const;

  void SetDefault(std::string_view key, Value value);

  // Binds one option: its built-in default, and its value when it was given explicitly.
  void BindOption(std::string_view key, Value builtinDefault, std::optional<Value> given = std::nullopt);
  // Binds every option of `options`, taking the given ones from `given`.
  void BindOptions(const std::vector<Option>& options, const GivenOptions& given);

  void SetConfigName(std::string_view name);
  const std::string& ConfigName() const { return config_name_; }
  // Adds a directory to search for the configuration file, made absolute against the current
  // directory. An empty directory adds nothing.
  void AddConfigPath(std::string_view directory);
  const std::vector<std::string>& ConfigPathsForTesting() const { return config_paths_; }

  // Finds "<name>.<extension>" in the search directories (directories in the order added,
  // extensions in the order of SupportedExtensions()), reads it with the extension's reader
  // and makes its entries the file layer. On failure the file layer is left as it was.
  Error ReadInConfig();
  // The path of the file read, empty before a successful ReadInConfig.
  const std::string& ConfigFileUsedForTesting() const { return config_file_; }
  // The top-level keys of the file read, as written there, in the order its reader gives them
  // (the file's order; sorted for TOML).
  const std::vector<std::string>& FileKeys() const { return file_keys_; }

  // The resolved value of `key`, nullopt when no source has one.
  std::optional<Value> Get(std::string_view key) const;
  // Get() decoded leniently; a missing or undecodable value gives "" and false.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;

  bool InConfig(std::string_view key) const;
  bool Known(std::string_view key) const;
  std::vector<std::string> Keys() const;

 private:
  std::optional<Value> FromEnvironment(const std::string& key) const;

  Environment environment_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::map<std::string, Value> given_;            // options set on the command line
  std::map<std::string, Value> option_defaults_;  // built-in option defaults
  std::map<std::string, Value> defaults_;
  std::map<std::string, Value> file_;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_;
  std::vector<std::string> file_keys_;
};

// `key` in lower case (ASCII), as the store keeps keys.
std::string FoldKey(std::string_view key);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_SETTINGS_H_
