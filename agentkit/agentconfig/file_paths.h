// Where a file named in the settings is opened. A service manager that hands the agent its
// key files as credentials (systemd's LoadCredential=) copies them into a private directory
// and names it in $CREDENTIALS_DIRECTORY; a relative path in a file setting then names a
// credential, so the configuration never needs the directory's run-time path.
#ifndef AGENTKIT_AGENTCONFIG_FILE_PATHS_H_
#define AGENTKIT_AGENTCONFIG_FILE_PATHS_H_

#include <string>

namespace agentkit::agentconfig {

// The environment variable that names the directory of the credentials.
inline constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";

// `path` as the agent opens it: `credentialsDirectory`/`path` for a relative path when the
// directory is not empty; otherwise `path` unchanged (an absolute path, an empty setting, or
// a relative path opened against the working directory).
std::string ResolveFilePath(const std::string& path, const std::string& credentialsDirectory);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_FILE_PATHS_H_
