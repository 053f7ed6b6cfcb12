// The CoAP connection against a real libcoap peer (the test device) on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "device/coap/clock.h"
#include "tests/support/coap_client.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using tests::support::CoapTestDevice;
using tests::support::FastCoap;
using tests::support::Get;
using tests::support::Ping;
using tests::support::Put;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Makes a body whose misplaced parts show up in a comparison. Neighbouring letters lie 7 apart and
// every 26 bytes the row shifts by one: index 0 gives 'a', index 1 gives 'h', and index 26 gives
// (182 + 1) % 26 = 1, so 'b' instead of 'a' again. The text repeats only after 26 * 26 = 676
// bytes.
std::string Pattern(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Every test gets its own device and loop, so recorded requests and open sockets don't carry over
// from one test to the next. Members are destroyed in reverse order: the loop goes first, while
// the device it talked to still exists.
class ConnectionTest : public ::testing::Test {
 protected:
  // A fatal assertion can't be used here, since it returns without a value and this function has a
  // result. A failed dial is therefore recorded as a failure and null is returned.
  std::shared_ptr<Connection> Open(const Settings& settings = FastCoap()) {
    auto dialled = Connection::Dial(loop_, settings, device_.Address());
    EXPECT_FALSE(dialled.error()) << dialled.error().Text();
    return dialled.value_or(nullptr);
  }

  ScopePtr root_ = Scope::Root();
  CoapTestDevice device_;
  EventLoop loop_{"test-io"};
};

TEST_F(ConnectionTest, GetReturnsContentAndSendsAConfirmableRequestWithAFreshToken) {
  device_.SetResource("temp", {.payload = "21.5"});
  // The tokens as text: a std::set of byte vectors orders them by libstdc++'s three-way
  // comparison, whose inlined memcmp GCC 12 falsely reports as an over-read
  // (-Wstringop-overread).
  std::set<std::string> tokens;
  // A new connection per round makes the token check cover separate connections too. A counter
  // that began again with each connection would give the same token three times and leave one
  // entry in the set.
  for (int i = 0; i < 3; ++i) {
    auto connection = Open();
    RequestResult got = Get(*connection, "/temp");
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(got->code, codes::kContent);
    EXPECT_EQ(got->BodyText(), "21.5");
    connection->Close(agentkit::runtime::ErrCanceled);
  }
  const auto requests = device_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.type, 0) << "confirmable";
    EXPECT_EQ(request.code, 1) << "GET";
    // Eight bytes is the longest token CoAP allows.
    EXPECT_EQ(request.token.size(), 8u);
    EXPECT_EQ(request.segments, std::vector<std::string>{"temp"});
    tokens.insert(std::string(request.token.begin(), request.token.end()));
  }
  EXPECT_EQ(tokens.size(), 3u) << "every request carries its own token";
}

// One leading slash is dropped and the rest is cut at every slash, so empty segments in the middle
// or at the end are kept: "a//b" gives three segments and "a/" gives two. The empty path and a
// lone slash both give no option at all.
TEST_F(ConnectionTest, PathBecomesOneUriPathOptionPerSegment) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
  } cases[] = {
      {"temp", {"temp"}},
      {"/a/b/c", {"a", "b", "c"}},
      {"a//b", {"a", "", "b"}},
      {"a/", {"a", ""}},
      {"", {}},
      {"/", {}},
  };
  auto connection = Open();
  for (const Case& c : cases) {
    // Without this the requests of earlier cases would still be recorded and the count of one
    // below would fail from the second case on.
    device_.ClearRequests();
    RequestResult got = Get(*connection, c.path);
    ASSERT_FALSE(got.error()) << c.path << ": " << got.error().Text();
    const auto requests = device_.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.path;
    EXPECT_EQ(requests[0].segments, c.segments) << c.path;
  }
}

// An answer with an error code is still an answer: the result carries no error and the code is
// read from its value. Only a failed exchange, such as a time-out or a refusal, sets the error.
TEST_F(ConnectionTest, ErrorCodesPassThroughWithTheirNames) {
  device_.SetResource("bad", {.payload = "", .get_code = codes::kBadRequest});
  auto connection = Open();
  struct Case {
    std::string path;
    uint8_t code;
    std::string name;
  } cases[] = {{"missing", codes::kNotFound, "NotFound"}, {"bad", codes::kBadRequest, "BadRequest"}};
  for (const Case& c : cases) {
    RequestResult got = Get(*connection, c.path);
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(CodeName(got->code), c.name);
  }
}

