// The request/response exchange on a manual clock against scripted devices, and over a real UDP
// socket against the libcoap-based test device.
#include "device/coap/exchange.h"
#include "device/coap/transport.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/coap/message.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"

namespace device::coap {
namespace {

using agentkit::Code;
using std::chrono::milliseconds;

// Play starts the endpoint's message ids here, so the expected lines can name them: the request is
// "#100", and the request for the next block "#101".
constexpr uint16_t kFirstMid = 100;
// Given to each exchange built in this part. Play checks that every request carries exactly these
// bytes, and the scripted devices echo them through kTokenBytes.
constexpr MessageToken kToken = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
const std::vector<uint8_t> kTokenBytes(kToken.begin(), kToken.end());
// As long as kToken, so a mismatch comes from the contents and not from the length.
const std::vector<uint8_t> kOtherToken = {9, 9, 9, 9, 9, 9, 9, 9};
// Time zero of the manual clock: the milliseconds in the expected lines and in `done_ms` count
// from here. It lies an hour past the clock's epoch, so a default TimePoint is earlier than any
// instant of a script.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);
constexpr uint8_t kContinue = MakeCode(2, 31);

// Text whose blocks can be told apart. Each run of 26 characters holds every letter once (7 and 26
// share no factor), and each run is shifted by one letter from the run before: index 0 gives 'a',
// index 26 gives 'b'. The text repeats only after 676 characters, so a 512 or 1024 byte block that
// is lost, doubled or swapped changes the body a test compares.
std::string Pattern(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Methods that the tests send get their names; the rest is split into the class (upper three bits)
// and the detail (lower five). 69 gives 69 >> 5 = 2 and 69 & 0x1f = 5, hence "2.05".
std::string CodeText(int code) {
  switch (code) {
    case 0:
      return "EMPTY";
    case 1:
      return "GET";
    case 3:
      return "PUT";
    default:
      return fmt::format("{}.{:02}", code >> 5, code & 0x1f);
  }
}

// Number, more flag and size exponent; a block holds 2^(szx + 4) bytes, so "1/0/6" is the second
// block of 1024 bytes and "3/0/5" the fourth of 512.
std::string BlockText(const BlockOption& b) { return fmt::format("{}/{}/{}", b.num, b.more ? 1 : 0, b.szx); }

// What the agent sent, as libcoap reads it: "CON GET #100 /a/b cf=0 b2=1/0/6 b1=... size1=N len=N".
std::string Describe(const Datagram& datagram) {
  // libcoap parses here, not ParseMessage, so an error shared by the project's own encoder and
  // parser can't hide. The type, code and id given here are placeholders that the parse replaces;
  // the size limit of 70000 is above the largest UDP datagram.
  coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, 70000);
  if (!coap_pdu_parse(COAP_PROTO_UDP, datagram.data(), datagram.size(), pdu)) {
    coap_delete_pdu(pdu);
    return "unparsable";
  }
  static const char* const kTypes[] = {"CON", "NON", "ACK", "RST"};
  // The mask keeps the index inside the four entries of kTypes.
  std::string text = fmt::format("{} {} #{}", kTypes[coap_pdu_get_type(pdu) & 3], CodeText(coap_pdu_get_code(pdu)),
                                 coap_pdu_get_mid(pdu));
  coap_opt_iterator_t it;
  coap_option_iterator_init(pdu, &it, COAP_OPT_ALL);
  // Tells the first path segment, which needs a space before its slash, from the later ones. Empty
  // segments stay visible: "a//b" is sent as "a", "" and "b" and reads "/a//b".
  bool path = false;
  while (coap_opt_t* option = coap_option_next(&it)) {
    const uint8_t* value = coap_opt_value(option);
    const unsigned length = coap_opt_length(option);
    // Decoded for every option, though only the numeric ones use it. An option with an empty value
    // decodes to 0, which is how a content format of 0 still shows as "cf=0".
    const unsigned number = coap_decode_var_bytes(value, length);
    switch (it.number) {
      case options::kUriPath:
        text += (path ? "/" : " /") + std::string(reinterpret_cast<const char*>(value), length);
        path = true;
        break;
      case options::kContentFormat:
        text += fmt::format(" cf={}", number);
        break;
      case options::kBlock2:
        text += " b2=" + BlockText(BlockOption::FromValue(number));
        break;
      case options::kBlock1:
        text += " b1=" + BlockText(BlockOption::FromValue(number));
        break;
      case options::kSize1:
        text += fmt::format(" size1={}", number);
        break;
      // An option that no row expects still appears in the text, so the comparison with `sent`
      // fails instead of passing over it.
      default:
        text += fmt::format(" opt{}", it.number);
    }
  }
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data(pdu, &length, &data) && length) text += fmt::format(" len={}", length);
  // `value` and `data` point into the PDU, so it is released only after the text is complete. The
  // early return above releases it as well.
  coap_delete_pdu(pdu);
  return text;
}

// ---- Scripted devices -------------------------------------------------------------------

struct Reply {
  // Counted from the moment the agent's datagram was sent, not from kT0; Play adds the two.
  milliseconds delay{};
  Datagram datagram{};
};
// Answers each datagram the agent sends (requests, ACKs and RSTs alike) with timed replies.
using Device = std::function<std::vector<Reply>(const Message& received)>;

// What a scripted device says, with defaults for the common case: a 2.05 in the acknowledgement,
// carrying the request's token. An acknowledgement must be given the `mid` of the request, or the
// exchange won't claim it. The member initializers let the rows name only the fields that differ.
struct Answer {
  MessageType type = MessageType::kAcknowledgement;
  uint16_t mid = 0;
  uint8_t code = codes::kContent;
  std::string payload{};
  std::optional<BlockOption> block2{};
  std::optional<BlockOption> block1{};
  std::optional<uint32_t> size2{};
  std::vector<uint8_t> token = kTokenBytes;
};

// The payload is only a view into `a`, so the message has to be encoded before the answer goes
// away; callers can therefore pass a temporary.
Datagram Build(const Answer& a) {
  OutgoingMessage m;
  m.type = a.type;
  m.code = a.code;
  m.mid = a.mid;
  m.token = a.token;
  m.block2 = a.block2;
  m.block1 = a.block1;
  m.size2 = a.size2;
  m.payload = std::span(reinterpret_cast<const uint8_t*>(a.payload.data()), a.payload.size());
  return Encode(m);
}

// Lets a device skip the ACKs and resets that the agent sends back to it. A ping is confirmable
// but empty, so it is no request here, and the ping rows test the type themselves.
bool IsRequest(const Message& m) { return m.type == MessageType::kConfirmable && !m.IsEmpty(); }

// Returns no replies, so the exchange moves on only through its timers or the row's events.
Device Silent() {
  return [](const Message&) { return std::vector<Reply>{}; };
}

// Answers every request in its acknowledgement.
Device Piggybacked(uint8_t code, std::string payload) {
  // The lambda keeps its own copies of the code and payload, as it outlives this call. A repeated
  // request would be answered again, since nothing is counted.
  return [=](const Message& m) -> std::vector<Reply> {
    if (!IsRequest(m)) return {};
    return {{milliseconds(10), Build({.mid = m.mid, .code = code, .payload = payload})}};
  };
}

// Acknowledges the first request at once and answers it `after` later in a separate response.
Device Separate(MessageType type, milliseconds after, std::vector<uint8_t> token = kTokenBytes,
                std::vector<milliseconds> repeats = {}) {
  // `after` and `repeats` are both delays from the request. With 500 and {700} the device
  // acknowledges at 10 ms, answers at 500 and sends the same bytes again at 700. The response has
  // an id of the device's own, 7000, and only the token ties it to the request.
  return [=](const Message& m) -> std::vector<Reply> {
    if (!IsRequest(m)) return {};
    const Datagram response = Build({.type = type, .mid = 7000, .payload = "21.5", .token = token});
    std::vector<Reply> replies = {{milliseconds(10), EncodeEmpty(MessageType::kAcknowledgement, m.mid)},
                                  {after, response}};
    for (milliseconds at : repeats) replies.push_back({at, response});
    return replies;
  };
}

// A resource served block-wise in piggy-backed answers. The n-th request is answered with blocks
// of size exponent szx[n] (the last one repeats) or the smaller size the request asks for;
// `answered` bounds how many requests get an answer at all.
Device BlockWise(std::string body, std::vector<uint8_t> szx, std::optional<uint32_t> size2 = {},
                 size_t answered = SIZE_MAX) {
  // Held by pointer because the device is copied along with its row and the lambda can't change
  // its captures; all copies then count together.
  auto count = std::make_shared<size_t>(0);
  return [=](const Message& m) -> std::vector<Reply> {
    if (!IsRequest(m)) return {};
    // Repetitions count as requests too. With `answered` = 1 the first block is served, and then
    // neither the next request nor its repetitions get an answer.
    const size_t n = (*count)++;
    if (n >= answered) return {};
    uint8_t s = szx[std::min(n, szx.size() - 1)];
    size_t offset = 0;
    if (m.block2) {
      // Never larger than the size asked for, so the offset stays a multiple of the block size.
      // With szx {6, 5} and a request for 1/0/6, the offset is 1024 and s becomes 5.
      s = std::min(s, m.block2->szx);
      offset = m.block2->Offset();
    }
    // Renumbers the block in the size chosen: offset 1024 in blocks of 512 is 1024 >> 9 = 2. The
    // agent must then ask for 3/0/5, not 2/0/6.
    BlockOption block{static_cast<uint32_t>(offset >> (s + 4)), false, s};
    // Shorter than a block at the end of the body. substr throws for an offset past the end, so
    // this relies on the agent asking only for a block that `more` announced.
    const std::string chunk = body.substr(block.Offset(), block.Size());
    // Set only now because it needs the length of the chunk: for 1736 bytes, the block at 1024
    // ends at 1536 and leaves more, while the one at 1536 carries the last 200.
    block.more = block.Offset() + chunk.size() < body.size();
    return {{milliseconds(1), Build({.mid = m.mid, .payload = chunk, .block2 = block, .size2 = size2})}};
  };
}

// Takes a body in Block1 requests, answering each with 2.31 Continue (the first with size
// exponent `first_szx`) and the last with 2.04.
Device BlockSink(uint8_t first_szx) {
  auto count = std::make_shared<size_t>(0);
  return [=](const Message& m) -> std::vector<Reply> {
    // A PUT small enough to go without Block1 gets no answer from this device.
    if (!IsRequest(m) || !m.block1) return {};
    BlockOption block = *m.block1;
    // Only the first answer lowers the size. If the agent sent 0/1/6 and `first_szx` is 5, the
    // answer is 0/1/5: of the 1024 bytes sent, just the first 512 count as taken, so the agent
    // goes on at offset 512 with 1/1/5. Later blocks are echoed as they came.
    if ((*count)++ == 0) block = {0, block.more, std::min(block.szx, first_szx)};
    return {{milliseconds(10), Build({.mid = m.mid, .code = block.more ? kContinue : codes::kChanged, .block1 = block})}};
  };
}

// ---- The table --------------------------------------------------------------------------

struct Event {
  // Counted from kT0, also for replies, whose delay has been added to the time of sending by then.
  milliseconds at{};
  Datagram datagram{};  // delivered when error is 0
  // An errno value; when it is set, the datagram is ignored and the exchange is told of a failure
  // instead.
  int error = 0;      // a socket error
};

Settings Defaults() { return Settings{}; }

// Transmissions at 0, 100 and 250 ms, failure at 450 ms; later blocks at +100, +200 ms.
Settings Fast() { return tests::support::FastCoap(2, milliseconds(20000), milliseconds(10000)); }

Request Get(std::string path) { return {Request::Method::kGet, std::move(path), std::nullopt, {}}; }
// Always a text/plain body, which Describe shows as "cf=0".
Request Put(std::string path, std::string body) {
  return {Request::Method::kPut, std::move(path), kTextPlain, Bytes(body)};
}
Request Ping() { return {Request::Method::kPing, "", std::nullopt, {}}; }

// One scenario for Play and what must come of it. An empty `error` means that success is expected,
// and only then are `code` and `body` compared. Fields left out keep their defaults.
struct Row {
  std::string name{};
  Request request{};
  Device device{};
  std::vector<std::string> sent{};  // "<ms> <description>" of every datagram sent, in order
  // When the exchange ends, which can be earlier than the last datagram: a repeated response is
  // still acknowledged afterwards.
  int done_ms{};
  uint8_t code = 0;  // on success
  std::string body{};
  std::string error{};
  // Compared even when unset, so a row without it demands an error that carries no code, as the
  // reset row does.
  std::optional<Code> error_code{};
  Settings settings = Defaults();
  // Input that no request triggers, such as socket errors; replies of the device are queued beside
  // it.
  std::vector<Event> events = {};
  // Off where the list would be long. The 70000 byte body comes one block per millisecond: 64
  // blocks make exactly 65536 bytes and are accepted, and the 65th, at 65 ms, makes 66560 and ends
  // the exchange.
  bool check_sent = true;
};

struct Outcome {
  std::vector<std::string> sent;
  RequestResult result = agentkit::ErrResultWithoutValue;  // until the exchange ends
  // Negative until the end is seen, so 0 remains a real time for requests refused at the start.
  milliseconds done_at{-1};
  uint64_t messagesSent = 0;
};

// Plays a row without sleeping. Each turn moves `now` to the exchange's deadline or to the next
// queued event, whichever is earlier, hands that to the exchange, and then passes what the
// exchange wants sent to the device, whose replies join the queue. It goes on past the end of the
// exchange until the queue is empty, so late and repeated datagrams are played too.
Outcome Play(const Row& row) {
  Startup();
  MessageLayer endpoint;
  endpoint.nextMid = kFirstMid;
  Exchange exchange(row.settings, row.request, kToken, endpoint);
  std::multimap<milliseconds, Event> queue;  // equal times keep their order of insertion
  for (const Event& e : row.events) queue.emplace(e.at, e);
  TimePoint now = kT0;
  Outcome out;
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(now - kT0); };
  auto send = [&](const std::vector<Datagram>& datagrams) {
    for (const Datagram& d : datagrams) {
      // Logged before the device sees it, so the lines are in the order of sending, ACKs and
      // resets included.
      out.sent.push_back(fmt::format("{} {}", elapsed().count(), Describe(d)));
      const std::optional<Message> m = ParseMessage(d);
      EXPECT_TRUE(m) << "the agent sent an unparsable datagram";
      // EXPECT_TRUE doesn't leave the function, so an empty message has to be skipped here before
      // it is dereferenced.
      if (!m) continue;
      if (IsRequest(*m) && row.request.method != Request::Method::kPing) {
        // Holds for every request of the exchange, the later blocks and the repetitions as well as
        // the first.
        EXPECT_EQ(m->token, kTokenBytes);
      }
      for (Reply& r : row.device(*m)) queue.emplace(elapsed() + r.delay, Event{elapsed() + r.delay, r.datagram});
    }
  };
  // The exchange only queues its datagrams; nothing counts as sent until TakeOutgoing() hands them
  // over, here and after each later input.
  exchange.Start(now);
  send(exchange.TakeOutgoing());
  // The bound stops an exchange that keeps setting deadlines; the check of Done() after the loop
  // then reports it.
  for (int guard = 0; guard < 100000; ++guard) {
    // Looked at before the loop can break, since the last event may be the one that ended the
    // exchange. Only the first sighting counts, so stray datagrams played later don't move the
    // time.
    if (exchange.Done() && out.done_at < milliseconds(0)) out.done_at = elapsed();
    const std::optional<TimePoint> deadline = exchange.Deadline();
    if (queue.empty() && !deadline) break;
    // With equal times the queued event goes first, so an answer that arrives exactly at the
    // deadline still counts.
    if (deadline && (queue.empty() || *deadline < kT0 + queue.begin()->first)) {
      EXPECT_GE(*deadline, now) << "deadline in the past";
      // Keeps the clock from running backwards even when the check above has failed.
      now = std::max(now, *deadline);
      exchange.OnTimer(now);
    } else {
      // Taking the node out of the queue keeps `e` valid to the end of this branch, while send()
      // inserts new replies.
      auto node = queue.extract(queue.begin());
      now = kT0 + node.key();
      const Event& e = node.mapped();
      if (e.error) {
        // Takes the same path a real socket error does in RunExchange, through PlainSocketFailure.
        exchange.OnFailure(PlainSocketFailure(e.error));
      } else if (!exchange.OnDatagram(e.datagram, now)) {
        // What the owner does with a datagram no exchange claims.
        if (std::optional<Datagram> reply = AnswerStray(e.datagram, endpoint)) send({*reply});
      }
    }
    send(exchange.TakeOutgoing());
  }
  EXPECT_TRUE(exchange.Done());
  out.result = exchange.TakeResult();
  out.messagesSent = endpoint.messagesSent;
  return out;
}

