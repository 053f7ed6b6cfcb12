#include "agentkit/agentconfig/unknown_keys.h"

#include <algorithm>
#include <limits>

#include "agentkit/agentconfig/settings.h"

namespace agentkit::agentconfig {

const std::vector<std::string>& KnownFileKeys() {
  // The order decides ties between equally close keys: the common settings first.
  static const std::vector<std::string> keys = {
      "id",     "type",   "token",    "gateway",        "debug",     "controller-id", "controller-secret",
      "tls-ca", "tls-cert", "tls-key", "dtls-ca", "dtls-cert", "dtls-key", "metrics-listen", "multicast",
      "reconnect-devices",
  };
  return keys;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows: the one before the previous is needed for swaps.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string ClosestKnownKey(std::string_view key) {
  std::string folded = FoldKey(key);
  // A dotenv file written with the environment's names (COAP_ID=...): the file's keys carry
  // no prefix, so the suggestion is the key without it.
  constexpr std::string_view kEnvPrefix = "coap_";
  if (folded.size() > kEnvPrefix.size() && folded.starts_with(kEnvPrefix)) folded.erase(0, kEnvPrefix.size());
  std::string best;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (const std::string& known : KnownFileKeys()) {
    if (folded == known) return known;
    // A key far longer than every known one cannot be close: skip the quadratic work.
    if (folded.size() > known.size() * 2 + 2) continue;
    const size_t distance = EditDistance(folded, known);
    const size_t limit = std::max<size_t>(1, known.size() / 3);
    if (distance <= limit && distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<UnknownKey> FindUnknownKeys(const std::vector<std::string>& fileKeys) {
  const std::vector<std::string>& known = KnownFileKeys();
  std::vector<UnknownKey> out;
  for (const std::string& key : fileKeys) {
    if (std::find(known.begin(), known.end(), FoldKey(key)) != known.end()) continue;
    out.push_back(UnknownKey{key, ClosestKnownKey(key)});
  }
  return out;
}

}  // namespace agentkit::agentconfig
