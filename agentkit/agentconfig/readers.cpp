/*
 * Ties each configuration file extension to the function that parses it. Every extension listed
 * needs a branch in ReaderFor, since ReadInConfig calls the returned pointer directly.
 */
#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {

Error NestedTooDeep(std::string_view format) {
  return Error::Format("invalid {}: nested deeper than {} levels", format, kMaxConfigNesting);
}

// The linear scan keeps an entry at its first position: a=1, b=2, a=3 leaves a=3, b=2. Keys
// differing only in case stay separate here.
void Put(Document& document, std::string key, Value value) {
  for (auto& [k, v] : document) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  document.emplace_back(std::move(key), std::move(value));
}

const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> extensions = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
  return extensions;
}

Reader ReaderFor(std::string_view extension) {
  if (extension == "json") return ReadJson;
  if (extension == "toml") return ReadToml;
  if (extension == "yaml" || extension == "yml") return ReadYaml;
  if (extension == "properties" || extension == "props" || extension == "prop") return ReadProperties;
  if (extension == "hcl") return ReadHcl;
  if (extension == "dotenv" || extension == "env") return ReadDotenv;
  if (extension == "ini") return ReadIni;
  return nullptr;
}

}  // namespace agentkit::agentconfig
