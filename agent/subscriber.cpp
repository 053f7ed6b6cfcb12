#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent.h"
#include "agent/subscriber.h"
#include "agentkit/token/token.h"
#include "device/device.h"

namespace agent {

using agentkit::Error;
using agentkit::logger::Logger;

void subscriber::Notify(std::shared_ptr<utils::Result> update) {
  if (!update) return;
  if (auto agent = agent_.lock()) agent->HandleMultiRead(thingId_, update->Values, update->Error, update->InFlight);
}

void coapAgent::HandleMultiRead(uint64_t thingId, const std::optional<utils::ValueMap>& values, const Error& err,
                                std::shared_ptr<const void> inFlight) {
  const Logger& log = readLog_;
  const bool debug = log.Enabled(agentkit::logger::Level::kDebug);
  std::vector<std::string> names;
  std::vector<agentkit::baseagent::PropertyDelta> deltas;
  if (values) {
    deltas.reserve(values->size());
    for (const auto& [name, value] : *values) {
      if (debug) names.push_back(name);
      deltas.push_back({name, value, 0});
    }
  }
  if (debug) {
    log.Debug(fmt::format("Handling reading of properties: [{}]", fmt::join(names, " ")),
              agentkit::logger::Uint("thing-id", thingId));
  }
  // Values read before another property failed are reported too.
  if (auto gateway = service()) {
    auto token = gateway->UpdatePropertyValue(thingId, std::move(deltas));
    if (inFlight && token) token->OnComplete([inFlight = std::move(inFlight)] {});
  }

  auto found = getDevice(thingId);
  if (found.error) return;  // the thing was deleted meanwhile
  if (!err) {
    HandleStatusUpdate(thingId, found.device->Status(), "property updates");
  } else if (agentkit::CodeOf(err) == agentkit::Code::kUnavailable) {
    // The device is gone: stop the polling that delivered this result.
    (void)found.device->Disconnect();
    HandleStatusUpdate(thingId, agentkit::thingstate::ThingStatus(agentkit::thingstate::kError),
                       "Failed polling: Connection error");
  } else {
    HandleStatusUpdate(thingId, agentkit::thingstate::ThingStatus(agentkit::thingstate::kWarning),
                       fmt::format("{} with error: {}", "property updates", err.Text()));
  }
}

}  // namespace agent
