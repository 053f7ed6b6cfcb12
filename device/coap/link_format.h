// The CoRE Link Format (RFC 6690) a device lists its resources in at /.well-known/core: the
// links read from such a body, and which of them name a path on the device itself. Pure
// functions and values: no I/O.
#ifndef DEVICE_COAP_LINK_FORMAT_H_
#define DEVICE_COAP_LINK_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors/result.h"
#include "device/coap/address.h"

namespace device::coap {

// Content-Format of application/link-format.
inline constexpr uint16_t kLinkFormat = 40;

// The longest body ParseLinkFormat reads; a longer one is refused unread.
inline constexpr size_t kMaxLinkFormatBody = size_t{1} << 20;

// One attribute of a link: `obs` has no value, `rt="a b"` the value `a b` (a quoted value is
// kept without its quotes and backslash escapes, a token value as written).
struct LinkAttribute {
  std::string name;
  std::optional<std::string> value{};
  friend bool operator==(const LinkAttribute&, const LinkAttribute&) = default;
};

struct Link {
  std::string target;  // between '<' and '>', as written (still percent-encoded)
  std::vector<LinkAttribute> attributes{};  // in the order written, repeated names included

  // Attribute names are compared ignoring letter case (ASCII).
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The first attribute named `name`, or nullptr.
  const LinkAttribute* Find(std::string_view name) const;
  // The space-separated values of every attribute named `name`, in order ("rt" of
  // `rt="a b";rt=c` gives a, b, c); an attribute without a value adds none.
  std::vector<std::string> Values(std::string_view name) const;
  friend bool operator==(const Link&, const Link&) = default;
};

// The links of a link-format body, in order; an empty body (or one of blanks only) gives none.
// Spaces, tabs and line breaks are allowed around ',', ';' and '=' and empty list elements
// (",,") are skipped. A body that is not link format is an error with the code InvalidArgument
// saying what is wrong at which byte offset; so is a body over kMaxLinkFormatBody bytes.
// Linear in the body's size.
agentkit::Result<std::vector<Link>> ParseLinkFormat(std::string_view body);

// A path as discovery compares them: one leading '/' removed, then percent-decoded. An escape
// that is not '%' and two hex digits stays as written ("a%zz" stays "a%zz").
std::string NormalisePath(std::string_view path);

// The normalised path (NormalisePath) of the resource `link` names on `device`: of a relative
// target, of an absolute coap:// or coaps:// URI whose host and port are the device's (default
// ports 5683 and 5684; hosts compared ignoring case, IPv6 literals by address, no name lookup;
// an empty device host is 127.0.0.1). Nothing for a link to another host or port, another
// scheme, a network-path reference ("//host/x"), an empty target or one with a query; a
// fragment is dropped. Anchors and other attributes play no part.
std::optional<std::string> LocalPath(const Link& link, const HostPort& device);

// Whether `link` names the resource at `path` on `device`: LocalPath equals NormalisePath(path).
bool NamesPath(const Link& link, const HostPort& device, std::string_view path);

}  // namespace device::coap

#endif  // DEVICE_COAP_LINK_FORMAT_H_
