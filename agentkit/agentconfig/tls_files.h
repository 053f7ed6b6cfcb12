// Reading the TLS files of the gateway connection at start-up, so that a missing or broken
// file stops the agent with a message naming it instead of failing every dial later.
#ifndef AGENTKIT_AGENTCONFIG_TLS_FILES_H_
#define AGENTKIT_AGENTCONFIG_TLS_FILES_H_

#include <string>
#include <string_view>

#include "agentkit/agentconfig/config.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"

namespace agentkit::agentconfig {

// Reads the files named by `caFile`, `certFile` and `keyFile` (each may be empty) and checks
// that they hold what they should: at least one PEM certificate in the CA bundle and in the
// certificate chain, an unencrypted PEM private key that matches the chain's first
// certificate. A certificate chain needs its key and a key its chain. All three empty gives
// a disabled TlsMaterial. Errors name the setting and the file; they never quote file content.
// `prefix` names the settings: "tls" (tls-ca, ...) or "dtls" (dtls-ca, ...).
Result<TlsMaterial> ReadTlsFiles(const std::string& caFile, const std::string& certFile,
                                const std::string& keyFile, std::string_view prefix = "tls");

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_TLS_FILES_H_