// The text is the same at each time, message id included: a repetition must not take a new id, or
// the device couldn't recognise it.
std::vector<std::string> Repeated(std::string what, std::vector<int> at) {
  std::vector<std::string> lines;
  for (int ms : at) lines.push_back(fmt::format("{} {}", ms, what));
  return lines;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Row> Rows() {
  // 1736 = 1024 + 512 + 200: one block at size exponent 6 and, once the device lowers it to 5, two
  // more.
  const std::string big = Pattern(1736);
  std::vector<Row> rows = {
      {.name = "piggy-backed 2.05",
       .request = Get("/temp"),
       .device = Piggybacked(codes::kContent, "21.5"),
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 10,
       .code = codes::kContent,
       .body = "21.5"},
      {.name = "piggy-backed 4.04 is a response like any other",
       .request = Get("a//b"),
       .device = Piggybacked(codes::kNotFound, ""),
       .sent = {"0 CON GET #100 /a//b"},
       .done_ms = 10,
       .code = codes::kNotFound},
      {.name = "empty path sends no Uri-Path",
       .request = Get("/"),
       .device = Piggybacked(codes::kContent, "root"),
       .sent = {"0 CON GET #100"},
       .done_ms = 10,
       .code = codes::kContent,
       .body = "root"},
      {.name = "empty ACK, then a confirmable separate response",
       .request = Get("temp"),
       .device = Separate(MessageType::kConfirmable, milliseconds(500)),
       .sent = {"0 CON GET #100 /temp", "500 ACK EMPTY #7000"},
       .done_ms = 500,
       .code = codes::kContent,
       .body = "21.5"},
      {.name = "a repeated separate response is acknowledged again",
       .request = Get("temp"),
       .device = Separate(MessageType::kConfirmable, milliseconds(500), kTokenBytes, {milliseconds(700)}),
       .sent = {"0 CON GET #100 /temp", "500 ACK EMPTY #7000", "700 ACK EMPTY #7000"},
       .done_ms = 500,
       .code = codes::kContent,
       .body = "21.5"},
      {.name = "empty ACK, then a non-confirmable separate response",
       .request = Get("temp"),
       .device = Separate(MessageType::kNonConfirmable, milliseconds(300)),
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 300,
       .code = codes::kContent,
       .body = "21.5"},
      {.name = "lost ACK: the separate response alone",
       .request = Get("temp"),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             // No acknowledgement comes first, so the token alone has to match. The response ends
             // the exchange and stops the repetitions, though message 100 itself was never
             // acknowledged.
             return {{milliseconds(30), Build({.type = MessageType::kConfirmable, .mid = 7000, .payload = "1"})}};
           },
       .sent = {"0 CON GET #100 /temp", "30 ACK EMPTY #7000"},
       .done_ms = 30,
       .code = codes::kContent,
       .body = "1"},
      {.name = "reset",
       .request = Get("temp"),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             // A reset carries no token; it is matched by the message id of the request.
             return {{milliseconds(10), EncodeEmpty(MessageType::kReset, m.mid)}};
           },
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 10,
       .error = "the device rejected the request with a reset"},
      {.name = "refused port",
       .request = Get("temp"),
       .device = Silent(),
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 1,
       .error = "connection refused",
       .error_code = Code::kUnavailable,
       .events = {{milliseconds(1), {}, ECONNREFUSED}}},
      {.name = "unreachable host",
       .request = Put("temp", "1"),
       .device = Silent(),
       .sent = {"0 CON PUT #100 /temp cf=0 len=1"},
       .done_ms = 3,
       .error = "connection refused",
       .error_code = Code::kUnavailable,
       .events = {{milliseconds(3), {}, EHOSTUNREACH}}},
      {.name = "other socket error",
       .request = Get("temp"),
       .device = Silent(),
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 1,
       .error = "could not send the request",
       .events = {{milliseconds(1), {}, ENOBUFS}}},
      {.name = "silence: the whole retransmission schedule",
       .request = Get("temp"),
       .device = Silent(),
       .sent = Repeated("CON GET #100 /temp", {0, 2000, 5000, 9000, 14000}),
       .done_ms = 20000,
       .error = "request timed out",
       .error_code = Code::kDeadlineExceeded},
      {.name = "answered after one repetition, with the same message id",
       .request = Get("temp"),
       .device =
           [count = std::make_shared<int>(0)](const Message& m) -> std::vector<Reply> {
             // The short circuit leaves the count alone for anything but a request. The
             // transmission at 0 ms is dropped and the one at 2000 answered, which ends the
             // exchange at 2010.
             if (!IsRequest(m) || (*count)++ == 0) return {};
             return {{milliseconds(10), Build({.mid = m.mid, .payload = "late"})}};
           },
       .sent = Repeated("CON GET #100 /temp", {0, 2000}),
       .done_ms = 2010,
       .code = codes::kContent,
       .body = "late"},
      {.name = "a response limit shorter than the retransmission schedule",
       .request = Get("temp"),
       .device = Silent(),
       .sent = Repeated("CON GET #100 /temp", {0, 2000}),
       .done_ms = 4000,
       .error = "request timed out: no response within 4000ms",
       .error_code = Code::kDeadlineExceeded,
       .settings = [] {
         Settings s;
         // The third transmission would be due at 5000 ms, so this limit comes first, after two
         // transmissions.
         s.responseLimit = milliseconds(4000);
         return s;
       }()},
      {.name = "acknowledged, never answered",
       .request = Get("temp"),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             // The acknowledgement at 10 ms ends the repetitions, and only the response limit
             // remains. It counts from the start of the request, not from the acknowledgement: the
             // end is at 30000 ms, not 30010.
             return {{milliseconds(10), EncodeEmpty(MessageType::kAcknowledgement, m.mid)}};
           },
       .sent = {"0 CON GET #100 /temp"},
       .done_ms = 30000,
       .error = "request timed out: no response within 30000ms",
       .error_code = Code::kDeadlineExceeded},
      {.name = "late response with an unknown token is reset",
       .request = Get("temp"),
       .device = Separate(MessageType::kConfirmable, milliseconds(100), kOtherToken),
       .sent = {"0 CON GET #100 /temp", "100 RST EMPTY #7000"},
       .done_ms = 30000,
       .error = "request timed out: no response within 30000ms",
       .error_code = Code::kDeadlineExceeded},
      {.name = "three blocks, the device lowering the size to 512",
       .request = Get("big"),
       .device = BlockWise(big, {6, 5}),
       .sent = {"0 CON GET #100 /big", "1 CON GET #101 /big b2=1/0/6", "2 CON GET #102 /big b2=3/0/5"},
       .done_ms = 3,
       .code = codes::kContent,
       .body = big},
      {.name = "a block other than the one asked for",
       .request = Get("big"),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             // The agent asks for block 1 and gets block 2. Joining it to block 0 would leave a
             // hole of 1024 bytes, so the exchange must fail rather than return a body.
             const uint32_t num = m.block2 ? 2 : 0;
             return {{milliseconds(1), Build({.mid = m.mid, .payload = Pattern(1024), .block2 = BlockOption{num, true, 6}})}};
           },
       .sent = {"0 CON GET #100 /big", "1 CON GET #101 /big b2=1/0/6"},
       .done_ms = 2,
       .error = "incomplete response body"},
      {.name = "stalled block-wise transfer ends at the transfer limit",
       .request = Get("big"),
       .device = BlockWise(Pattern(3000), {6}, std::nullopt, 1),
       .sent = {"0 CON GET #100 /big", "1 CON GET #101 /big b2=1/0/6", "2001 CON GET #101 /big b2=1/0/6"},
       .done_ms = 3001,
       .error = "block-wise transfer timed out",
       .error_code = Code::kDeadlineExceeded},
      {.name = "a later block repeated with doubling waits until they are spent",
       .request = Get("big"),
       .device = BlockWise(Pattern(3000), {6}, std::nullopt, 1),
       .sent = Join({"0 CON GET #100 /big"}, Repeated("CON GET #101 /big b2=1/0/6", {1, 101, 301})),
       .done_ms = 701,
       .error = "block-wise transfer timed out",
       .error_code = Code::kDeadlineExceeded,
       .settings = Fast()},
      {.name = "PUT of 3 KB in blocks with 2.31 Continue",
       .request = Put("sink", Pattern(3072)),
       .device = BlockSink(6),
       .sent = {"0 CON PUT #100 /sink cf=0 b1=0/1/6 size1=3072 len=1024",
                "10 CON PUT #101 /sink cf=0 b1=1/1/6 size1=3072 len=1024",
                "20 CON PUT #102 /sink cf=0 b1=2/0/6 size1=3072 len=1024"},
       .done_ms = 30,
       .code = codes::kChanged},
      {.name = "PUT in blocks, the device lowering the size to 512",
       .request = Put("sink", Pattern(1500)),
       .device = BlockSink(5),
       .sent = {"0 CON PUT #100 /sink cf=0 b1=0/1/6 size1=1500 len=1024",
                "10 CON PUT #101 /sink cf=0 b1=1/1/5 size1=1500 len=512",
                "20 CON PUT #102 /sink cf=0 b1=2/0/5 size1=1500 len=476"},
       .done_ms = 30,
       .code = codes::kChanged},
      {.name = "PUT in blocks refused after its first block",
       .request = Put("sink", Pattern(3000)),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             // A final code for the first block ends the upload at once. It is a response like any
             // other, so the row expects a code and a body, not an error.
             return {{milliseconds(10), Build({.mid = m.mid, .code = MakeCode(4, 13), .payload = "too large"})}};
           },
       .sent = {"0 CON PUT #100 /sink cf=0 b1=0/1/6 size1=3000 len=1024"},
       .done_ms = 10,
       .code = MakeCode(4, 13),
       .body = "too large"},
      {.name = "PUT whose response body comes in blocks",
       .request = Put("sink", "1"),
       .device = BlockWise(Pattern(1100), {6}),
       .sent = {"0 CON PUT #100 /sink cf=0 len=1", "1 CON PUT #101 /sink b2=1/0/6"},
       .done_ms = 2,
       .code = codes::kContent,
       .body = Pattern(1100)},
      {.name = "PUT body above the largest message",
       .request = Put("sink", Pattern(65537)),
       .device = Silent(),
       .sent = {},
       .done_ms = 0,
       .error = "request body of 65537 bytes exceeds the largest message of 65536 bytes"},
      {.name = "invalid path",
       .request = Get("a/" + std::string(256, 'x')),
       .device = Silent(),
       .sent = {},
       .done_ms = 0,
       .error = "invalid path: a segment is longer than 255 bytes"},
      {.name = "response body above the largest message",
       .request = Get("huge"),
       .device = BlockWise(Pattern(70000), {6}),
       .sent = {},
       .done_ms = 65,
       .error = "response body of 66560 bytes exceeds the largest message of 65536 bytes",
       .check_sent = false},
      {.name = "response body above the largest message announced by Size2",
       .request = Get("huge"),
       .device = BlockWise(Pattern(70000), {6}, 70000),
       .sent = {"0 CON GET #100 /huge"},
       .done_ms = 1,
       .error = "response body of 70000 bytes exceeds the largest message of 65536 bytes"},
      {.name = "separate response with a block-wise body, its first block repeated",
       .request = Get("big"),
       .device =
           [first = std::make_shared<bool>(true)](const Message& m) -> std::vector<Reply> {
             if (!IsRequest(m)) return {};
             if (!*first) {
               // Answers the request for block 1, sent at 100 ms, so it arrives at 300. Its 476
               // bytes complete the 1500.
               return {{milliseconds(200),
                        Build({.mid = m.mid, .payload = Pattern(1500).substr(1024), .block2 = BlockOption{1, false, 6}})}};
             }
             *first = false;
             // The first block comes as a separate response under the device's own id, so it needs
             // an ACK before the next block is requested.
             const Datagram block0 = Build({.type = MessageType::kConfirmable,
                                            .mid = 7000,
                                            .payload = Pattern(1500).substr(0, 1024),
                                            .block2 = BlockOption{0, true, 6}});
             // The copy at 150 ms arrives while block 1 is still awaited. It must be acknowledged
             // again, but neither added to the body nor answered with another request for block 1;
             // the expected lines show just the ACK.
             return {{milliseconds(10), EncodeEmpty(MessageType::kAcknowledgement, m.mid)},
                     {milliseconds(100), block0},
                     {milliseconds(150), block0}};
           },
       .sent = {"0 CON GET #100 /big", "100 ACK EMPTY #7000", "100 CON GET #101 /big b2=1/0/6",
                "150 ACK EMPTY #7000"},
       .done_ms = 300,
       .code = codes::kContent,
       .body = Pattern(1500)},
      {.name = "ping answered by a reset",
       .request = Ping(),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             // IsRequest is false for an empty message, so the type is tested directly.
             if (m.type != MessageType::kConfirmable) return {};
             return {{milliseconds(10), EncodeEmpty(MessageType::kReset, m.mid)}};
           },
       .sent = {"0 CON EMPTY #100"},
       .done_ms = 10},
      {.name = "ping answered by an empty ACK",
       .request = Ping(),
       .device =
           [](const Message& m) -> std::vector<Reply> {
             if (m.type != MessageType::kConfirmable) return {};
             // Either empty reply with the ping's id proves that the device is there; this row
             // expects the same success as the reset above.
             return {{milliseconds(10), EncodeEmpty(MessageType::kAcknowledgement, m.mid)}};
           },
       .sent = {"0 CON EMPTY #100"},
       .done_ms = 10},
      {.name = "ping unanswered",
       .request = Ping(),
       .device = Silent(),
       .sent = Repeated("CON EMPTY #100", {0, 2000, 5000, 9000, 14000}),
       .done_ms = 20000,
       .error = "request timed out",
       .error_code = Code::kDeadlineExceeded},
  };
  // A single datagram of each size, header (4), token (8) and payload marker included.
  for (size_t size : {1100, 1153, 8000, 60000, 65535}) {
    // The 13 bytes taken off are the header, token and marker: 1100 leaves a payload of 1087, and
    // 65535 leaves 65522. All of them exceed a 1024 byte block yet come without Block2, so the
    // agent must take them whole.
    rows.push_back({.name = fmt::format("one datagram of {} bytes", size),
                    .request = Get("temp"),
                    .device = Piggybacked(codes::kContent, Pattern(size - 13)),
                    .sent = {"0 CON GET #100 /temp"},
                    .done_ms = 10,
                    .code = codes::kContent,
                    .body = Pattern(size - 13)});
  }
  return rows;
}