TEST_F(ConnectionTest, PutCarriesContentFormatAndBody) {
  device_.SetResource("set", {});
  // The device answers a put with kChanged by default, as "set" shows, so a different code has to
  // be asked for to prove that the connection hands on what it received.
  device_.SetResource("created", {.put_code = codes::kCreated});
  auto connection = Open();
  RequestResult put = Put(*connection, "set", kTextPlain, Bytes("42"));
  ASSERT_FALSE(put.error()) << put.error().Text();
  EXPECT_EQ(put->code, codes::kChanged);
  RequestResult created = Put(*connection, "/created", kTextPlain, Bytes("x"));
  ASSERT_FALSE(created.error()) << created.error().Text();
  EXPECT_EQ(created->code, codes::kCreated);

  const auto puts = device_.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "set");
  // Comparing with an optional tells a missing option from format 0: an absent Content-Format
  // would not be equal to a present zero.
  EXPECT_EQ(puts[0].contentFormat, std::optional<uint16_t>(0));
  EXPECT_EQ(puts[0].body, "42");
  EXPECT_EQ(puts[0].type, 0);
  EXPECT_EQ(puts[0].token.size(), 8u);
  // The request was made with a leading slash, which must not turn into an empty first segment.
  EXPECT_EQ(puts[1].path, "created");
}

TEST_F(ConnectionTest, LargeBodiesTravelBlockWiseBothWays) {
  // CoAP blocks hold at most 1024 bytes, so 5000 bytes need at least five of them in either
  // direction.
  const std::string large = Pattern(5000);
  device_.SetResource("large", {.payload = large});
  device_.SetResource("sink", {});
  auto connection = Open();

  RequestResult got = Get(*connection, "large");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_EQ(got->BodyText(), large);

  RequestResult put = Put(*connection, "sink", kTextPlain, Bytes(large));
  ASSERT_FALSE(put.error()) << put.error().Text();
  EXPECT_EQ(put->code, codes::kChanged);
  const auto puts = device_.Puts();
  // The device records a put once with its whole body, not once per block, so a single entry shows
  // that the blocks were joined into one request.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, large);
  EXPECT_EQ(puts[0].contentFormat, std::optional<uint16_t>(0));
}

TEST_F(ConnectionTest, StalledBlockWiseTransferEndsAtTheTransferLimit) {
  Settings settings = FastCoap();
  // The two limits are ten times apart so that the elapsed time tells which of them ended the
  // request: about 300 ms means the transfer limit, about 3000 ms would mean the response limit.
  settings.transferLimit = milliseconds(300);
  settings.responseLimit = milliseconds(3000);
  device_.SetResource("large", {.payload = Pattern(3000), .mode = CoapTestDevice::Mode::kFirstBlockOnly});
  auto connection = Open(settings);
  const auto start = Clock::now();
  RequestResult got = Get(*connection, "large");
  const auto elapsed = Since(start);
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "block-wise transfer timed out");
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kDeadlineExceeded);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(1500)) << "well before the response limit";
  const auto requests = device_.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the request and the request for the second block";
  // Asking for the next block is a new message with an id of its own. An equal id would mean that
  // the first request had merely been repeated.
  EXPECT_NE(requests[1].mid, requests[0].mid);
}

TEST_F(ConnectionTest, BodiesAboveTheLargestMessageAreRefused) {
  Settings settings = FastCoap();
  // The limit holds in both directions. The device offers 5000 bytes, far above it, while the put
  // further down is just one byte over, at 2001.
  settings.maxMessageSize = 2000;
  device_.SetResource("large", {.payload = Pattern(5000)});
  auto connection = Open(settings);
  RequestResult got = Get(*connection, "large");
  ASSERT_TRUE(got.error());
  EXPECT_NE(got.error().Text().find("exceeds the largest message of 2000 bytes"), std::string::npos)
      << got.error().Text();
  RequestResult put = Put(*connection, "large", kTextPlain, Bytes(Pattern(2001)));
  ASSERT_TRUE(put.error());
  // The put has to fail on the agent's side, before the device has a body to record.
  EXPECT_TRUE(device_.Puts().empty());
}

