/*
 * Turns a link-format body into Link values and works out which of them point at a given device.
 * ParseLinkFormat scans the body once with a single index and stops at the first error; it stores
 * targets as written, without checking that they are URIs. LocalPath interprets a target later,
 * when a device is known, and NamesPath compares its result with a path normalised the same way.
 * Names, schemes and hosts go through one ASCII case-insensitive comparison, and no state is kept
 * between calls.
 */
#include "device/coap/link_format.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace device::coap {

using agentkit::Code;
using agentkit::Error;

namespace {

constexpr uint16_t kCoapPort = 5683;
constexpr uint16_t kCoapsPort = 5684;

// Plain range tests, unlike the <cctype> functions, do not depend on the locale and accept
// negative char values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Without the cast, bytes from 0x80 up would be negative where char is signed and count as control
// characters, refusing UTF-8 targets.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// parmname of RFC 5987 (attr-char), with '*' for extended names such as title*.
bool IsNameChar(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("!#$&+-.^_`|~*").find(c) != std::string_view::npos;
}

// ptokenchar of RFC 6690.
bool IsTokenChar(char c) {
  // Comma, semicolon, double quote and backslash are not in this set, so an unquoted value ends at
  // the next separator.
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'()*+-./:<=>?@[]^_`{|}~").find(c) != std::string_view::npos;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes in one pass: "%2F" gives 2 << 4 | 15 = 47, which is '/', and "%2541" gives "%41",
    // not "A". A cut-off "%2" fails the length test and is copied.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Error Malformed(size_t at, std::string_view what) {
  return Error::WithCode(Code::kInvalidArgument, fmt::format("invalid link format at byte {}: {}", at, what));
}

// The scheme of an absolute URI ("coap" of "coap://h/x"); nothing for a relative reference.
std::optional<std::string_view> SchemeOf(std::string_view uri) {
  if (uri.empty() || !IsAlpha(uri.front())) return std::nullopt;
  for (size_t i = 1; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == ':') return uri.substr(0, i);
    // A character that no scheme may hold ends the search, so the colon in "a/b:c" does not make
    // it absolute.
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Hosts as text ignoring case, and IPv6 addresses (with an optional "%zone") by address.
bool SameHost(std::string_view a, std::string_view b) {
  if (EqualsIgnoreCase(a, b)) return true;
  auto split = [](std::string_view host, in6_addr& address, std::string_view& zone) {
    const size_t percent = host.find('%');
    zone = percent == std::string_view::npos ? std::string_view() : host.substr(percent + 1);
    // inet_pton needs a terminated string. It refuses names and IPv4 addresses here, so those
    // match only as text.
    const std::string text(host.substr(0, percent));
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
  };
  in6_addr addressA{}, addressB{};
  std::string_view zoneA, zoneB;
  return split(a, addressA, zoneA) && split(b, addressB, zoneB) &&
         std::memcmp(&addressA, &addressB, sizeof(in6_addr)) == 0 && zoneA == zoneB;
}

}  // namespace

const LinkAttribute* Link::Find(std::string_view name) const {
  for (const LinkAttribute& attribute : attributes) {
    if (EqualsIgnoreCase(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

std::vector<std::string> Link::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const LinkAttribute& attribute : attributes) {
    if (!attribute.value || !EqualsIgnoreCase(attribute.name, name)) continue;
    const std::string& text = *attribute.value;
    size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && IsBlank(text[at])) ++at;
      const size_t start = at;
      while (at < text.size() && !IsBlank(text[at])) ++at;
      // Trailing blanks leave start at the end of the text; the test keeps them from adding an
      // empty value.
      if (at > start) values.emplace_back(text, start, at - start);
    }
  }
  return values;
}

agentkit::Result<std::vector<Link>> ParseLinkFormat(std::string_view body) {
  if (body.size() > kMaxLinkFormatBody) {
    return Error::WithCode(Code::kInvalidArgument, fmt::format("invalid link format: {} bytes, over the {} read",
                                                               body.size(), kMaxLinkFormatBody));
  }
  const size_t n = body.size();
  size_t at = 0;
  auto skipBlanks = [&] {
    while (at < n && IsBlank(body[at])) ++at;
  };

  std::vector<Link> links;
  while (true) {
    skipBlanks();
    if (at == n) break;
    if (body[at] == ',') {  // an empty list element
      ++at;
      continue;
    }
    if (body[at] != '<') return Malformed(at, "expected '<' to open a link");
    // Kept so that a missing '>' is reported at the '<' it belongs to, not at the end of the body.
    const size_t open = at++;
    while (at < n && body[at] != '>') {
      if (body[at] == '<') return Malformed(at, "'<' inside a target (a '>' is missing before it)");
      if (IsControl(body[at])) return Malformed(at, "control character in a target");
      ++at;
    }
    if (at == n) return Malformed(open, "the target has no closing '>'");
    Link link;
    // For "<ab>" at the start of the body, open is 0 and at is 3, so two characters from index 1
    // are taken.
    link.target = std::string(body.substr(open + 1, at - open - 1));
    ++at;

    while (true) {
      skipBlanks();
      if (at == n || body[at] == ',') break;
      if (body[at] != ';') return Malformed(at, "expected ';' or ',' after a link's target or attribute");
      ++at;
      skipBlanks();
      const size_t nameStart = at;
      while (at < n && IsNameChar(body[at])) ++at;
      if (at == nameStart) return Malformed(at, "expected an attribute name after ';'");
      // value stays unset unless an '=' follows, so `obs` and `obs=""` remain different.
      LinkAttribute attribute{std::string(body.substr(nameStart, at - nameStart))};
      skipBlanks();
      if (at < n && body[at] == '=') {
        ++at;
        skipBlanks();
        if (at < n && body[at] == '"') {
          const size_t quote = at++;
          std::string value;
          bool closed = false;
          while (at < n) {
            char c = body[at++];
            if (c == '"') {
              closed = true;
              break;
            }
            if (c == '\\') {
              // A backslash as the last byte has nothing to escape; closed stays false and the
              // value is reported as unterminated.
              if (at == n) break;
              c = body[at++];
            }
            value += c;
          }
          if (!closed) return Malformed(quote, "unterminated quoted value");
          attribute.value = std::move(value);
        } else {
          const size_t valueStart = at;
          while (at < n && IsTokenChar(body[at])) ++at;
          if (at == valueStart) return Malformed(at, "expected a value after '='");
          attribute.value = std::string(body.substr(valueStart, at - valueStart));
        }
      }
      link.attributes.push_back(std::move(attribute));
    }
    links.push_back(std::move(link));
    if (at < n) ++at;  // the ',' after the link
  }
  return links;
}

std::string NormalisePath(std::string_view path) {
  // The slash goes before decoding, so "/a" gives "a" but "%2Fa" keeps its decoded slash as "/a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return PercentDecode(path);
}

std::optional<std::string> LocalPath(const Link& link, const HostPort& device) {
  std::string_view target = link.target;
  // The fragment is cut before the query test, so "/a#x?y" still gives "a".
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.find('?') != std::string_view::npos) return std::nullopt;