TEST(ExchangeTable, DevicesScriptedOnAManualClock) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Outcome out = Play(row);
    if (row.check_sent) {
      EXPECT_EQ(out.sent, row.sent);
    }
    // Covers the replies to stray datagrams as well, since AnswerStray counts on the same
    // MessageLayer.
    EXPECT_EQ(out.messagesSent, out.sent.size()) << "every datagram sent is counted";
    EXPECT_EQ(out.done_at, milliseconds(row.done_ms));
    EXPECT_EQ(out.result.error().Text(), row.error);
    EXPECT_EQ(out.result.error().StatusCode(), row.error_code);
    if (row.error.empty()) {
      EXPECT_EQ(out.result->code, row.code);
      EXPECT_EQ(out.result->BodyText(), row.body);
    }
  }
}

TEST(ExchangeTable, StartsOnlyOnceAndIgnoresInputAfterTheEnd) {
  Startup();
  MessageLayer endpoint;
  Exchange exchange(Defaults(), Get("temp"), kToken, endpoint);
  EXPECT_FALSE(exchange.Deadline()) << "no deadline before Start";
  exchange.Start(kT0);
  // The second call must not queue another copy or take another message id; the size and the
  // deadline below check the outcome.
  exchange.Start(kT0);
  EXPECT_EQ(exchange.TakeOutgoing().size(), 1u);
  EXPECT_EQ(exchange.Deadline(), kT0 + milliseconds(2000));
  // Id 0 matches because `nextMid` was left at its initial value, unlike in Play.
  const Datagram answer = Build({.mid = 0, .payload = "x"});
  ASSERT_TRUE(exchange.OnDatagram(answer, kT0));
  EXPECT_TRUE(exchange.Done());
  EXPECT_FALSE(exchange.Deadline());
  EXPECT_FALSE(exchange.OnDatagram(answer, kT0)) << "a finished exchange claims nothing";
  // A failure or a timer after the end must neither replace the result nor send anything; the
  // checks below still find the body "x".
  exchange.OnFailure(PlainSocketFailure(ECONNREFUSED));
  exchange.OnTimer(kT0 + std::chrono::hours(1));
  EXPECT_TRUE(exchange.TakeOutgoing().empty());
  RequestResult result = exchange.TakeResult();
  EXPECT_FALSE(result.error());
  EXPECT_EQ(result->BodyText(), "x");
}