TEST_F(ConnectionTest, RefusedPortFailsAtOnceAsUnavailable) {
  Settings settings = FastCoap();
  // The wait for an acknowledgement is made much longer than the 500 ms allowed below, so a quick
  // failure can only come from the refusal itself and not from a retransmission timer.
  settings.ackTimeout = milliseconds(2000);
  auto connection = Open(settings);
  // Stopping the device closes its port, which the sender learns of as a refusal. DropAll, used by
  // the retransmission tests, keeps the port open and leaves messages unanswered, which ends in a
  // time-out instead.
  device_.Stop();
  const auto start = Clock::now();
  RequestResult got = Get(*connection, "temp");
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "connection refused");
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kUnavailable);
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kUnavailable);
  EXPECT_LT(Since(start), milliseconds(500)) << "at the refusal, not after retransmissions";

  device_.Start();
  device_.SetResource("temp", {.payload = "1"});
  // Open asks the device for its address again, so this part does not depend on the port being the
  // same after the restart.
  auto again = Open();
  RequestResult later = Get(*again, "temp");
  ASSERT_FALSE(later.error()) << later.error().Text();
  EXPECT_EQ(later->BodyText(), "1");
}

TEST_F(ConnectionTest, UnacknowledgedRequestIsRepeatedOnScheduleThenTimesOut) {
  // Transmissions at 0, 200 and 500 ms, failure at 800 ms (libcoap's doubling would wait 400
  // ms before the third).
  Settings settings = FastCoap();
  settings.ackTimeout = milliseconds(200);
  // Each wait is the one before plus this step: 200 ms, then 200 + 100 = 300 ms, which puts the
  // third transmission at 500 ms.
  settings.retransmitStep = milliseconds(100);
  auto connection = Open(settings);
  // Dropping starts only after the connection is open. Dialling sends no message, so the first
  // datagram dropped is the first transmission of the request.
  device_.DropAll();
  const auto start = Clock::now();
  RequestResult got = Get(*connection, "temp");
  const auto elapsed = Since(start);
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "request timed out");
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kDeadlineExceeded) << "a time-out, not a lost connection";
  EXPECT_GE(elapsed, milliseconds(800));
  EXPECT_LT(elapsed, milliseconds(1500));

  const auto dropped = device_.Dropped();
  ASSERT_EQ(dropped.size(), 3u) << "the first transmission and maxRetransmit repetitions";
  EXPECT_EQ(dropped[1].bytes, dropped[0].bytes) << "a repetition is the same message";
  EXPECT_EQ(dropped[2].bytes, dropped[0].bytes);
  const auto first_wait = std::chrono::duration_cast<milliseconds>(dropped[1].received - dropped[0].received);
  const auto second_wait = std::chrono::duration_cast<milliseconds>(dropped[2].received - dropped[1].received);
  // The times are taken where the datagrams arrive, so a wait can look slightly shorter than it
  // was; 5 ms are allowed for that. The upper bounds stay below the next likely schedule: a
  // doubled second wait of 400 ms would fail the limit of 390.
  EXPECT_GE(first_wait, milliseconds(195));
  EXPECT_LT(first_wait, milliseconds(290));
  EXPECT_GE(second_wait, milliseconds(295)) << "each wait is a step longer than the one before";
  EXPECT_LT(second_wait, milliseconds(390));
}

