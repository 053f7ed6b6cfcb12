/*
 * Drives one CoAP request to its result by queuing datagrams and reacting to the time and input
 * its owner passes in. Start queues the first confirmable message; OnDatagram matches replies by
 * message id or token and passes responses to HandleResponse and HandleBlock2, which ask for a
 * further block or call Finish. OnTimer repeats an unacknowledged message or ends the exchange at
 * a limit. Exchanges given the same MessageLayer draw ids from it, and it lets AnswerStray
 * recognise repeated responses. The owner must collect TakeOutgoing even once the exchange is
 * done, since a last acknowledgement may still be queued.
 */
#include "device/coap/exchange.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;

constexpr uint8_t kContinue = MakeCode(2, 31);

bool Contains(const std::vector<uint16_t>& mids, uint16_t mid) {
  return std::find(mids.begin(), mids.end(), mid) != mids.end();
}

// The top three bits of a code are its class: 2.05 is 69, and 69 >> 5 is 2.
bool IsSuccess(uint8_t code) { return (code >> 5) == 2; }

}  // namespace

uint16_t MessageLayer::TakeMid(TimePoint now) {
  // The 16-bit counter wraps from 65535 to 0. Taking id 4096 stamps block 0 as left; taking id 0
  // after a wrap stamps block (0 + 15) % 16 = 15.
  const uint16_t mid = nextMid++;
  // The block the id opens was checked free by BlockedUntil; the one before it is left now.
  if (mid % kBlockSize == 0) blockLeft[(mid / kBlockSize + kBlocks - 1) % kBlocks] = now;
  return mid;
}

std::optional<TimePoint> MessageLayer::BlockedUntil(TimePoint now, uint16_t needed) const {
  // The blocks that the next `needed` ids enter: each boundary at or after nextMid.
  std::optional<TimePoint> until;
  // Computed in 32 bits so that a range crossing 65535 does not wrap. With nextMid 65000 and 4096
  // needed, end is 69096 and the boundary 65536 maps to block 16 % 16 = 0.
  const uint32_t end = uint32_t{nextMid} + needed;
  // Rounds up to the first boundary, so the block already in use is not checked, while a nextMid
  // lying exactly on a boundary counts as an entry. From 5000 with 4096 needed, only 8192 (block
  // 2) is checked.
  for (uint32_t boundary = (uint32_t{nextMid} + kBlockSize - 1) / kBlockSize * kBlockSize; boundary < end;
       boundary += kBlockSize) {
    const TimePoint left = blockLeft[(boundary / kBlockSize) % kBlocks];
    if (left == TimePoint{} || now >= left + kExchangeLifetime) continue;
    // Every block entered must be free, so the latest release time wins.
    if (!until || left + kExchangeLifetime > *until) until = left + kExchangeLifetime;
  }
  return until;
}

void MessageLayer::RememberAcked(uint16_t mid) {
  // A repeated id takes no second slot; otherwise one device repeating itself would push the other
  // ids out of the ring.
  if (WasAcked(mid)) return;
  ackedMids[ackedNext] = mid;
  ackedNext = (ackedNext + 1) % kAckedRing;
  ackedCount = std::min(ackedCount + 1, kAckedRing);
}

bool MessageLayer::WasAcked(uint16_t mid) const {
  // Searches only the entries in use: unused slots hold 0, which is also a valid message id. Once
  // the ring is full, the oldest id is the one overwritten.
  return std::find(ackedMids.begin(), ackedMids.begin() + static_cast<std::ptrdiff_t>(ackedCount), mid) !=
         ackedMids.begin() + static_cast<std::ptrdiff_t>(ackedCount);
}

std::optional<Datagram> AnswerStray(std::span<const uint8_t> datagram, MessageLayer& endpoint) {
  const std::optional<Message> message = ParseMessage(datagram);
  if (!message) return std::nullopt;
  return AnswerStray(*message, endpoint);
}

std::optional<Datagram> AnswerStray(const Message& message, MessageLayer& endpoint) {
  const bool notification = message.type == MessageType::kNonConfirmable && message.IsResponse() && message.observe;
  if (message.type != MessageType::kConfirmable && !notification) return std::nullopt;
  // Both paths below return a datagram, so it is counted once here.
  ++endpoint.messagesSent;
  // An empty confirmable message is a CoAP ping, which is answered with a reset whatever its id.
  if (!notification && !message.IsEmpty() && endpoint.WasAcked(message.mid)) {
    return EncodeEmpty(MessageType::kAcknowledgement, message.mid);
  }
  return EncodeEmpty(MessageType::kReset, message.mid);
}