TEST(ExchangeTable, ClaimsOnlyItsOwnMessages) {
  Startup();
  MessageLayer endpoint;
  // The foreign ACK and RST below use the neighbours of this id, 501 and 499, so an off-by-one in
  // the matching would show.
  endpoint.nextMid = 500;
  Exchange exchange(Defaults(), Get("temp"), kToken, endpoint);
  exchange.Start(kT0);
  // Takes the request itself out, so that the check for an empty queue below sees only what the
  // foreign datagrams caused.
  exchange.TakeOutgoing();
  struct Case {
    std::string name;
    Datagram datagram;
  } foreign[] = {
      {"ACK of another message id", EncodeEmpty(MessageType::kAcknowledgement, 501)},
      {"RST of another message id", EncodeEmpty(MessageType::kReset, 499)},
      {"separate response with another token", Build({.type = MessageType::kConfirmable, .mid = 1, .token = kOtherToken})},
      {"non-confirmable response with no token", Build({.type = MessageType::kNonConfirmable, .mid = 2, .token = {}})},
      {"request from the device with our token", Build({.type = MessageType::kConfirmable, .mid = 3, .code = codes::kGet})},
      {"ping from the device", EncodeEmpty(MessageType::kConfirmable, 4)},
      {"garbage", {0xFF, 0xFF}},
  };
  // Refusing a datagram must leave the exchange as it was: the owner decides what to do with it,
  // as Play does with AnswerStray.
  for (const Case& c : foreign) EXPECT_FALSE(exchange.OnDatagram(c.datagram, kT0)) << c.name;
  EXPECT_TRUE(exchange.TakeOutgoing().empty());
  EXPECT_FALSE(exchange.Done());
  // An ACK of our message with another token acknowledges it but answers nothing.
  EXPECT_TRUE(exchange.OnDatagram(Build({.mid = 500, .payload = "x", .token = kOtherToken}), kT0));
  EXPECT_FALSE(exchange.Done());
  // Before the ACK the deadline was the first repetition, at 2000 ms.
  EXPECT_EQ(exchange.Deadline(), kT0 + milliseconds(30000)) << "no more retransmissions, only the response limit";
}