TEST_F(ConnectionTest, RepetitionThatGetsThroughIsAnswered) {
  Settings settings = FastCoap();
  // This is the time the test has to notice the first loss and start the device again. The loop
  // below looks every 5 ms, so the device should be back well before the repetition leaves at 300
  // ms.
  settings.ackTimeout = milliseconds(300);
  device_.SetResource("temp", {.payload = "7"});
  auto connection = Open(settings);
  device_.DropAll();
  RequestResult got = agentkit::ErrResultWithoutValue;  // until the request ends
  // Get blocks until the request ends, so it runs on a thread of its own while the test changes
  // the device. The result may be read only after the join.
  std::thread requester([&] { got = Get(*connection, "temp"); });
  // The deadline keeps a request that was never sent from hanging the test; the count of dropped
  // messages then reports it.
  const auto deadline = Clock::now() + milliseconds(2000);
  while (device_.Dropped().empty() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  device_.Start();
  requester.join();
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->BodyText(), "7");

  const auto dropped = device_.Dropped();
  const auto answered = device_.Requests();
  ASSERT_EQ(dropped.size(), 1u);
  ASSERT_EQ(answered.size(), 1u);
  const std::string& first = dropped[0].bytes;
  // The header takes 4 bytes and the token 8; with fewer than 12 the reads below would run past
  // the message or compare a shorter token.
  ASSERT_GE(first.size(), 12u);
  // The message id is in bytes 2 and 3, high byte first: 0x12 and 0x34 give 0x1234. The casts
  // matter because char may be signed, and a byte from 0x80 up would then become negative and
  // spoil the sum.
  EXPECT_EQ(answered[0].mid, (static_cast<uint8_t>(first[2]) << 8) | static_cast<uint8_t>(first[3]))
      << "the repetition keeps the message id";
  EXPECT_EQ(std::string(answered[0].token.begin(), answered[0].token.end()), first.substr(4, 8))
      << "and the token";
}

TEST_F(ConnectionTest, ClosingTheConnectionEndsAWaitingRequestAsUnavailable) {
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  auto connection = Open();
  RequestResult got = agentkit::ErrResultWithoutValue;  // until the request ends
  std::thread waiter([&] { got = Get(*connection, "silent"); });
  // Closing must wait until the request has reached the device. Otherwise Close could come before
  // Get, and the test would only cover a request made on a closed connection, which is the last
  // check below.
  ASSERT_TRUE(device_.WaitForRequests(1, milliseconds(2000)));
  const auto start = Clock::now();
  connection->Close(agentkit::runtime::ErrCanceled);
  waiter.join();
  EXPECT_LT(Since(start), milliseconds(300));
  ASSERT_TRUE(got.error());
  EXPECT_EQ(got.error().Text(), "connection was closed: context canceled");
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kUnavailable);

  // A closed connection stays closed: a later request fails with the same code and does not open
  // it again.
  RequestResult after = Get(*connection, "silent");
  EXPECT_EQ(agentkit::CodeOf(after.error()), Code::kUnavailable);
}

TEST_F(ConnectionTest, AWaitEndsAtItsLimitAndGivesUpItsPlace) {
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  device_.SetResource("temp", {.payload = "ok"});
  auto connection = Open(FastCoap(2, milliseconds(5000)));
  const auto start = Clock::now();
  // The 100 ms belong to this one request and are far below the 5 s the settings were made with,
  // so the error must name the caller's limit.
  RequestResult got = Get(*connection, "silent", nullptr, milliseconds(100));
  EXPECT_LT(Since(start), milliseconds(400));
  EXPECT_EQ(got.error().Text(), "request timed out: no answer within 100ms");
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kDeadlineExceeded);
  // A connection runs one request at a time, so this one is answered only if the request given up
  // above no longer holds the connection.
  RequestResult next = Get(*connection, "temp");
  ASSERT_FALSE(next.error()) << next.error().Text();
  EXPECT_EQ(next->BodyText(), "ok");
}

TEST_F(ConnectionTest, AWaitEndsWhenItsShardStops) {
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  auto connection = Open(FastCoap(2, milliseconds(5000)));
  RequestResult got = agentkit::ErrResultWithoutValue;  // until the request ends
  std::thread waiter([&] { got = Get(*connection, "silent"); });
  ASSERT_TRUE(device_.WaitForRequests(1, milliseconds(2000)));
  // The waiting thread is blocked in Get, and the join below returns promptly only if stopping the
  // loop also hands that request a result.
  loop_.Stop();
  waiter.join();
  EXPECT_EQ(agentkit::CodeOf(got.error()), Code::kUnavailable) << got.error().Text();
}

