// Simulated devices read and written through the agent's own CoAP client.
#include "tools/devicesim/simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agentkit/runtime/scope.h"
#include "device/coap/address.h"
#include "device/coap/connection.h"
#include "device/coap/link_format.h"
#include "tests/support/coap_client.h"
#include "tests/support/coap_profiles.h"
#include "tests/tools/decode.h"
#include "tools/devicesim/simulated_device.h"

namespace tools::devicesim {
namespace {

using agentkit::kinds::DataType;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;
using agentkit::runtime::Scope;
using device::coap::RequestResult;
using tests::support::FastCoap;
using tests::tools::Decode;
using std::chrono::milliseconds;

// CoAP packs a code into one byte, class times 32 plus detail: 2.05 is 2*32+5 = 69 and 4.04 is
// 4*32+4 = 132.
constexpr uint8_t kContent = 69, kChanged = 68, kBadRequest = 128, kNotFound = 132, kMethodNotAllowed = 133,
                  kInternalServerError = 160;

// One request on a new connection, as the property services make them.
RequestResult Request(const std::string& address, const std::string& path, const std::string* body = nullptr) {
  // A silent device fails a request after 400 ms.
  const device::coap::Settings fast =
      FastCoap(2, milliseconds(400), milliseconds(1000), milliseconds(1000));
  // A failed dial comes back as the request's own error, so callers check one error() for both
  // steps.
  auto dialled = device::coap::Connection::Dial(tests::support::TestShard(), fast, address);
  if (!dialled.ok()) return dialled.error();
  device::coap::Connection& connection = **dialled;
  // A null body selects GET. A non-null one selects PUT even when the string is empty, and its
  // bytes are passed as a view into the caller's string.
  RequestResult result =
      body ? tests::support::Put(connection, path, 0, {reinterpret_cast<const uint8_t*>(body->data()), body->size()})
           : tests::support::Get(connection, path);
  // The result is already held by value here, so the connection can go before it is examined.
  connection.Close(agentkit::runtime::ErrCanceled);
  return result;
}

RequestResult Get(const std::string& address, const std::string& path) { return Request(address, path); }
RequestResult Put(const std::string& address, const std::string& path, const std::string& body) {
  return Request(address, path, &body);
}

// Fixture for tests that run a simulator from YAML. Start() must come before Address(), which
// reads simulator_. Time is the settable now_, and the log arrives in lines_ through a callback,
// where Lines() picks it up.
class SimulatorTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave with a plain return, which a function with a
  // value could not compile.
  void Start(const std::string& yaml) {
    Config config;
    const agentkit::Error err = ParseConfig(yaml, ConfigFormat::kYaml, config);
    ASSERT_FALSE(err) << err.Text();
    SimulatorOptions options;
    // Locks mu_ because a line can be logged while the test thread waits in Lines(). The
    // notification makes that wait count again.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      changed_.notify_all();
    };
    // Behaviours take their time in seconds from now_, so a test moves them by assigning to it
    // instead of sleeping. Answer delays still pass in real time.
    options.elapsed = [this] { return now_.load(); };
    SimulatorResult started = Simulator::Start(config, std::move(options));
    ASSERT_FALSE(started.error()) << started.error().Text();
    simulator_ = std::move(started).value();
  }

  // The YAML asks for port 0, so the real port is known once the simulator has started. The index
  // follows the order of the devices in the YAML.
  std::string Address(size_t device = 0) { return simulator_->Device(device).Address(); }

  // The log lines without their time stamps, once `count` have been written.
  std::vector<std::string> Lines(size_t count) {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, which lets the log callback append. After 5 s the lines so far are
    // returned, so a missing line shows up as a failed comparison and not as a hang. `count` is a
    // minimum: extra lines are returned too.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= count; });
    // Matches a time such as "12:34:56.789 " at the start of the line. Static, so the expression
    // is compiled once.
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // A line without a stamp fails the test but is still returned unchanged, since the
      // replacement then finds nothing to remove.
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      out.push_back(std::regex_replace(line, stamp, ""));
    }
    return out;
  }

  // Starts at 15 s, a quarter of the 60 s period used by the drift resources, where they stand at
  // set_point + amplitude. Atomic because the simulator reads it through the elapsed callback
  // while a test may change it.
  std::atomic<double> now_{15};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Declared last and so destroyed first: the log callback uses mu_, lines_ and changed_, which
  // must outlive the simulator.
  std::unique_ptr<Simulator> simulator_;
};

