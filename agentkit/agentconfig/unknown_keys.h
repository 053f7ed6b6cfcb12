// Configuration-file keys the agent does not read. The file stays accepted (other programs may
// share it), but each such key is reported once the logger exists, with the known key it most
// resembles, so that a typo does not silently fall back to a default.
#ifndef AGENTKIT_AGENTCONFIG_UNKNOWN_KEYS_H_
#define AGENTKIT_AGENTCONFIG_UNKNOWN_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "agentkit/agentconfig/config.h"

namespace agentkit::agentconfig {

// The keys the agent reads from a configuration file, in lower case.
const std::vector<std::string>& KnownFileKeys();

// Edit distance of `a` and `b`: insertions, deletions, substitutions and swaps of two
// neighbouring characters each count 1.
size_t EditDistance(std::string_view a, std::string_view b);

// The known key closest to `key` (compared in lower case, without a leading "coap_" of the
// environment's names), or "" when none is close: within a third of the known key's length
// in edits, at least one. Ties go to the earlier key.
std::string ClosestKnownKey(std::string_view key);

// The keys of `fileKeys` (as written in the file) that are not known, each with its closest
// known key, in the order given.
std::vector<UnknownKey> FindUnknownKeys(const std::vector<std::string>& fileKeys);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_UNKNOWN_KEYS_H_
