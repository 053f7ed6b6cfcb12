/*
 * Collects errors under a reader-writer lock and renders them as one text. RenderErrors takes no
 * lock itself; Return and Error call it while holding the reader lock, so no append can slip in
 * during rendering.
 */
#include "agentkit/utils/multierror.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace agentkit::utils {

using runtime::ReaderLock;
using runtime::WriterLock;

std::string RenderErrors(const std::vector<agentkit::Error>& errors) {
  if (errors.empty()) return "";
  if (errors.size() == 1) return errors.front().Text();
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const auto& error : errors) texts.push_back(error.Text());
  // Makes the text independent of append order: "b" then "a" renders as "2 Errors:", " 1: a" and "
  // 2: b" on three lines.
  std::sort(texts.begin(), texts.end());
  std::string out = fmt::format("{} Errors:", texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "\n{:>2}: {}", i + 1, texts[i]);
  }
  return out;
}

void MultiError::Append(std::initializer_list<agentkit::Error> errors) {
  // One lock covers the whole list, so a reader sees all of it or none.
  WriterLock lock(mu_);
  for (const auto& error : errors) {
    if (error) errors_.push_back(error);
  }
}

bool MultiError::Empty() const {
  ReaderLock lock(mu_);
  return errors_.empty();
}

agentkit::Error MultiError::Return() const {
  ReaderLock lock(mu_);
  if (errors_.empty()) return {};
  return agentkit::Error::Group(RenderErrors(errors_), errors_);
}

std::string MultiError::Error() const {
  ReaderLock lock(mu_);
  return RenderErrors(errors_);
}

}  // namespace agentkit::utils