TEST_F(SimulatorTest, EveryTypeIsReadAndDecodedByTheAgent) {
  // Worked values at 15 s: the int16 counter gives -7 + 15*1 = 8, the uint16 drift 1000 + 10 =
  // 1010, and the 10 s toggle is in its second interval, hence true. The uint8 counter has no
  // `per`, so its first read gives its start, 250. The 64-bit limits must come through digit for
  // digit, and the object's keys come back sorted.
  const struct {
    const char* resource;  // YAML flow mapping without the path
    const char* type;
    const char* body;  // at t = 15 s; nullptr for random values
  } cases[] = {
      {"behaviour: drift, set_point: 0, amplitude: 100, period: 60", "int8", "100"},
      {"behaviour: counter, start: -7, step: 1, per: second", "int16", "8"},
      {"behaviour: random, min: -5, max: 5", "int32", nullptr},
      {"value: -9223372036854775808", "int64", "-9223372036854775808"},
      {"behaviour: counter, start: 250, step: 1", "uint8", "250"},
      {"behaviour: drift, set_point: 1000, amplitude: 10, period: 60", "uint16", "1010"},
      {"behaviour: random, min: 1, max: 3", "uint32", nullptr},
      {"value: 18446744073709551615", "uint64", "18446744073709551615"},
      {"behaviour: drift, set_point: 0.5, amplitude: 0.25, period: 60", "float32", "0.75"},
      {"behaviour: drift, set_point: 21.5, amplitude: 0.8, period: 60", "float64", "22.3"},
      {"behaviour: toggle, interval: 10", "boolean", "true"},
      {"value: \" hello, world \"", "string", " hello, world "},
      {"behaviour: random, min: 0, max: 1, length: 5", "array", nullptr},
      {"value: {on: true, level: 3}", "object", "{\"level\":3,\"on\":true}"},
  };
  std::string yaml = "devices:\n  - name: all\n    listen: 127.0.0.1:0\n    resources:\n";
  for (const auto& c : cases) {
    // The type name doubles as the resource path, so one string serves for the configuration and
    // the request. The row's text is pasted into the flow mapping as it stands, so a string with a
    // comma or outer spaces has to bring its own quotes.
    yaml += std::string("      - {path: ") + c.type + ", type: " + c.type + ", " + c.resource + "}\n";
  }
  Start(yaml);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const RequestResult got = Get(Address(), c.type);
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(got->code, kContent);
    if (c.body) {
      EXPECT_EQ(got->BodyText(), c.body);
    }
    // Dereferenced unchecked, so each type in the table must be a name that DataTypeFromName
    // knows.
    const DataType type = *DataTypeFromName(c.type);
    // Decoding runs for the random rows too, whose bodies cannot be compared with a fixed text.
    const NativeValue value = Decode(type, std::string(got->BodyText()));
    if (type == agentkit::kinds::kArray) {
      // Matches `length: 5` in the array row. The elements are random, so the size is what can be
      // checked.
      EXPECT_EQ(value.As<List>()->size(), 5u);
    }
  }
}

TEST_F(SimulatorTest, BehavioursAreEvaluatedAtEachRequest) {
  Start(R"(
devices:
  - listen: 127.0.0.1:0
    resources:
      - {path: temp, type: float64, behaviour: drift, set_point: 21.5, amplitude: 0.8, period: 60}
      - {path: count, type: uint32, behaviour: counter, start: 5, step: 5}
)");
  EXPECT_EQ(Get(Address(), "temp")->BodyText(), "22.3");
  // Three quarters of the period, the low point of the drift: 21.5 - 0.8 = 20.7.
  now_ = 45;
  EXPECT_EQ(Get(Address(), "temp")->BodyText(), "20.7");
  // Without `per` the counter moves by its step at each read and not with the clock: 5, then 10,
  // both at 45 s.
  EXPECT_EQ(Get(Address(), "count")->BodyText(), "5");
  // The leading slash names the same resource; a separate one would have started again at 5.
  EXPECT_EQ(Get(Address(), "/count")->BodyText(), "10");
}

