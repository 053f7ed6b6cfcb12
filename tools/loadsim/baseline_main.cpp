// coap-baseline: the two yardsticks for the agent's cost per reading.
//
// By default the cost of a bare libcoap client GET: sends confirmable GETs one after another
// for a while, each on a new client session (its own socket), and prints one JSON object:
// gets, seconds, gets_per_s, cpu_us_per_get (user plus system CPU time of this process per
// answered GET), failures.
//
// With --gateway, the cost of the one gateway call a reading needs: blocking SendValueUpdate
// calls one after another, each carrying one delta shaped like a reading's, on one channel;
// prints calls, seconds, calls_per_s, cpu_us_per_call, failures. A call waits for its answer
// before the next starts, so no two calls share a write: that is how readings spread over a
// polling interval reach the gateway.
//
// Ends with status 0 when at least one GET or call was answered, 1 otherwise, 2 on a
// command-line error.
#include <coap3/coap.h>
#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

bool answered = false;

coap_response_t OnResponse(coap_session_t*, const coap_pdu_t*, const coap_pdu_t* received, const coap_mid_t) {
  answered = coap_pdu_get_code(received) == COAP_RESPONSE_CODE(205);
  return COAP_RESPONSE_OK;
}

void OnNack(coap_session_t*, const coap_pdu_t*, const coap_nack_reason_t, const coap_mid_t) { answered = false; }

int64_t CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Runs `attempt` one after another for `seconds` and prints the JSON line of the run: the
// answered ones as "<unit>s", failures, seconds, "<unit>s_per_s" and "cpu_us_per_<unit>" (this
// process's user plus system CPU time per answered one). Returns the exit status: 0 when at
// least one was answered.
int MeasureLoop(double seconds, const std::string& unit, const std::function<bool()>& attempt) {
  uint64_t succeeded = 0;
  uint64_t failures = 0;
  const int64_t cpuStart = CpuMicros();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (attempt()) {
      ++succeeded;
    } else {
      ++failures;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t cpu = CpuMicros() - cpuStart;
  std::cout << "{\"" << unit << "s\":" << succeeded << ",\"failures\":" << failures << ",\"seconds\":" << elapsed
            << ",\"" << unit << "s_per_s\":" << (elapsed > 0 ? succeeded / elapsed : 0) << ",\"cpu_us_per_" << unit
            << "\":" << (succeeded > 0 ? static_cast<double>(cpu) / succeeded : 0) << "}" << std::endl;
  return succeeded > 0 ? 0 : 1;
}

bool ParseDevice(const std::string& device, coap_address_t* out) {
  const size_t colon = device.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = device.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  coap_address_init(out);
  out->addr.sin.sin_family = AF_INET;
  out->addr.sin.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  out->size = sizeof(out->addr.sin);
  return inet_pton(AF_INET, device.substr(0, colon).c_str(), &out->addr.sin.sin_addr) == 1;
}

// One GET on a new session; true when a 2.05 came back within a second.
bool Get(coap_context_t* ctx, const coap_address_t& remote, const std::string& path, std::mt19937_64& random) {
  coap_session_t* session = coap_new_client_session(ctx, nullptr, &remote, COAP_PROTO_UDP);
  if (!session) return false;
  coap_pdu_t* pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session);
  const uint64_t token = random();
  bool ok = pdu && coap_add_token(pdu, sizeof(token), reinterpret_cast<const uint8_t*>(&token));
  size_t start = 0;
  while (ok && start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    ok = coap_add_option(pdu, COAP_OPTION_URI_PATH, slash - start,
                         reinterpret_cast<const uint8_t*>(path.data() + start)) != 0;
    start = slash + 1;
  }
  answered = false;
  bool done = false;
  if (ok && coap_send(session, pdu) != COAP_INVALID_MID) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!answered && Clock::now() < deadline) {
      coap_io_process(ctx, 100);
      done = answered;
    }
  } else if (pdu && !ok) {
    coap_delete_pdu(pdu);
  }
  coap_session_release(session);
  return done;
}

// Blocking value updates to `target` for `seconds`; prints the JSON line and returns the status.
int RunGatewayCalls(const std::string& target, const std::string& token, double seconds) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::cerr << "coap-baseline: cannot connect to the gateway at " << target << "\n";
    return 1;
  }
  auto stub = gateway::Gateway::NewStub(channel);
  gateway::Update update;
  gateway::Delta* delta = update.add_deltas();
  delta->mutable_id()->set_thingid(1);
  delta->mutable_id()->set_name("p0");
  delta->set_type(gateway::Delta::READ);

  uint64_t sent = 0;
  return MeasureLoop(seconds, "call", [&] {
    // A new value each time, built and serialized as the agent does for a reading.
    api::ValueUpdated value;
    value.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
    value.mutable_value()->set_number_value(static_cast<double>(sent++));
    delta->set_value(value.SerializeAsString());
    grpc::ClientContext context;
    context.AddMetadata("token", token);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    api::Ack ack;
    return stub->SendValueUpdate(&context, update, &ack).ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string device = "127.0.0.1:5683";
  std::string path = "t/0";
  double seconds = 3;
  bool contextPerGet = false;
  std::string gatewayTarget;
  std::string token;
  CLI::App app("Bare libcoap client loop: one confirmable GET after another, each on a new client session; "
               "prints the CPU time per GET as JSON.",
               "coap-baseline");
  app.add_option("--device", device, "The device, IPv4 HOST:PORT")->capture_default_str();
  app.add_option("--path", path, "The resource to read")->capture_default_str();
  app.add_option("--seconds", seconds, "How long to run")->capture_default_str()->check(CLI::Range(0.1, 3600.0));
  app.add_flag("--context-per-get", contextPerGet, "Create a new libcoap context for every GET as well");
  app.add_option("--gateway", gatewayTarget,
                 "Measure blocking SendValueUpdate calls to the gateway at HOST:PORT instead of GETs");
  app.add_option("--token", token, "The \"token\" metadata of the gateway calls");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (!gatewayTarget.empty()) return RunGatewayCalls(gatewayTarget, token, seconds);
  coap_address_t remote;
  if (!ParseDevice(device, &remote)) {
    std::cerr << "coap-baseline: --device must be an IPv4 HOST:PORT, not \"" << device << "\"\n";
    return 2;
  }

  coap_startup();
  coap_set_log_level(LOG_EMERG);
  std::mt19937_64 random(std::random_device{}());
  auto newContext = [] {
    coap_context_t* ctx = coap_new_context(nullptr);
    if (ctx) {
      coap_register_response_handler(ctx, OnResponse);
      coap_register_nack_handler(ctx, OnNack);
    }
    return ctx;
  };
  coap_context_t* shared = contextPerGet ? nullptr : newContext();

  const int status = MeasureLoop(seconds, "get", [&] {
    coap_context_t* ctx = shared ? shared : newContext();
    const bool ok = ctx && Get(ctx, remote, path, random);
    if (ctx && !shared) coap_free_context(ctx);
    return ok;
  });
  if (shared) coap_free_context(shared);
  coap_cleanup();
  return status;
}
