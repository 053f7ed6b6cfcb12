// Text helpers for data that crosses into logs and gateway messages, both of which must
// carry valid UTF-8.
#ifndef AGENTKIT_UTILS_TEXT_H_
#define AGENTKIT_UTILS_TEXT_H_

#include <string>
#include <string_view>

namespace agentkit::utils {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence written as "\xNN"
// (lower-case hex); valid text comes back unchanged.
std::string EscapeInvalidUtf8(std::string_view text);

}  // namespace agentkit::utils

#endif  // AGENTKIT_UTILS_TEXT_H_