TEST_F(ConnectionTest, EndOfTheRequestScopeEndsTheRequestWithThatScopesError) {
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  auto connection = Open();
  // The end comes from the scope here, not from a limit of the request, and so the error must be
  // the scope's own value and not a "request timed out" text.
  ScopePtr request = Scope::WithTimeout(root_, milliseconds(100));
  const auto start = Clock::now();
  RequestResult got = Get(*connection, "silent", request);
  EXPECT_LT(Since(start), milliseconds(400));
  EXPECT_EQ(got.error(), agentkit::runtime::ErrDeadlineExceeded) << got.error().Text();

  device_.SetResource("temp", {.payload = "ok"});
  RequestResult next = Get(*connection, "temp");
  ASSERT_FALSE(next.error()) << next.error().Text();
  EXPECT_EQ(next->BodyText(), "ok");
}

TEST_F(ConnectionTest, SeparateResponseIsAwaitedWithinTheResponseLimit) {
  Settings settings = FastCoap();
  settings.responseLimit = milliseconds(600);
  // The answer comes 300 ms after the request, half the response limit of 600 ms, so it must be
  // waited for and not be taken as lost.
  device_.SetResource("slow", {.payload = "late", .mode = CoapTestDevice::Mode::kDelayed, .delay = milliseconds(300)});
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  auto connection = Open(settings);

  auto start = Clock::now();
  RequestResult slow = Get(*connection, "slow");
  ASSERT_FALSE(slow.error()) << slow.error().Text();
  EXPECT_EQ(slow->code, codes::kContent);
  EXPECT_EQ(slow->BodyText(), "late");
  // The lower bound is 10 ms under the delay to allow for rounding. It shows that the answer
  // really came late and the wait was put to use.
  EXPECT_GE(Since(start), milliseconds(290));

  // The count at the end is meant for the silent request alone, so the slow one is removed from
  // the record first.
  device_.ClearRequests();
  start = Clock::now();
  RequestResult silent = Get(*connection, "silent");
  const auto elapsed = Since(start);
  ASSERT_TRUE(silent.error());
  EXPECT_EQ(silent.error().Text(), "request timed out: no response within 600ms");
  EXPECT_EQ(agentkit::CodeOf(silent.error()), Code::kDeadlineExceeded);
  EXPECT_GE(elapsed, milliseconds(600));
  EXPECT_LT(elapsed, milliseconds(1500));
  EXPECT_EQ(device_.Requests().size(), 1u) << "an acknowledged request is not repeated";
}

TEST_F(ConnectionTest, PingIsAnsweredAndFailsOnAClosedPort) {
  auto connection = Open();
  // Ping returns an error object, and one that tests false means the device answered.
  EXPECT_FALSE(Ping(*connection));
  device_.Stop();
  Error refused = Ping(*connection);
  EXPECT_EQ(refused.Text(), "connection refused");
  EXPECT_EQ(agentkit::CodeOf(refused), Code::kUnavailable);
}

