/*
 * Resolves configuration keys by keeping each source in its own map and searching the maps in
 * order of precedence at lookup time. Because nothing is merged beforehand, defaults, options and
 * the file can be loaded in whatever order, but search directories and the configuration name must
 * be set before ReadInConfig. Keys pass through FoldKey on the way in and on lookup, so the maps
 * hold lower-case keys only. The environment is not stored: Get asks for the variable each time.
 */
#include "agentkit/agentconfig/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace agentkit::agentconfig {

// Only the no-match return wraps this, so a caller can tell an absent file from one that failed to
// read or parse.
const Error ErrConfigFileNotFound = Error::New("config file not found");

namespace {

// Folds keys at every depth, including maps inside lists; text values keep their case. The
// recursion is as deep as the value, which the readers bound.
Value FoldKeys(Value value) {
  if (value.kind == Value::Kind::kMap) {
    for (auto& [k, v] : value.map) {
      k = FoldKey(k);
      v = FoldKeys(std::move(v));
    }
  } else if (value.kind == Value::Kind::kList) {
    for (auto& item : value.list) item = FoldKeys(std::move(item));
  }
  return value;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Settings::Environment Settings::ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Settings::Settings(Environment environment) : environment_(std::move(environment)) {}

void Settings::SetEnvPrefix(std::string_view prefix) { env_prefix_ = std::string(prefix); }

void Settings::AutomaticEnv() { automatic_env_ = true; }

std::string Settings::EnvName(std::string_view key) const {
  if (env_prefix_.empty()) return Upper(key);
  // With prefix "coap", the key "tls-ca" gives "COAP_TLS-CA".
  return Upper(env_prefix_ + "_" + std::string(key));
}

std::optional<std::string> Settings::Env(const std::string& name) const { return environment_(name); }

void Settings::SetDefault(std::string_view key, Value value) { defaults_[FoldKey(key)] = std::move(value); }

void Settings::BindOption(std::string_view key, Value builtinDefault, std::optional<Value> given) {
  std::string k = FoldKey(key);
  option_defaults_[k] = std::move(builtinDefault);
  if (given) {
    given_[k] = std::move(*given);
  } else {
    // Binding a key again without a given value drops the earlier one, so the last binding
    // decides.
    given_.erase(k);
  }
}

void Settings::BindOptions(const std::vector<Option>& options, const GivenOptions& given) {
  for (const Option& option : options) {
    auto it = given.find(option.name);
    BindOption(option.name, option.builtinDefault,
               it == given.end() ? std::nullopt : std::optional<Value>(it->second));
  }
}

void Settings::SetConfigName(std::string_view name) { config_name_ = std::string(name); }

void Settings::AddConfigPath(std::string_view directory) {
  if (directory.empty()) return;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(directory), ec);
  if (ec) absolute = std::filesystem::path(directory);
  // Normalising is purely textual: "/etc/x/../coap" becomes "/etc/coap" without consulting the
  // file system, so the directory need not exist yet.
  std::string dir = absolute.lexically_normal().string();
  // "/etc/coap/" and "/etc/coap" are the same directory.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (const auto& existing : config_paths_) {
    if (existing == dir) return;
  }
  config_paths_.push_back(std::move(dir));
}