// An observable resource notifies its observer when its value changes and, with notify_every,
// periodically; the notifications carry the registration's token and rising sequence numbers.
TEST_F(SimulatorTest, ObservableResourcesNotifyOnChangeAndPeriodically) {
  Start(R"(
devices:
  - listen: 127.0.0.1:0
    resources:
      - {path: door, type: boolean, behaviour: toggle, interval: 10, observable: true}
      - {path: beat, type: int8, value: 7, observable: true, notify_every: 1}
)");
  device::coap::EventLoop& loop = tests::support::TestShard();
  auto dialled = device::coap::Connection::Dial(loop, FastCoap(), Address());
  ASSERT_FALSE(dialled.error()) << dialled.error().Text();
  std::shared_ptr<device::coap::Connection> connection = *dialled;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<device::coap::Message> notified;  // guarded by mu
  // Registers for one path and returns the answer to the registration. Later notifications go to
  // `notified`, which both observed paths share.
  auto observe = [&](const std::string& path) {
    const device::coap::MessageToken token = device::coap::RandomToken();
    // The listener is set up before the request goes out, so a notification that follows the
    // answer at once is not missed. Listener and request must use the same token, since that is
    // how notifications are matched.
    loop.Run([&] {
      connection->Listen(token, [&](const device::coap::Message& message) {
        std::lock_guard lock(mu);
        notified.push_back(message);
        changed.notify_all();
      });
    });
    // An Observe value of 0 in a GET asks the server to register the client.
    device::coap::Request request{.path = path, .observe = 0u, .token = token};
    return connection->Await(std::move(request), nullptr, std::chrono::seconds(2));
  };
  // Looks through everything received so far, so a notification that came before the call counts
  // as well. Returns false if none matches within 5 s.
  auto wait = [&](const std::function<bool(const device::coap::Message&)>& match) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(notified.begin(), notified.end(), match);
    });
  };
  auto body = [](const device::coap::Message& m) { return std::string(m.payload.begin(), m.payload.end()); };

  const RequestResult door = observe("door");
  ASSERT_FALSE(door.error()) << door.error().Text();
  EXPECT_EQ(door->BodyText(), "true");
  ASSERT_TRUE(door->observe) << "the registration's response carries Observe";
  now_ = 25;  // the toggle flips
  // With a 10 s interval the door is true at 15 s and false at 25 s. An empty optional compares
  // less than a set one, so a notification without a sequence number does not match.
  EXPECT_TRUE(wait([&](const device::coap::Message& m) { return body(m) == "false" && m.observe > door->observe; }));

  const RequestResult beat = observe("beat");
  ASSERT_FALSE(beat.error()) << beat.error().Text();
  // The value is constantly 7 and now_ stays at 25, so no change can cause this notification. The
  // body also tells it apart from the door's entries in the shared list.
  EXPECT_TRUE(wait([&](const device::coap::Message& m) { return body(m) == "7"; })) << "the periodic notification";
  // Closed while mu, changed and notified still exist, because the listeners hold references to
  // them.
  connection->Close(agentkit::runtime::ErrCanceled);
}