TEST_F(ConnectionTest, RequestsOfDifferentDevicesRunConcurrently) {
  constexpr int kDevices = 4;
  constexpr int kRequests = 25;
  constexpr milliseconds kDelay{300};
  std::vector<std::unique_ptr<CoapTestDevice>> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.push_back(std::make_unique<CoapTestDevice>());
    devices.back()->SetResource("id", {.payload = std::to_string(d)});
    devices.back()->SetResource("slow", {.payload = "s", .mode = CoapTestDevice::Mode::kDelayed, .delay = kDelay});
  }
  // Runs the body once per device on separate threads and returns after the last has ended, so the
  // failure count can be read without further waiting.
  auto run = [&](auto body) {
    std::vector<std::thread> threads;
    for (int d = 0; d < kDevices; ++d) threads.emplace_back(body, d);
    for (auto& t : threads) t.join();
  };

  // Slow requests overlap: serialised they would take kDevices times kDelay.
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  run([&](int d) {
    auto dialled = Connection::Dial(loop_, FastCoap(), devices[d]->Address());
    // The dial error is tested first because a failed dial has no value to send a request on.
    if (dialled.error() || Get(*dialled.value(), "slow").error()) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  // One after the other the four requests would need 4 * 300 = 1200 ms; the bound of 600 ms leaves
  // room for one delay and the overhead.
  EXPECT_LT(Since(start), kDelay * 2);

  // Many short requests at once, each on its own connection.
  run([&](int d) {
    for (int i = 0; i < kRequests; ++i) {
      auto dialled = Connection::Dial(loop_, FastCoap(), devices[d]->Address());
      if (dialled.error()) {
        ++failures;
        continue;
      }
      RequestResult got = Get(*dialled.value(), "id");
      // Every device serves its own number, so an answer handed to the wrong connection is noticed
      // even though the request itself succeeded. All 4 * 25 = 100 connections share one loop.
      if (got.error() || got->BodyText() != std::to_string(d)) ++failures;
      dialled.value()->Close(agentkit::runtime::ErrCanceled);
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ConnectionTest, ConcurrentRequestsOnOneConnectionTakeTurns) {
  device_.SetResource("slow", {.payload = "s", .mode = CoapTestDevice::Mode::kDelayed, .delay = milliseconds(100)});
  auto connection = Open();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Three threads use the connection at the same moment. Taken in turn, the last answer comes
  // after about 3 * 100 = 300 ms, and waiting in the queue must not make a request fail or be sent
  // twice.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      RequestResult got = Get(*connection, "slow");
      if (got.error() || got->BodyText() != "s") ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(device_.Requests().size(), 3u);
}

// Reading the directory opens a descriptor too, which is counted in every call. The result is
// therefore one too high but still good for comparing two calls.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Connections share the loop's sockets: once the first has opened one, more connections (open
// at once or one after the other) cost no descriptor.
TEST_F(ConnectionTest, ConnectionsCostNoDescriptor) {
  device_.SetResource("temp", {.payload = "1"});
  device_.SetResource("silent", {.mode = CoapTestDevice::Mode::kSilent});
  Settings settings = FastCoap();
  // Twenty requests run into this limit one after the other, so it is kept short: 20 * 50 ms add
  // about one second to the test.
  settings.responseLimit = milliseconds(50);
  auto first = Open(settings);
  const size_t before = OpenDescriptors();
  std::vector<std::shared_ptr<Connection>> open;
  for (int i = 0; i < 20; ++i) {
    auto connection = Open(settings);
    EXPECT_FALSE(Get(*connection, "temp").error());
    EXPECT_TRUE(Get(*connection, "silent").error());
    // Even rounds close their connection at once and odd rounds keep it open, so both uses are
    // held against the same count.
    if (i % 2 == 0) {
      connection->Close(agentkit::runtime::ErrCanceled);
    } else {
      open.push_back(connection);
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
  for (auto& connection : open) connection->Close(agentkit::runtime::ErrCanceled);
  first->Close(agentkit::runtime::ErrCanceled);
  // Closing must not lower the count either, because the sockets belong to the loop and outlive
  // the connections.
  EXPECT_EQ(OpenDescriptors(), before);
}

// An IPv6 host needs its brackets, since the colon before the port could not be told from the
// others. The port must be given and lie between 1 and 65535. The .invalid domain is reserved and
// never resolves, so that case fails on every network.
TEST(DialAddressTest, AddressesAreReadAsANetworkDiallerReadsThem) {
  CoapTestDevice device;
  const std::string port = std::to_string(device.Port());
  struct Case {
    std::string address;
    bool opens;
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"[::1]:" + port, true},  // opens (no message is sent)
      {"localhost:" + port, true},
      {"fe80::1:5683", false},
      {"", false},
      {"127.0.0.1:70000", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:-1", false},
      {"[::1:5683", false},
      {"no-such-host.invalid:5683", false},
  };
  EventLoop loop("test-io");
  for (const Case& c : cases) {
    auto dialled = Connection::Dial(loop, FastCoap(), c.address);
    EXPECT_EQ(!dialled.error(), c.opens) << "'" << c.address << "': " << dialled.error().Text();
    EXPECT_EQ(dialled.ok(), c.opens) << c.address;
    if (dialled.error()) {
      // The message has to repeat the address as it was given, so that a user can find the wrong
      // entry.
      EXPECT_NE(dialled.error().Text().find(c.address), std::string::npos) << dialled.error().Text();
    }
  }
  // Opening sends nothing and so proves little about where a name led. A request by name shows
  // that it reached this device.
  device.SetResource("x", {.payload = "y"});
  auto by_name = Connection::Dial(loop, FastCoap(), "localhost:" + port);
  ASSERT_FALSE(by_name.error());
  RequestResult got = Get(*by_name.value(), "x");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->BodyText(), "y");
}

}  // namespace
}  // namespace device::coap