TEST(MessageLayer, MessageIdsWrapAndTheAcknowledgedRingKeepsTheRecentOnes) {
  MessageLayer endpoint;
  // The last 16-bit id, so the next one wraps to 0.
  endpoint.nextMid = 0xFFFF;
  EXPECT_EQ(endpoint.TakeMid(kT0), 0xFFFF);
  EXPECT_EQ(endpoint.TakeMid(kT0), 0);
  // One id more than the ring holds: only id 1 drops out, and all the later ones must still be
  // found.
  for (uint16_t mid = 1; mid <= MessageLayer::kAckedRing + 1; ++mid) endpoint.RememberAcked(mid);
  EXPECT_FALSE(endpoint.WasAcked(1)) << "the oldest is forgotten";
  for (uint16_t mid = 2; mid <= MessageLayer::kAckedRing + 1; ++mid) EXPECT_TRUE(endpoint.WasAcked(mid)) << mid;
  // TakeMid handed out 0 above, but an id taken for sending is not an id acknowledged.
  EXPECT_FALSE(endpoint.WasAcked(0));
}

TEST(MessageLayer, StrayDatagramsGetAnAckAResetOrNothing) {
  Startup();
  MessageLayer endpoint;
  // The cases reuse id 42 in different kinds of message, to show that the id alone doesn't earn an
  // ACK: only a confirmable response gets one, while a ping with the same id gets a reset.
  endpoint.RememberAcked(42);
  struct Case {
    std::string name;
    Datagram datagram;
    std::optional<Datagram> reply;
  } cases[] = {
      {"repeated separate response", Build({.type = MessageType::kConfirmable, .mid = 42}),
       EncodeEmpty(MessageType::kAcknowledgement, 42)},
      {"unknown confirmable response", Build({.type = MessageType::kConfirmable, .mid = 43}),
       EncodeEmpty(MessageType::kReset, 43)},
      {"ping from the device", EncodeEmpty(MessageType::kConfirmable, 42), EncodeEmpty(MessageType::kReset, 42)},
      {"non-confirmable", Build({.type = MessageType::kNonConfirmable, .mid = 42}), std::nullopt},
      {"ACK", Build({.mid = 42}), std::nullopt},
      {"RST", EncodeEmpty(MessageType::kReset, 42), std::nullopt},
      {"unparsable", {0x40, 0x45}, std::nullopt},
  };
  uint64_t replies = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerStray(c.datagram, endpoint), c.reply) << c.name;
    if (c.reply) ++replies;
  }
  // Datagrams that get no reply must leave the count alone.
  EXPECT_EQ(endpoint.messagesSent, replies);
}

