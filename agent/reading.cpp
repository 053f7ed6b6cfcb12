/*
 * Takes one polling result, hands its property values to the gateway and then derives the thing's
 * status from the same result. The values go first, so a thing deleted meanwhile still has them
 * forwarded but gets no status update. The error picks the status: none keeps the device's own,
 * kUnavailable disconnects and gives error, any other gives warning.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent.h"
#include "agent/subscriber.h"
#include "device/device.h"

namespace agent {

using agentkit::Error;

void subscriber::Notify(std::shared_ptr<utils::Result> update) {
  if (!update) return;
  if (auto agent = agent_.lock()) agent->HandleMultiRead(thingId_, update->Values, update->Error);
}

void coapAgent::HandleMultiRead(uint64_t thingId, const std::optional<utils::ValueMap>& values, const Error& err) {
  const auto log = newLogger("multiple_read", thingId);
  std::vector<std::string> names;
  std::vector<agentkit::baseagent::PropertyDelta> deltas;
  // Without values both lists stay empty, and the gateway call still happens with no deltas.
  if (values) {
    names.reserve(values->size());
    deltas.reserve(values->size());
    for (const auto& [name, value] : *values) {
      names.push_back(name);
      deltas.push_back({name, value, 0});
    }
  }
  if (log.Enabled(agentkit::logger::Level::kDebug)) {
    log.Debug(fmt::format("Handling reading of properties: [{}]", fmt::join(names, " ")));
  }
  // Values read before another property failed are reported too.
  if (auto gateway = service()) gateway->UpdatePropertyValue(thingId, std::move(deltas));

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
    // An error text of "timeout" gives the reason "property updates with error: timeout".
    HandleStatusUpdate(thingId, agentkit::thingstate::ThingStatus(agentkit::thingstate::kWarning),
                       fmt::format("{} with error: {}", "property updates", err.Text()));
  }
}

}  // namespace agent