// /.well-known/core lists every resource in the link format the agent reads, with its
// Content-Format and with obs exactly on the observable ones, as the resources are now.
TEST_F(SimulatorTest, WellKnownCoreListsEveryResourceAndMarksTheObservableOnes) {
  Start(R"(
devices:
  - listen: 127.0.0.1:0
    resources:
      - {path: temp, type: float64, value: 21.5}
      - {path: door, type: boolean, value: true, observable: true}
      - {path: status, type: object, value: {a: 1}, observable: true, notify_every: 60}
      - {path: "room 1/a,b;c", type: int8, value: 1}
      - {path: gone, type: int8, code: "4.04"}
)");
  device::coap::HostPort here;
  // An agentkit::Error converts to true when something failed, so ASSERT_FALSE means the address
  // was split.
  ASSERT_FALSE(device::coap::SplitHostPort(Address(), here));
  // Each listed path with its ct and " obs" when marked so.
  auto listing = [&] {
    std::map<std::string, std::string> listed;
    const RequestResult got = Get(Address(), ".well-known/core");
    EXPECT_FALSE(got.error()) << got.error().Text();
    // ASSERT cannot be used in a lambda that returns a value, so a failure is recorded above and
    // an empty map returned, which also fails the caller's comparison.
    if (got.error()) return listed;
    EXPECT_EQ(got->code, kContent);
    const agentkit::Result<std::vector<device::coap::Link>> links = device::coap::ParseLinkFormat(got->BodyText());
    EXPECT_TRUE(links.ok()) << links.error().Text() << " in " << got->BodyText();
    if (!links.ok()) return listed;
    for (const device::coap::Link& link : *links) {
      // Turns the link target back into a plain path on this device. "room 1/a,b;c" tests this
      // hardest, as commas and semicolons separate links and attributes in the link format.
      const std::optional<std::string> path = device::coap::LocalPath(link, here);
      EXPECT_TRUE(path) << link.target;
      const device::coap::LinkAttribute* ct = link.Find("ct");
      // A link that cannot be resolved is entered under its raw target, and "-" marks a missing
      // ct, so either one is visible in the failed comparison.
      listed[path.value_or(link.target)] =
          "ct=" + (ct && ct->value ? *ct->value : "-") + (link.Has("obs") ? " obs" : "");
    }
    return listed;
  };
  // Comparing maps makes the order of the links irrelevant. ct 0 is plain text and 50 is JSON,
  // used for the object. A resource set to answer 4.04 is still listed.
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"temp", "ct=0"},
                                                           {"door", "ct=0 obs"},
                                                           {"status", "ct=50 obs"},
                                                           {"room 1/a,b;c", "ct=0"},
                                                           {"gone", "ct=0"}}));

  // Changes the running device, so the second listing proves that the document is built from the
  // current resources and not once at start.
  simulator_->Device(0).RemoveResource("door");
  simulator_->Device(0).SetResource("bell", {.payload = "0", .observable = true});
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"temp", "ct=0"},
                                                           {"bell", "ct=0 obs"},
                                                           {"status", "ct=50 obs"},
                                                           {"room 1/a,b;c", "ct=0"},
                                                           {"gone", "ct=0"}}));
}

