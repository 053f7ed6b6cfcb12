#include "tools/loadsim/coap_answer.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace tools::loadsim {

namespace {

constexpr uint8_t kConfirmable = 0;
constexpr uint8_t kCodeEmpty = 0x00;
constexpr uint8_t kCodeGet = 0x01;
constexpr uint8_t kCodePut = 0x03;
constexpr uint8_t kCodeChanged = 0x44;           // 2.04
constexpr uint8_t kCodeContent = 0x45;           // 2.05
constexpr uint8_t kCodeBadRequest = 0x80;        // 4.00
constexpr uint8_t kCodeNotFound = 0x84;          // 4.04
constexpr uint8_t kCodeMethodNotAllowed = 0x85;  // 4.05
constexpr unsigned kOptionObserve = 6;
constexpr unsigned kOptionUriPath = 11;
constexpr uint8_t kPayloadMarker = 0xFF;

// Reads an option's extended delta or length (RFC 7252 3.1); false on the reserved nibble 15
// or when the message ends inside it.
bool Extended(unsigned nibble, const uint8_t*& at, const uint8_t* end, unsigned& value) {
  if (nibble < 13) {
    value = nibble;
  } else if (nibble == 13) {
    if (end - at < 1) return false;
    value = 13u + at[0];
    at += 1;
  } else if (nibble == 14) {
    if (end - at < 2) return false;
    value = 269u + (static_cast<unsigned>(at[0]) << 8 | at[1]);
    at += 2;
  } else {
    return false;
  }
  return true;
}

enum class Path { kServed, kUnknown, kMalformed };

// Walks the options from `at` and calls `option(number, value, length)` for each; leaves `at`
// on the payload marker or the end. False when an option is malformed.
template <typename Option>
bool WalkOptions(const uint8_t*& at, const uint8_t* end, Option&& option) {
  unsigned number = 0;
  while (at < end && *at != kPayloadMarker) {
    const unsigned deltaNibble = *at >> 4;
    const unsigned lengthNibble = *at & 0x0F;
    ++at;
    unsigned delta = 0;
    unsigned length = 0;
    if (!Extended(deltaNibble, at, end, delta) || !Extended(lengthNibble, at, end, length)) return false;
    if (static_cast<size_t>(end - at) < length) return false;
    number += delta;
    option(number, at, length);
    at += length;
  }
  return true;
}

// Walks the options: the path must be t/<index>[/...] with index < things (any when 0). Sets
// `observe` to the Observe option's value when there is one, and leaves `at` on the payload
// marker or the end.
Path CheckPath(const uint8_t*& at, const uint8_t* end, uint64_t things, int& observe) {
  size_t segment = 0;
  bool served = true;
  const bool wellFormed = WalkOptions(at, end, [&](unsigned number, const uint8_t* value, unsigned length) {
    if (number == kOptionObserve && length <= 3) {
      uint32_t observed = 0;
      for (unsigned i = 0; i < length; ++i) observed = observed << 8 | value[i];
      observe = static_cast<int>(observed);
    }
    if (number == kOptionUriPath) {
      const std::string_view text(reinterpret_cast<const char*>(value), length);
      if (segment == 0) {
        served = served && text == "t";
      } else if (segment == 1) {
        uint64_t index = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
        served = served && !text.empty() && ec == std::errc() && ptr == text.data() + text.size() &&
                 (things == 0 || index < things);
      }
      ++segment;
    }
  });
  if (!wellFormed) return Path::kMalformed;
  return served && segment >= 2 ? Path::kServed : Path::kUnknown;
}

Reply Reset(const uint8_t* in, uint8_t* out, size_t capacity) {
  if (capacity < 4) return {};
  out[0] = 0x70;  // version 1, reset, no token
  out[1] = kCodeEmpty;
  out[2] = in[2];
  out[3] = in[3];
  return {Answered::kReset, 4};
}

// Writes the Observe option (number 6, the first option) with `sequence` in 3 bytes.
size_t PutObserve(uint8_t* out, uint32_t sequence) {
  out[0] = (kOptionObserve << 4) | 3;
  out[1] = static_cast<uint8_t>(sequence >> 16);
  out[2] = static_cast<uint8_t>(sequence >> 8);
  out[3] = static_cast<uint8_t>(sequence);
  return 4;
}

// Writes the payload marker and the time (or kGarbageBody) at `at`; the end of the message, or
// nullptr when it does not fit.
uint8_t* PutBody(uint8_t* at, uint8_t* end, int64_t nowMicros, bool garbage) {
  if (at >= end) return nullptr;
  *at++ = kPayloadMarker;
  if (garbage) {
    if (static_cast<size_t>(end - at) < kGarbageBody.size()) return nullptr;
    std::memcpy(at, kGarbageBody.data(), kGarbageBody.size());
    return at + kGarbageBody.size();
  }
  auto [ptr, ec] = std::to_chars(reinterpret_cast<char*>(at), reinterpret_cast<char*>(end), nowMicros);
  if (ec != std::errc()) return nullptr;
  return reinterpret_cast<uint8_t*>(ptr);
}

}  // namespace

