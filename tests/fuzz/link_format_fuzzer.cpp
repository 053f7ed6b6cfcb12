// Fuzz target: the CoRE Link Format reader and the path matcher. The input is a /.well-known/core
// body as a device would answer it; it is also taken whole as one link's target.
//
// Beyond "no crash, no hang": a refused body fails with InvalidArgument; the links of a parsed
// body, written out again (every value quoted), read back as the same links; attribute values
// split into non-empty words without blanks; decoding a path never makes it longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/coap/link_format.h"

namespace {

using device::coap::HostPort;
using device::coap::Link;
using device::coap::LinkAttribute;

const HostPort kDevices[] = {{"127.0.0.1", 5683}, {"fe80::1", 5684}, {"", 5683}};

std::string Write(const std::vector<Link>& links) {
  std::string out;
  for (const Link& link : links) {
    if (!out.empty()) out += ',';
    out += '<' + link.target + '>';
    for (const LinkAttribute& attribute : link.attributes) {
      out += ';' + attribute.name;
      if (!attribute.value) continue;
      out += "=\"";
      for (char c : *attribute.value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

void CheckMatcher(const Link& link) {
  for (const HostPort& device : kDevices) {
    if (const std::optional<std::string> local = device::coap::LocalPath(link, device)) {
      if (local->size() > link.target.size()) std::abort();
    }
    (void)device::coap::NamesPath(link, device, link.target);
  }
  if (device::coap::NormalisePath(link.target).size() > link.target.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckMatcher(Link{std::string(body)});

  const agentkit::Result<std::vector<Link>> parsed = device::coap::ParseLinkFormat(body);
  if (!parsed.ok()) {
    if (agentkit::CodeOf(parsed.error()) != agentkit::Code::kInvalidArgument) std::abort();
    return 0;
  }
  for (const Link& link : *parsed) {
    CheckMatcher(link);
    for (const LinkAttribute& attribute : link.attributes) {
      if (!link.Has(attribute.name)) std::abort();
      for (const std::string& word : link.Values(attribute.name)) {
        if (word.empty() || word.find_first_of(" \t\r\n") != std::string::npos) std::abort();
      }
    }
  }
  const std::string written = Write(*parsed);
  if (written.size() > device::coap::kMaxLinkFormatBody) return 0;
  const agentkit::Result<std::vector<Link>> again = device::coap::ParseLinkFormat(written);
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
