#include "agentkit/agentconfig/configurator.h"

#include <optional>
#include <string_view>

#include "agentkit/agentconfig/file_paths.h"
#include "agentkit/agentconfig/tls_files.h"
#include "agentkit/agentconfig/unknown_keys.h"
#include "agentkit/errors/errors.h"

namespace agentkit::agentconfig {
namespace {

// Splits `path` after its last '/': ("dir/", "name.ext"); no directory gives "".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The file name with every occurrence of its extension (from its last dot) removed.
std::string StripExtension(const std::string& file) {
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) return file;
  std::string extension = file.substr(dot);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t found = file.find(extension, pos);
    if (found == std::string::npos) break;
    out.append(file, pos, found - pos);
    pos = found + extension.size();
  }
  out.append(file, pos, std::string::npos);
  return out;
}

// Decodes `key` into `field` when the store knows the key; unknown keys leave it as it is.
Error DecodeTextKey(const Settings& loader, std::string_view key, std::string& field) {
  if (!loader.Known(key)) return {};
  std::optional<Value> value = loader.Get(key);
  if (!value) return {};
  return DecodeText(key, *value, field);
}

Error DecodeBoolKey(const Settings& loader, std::string_view key, bool& field) {
  if (!loader.Known(key)) return {};
  std::optional<Value> value = loader.Get(key);
  if (!value) return {};
  return DecodeBool(key, *value, field);
}

// A setting that names a file the agent reads at start-up, and its field.
struct FileSetting {
  std::string_view key;
  std::string Config::*field;
};

// Every file setting, in field order. Each is read and resolved the same way: a relative path
// names a credential when the service manager hands the agent some (ResolveFilePath).
constexpr FileSetting kFileSettings[] = {
    {"tls-ca", &Config::TlsCa},
    {"tls-cert", &Config::TlsCert},
    {"tls-key", &Config::TlsKey},
    {"dtls-ca", &Config::DtlsCa},
    {"dtls-cert", &Config::DtlsCert},
    {"dtls-key", &Config::DtlsKey},
};

}  // namespace

Configurator NewConfigurator() { return Configurator(Settings()); }

Configurator NewConfigurator(Settings::Environment environment) {
  return Configurator(Settings(std::move(environment)));
}

Error Configurator::LoadConfigFile(const std::string& path) {
  std::string type = loader_.GetString("type");
  if (type.empty()) return Error::New("you must specify a default agent type");

  auto [dir, file] = SplitPath(path);
  std::string name = StripExtension(file);
  if (!name.empty()) loader_.SetConfigName(name);
  loader_.AddConfigPath(dir);
  if (Error err = loader_.ReadInConfig()) return err;

  std::string now = loader_.GetString("type");
  if (!now.empty() && now != type) {
    return Error::Format("{} is the wrong agent type. The agent type must be: {}", now, type);
  }
  return {};
}

Result<Config> Configurator::AgentConfig() const {
  Config config;
  // Field order of Config. controller-id and controller-secret have neither option nor
  // default: they are known, and so decoded, only when the file holds them.
  Error err = DecodeTextKey(loader_, "id", config.Id);
  if (!err) err = DecodeTextKey(loader_, "type", config.Type);
  if (!err) err = DecodeTextKey(loader_, "token", config.Token);
  if (!err) err = DecodeTextKey(loader_, "gateway", config.Gateway);
  if (!err) err = DecodeBoolKey(loader_, "debug", config.Debug);
  if (!err) err = DecodeTextKey(loader_, "controller-id", config.ControllerId);
  if (!err) err = DecodeTextKey(loader_, "controller-secret", config.ControllerSecret);
  for (const FileSetting& setting : kFileSettings) {
    if (!err) err = DecodeTextKey(loader_, setting.key, config.*setting.field);
  }
  if (!err) err = DecodeTextKey(loader_, "metrics-listen", config.MetricsListen);
  if (!err) err = DecodeBoolKey(loader_, "reconnect-devices", config.ReconnectDevices);
  if (err) return err;

  if (config.Id.empty()) return agentkit::ErrMissingId;
  if (config.Token.empty()) return agentkit::ErrMissingToken;
  if (config.Type.empty()) return agentkit::ErrMissingType;
  if (config.Gateway.empty()) return agentkit::ErrMissingGateway;

  const std::string credentials = loader_.Env(kCredentialsDirectoryVariable).value_or("");
  for (const FileSetting& setting : kFileSettings) {
    config.*setting.field = ResolveFilePath(config.*setting.field, credentials);
  }
  Result<TlsMaterial> tls = ReadTlsFiles(config.TlsCa, config.TlsCert, config.TlsKey);
  if (!tls.ok()) return tls.error();
  config.Tls = *std::move(tls);
  // Device certificates are always checked against the agent's own CA, never the system's.
  if (config.DtlsCa.empty() && !config.DtlsCert.empty()) {
    return Error::New("dtls-cert is set without dtls-ca: device certificates are checked against dtls-ca");
  }
  Result<TlsMaterial> dtls = ReadTlsFiles(config.DtlsCa, config.DtlsCert, config.DtlsKey, "dtls");
  if (!dtls.ok()) return dtls.error();
  config.Dtls = *std::move(dtls);
  config.UnknownKeys = FindUnknownKeys(loader_.FileKeys());
  return config;
}

}  // namespace agentkit::agentconfig