// Writes as the agent encodes them (a gateway value through the type's encoder) are answered
// 2.04 and then served back, replacing the behaviour, until the next write.
TEST_F(SimulatorTest, AWrittenValueIsServedBackUntilTheNextWrite) {
  Start(R"(
devices:
  - listen: 127.0.0.1:0
    resources:
      - {path: setpoint, type: int32, behaviour: drift, set_point: 20, amplitude: 5, period: 60, writable: true}
      - {path: target, type: float64, value: 1.5, writable: true}
      - {path: heating, type: boolean, behaviour: toggle, interval: 1, writable: true}
      - {path: mode, type: string, value: auto, writable: true}
      - {path: list, type: array, writable: true}
      - {path: settings, type: object, writable: true}
      - {path: fixed, type: int32, value: 7}
)");
  // Numbers are written as doubles whatever the target type, so 42.0 has to be encoded as an
  // int32.
  const struct {
    const char* path;
    DataType type;
    NativeValue written;
  } cases[] = {
      {"setpoint", agentkit::kinds::kInt32, 42.0},
      {"target", agentkit::kinds::kFloat64, 21.25},
      {"heating", agentkit::kinds::kBoolean, true},
      {"mode", agentkit::kinds::kString, "eco"},
      {"list", agentkit::kinds::kArray, List{1.0, "a", true}},
      {"settings", agentkit::kinds::kObject, Map{{std::string("b"), 2.0}, {std::string("a"), List{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected text comes from the agent's encoder and not from the table, so the read-back is
    // compared with exactly the bytes that were sent.
    const device::encoding::Encoded encoded = device::encoding::GetConverter(c.type.Int32()).encode(c.written);
    ASSERT_FALSE(encoded.error()) << encoded.error().Text();
    const RequestResult put = Put(Address(), c.path, *encoded);
    ASSERT_FALSE(put.error()) << put.error().Text();
    EXPECT_EQ(put->code, kChanged);
    // Moving the clock would expose a behaviour that still ran: the 1 s toggle would be false at
    // 16.5 s, and the drift would be 25 at 15 s and about 15 at 47 s, never 42.
    for (double t : {15.0, 16.5, 47.0}) {
      now_ = t;
      const RequestResult got = Get(Address(), c.path);
      EXPECT_EQ(got->BodyText(), *encoded) << "at " << t << " s";
      Decode(c.type, std::string(got->BodyText()));
    }
  }
  EXPECT_EQ(Put(Address(), "setpoint", "43")->code, kChanged);
  EXPECT_EQ(Get(Address(), "setpoint")->BodyText(), "43") << "the next write replaces the first";

  // A body the type's decoder refuses is answered 4.00 and changes nothing; a resource that is
  // not writable answers 4.05.
  EXPECT_EQ(Put(Address(), "setpoint", "43.5")->code, kBadRequest);
  EXPECT_EQ(Put(Address(), "heating", "yes")->code, kBadRequest);
  // Still the 43 written before the refused 43.5, so the refusal came before anything was stored.
  EXPECT_EQ(Get(Address(), "setpoint")->BodyText(), "43");
  EXPECT_EQ(Put(Address(), "fixed", "8")->code, kMethodNotAllowed);
  EXPECT_EQ(Get(Address(), "fixed")->BodyText(), "7");
}

TEST_F(SimulatorTest, FaultsAnswerTheirCodeOrLateOrNever) {
  Start(R"(
devices:
  - name: faulty
    listen: 127.0.0.1:0
    resources:
      - {path: gone, type: int8, value: 1, code: "4.04", writable: true}
      - {path: busy, type: int8, value: 1, code: 163}
      - {path: valid, type: int8, value: 1, code: "2.03"}
      - {path: slow, type: int8, value: 3, delay_ms: 200}
      - {path: mute, type: int8, value: 4, silent: true}
)");
  // Faults can be given in dotted form or as the raw byte: 163 is 5*32+3, that is 5.03, and "2.03"
  // is 2*32+3 = 67.
  const RequestResult gone = Get(Address(), "gone");
  ASSERT_FALSE(gone.error()) << gone.error().Text();
  EXPECT_EQ(gone->code, kNotFound);
  EXPECT_TRUE(gone->body.empty());
  EXPECT_EQ(Put(Address(), "gone", "2")->code, kNotFound) << "a fault answers writes too";
  EXPECT_EQ(Get(Address(), "busy")->code, 163);
  EXPECT_EQ(Get(Address(), "valid")->code, 67);
  // A success code set as a fault still carries the value, whereas the 4.04 above has an empty
  // body.
  EXPECT_EQ(Get(Address(), "valid")->BodyText(), "1");
  // Same code as "gone", but here because the path does not exist.
  EXPECT_EQ(Get(Address(), "unknown")->code, kNotFound);

  auto start = std::chrono::steady_clock::now();
  const RequestResult slow = Get(Address(), "slow");
  ASSERT_FALSE(slow.error()) << slow.error().Text();
  EXPECT_EQ(slow->BodyText(), "3");
  // The device times its 200 ms delay from its own clock readings, which may lead the test's
  // by a fraction of a millisecond.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(195));

  start = std::chrono::steady_clock::now();
  const RequestResult mute = Get(Address(), "mute");
  ASSERT_TRUE(mute.error());
  // Silence must surface as a timeout of the client. Request() sets that at 400 ms, and the 2 s
  // limit below leaves room for a slow machine.
  EXPECT_NE(mute.error().Text().find("timed out"), std::string::npos) << mute.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));

  const std::string at = "faulty " + Address() + " ";
  // One line for each of the eight requests above, in the order they were made. The list is
  // compared whole, so a surplus line logged by then fails as well.
  const std::vector<std::string> lines = Lines(8);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       at + "GET /gone -> 4.04",
                       at + "PUT /gone \"2\" -> 4.04",
                       at + "GET /busy -> 5.03",
                       at + "GET /valid -> 2.03 \"1\"",
                       at + "GET /valid -> 2.03 \"1\"",
                       at + "GET /unknown -> 4.04",
                       at + "GET /slow -> 2.05 \"3\" after 200 ms",
                       at + "GET /mute -> no answer",
                   }))
      << "the silent request is logged once";
}

