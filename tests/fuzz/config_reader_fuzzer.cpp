// Fuzz target: one configuration file reader (CONFIG_FORMAT, a file extension) on arbitrary
// file content, then the lenient decoding the settings store applies to every top-level entry.
// A reader must return an error value for bad content, never throw, crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agentkit/agentconfig/readers.h"
#include "agentkit/agentconfig/value.h"

#ifndef CONFIG_FORMAT
#error "CONFIG_FORMAT names the file extension whose reader is fuzzed"
#endif

namespace {

using agentkit::agentconfig::Document;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto reader = agentkit::agentconfig::ReaderFor(CONFIG_FORMAT);
  if (reader == nullptr) std::abort();  // the build names a format the readers do not know

  const std::string_view content(reinterpret_cast<const char*>(data), size);
  Document document;
  const agentkit::Error err = reader(content, document);
  if (err) {
    // A failure names what went wrong.
    if (err.Text().empty()) std::abort();
    return 0;
  }
  for (const auto& [key, value] : document) {
    std::string text;
    bool flag = false;
    (void)agentkit::agentconfig::DecodeText(key, value, text);
    (void)agentkit::agentconfig::DecodeBool(key, value, flag);
  }
  return 0;
}