// ---- Over a real UDP socket against the libcoap-based test device --------------------------

class ExchangeOverUdp : public ::testing::Test {
 protected:
  void SetUp() override { Startup(); }

  // Drives an exchange the way an I/O thread does: send what it asks, poll until its deadline,
  // feed datagrams and socket errors. Bounded by a wall-clock guard.
  RequestResult RunExchange(Request request, const Settings& settings) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(device_.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting the UDP socket makes the kernel report an ICMP "port unreachable" as ECONNREFUSED
    // on a later call; an unconnected socket wouldn't learn of it this way. It also lets in only
    // datagrams from the device's address.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);

    MessageLayer endpoint;
    endpoint.nextMid = 0xFFF0;  // wraps during a block-wise transfer
    MessageToken token = kToken;
    // Changes the last byte, so the exchanges of one test don't share a token.
    token[7] = static_cast<uint8_t>(++runs_);
    Exchange exchange(settings, std::move(request), token, endpoint);
    const TimePoint guard = Clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> buffer(65536);
    exchange.Start(Clock::now());
    while (Clock::now() < guard) {
      // Sent before Done() is looked at: a response can end the exchange and still leave an ACK to
      // send.
      for (const Datagram& d : exchange.TakeOutgoing()) {
        if (::send(fd, d.data(), d.size(), 0) < 0) exchange.OnFailure(PlainSocketFailure(errno));
      }
      if (exchange.Done()) break;
      // Rounded up, as rounding down would wake the poll just before the deadline and make the
      // loop spin. An exchange that isn't done has a deadline here, so it can be dereferenced.
      const auto wait = std::chrono::ceil<milliseconds>(*exchange.Deadline() - Clock::now());
      pollfd p{fd, POLLIN, 0};
      // A negative timeout would make poll wait without end, so a deadline already past becomes 0.
      // The cap of one second lets the loop look at its guard.
      const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000)));
      const TimePoint now = Clock::now();
      if (ready > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // On a connected UDP socket, an error from the network surfaces here as well as in send().
        if (n < 0) {
          exchange.OnFailure(PlainSocketFailure(errno));
        } else if (!exchange.OnDatagram({buffer.data(), static_cast<size_t>(n)}, now)) {
          if (auto reply = AnswerStray({buffer.data(), static_cast<size_t>(n)}, endpoint)) {
            ::send(fd, reply->data(), reply->size(), 0);
          }
        }
      }
      // Comes after the datagram has been handled, so a response read in this turn wins over a
      // deadline that passed meanwhile. The timer runs only once its time has really come, not
      // whenever poll returns empty.
      if (!exchange.Done() && exchange.Deadline() && Clock::now() >= *exchange.Deadline()) {
        exchange.OnTimer(Clock::now());
      }
    }
    ::close(fd);
    EXPECT_TRUE(exchange.Done()) << "the exchange did not end within 10 s";
    return exchange.TakeResult();
  }

  static Settings Short() { return tests::support::FastCoap(); }

  // googletest builds a new fixture for each test, so a stopped or silenced device doesn't affect
  // the next one.
  tests::support::CoapTestDevice device_;
  int runs_ = 0;
};