TEST_F(SimulatorTest, EachDeviceHasItsOwnPortAndItsOwnResources) {
  Start(R"(
devices:
  - {name: one, listen: "127.0.0.1:0", resources: [{path: id, type: string, value: first}]}
  - {name: two, listen: "127.0.0.1:0", resources: [{path: id, type: string, value: second}, {path: x, type: int8}]}
)");
  ASSERT_EQ(simulator_->Size(), 2u);
  EXPECT_NE(simulator_->Device(0).Port(), simulator_->Device(1).Port());
  EXPECT_EQ(Get(Address(0), "id")->BodyText(), "first");
  EXPECT_EQ(Get(Address(1), "id")->BodyText(), "second");
  // "x" exists on the second device, so 4.04 from the first shows that paths are looked up per
  // device.
  EXPECT_EQ(Get(Address(0), "x")->code, kNotFound);
  // Each device gets a heading with its real address, followed by its indented resources. "x" has
  // no value in the YAML and is described as constant 0.
  EXPECT_EQ(simulator_->Describe(),
            (std::vector<std::string>{"one listening on " + Address(0), "  /id string, constant first",
                                      "two listening on " + Address(1), "  /id string, constant second",
                                      "  /x int8, constant 0"}));
  // Waits for all three GETs above. Index 1 is the second of them, which went to device two.
  const std::vector<std::string> lines = Lines(3);
  EXPECT_EQ(lines[1], "two " + Address(1) + " GET /id -> 2.05 \"second\"");
}

// A UDP socket bound to a free loopback port, closed with the object.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // Zeroing the address leaves the port at 0, which lets the kernel choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The order matters: getsockname overwrites addr with the port that bind chose, and the short
    // circuit skips it when an earlier step failed.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no free port");
    }
    // The kernel reports the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(SimulatorStartTest, APortInUseIsReportedWithTheDevice) {
  // Lives to the end of the test, so the port stays occupied while the simulator starts.
  TakenPort taken;
  Config config;
  const std::string yaml = "devices:\n  - {name: free, listen: 127.0.0.1:0, resources: [{path: a, type: int8}]}\n"
                           "  - {name: clash, listen: 127.0.0.1:" + std::to_string(taken.Port()) +
                           ", resources: [{path: a, type: int8}]}\n";
  ASSERT_FALSE(ParseConfig(yaml, ConfigFormat::kYaml, config));
  // The first device could listen, yet one that cannot makes the whole start fail, and the error
  // names that device.
  SimulatorResult started = Simulator::Start(config, {});
  ASSERT_TRUE(started.error());
  EXPECT_EQ(started.error().Text(), "device \"clash\": cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) +
                                      ": Address already in use");
  EXPECT_FALSE(started.ok());
}