Exchange::Exchange(const Settings& settings, Request request, MessageToken token, MessageLayer& endpoint)
    : settings_(settings), request_(std::move(request)), token_(request_.token.value_or(token)), messages_(endpoint) {}

uint8_t Exchange::MethodCode() const {
  switch (request_.method) {
    case Request::Method::kGet:
      return codes::kGet;
    case Request::Method::kPut:
      return codes::kPut;
    case Request::Method::kPing:
      break;
  }
  return codes::kEmpty;
}

void Exchange::Start(TimePoint now) {
  // A second call must not take another message id or move the response deadline.
  if (started_) return;
  started_ = true;
  responseDeadline_ = now + settings_.responseLimit;
  if (IsPing()) {
    inFlight_ = InFlight{};
    inFlight_->mid = messages_.TakeMid(now);
    inFlight_->bytes = EncodeEmpty(MessageType::kConfirmable, inFlight_->mid);
    inFlight_->wait = settings_.ackTimeout;
    inFlight_->next = now + inFlight_->wait;
    sentMids_.push_back(inFlight_->mid);
    Send(inFlight_->bytes);
    return;
  }
  if (request_.method == Request::Method::kPut && request_.body.size() > settings_.maxMessageSize) {
    Finish(Error::Format("request body of {} bytes exceeds the largest message of {} bytes", request_.body.size(),
                         settings_.maxMessageSize));
    return;
  }
  if (Error err = SplitPath(request_.path, segments_)) {
    Finish(err);
    return;
  }
  // A body of exactly 1024 bytes still fits in one message; 1025 bytes go as two blocks.
  if (request_.body.size() > BlockOption{0, false, kPreferredBlockSzx}.Size()) {
    block1_ = true;
    SendBlock1(now);
    return;
  }
  OutgoingMessage message;
  message.code = MethodCode();
  message.uriPath = segments_;
  if (request_.method == Request::Method::kGet) message.observe = request_.observe;
  if (request_.method == Request::Method::kPut) {
    message.contentFormat = request_.contentFormat;
    message.payload = request_.body;
  }
  SendConfirmable(std::move(message), true, now);
}

void Exchange::Send(Datagram datagram) {
  ++messages_.messagesSent;
  outgoing_.push_back(std::move(datagram));
}

void Exchange::SendConfirmable(OutgoingMessage message, bool first, TimePoint now) {
  InFlight flight;
  flight.mid = messages_.TakeMid(now);
  flight.first = first;
  message.type = MessageType::kConfirmable;
  message.mid = flight.mid;
  message.token = token_;
  flight.bytes = Encode(message);
  flight.wait = settings_.ackTimeout;
  flight.next = now + flight.wait;
  // Kept for the life of the exchange, so that a late acknowledgement or reset of an earlier block
  // is still claimed here and not treated as a stray.
  sentMids_.push_back(flight.mid);
  // Queues a copy; the encoded bytes stay in the flight because a repetition must be identical,
  // message id included.
  Send(flight.bytes);
  inFlight_ = std::move(flight);
}

void Exchange::SendBlock1(TimePoint now) {
  const BlockOption size{0, false, block1Szx_};
  BlockOption block;
  block.szx = block1Szx_;
  // The block number counts in units of the current size, so the offset must be a multiple of it.
  // A body of 2500 bytes goes as blocks 0 and 1 of 1024 bytes with `more` set, then block 2 with
  // the last 452.
  block.num = static_cast<uint32_t>(block1Offset_ / size.Size());
  const size_t end = std::min(request_.body.size(), block1Offset_ + size.Size());
  block.more = end < request_.body.size();
  OutgoingMessage message;
  message.code = MethodCode();
  message.uriPath = segments_;
  message.contentFormat = request_.contentFormat;
  message.block1 = block;
  message.size1 = static_cast<uint32_t>(request_.body.size());
  message.payload = std::span<const uint8_t>(request_.body).subspan(block1Offset_, end - block1Offset_);
  SendConfirmable(std::move(message), block1Offset_ == 0, now);
}

void Exchange::SendBlock2Request(uint32_t num, uint8_t szx, TimePoint now) {
  OutgoingMessage message;
  message.code = MethodCode();
  message.uriPath = segments_;
  // A GET repeats its options; a PUT whose final response has a body in blocks asks for the
  // rest without its body (RFC 7959 3.2).
  message.block2 = BlockOption{num, false, szx};
  SendConfirmable(std::move(message), false, now);
}

