// Config: the agent's settings once resolved from options, environment, file and defaults.
#ifndef AGENTKIT_AGENTCONFIG_CONFIG_H_
#define AGENTKIT_AGENTCONFIG_CONFIG_H_

#include <string>
#include <vector>

namespace agentkit::agentconfig {

// TLS on the gateway connection, as read at start-up from the files the settings "tls-ca",
// "tls-cert" and "tls-key" name. Disabled: plain HTTP/2, as without these settings.
struct GatewayTls {
  bool Enabled = false;
  std::string RootCerts;   // PEM CA bundle that verifies the gateway; empty: the system's roots
  std::string CertChain;   // PEM client certificate chain for mutual TLS; empty: none
  std::string PrivateKey;  // PEM private key of CertChain; never logged
};

// A configuration-file key the agent does not read.
struct UnknownKey {
  std::string Key;         // as written in the file
  std::string DidYouMean;  // the closest known key; empty when none is close

  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// The agent's configuration, built once at start-up and passed by value.
struct Config {
  std::string Id;                // settings key "id"
  std::string Type;              // "type"
  std::string Token;             // "token"; never logged
  std::string Gateway;           // "gateway": host:port
  bool Debug = false;            // "debug"
  std::string ControllerId;      // "controller-id"
  std::string ControllerSecret;  // "controller-secret"; never logged
  // The file settings hold the path as opened: a relative one is resolved against
  // $CREDENTIALS_DIRECTORY when that is set (ResolveFilePath).
  std::string TlsCa;             // "tls-ca": path of a PEM CA bundle; turns TLS on
  std::string TlsCert;           // "tls-cert": path of a PEM client certificate chain; turns TLS on
  std::string TlsKey;            // "tls-key": path of the PEM private key of TlsCert
  GatewayTls Tls;                // the content of those files
  // DTLS to devices in certificate mode; read and checked like the gateway's files.
  std::string DtlsCa;            // "dtls-ca": path of the PEM CA bundle device certificates chain to
  std::string DtlsCert;          // "dtls-cert": path of the agent's PEM certificate chain; needs dtls-key
  std::string DtlsKey;           // "dtls-key": path of the PEM private key of DtlsCert
  GatewayTls Dtls;               // the content of those files (Enabled: dtls-ca is set)
  std::string MetricsListen;     // "metrics-listen": host:port of /metrics and /healthz; empty: off
  // Keys of the configuration file that no setting reads, warned about once the logger exists.
  std::vector<UnknownKey> UnknownKeys;
};

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_CONFIG_H_
