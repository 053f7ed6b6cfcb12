/*
 * Joins a relative file setting to the credentials directory as text, without touching the file
 * system: "/run/c" and "ca.pem" give "/run/c/ca.pem".
 */
#include "agentkit/agentconfig/file_paths.h"

namespace agentkit::agentconfig {

std::string ResolveFilePath(const std::string& path, const std::string& credentialsDirectory) {
  if (path.empty() || path.front() == '/' || credentialsDirectory.empty()) return path;
  if (credentialsDirectory.back() == '/') return credentialsDirectory + path;
  return credentialsDirectory + "/" + path;
}

}  // namespace agentkit::agentconfig