// The device underneath: payload functions run per request, the observer sees every answer,
// and failures of functions and filters become error answers.
TEST(SimulatedDeviceTest, PayloadFunctionsFiltersAndTheObserver) {
  OpenResult opened = SimulatedDevice::Open({});
  ASSERT_FALSE(opened.error()) << opened.error().Text();
  SimulatedDevice& device = *opened.value();
  std::atomic<int> reads = 0;
  // Pre-increment, so the first read yields "1" and `reads` equals the number of calls.
  device.SetResource("n", {.payload = Payload::From([&reads] { return std::to_string(++reads); })});
  // The return type is spelled out because a body that does nothing but throw would be deduced as
  // void.
  device.SetResource("broken", {.payload = Payload::From([]() -> std::string { throw std::runtime_error("no"); })});
  // A filter returns 0 to accept a write, or the code to refuse it with: "abc" has 3 bytes and
  // gets 4.00, "ab" has 2 and is stored.
  device.SetResource("even", {.put_filter = [](std::string_view body) -> uint8_t {
                                return body.size() % 2 ? kBadRequest : 0;
                              }});
  std::mutex mu;
  std::vector<std::string> seen;
  // `answer` is optional and shown as "-" when empty. The mutex is needed because exchanges are
  // reported while the test thread runs.
  device.SetObserver([&](const Exchange& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.request.path + " " + (e.answer ? std::to_string(*e.answer) : "-") + " " + e.body);
  });

  EXPECT_EQ(Get(device.Address(), "n")->BodyText(), "1");
  EXPECT_EQ(Get(device.Address(), "n")->BodyText(), "2");
  EXPECT_EQ(Get(device.Address(), "broken")->code, kInternalServerError);
  EXPECT_EQ(Put(device.Address(), "even", "abc")->code, kBadRequest);
  EXPECT_EQ(Put(device.Address(), "even", "ab")->code, kChanged);
  EXPECT_EQ(Get(device.Address(), "even")->BodyText(), "ab");
  EXPECT_EQ(Put(device.Address(), "n", "7")->code, kChanged);
  EXPECT_EQ(Get(device.Address(), "n")->BodyText(), "7") << "a write replaces the function";
  // Two reads before the write and none after it: the last GET was served from the written "7".
  EXPECT_EQ(reads, 2);
  {
    std::lock_guard lock(mu);
    // The last field is the body of the answer and not of the request, so it is empty for the PUTs
    // and for the failed read.
    EXPECT_EQ(seen, (std::vector<std::string>{"n 69 1", "n 69 2", "broken 160 ", "even 128 ", "even 68 ",
                                              "even 69 ab", "n 68 ", "n 69 7"}));
  }
  // The refused write of "abc" counts too: two writes to "even" and one to "n". The eight requests
  // match the eight entries in `seen`.
  EXPECT_EQ(device.Puts().size(), 3u);
  EXPECT_EQ(device.Requests().size(), 8u);
}

TEST(SimulatedDeviceTest, OpeningOrRestartingOnATakenPortFailsWithTheReason) {
  // Held by pointer so that the port can be given back in the middle of the test.
  auto taken = std::make_unique<TakenPort>();
  const uint16_t port = taken->Port();
  OpenResult clash = SimulatedDevice::Open({.port = port});
  ASSERT_TRUE(clash.error());
  EXPECT_EQ(clash.error().Text(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  // The .invalid domain is reserved and never resolves. The wording of a resolver error varies by
  // system, so just its presence is checked.
  EXPECT_TRUE(SimulatedDevice::Open({.host = "no-such-host.invalid"}).error());

  // Closing the socket frees the port, and the same Open that failed above must now succeed.
  taken.reset();
  OpenResult opened = SimulatedDevice::Open({.port = port});
  ASSERT_FALSE(opened.error()) << opened.error().Text();
  opened.value()->SetResource("a", {.payload = "1"});
  // Stop reports an error like Start does, so false means it worked.
  ASSERT_FALSE(opened.value()->Stop());
  {
    // The port is free while stopped: someone else may take it, and Start then says so.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const agentkit::Error restart = opened.value()->Start();
    ::close(fd);
    // Checked after the socket is closed, since the port has to be free again for the next Start.
    EXPECT_TRUE(restart);
  }
  // A failed Start must leave the device able to start later, on the same port.
  ASSERT_FALSE(opened.value()->Start());
  // The resource was set before Stop, so this shows that resources survive a stop, a failed start
  // and a restart.
  EXPECT_EQ(Get(opened.value()->Address(), "a")->BodyText(), "1");
}

}  // namespace
}  // namespace tools::devicesim