TEST_F(ExchangeOverUdp, GetPutPingAndErrorsAgainstTheTestDevice) {
  const std::string large = Pattern(3000);
  const std::string upload = Pattern(3072);
  device_.SetResource("temp", {.payload = "21.5"});
  device_.SetResource("large", {.payload = large});
  // Gives the PUT below an existing target.
  device_.SetResource("sink", {});

  RequestResult got = RunExchange(Get("/temp"), Short());
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_EQ(got->BodyText(), "21.5");

  got = RunExchange(Get("large"), Short());
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_EQ(got->BodyText(), large);

  got = RunExchange(Put("sink", upload), Short());
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kChanged);
  const auto puts = device_.Puts();
  // The upload travels in several Block1 requests, but the device must see one PUT with the whole
  // body.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, upload);
  EXPECT_EQ(puts[0].contentFormat, std::optional<uint16_t>(0));
  EXPECT_EQ(puts[0].segments, std::vector<std::string>{"sink"});
  EXPECT_EQ(puts[0].token.size(), 8u);

  got = RunExchange(Get("missing/x"), Short());
  // A 4.04 is an answer from the device, so the exchange succeeds and the code tells the outcome.
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kNotFound);

  got = RunExchange(Ping(), Short());
  EXPECT_FALSE(got.error()) << got.error().Text();
}

TEST_F(ExchangeOverUdp, RefusedPortIsUnavailable) {
  // RunExchange reads the port only after this, and still needs the one the device had, on which
  // nobody listens now.
  device_.Stop();
  RequestResult got = RunExchange(Get("temp"), Short());
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "connection refused");
  EXPECT_EQ(got.error().StatusCode(), std::optional<Code>(Code::kUnavailable));
}

TEST_F(ExchangeOverUdp, SilentPortTimesOutAfterTheSchedule) {
  device_.DropAll();
  const TimePoint start = Clock::now();
  RequestResult got = RunExchange(Get("temp"), Short());
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "request timed out");
  // 100 + 150 + 200 ms of waiting after the three transmissions. Only a lower bound is checked,
  // since a busy machine can make it longer.
  EXPECT_GE(Clock::now() - start, milliseconds(450));
  EXPECT_EQ(device_.Dropped().size(), 3u) << "the first transmission and two repetitions";
}

}  // namespace
}  // namespace device::coap
