// Config: the agent's settings once resolved from options, environment, file and defaults.
#ifndef AGENTKIT_AGENTCONFIG_CONFIG_H_
#define AGENTKIT_AGENTCONFIG_CONFIG_H_

#include <string>
#include <vector>

namespace agentkit::agentconfig {

// What a TLS or DTLS peer is checked against and presents, as read at start-up from the files
// of a CA bundle, a certificate chain and its key: the gateway's ("tls-*") and the devices'
// ("dtls-*"). Disabled: the settings are not given.
struct TlsMaterial {
  bool Enabled = false;
  std::string RootCerts;   // PEM CA bundle that verifies the peer; empty: the system's roots
  std::string CertChain;   // PEM certificate chain the agent presents; empty: none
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
  TlsMaterial Tls;                // the content of those files: the gateway connection's TLS
  // DTLS to devices in certificate mode; read and checked like the gateway's files.
  std::string DtlsCa;            // "dtls-ca": path of the PEM CA bundle device certificates chain to
  std::string DtlsCert;          // "dtls-cert": path of the agent's PEM certificate chain; needs dtls-key
  std::string DtlsKey;           // "dtls-key": path of the PEM private key of DtlsCert
  TlsMaterial Dtls;               // the content of those files: the devices' (Enabled: dtls-ca is set)
  std::string MetricsListen;     // "metrics-listen": host:port of /metrics and /healthz; empty: off
  // "reconnect-devices": a thing the agent disconnected because its device was gone is
  // connected again by the agent, with back-off, until the gateway disconnects or deletes it.
  bool ReconnectDevices = false;
  // Keys of the configuration file that no setting reads, warned about once the logger exists.
  std::vector<UnknownKey> UnknownKeys;
};

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_CONFIG_H_