size_t EncodeNotification(const uint8_t* token, size_t tokenLength, uint16_t mid, uint32_t sequence,
                          int64_t nowMicros, uint8_t* out, size_t capacity, bool garbage) {
  if (capacity < kMaxReplySize || tokenLength > 8) return 0;
  out[0] = static_cast<uint8_t>(0x50 | tokenLength);  // version 1, non-confirmable
  out[1] = kCodeContent;
  out[2] = static_cast<uint8_t>(mid >> 8);
  out[3] = static_cast<uint8_t>(mid);
  std::memcpy(out + 4, token, tokenLength);
  size_t at = 4 + tokenLength;
  at += PutObserve(out + at, sequence & 0xFFFFFF);
  out[at++] = 0x60;  // Content-Format (12 = 6 + 6), empty value: text/plain
  const uint8_t* const end = PutBody(out + at, out + capacity, nowMicros, garbage);
  return end == nullptr ? 0 : static_cast<size_t>(end - out);
}

Reply AnswerDatagram(const uint8_t* in, size_t size, uint64_t things, int64_t nowMicros, uint8_t* out,
                     size_t capacity, const uint32_t* observeSequence, bool garbage) {
  if (size < 4 || (in[0] >> 6) != 1) return {};
  const uint8_t type = (in[0] >> 4) & 0x03;
  if (type != kConfirmable) return {};
  const size_t tokenLength = in[0] & 0x0F;
  const uint8_t code = in[1];
  if (code == kCodeEmpty) return Reset(in, out, capacity);
  if (tokenLength > 8 || size < 4 + tokenLength) return Reset(in, out, capacity);
  if (capacity < kMaxReplySize) return {};

  // An acknowledgement echoing the message id and the token.
  out[0] = static_cast<uint8_t>(0x60 | tokenLength);
  out[2] = in[2];
  out[3] = in[3];
  std::memcpy(out + 4, in + 4, tokenLength);
  size_t at = 4 + tokenLength;

  int observe = -1;
  const uint8_t* options = in + 4 + tokenLength;
  const Path path = CheckPath(options, in + size, things, observe);
  Answered kind;
  if (path == Path::kMalformed) {
    out[1] = kCodeBadRequest;
    kind = Answered::kBadRequest;
  } else if (code != kCodeGet && code != kCodePut) {
    out[1] = kCodeMethodNotAllowed;
    kind = Answered::kMethodNotAllowed;
  } else if (path == Path::kUnknown) {
    out[1] = kCodeNotFound;
    kind = Answered::kNotFound;
  } else if (code == kCodePut) {
    out[1] = kCodeChanged;
    Reply reply{Answered::kChanged, at, observe};
    if (options < in + size) {  // on the payload marker
      reply.payloadOffset = static_cast<size_t>(options + 1 - in);
      reply.payloadSize = size - reply.payloadOffset;
    }
    return reply;
  } else {
    out[1] = kCodeContent;
    if (observeSequence && observe == 0) {
      at += PutObserve(out + at, *observeSequence & 0xFFFFFF);
      out[at++] = 0x60;  // Content-Format (12 = 6 + 6), empty value: text/plain
    } else {
      out[at++] = 0xC0;  // Content-Format (12), empty value: 0, text/plain;charset=utf-8
    }
    const uint8_t* const end = PutBody(out + at, out + capacity, nowMicros, garbage);
    if (end == nullptr) return {};
    at = static_cast<size_t>(end - out);
    kind = Answered::kContent;
  }
  return {kind, at, observe};
}

std::string RequestPath(const uint8_t* in, size_t size) {
  if (size < 4 || (in[0] >> 6) != 1 || in[1] == kCodeEmpty || in[1] >= 0x20) return {};
  const size_t tokenLength = in[0] & 0x0F;
  if (tokenLength > 8 || size < 4 + tokenLength) return {};
  std::string path;
  const uint8_t* at = in + 4 + tokenLength;
  const bool wellFormed = WalkOptions(at, in + size, [&](unsigned number, const uint8_t* value, unsigned length) {
    if (number != kOptionUriPath) return;
    if (!path.empty()) path += '/';
    path.append(reinterpret_cast<const char*>(value), length);
  });
  return wellFormed ? path : std::string();
}

}  // namespace tools::loadsim
