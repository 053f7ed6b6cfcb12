/*
 * Builds running simulated devices from a configuration and turns their traffic into readable log
 * lines. Start opens one device per configured entry and gives it resources made by MakeResource,
 * whose payloads are sampled from their value source against one shared elapsed clock. When a log
 * callback is set, an observer on each device passes every exchange through FormatExchange to Log,
 * which takes a mutex because the calls come from the devices' threads. Describe depends on the
 * configuration, the names and the opened devices keeping the same order.
 */
#include "tools/devicesim/simulator.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "device/encoding/converter.h"

namespace tools::devicesim {

using agentkit::Error;

namespace {

constexpr uint8_t kGetMethod = 1;
constexpr uint8_t kBadRequest = 128;        // 4.00
constexpr uint8_t kMethodNotAllowed = 133;  // 4.05
constexpr uint8_t kChanged = 68;            // 2.04
constexpr uint16_t kJsonFormat = 50;        // application/json

// A CoAP code packs its class into the top three bits and its detail into the low five: 133 is 4 *
// 32 + 5, so it prints as "4.05". The longest result, "7.31", fits the buffer.
std::string CodeText(uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof(text), "%u.%02u", code >> 5, code & 0x1fu);
  return text;
}

std::string MethodText(uint8_t code) {
  static const char* const kNames[] = {"EMPTY", "GET", "POST", "PUT", "DELETE", "FETCH", "PATCH", "iPATCH"};
  // Codes from 8 up have no name in the table, so they print in the dotted form instead of reading
  // past its end.
  return code < 8 ? kNames[code] : CodeText(code);
}

// Payload text made safe for one terminal line: quoted, escaped, at most 80 bytes shown.
std::string Quote(const std::string& text) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  // The limit counts input bytes, so escapes can make the shown text longer than 80 characters.
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);  // UTF-8 sequences pass through whole
    }
  }
  out += '"';
  // The dots come after the closing quote, so they cannot be mistaken for payload text.
  if (text.size() > kShown) out += "...";
  return out;
}

std::string LocalTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts cannot disagree around a
  // second boundary.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

// The device-level resource that simulates `config`.
Resource MakeResource(const ResourceConfig& config, const std::function<double()>& elapsed) {
  Resource resource;
  // The lambda holds its own copies of the source pointer and the clock function, so the source
  // lives as long as the resource does and every call samples a fresh value.
  resource.payload = Payload::From([source = config.source, elapsed] { return source->Sample(elapsed()); });
  const int code = config.type.Int32();
  if (code == 13 || code == 14) resource.contentFormat = kJsonFormat;
  resource.put_code = config.writable ? kChanged : kMethodNotAllowed;
  if (config.writable) {
    // A real device refuses a body it cannot read; the agent's own decoder says which those are.
    resource.put_filter = [decode = device::encoding::GetConverter(code).decode](std::string_view body) -> uint8_t {
      // 0 lets the write through; any other value is the code that refuses it.
      return decode(body).ok() ? 0 : kBadRequest;
    };
  }
  // Must follow the writable step, because a configured failure overrides its put_code. With 132
  // (4.04) the class is 4, so reads and writes both answer 4.04 with an empty payload; with 69
  // (2.05) only the read code changes and the payload stays.
  if (config.code) {
    resource.get_code = *config.code;
    if ((*config.code >> 5) != 2) {
      resource.put_code = *config.code;
      resource.payload = "";
    }
  }
  resource.observable = config.observable;
  resource.notifyEvery = config.notifyEvery;
  // Silence wins over a delay when both are configured.
  if (config.silent) {
    resource.mode = Mode::kSilent;
  } else if (config.delay.count() > 0) {
    resource.mode = Mode::kDelayed;
    resource.delay = config.delay;
  }
  return resource;
}

}  // namespace

std::string FormatExchange(const std::string& device, const std::string& address, const Exchange& exchange) {
  const Request& request = exchange.request;
  std::string line = device + " " + address + " " + MethodText(request.code) + " /" + request.path;
  if (request.code != kGetMethod && !request.body.empty()) line += " " + Quote(request.body);
  line += " -> ";
  line += exchange.answer ? CodeText(*exchange.answer) : "no answer";
  if (request.code == kGetMethod && exchange.answer && !exchange.body.empty()) line += " " + Quote(exchange.body);
  if (exchange.delay.count() > 0) line += " after " + std::to_string(exchange.delay.count()) + " ms";
  return line;
}

SimulatorResult Simulator::Start(const Config& config, SimulatorOptions options) {
  std::unique_ptr<Simulator> simulator(new Simulator);
  simulator->config_ = config;
  simulator->options_ = std::move(options);
  // The start time is captured once, before any device opens, so all resources of all devices
  // share one time base.
  if (!simulator->options_.elapsed) {
    simulator->options_.elapsed = [start = Clock::now()] {
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
  }
  // The observers keep this raw pointer. It stays valid when the unique_ptr is returned, since
  // moving that does not move the Simulator itself.
  Simulator* self = simulator.get();
  for (const DeviceConfig& device : simulator->config_.devices) {
    OpenResult opened = SimulatedDevice::Open(
        {.host = device.host,
         .port = device.port,
         .threadName = ("sim-" + device.name).substr(0, 15),
         .pskIdentity = device.pskIdentity,
         .pskKey = device.pskKey});
    // Returning here destroys the half-built simulator, and with it the devices opened so far.
    if (!opened.ok()) return Error::Format("device \"{}\": {}", device.name, opened.error());
    for (const ResourceConfig& resource : device.resources) {
      opened.value()->SetResource(resource.path, MakeResource(resource, simulator->options_.elapsed));
    }
    // Without a callback no observer is installed, so Log never runs with an empty options_.log.
    if (simulator->options_.log) {
      opened.value()->SetObserver([self, name = device.name, address = opened.value()->Address()](const Exchange& e) {
        self->Log(FormatExchange(name, address, e));
      });
    }
    simulator->names_.push_back(device.name);
    simulator->devices_.push_back(std::move(opened).value());
  }
  return simulator;
}

// Ends the devices while log_mu_ and options_ still exist, since their threads may be inside Log
// until then.
Simulator::~Simulator() { devices_.clear(); }

void Simulator::Log(const std::string& line) {
  std::lock_guard lock(log_mu_);
  // The time is read under the lock, so the stamps are taken in the order the lines are delivered.
  options_.log(LocalTime() + " " + line);
}

std::vector<std::string> Simulator::Describe() const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < devices_.size(); ++i) {
    // Start adds to names_ and devices_ together, in configuration order, so one index fits all
    // three lists.
    const DeviceConfig& device = config_.devices[i];
    lines.push_back(names_[i] + " listening on " + devices_[i]->Address() +
                    (device.pskKey.empty() ? "" : " (DTLS-PSK, identity " + device.pskIdentity + ")"));
    for (const ResourceConfig& r : config_.devices[i].resources) {
      std::string line = "  /" + r.path + " " + r.type.String() + ", " + r.source->Describe();
      if (r.writable) line += ", writable";
      if (r.code) line += ", answers " + CodeText(*r.code);
      if (r.silent) line += ", silent";
      if (r.delay.count() > 0) line += ", answers after " + std::to_string(r.delay.count()) + " ms";
      if (r.observable) {
        line += ", observable";
        if (r.notifyEvery.count() > 0) line += " (every " + std::to_string(r.notifyEvery.count()) + " s)";
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace tools::devicesim