bool Exchange::OnDatagram(std::span<const uint8_t> datagram, TimePoint now) {
  if (done_ || !started_) return false;
  const std::optional<Message> message = ParseMessage(datagram);
  if (!message) return false;

  if (message->type == MessageType::kAcknowledgement || message->type == MessageType::kReset) {
    // Acknowledgements and resets are matched by message id, because an empty one carries no
    // token.
    if (!Contains(sentMids_, message->mid)) return false;
    if (message->type == MessageType::kReset) {
      if (IsPing()) {
        Finish(Response{});
      } else {
        Finish(Error::New("the device rejected the request with a reset"));
      }
      return true;
    }
    // An acknowledgement of an earlier message, or a repeated one: nothing left to do with it.
    if (!inFlight_ || inFlight_->mid != message->mid || inFlight_->acknowledged) return true;
    inFlight_->acknowledged = true;
    if (IsPing()) {
      Finish(Response{});
      return true;
    }
    // A piggy-backed answer with another token is not a response to this request; the
    // acknowledgement still stands and the exchange waits for the real response.
    if (!message->IsEmpty() && message->IsResponse() &&
        std::equal(message->token.begin(), message->token.end(), token_.begin(), token_.end())) {
      HandleResponse(*message, now);
    }
    return true;
  }

  // A confirmable or non-confirmable message from the device: ours only as a separate response.
  if (IsPing() || !message->IsResponse() ||
      !std::equal(message->token.begin(), message->token.end(), token_.begin(), token_.end())) {
    return false;
  }
  const bool confirmable = message->type == MessageType::kConfirmable;
  if (confirmable) {
    // Queued before the response is handled, so the acknowledgement leaves ahead of any request
    // for the next block. Remembering the id lets AnswerStray acknowledge a repetition that
    // arrives after this exchange has ended.
    Send(EncodeEmpty(MessageType::kAcknowledgement, message->mid));
    messages_.RememberAcked(message->mid);
  }
  if (Contains(responseMids_, message->mid)) return true;  // a repetition: acknowledged again, taken once
  responseMids_.push_back(message->mid);
  // A separate response implies that the request arrived, even when its empty ACK was lost.
  if (inFlight_) inFlight_->acknowledged = true;
  HandleResponse(*message, now);
  return true;
}

void Exchange::HandleResponse(const Message& message, TimePoint now) {
  if (block1_ && !block1Done_) {
    if (message.code == kContinue) {
      const BlockOption sent{static_cast<uint32_t>(block1Offset_ >> (block1Szx_ + 4)), false, block1Szx_};
      // A 2.31 (Continue) to the last block is an error, as no block is left to send.
      const bool lastSent = block1Offset_ + sent.Size() >= request_.body.size();
      // The device confirms the block that starts at the offset just sent, possibly in smaller
      // blocks, in which case it took only the first of those.
      if (!message.block1 || message.block1->szx > 6 || message.block1->Offset() != block1Offset_ || lastSent) {
        Finish(Error::New("the device acknowledged a block that was not sent"));
        return;
      }
      StartTransferClock(now);
      block1Szx_ = std::min(block1Szx_, message.block1->szx);
      // Advances by what the device took. If 1024 bytes went out at offset 0 and it answers with
      // szx 5, the offset becomes 512 and the next message is block 1 of 512 bytes.
      block1Offset_ += std::min(sent.Size(), message.block1->Size());
      SendBlock1(now);
      return;
    }
    // Also set when the device refuses early, which stops the upload. From here on, answers to
    // Block2 requests must not be read as answers to a body block.
    block1Done_ = true;  // any other code is the final response
  }
  HandleBlock2(message, now);
}

