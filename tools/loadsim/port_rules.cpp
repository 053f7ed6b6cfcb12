/*
 * Stores written bodies and answers whether a request is to be left silent or given garbage.
 * Bodies sit in an ordered map, which gives WriteLines its order, while rules sit in ports_ by
 * port. Removing a rule ends in Forget, since Empty and Active only look at whether ports_ has
 * entries.
 */
#include "tools/loadsim/port_rules.h"

#include "tools/loadsim/control.h"

namespace tools::loadsim {

void PortRules::Store(uint16_t port, std::string_view path, std::string_view value) {
  writes_[{port, std::string(path)}] = std::string(value);
}

std::vector<std::string> PortRules::WriteLines() const {
  std::vector<std::string> lines;
  lines.reserve(writes_.size());
  for (const auto& [key, value] : writes_) {
    lines.push_back(std::to_string(key.first) + " " + key.second + " " + EscapeValue(value));
  }
  return lines;
}

void PortRules::Silence(uint16_t port, std::string_view path, int64_t untilMicros) {
  ports_[port].silentUntil[std::string(path)] = untilMicros;
}

void PortRules::SetGarbage(uint16_t port, std::string_view path, bool on) {
  if (on) {
    ports_[port].garbage.insert(std::string(path));
    return;
  }
  const auto it = ports_.find(port);
  if (it == ports_.end()) return;
  it->second.garbage.erase(std::string(path));
  Forget(port);
}

bool PortRules::Silenced(uint16_t port, std::string_view path, int64_t nowMicros) {
  const auto it = ports_.find(port);
  if (it == ports_.end() || it->second.silentUntil.empty()) return false;
  auto& silentUntil = it->second.silentUntil;
  bool silenced = false;
  // Both keys are looked up even if the first one matches, so that each expired silence is erased.
  // One set until 500 holds at 499 and is gone at 500.
  for (const std::string_view key : {kEveryPath, path}) {
    const auto found = silentUntil.find(std::string(key));
    if (found == silentUntil.end()) continue;
    if (nowMicros < found->second) {
      silenced = true;
    } else {
      silentUntil.erase(found);
    }
  }
  // Comes last because it may erase the Rules that silentUntil refers to.
  if (!silenced) Forget(port);
  return silenced;
}

bool PortRules::Garbage(uint16_t port, std::string_view path) const {
  const auto it = ports_.find(port);
  if (it == ports_.end()) return false;
  const auto& garbage = it->second.garbage;
  return !garbage.empty() && (garbage.contains(std::string(kEveryPath)) || garbage.contains(std::string(path)));
}

void PortRules::Forget(uint16_t port) {
  const auto it = ports_.find(port);
  // A port with either kind of rule left stays.
  if (it != ports_.end() && it->second.Empty()) ports_.erase(it);
}

}  // namespace tools::loadsim