// The first regular file found decides: if it cannot be read or parsed, the error is returned and
// no later candidate is tried.
Error Settings::ReadInConfig() {
  for (const auto& dir : config_paths_) {
    for (const auto& extension : SupportedExtensions()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / (config_name_ + "." + extension);
      std::error_code ec;
      // With an error code passed, a missing or inaccessible path yields false instead of
      // throwing, and the search moves on.
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;

      std::ifstream in(candidate, std::ios::binary);
      if (!in) return Error::Format("could not read config file {}: {}", candidate.string(), std::strerror(errno));
      // Read one byte more than allowed: a file that grows while it is read is caught too.
      std::string content(kMaxConfigFileSize + 1, '\0');
      in.read(content.data(), static_cast<std::streamsize>(content.size()));
      // A file shorter than the buffer sets eofbit and failbit, which is the normal case, so only
      // badbit counts as a failure.
      if (in.bad()) {
        return Error::Format("could not read config file {}: {}", candidate.string(), std::strerror(errno));
      }
      // gcount is the number of bytes really read: 1048576 passes the check below, 1048577 means
      // the file is too large.
      content.resize(static_cast<size_t>(in.gcount()));
      if (content.size() > kMaxConfigFileSize) {
        return Error::Format("could not read config file {}: larger than {} bytes", candidate.string(),
                             kMaxConfigFileSize);
      }
      Document document;
      if (Error err = ReaderFor(extension)(content, document)) {
        return Error::Wrap(fmt::format("could not parse config file {}: {}", candidate.string(), err.Text()), err);
      }
      std::map<std::string, Value> file;
      std::vector<std::string> keys;
      for (auto& [key, value] : document) {
        keys.push_back(key);
        // "Id" followed by "ID" ends as one entry "id" with the later value, while the key list
        // keeps both spellings.
        file[FoldKey(key)] = FoldKeys(std::move(value));
      }
      // The members change only after parsing has succeeded, which is what keeps the previous file
      // layer intact on failure.
      file_ = std::move(file);
      file_keys_ = std::move(keys);
      config_file_ = candidate.string();
      return {};
    }
  }
  return Error::Wrap(fmt::format("config file \"{}\" not found in [{}]", config_name_, fmt::join(config_paths_, " ")),
                     ErrConfigFileNotFound);
}

std::optional<Value> Settings::FromEnvironment(const std::string& key) const {
  if (!automatic_env_ || !environment_) return std::nullopt;
  std::optional<std::string> value = environment_(EnvName(key));
  if (!value || value->empty()) return std::nullopt;
  // The value is text whatever type the setting has; GetString and GetBool leave conversion to the
  // decoders.
  return Value::Text(std::move(*value));
}

// Looks up whole top-level keys and does not descend into tables: a TOML table "tls" is one map
// value under "tls", not an entry "tls.ca".
std::optional<Value> Settings::Get(std::string_view key) const {
  std::string k = FoldKey(key);
  if (auto it = given_.find(k); it != given_.end()) return it->second;
  if (auto env = FromEnvironment(k)) return env;
  // A null in the file falls through to the defaults, yet InConfig and Known still count the key.
  if (auto it = file_.find(k); it != file_.end() && !it->second.IsNull()) return it->second;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  if (auto it = option_defaults_.find(k); it != option_defaults_.end()) return it->second;
  return std::nullopt;
}

std::string Settings::GetString(std::string_view key) const {
  std::optional<Value> value = Get(key);
  std::string out;
  if (!value || DecodeText(key, *value, out)) return "";
  return out;
}

bool Settings::GetBool(std::string_view key) const {
  std::optional<Value> value = Get(key);
  bool out = false;
  if (!value || DecodeBool(key, *value, out)) return false;
  return out;
}

bool Settings::InConfig(std::string_view key) const { return file_.count(FoldKey(key)) > 0; }

bool Settings::Known(std::string_view key) const {
  std::string k = FoldKey(key);
  return option_defaults_.count(k) > 0 || defaults_.count(k) > 0 || file_.count(k) > 0;
}

// given_ can be left out because BindOption also records a built-in default for each key it puts
// there. Collecting into a map removes duplicates and returns the keys sorted.
std::vector<std::string> Settings::Keys() const {
  std::map<std::string, bool> keys;
  for (const auto& [k, v] : option_defaults_) keys[k] = true;
  for (const auto& [k, v] : defaults_) keys[k] = true;
  for (const auto& [k, v] : file_) keys[k] = true;
  std::vector<std::string> out;
  for (const auto& [k, v] : keys) out.push_back(k);
  return out;
}

}  // namespace agentkit::agentconfig