  const std::optional<std::string_view> scheme = SchemeOf(target);
  if (!scheme) {
    if (target.starts_with("//")) return std::nullopt;
    return NormalisePath(target);
  }
  uint16_t port = 0;
  if (EqualsIgnoreCase(*scheme, "coap")) {
    port = kCoapPort;
  } else if (EqualsIgnoreCase(*scheme, "coaps")) {
    port = kCoapsPort;
  } else {
    return std::nullopt;
  }
  std::string_view rest = target.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host;
  std::string_view portText;
  if (authority.starts_with('[')) {
    // In "[::1]:5683" the bracket closes at index 4, so host is "::1" and after is ":5683".
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets, such as "::1", splits at its first colon, leaves host
    // empty and is refused below.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!portText.empty()) {  // "host:" is the default port (RFC 3986)
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Each test catches a different input: ec a missing number or one too large for unsigned, end
    // trailing text as in "56x", and the range check 70000, which would wrap to 4464 in uint16_t.
    if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) return std::nullopt;
    port = static_cast<uint16_t>(value);
  }
  const std::string_view deviceHost = device.host.empty() ? std::string_view("127.0.0.1") : device.host;
  // Decoding turns the "%25" before a zone into '%', so "fe80::1%25eth0" matches a device host of
  // "fe80::1%eth0".
  if (port != device.port || !SameHost(PercentDecode(host), deviceHost)) return std::nullopt;
  return NormalisePath(path);
}

bool NamesPath(const Link& link, const HostPort& device, std::string_view path) {
  const std::optional<std::string> local = LocalPath(link, device);
  return local && *local == NormalisePath(path);
}

}  // namespace device::coap