void Exchange::HandleBlock2(const Message& message, TimePoint now) {
  const size_t max = settings_.maxMessageSize;
  // The later blocks are asked without Observe (RFC 7959 2.4): the first block's options stand.
  if (!block2_) {
    observe_ = message.observe;
    maxAge_ = message.maxAge;
  }
  if (!message.block2) {
    // Midway through a body, a success without Block2 cannot be joined to the part already held.
    // An error code passes on as the final response, without that part.
    if (block2_ && IsSuccess(message.code)) {
      Finish(Error::New("incomplete response body"));
      return;
    }
    if (message.payload.size() > max) {
      Finish(Error::Format("response body of {} bytes exceeds the largest message of {} bytes",
                           message.payload.size(), max));
      return;
    }
    Finish(Response{message.code, message.payload, observe_, maxAge_});
    return;
  }
  const BlockOption block = *message.block2;
  const size_t total = body_.size() + message.payload.size();
  // The announced total is checked too, so a body that is too large is refused at its first block.
  if (total > max || (message.size2 && *message.size2 > max)) {
    Finish(Error::Format("response body of {} bytes exceeds the largest message of {} bytes",
                         std::max<size_t>(total, message.size2.value_or(0)), max));
    return;
  }
  // The szx test comes first because 7 is reserved and gives no usable size. Blocks must arrive
  // without gaps, and each one but the last must be full, or the next offset would not fall on a
  // block boundary.
  if (block.szx > 6 || block.Offset() != body_.size() || message.payload.size() > block.Size() ||
      (block.more && message.payload.size() != block.Size())) {
    Finish(Error::New("incomplete response body"));
    return;
  }
  body_.insert(body_.end(), message.payload.begin(), message.payload.end());
  if (!block.more) {
    Finish(Response{message.code, std::move(body_), observe_, maxAge_});
    return;
  }
  block2_ = true;
  StartTransferClock(now);
  const uint8_t szx = std::min(block.szx, kPreferredBlockSzx);
  // The bytes held give the next number: 2048 at szx 6 is 2048 >> 10 = block 2. If the device then
  // changes to 64-byte blocks, the same offset is block 32.
  SendBlock2Request(static_cast<uint32_t>(body_.size() >> (szx + 4)), szx, now);
}

void Exchange::StartTransferClock(TimePoint now) {
  // Only the first call sets the limit; later blocks do not extend it.
  if (!transferDeadline_) transferDeadline_ = now + settings_.transferLimit;
}

void Exchange::OnTimer(TimePoint now) {
  if (done_ || !started_) return;
  const bool due = inFlight_ && !inFlight_->acknowledged && now >= inFlight_->next;
  // Tested before the repetition, so the last one still gets its full wait. With an ackTimeout of
  // 2 s and 4 repetitions, a later block goes out at 0, 2, 6, 14 and 30 s and fails at 62 s.
  if (due && inFlight_->retransmissions >= settings_.maxRetransmit) {
    Finish(Error::WithCode(Code::kDeadlineExceeded, inFlight_->first ? "request timed out" : "block-wise transfer timed out"));
    return;
  }
  if (now >= responseDeadline_) {
    Finish(Error::WithCode(Code::kDeadlineExceeded,
                            fmt::format("request timed out: no response within {}ms", settings_.responseLimit.count())));
    return;
  }
  if (transferDeadline_ && now >= *transferDeadline_) {
    Finish(Error::WithCode(Code::kDeadlineExceeded, "block-wise transfer timed out"));
    return;
  }
  if (!due) return;
  ++inFlight_->retransmissions;
  // The first message waits a fixed step longer each time; later blocks double their wait.
  inFlight_->wait = inFlight_->first ? settings_.ackTimeout + inFlight_->retransmissions * settings_.retransmitStep
                                       : inFlight_->wait * 2;
  // Counted from this call and not from the planned time, so a late timer delays the repetitions
  // after it instead of bunching them.
  inFlight_->next = now + inFlight_->wait;
  Send(inFlight_->bytes);
}

void Exchange::OnFailure(Error error) { Finish(std::move(error)); }

std::optional<uint16_t> Exchange::AwaitedMid() const {
  if (done_ || !inFlight_ || inFlight_->acknowledged) return std::nullopt;
  return inFlight_->mid;
}

std::vector<Datagram> Exchange::TakeOutgoing() { return std::exchange(outgoing_, {}); }

std::optional<TimePoint> Exchange::Deadline() const {
  if (done_ || !started_) return std::nullopt;
  TimePoint deadline = responseDeadline_;
  if (transferDeadline_) deadline = std::min(deadline, *transferDeadline_);
  // Once the message is acknowledged, only the overall limits remain to wake the owner.
  if (inFlight_ && !inFlight_->acknowledged) deadline = std::min(deadline, inFlight_->next);
  return deadline;
}

// Moves the result out, so it is to be taken once.
RequestResult Exchange::TakeResult() { return std::move(result_); }

void Exchange::Finish(Error error) {
  // The first outcome stands: a failure or timeout reported later cannot replace it. Datagrams
  // already queued are kept.
  if (done_) return;
  done_ = true;
  result_ = std::move(error);
}

void Exchange::Finish(Response response) {
  if (done_) return;
  done_ = true;
  result_ = std::move(response);
}

}  // namespace device::coap
