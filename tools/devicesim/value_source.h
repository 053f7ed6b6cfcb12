// Simulated values: a behaviour produces, at each read, the payload of a resource of a given
// data type, changing over time.
//
//   constant  the value as given
//   drift     set_point + amplitude * sin(2 pi t / period): wanders smoothly around a set point
//   counter   start, then + step on every read (per read) or every second (per second); an
//             integer counter wraps around within its type's range
//   toggle    a boolean flipping every `interval` seconds, starting from `value`
//   random    uniform between min and max (inclusive for integers); a boolean at random; an
//             array of `length` random numbers
// Floats from drift, counter and random are rounded to `decimals` places.
#ifndef TOOLS_DEVICESIM_VALUE_SOURCE_H_
#define TOOLS_DEVICESIM_VALUE_SOURCE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/kinds/data_type.h"

namespace tools::devicesim {

class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // The payload after `elapsed` seconds of simulation. Safe to call from several threads (a
  // counter per read counts every call once).
  virtual std::string Sample(double elapsed) = 0;
  // The behaviour in a few words ("drift around 21.5 by 0.8 over 60 s"), for start-up lines.
  virtual std::string Describe() const = 0;
};

enum class BehaviourKind { kConstant, kDrift, kCounter, kToggle, kRandom };

// "constant", "drift" ...
std::string_view BehaviourName(BehaviourKind kind);
// The kind named `name`; empty for an unknown name.
std::optional<BehaviourKind> BehaviourFromName(std::string_view name);

// The parameters of a behaviour. Values that must be exact for 64-bit integers are kept as
// text and read according to the data type ("18446744073709551615" for a uint64 counter).
struct Behaviour {
  BehaviourKind kind = BehaviourKind::kConstant;
  // constant: the value as text, read by the type (a number, a boolean word, the text itself,
  // JSON for array and object); empty means the type's zero ("0", "false", "", "[]", "{}").
  // toggle: the first value (empty: false).
  std::string value{};
  double set_point = 0;  // drift
  double amplitude = 1;  // drift
  double period = 60;    // drift: seconds of one full swing, > 0
  std::string start = "0";   // counter
  std::string step = "1";    // counter
  bool per_second = false;   // counter: counts reads when false
  double interval = 1;       // toggle: seconds between flips, > 0
  std::string min = "0";     // random
  std::string max = "100";   // random
  std::optional<int> decimals{};  // drift, counter, random on floats: 0..15; default 2 (counter 6)
  size_t length = 3;            // random on arrays: 1..1024 elements
};

using SourceResult = agentkit::Result<std::shared_ptr<ValueSource>>;

// A source of `type` (int8 ... object, not nil) behaving as `behaviour`. Fails with a message
// naming the parameter when the behaviour does not apply to the type or a parameter is out of
// range ("counter start 300 is out of range for uint8").
SourceResult NewValueSource(agentkit::kinds::DataType type, const Behaviour& behaviour);

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_VALUE_SOURCE_H_
