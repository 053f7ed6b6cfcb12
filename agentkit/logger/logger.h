// The agent's structured logger: one human-readable line per entry on standard output,
//
//   dd.mm.yyyy HH:MM:SS.mmm <TAB> level <TAB> [name <TAB>] message [<TAB> {"key": value, ...}]
//
// Logger values are cheap to copy; a child made with Named/With is an independent value and
// may be made and used from any thread. Entries written by a Logger before CreateLogger has
// run are dropped. Writing an entry never throws.
#ifndef AGENTKIT_LOGGER_LOGGER_H_
#define AGENTKIT_LOGGER_LOGGER_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agentkit/agentconfig/config.h"
#include "agentkit/errors/error.h"

namespace spdlog::sinks {
class sink;
}

namespace agentkit::logger {

enum class Level { kDebug, kInfo, kWarn, kError };

// Seconds, as a duration field is written.
struct DurationSeconds {
  double seconds;
};

// One typed field of an entry.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, bool, DurationSeconds, agentkit::Error>;
  std::string key;
  Value value;
};

inline Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline Field Uint(std::string key, uint64_t value) { return {std::move(key), value}; }
inline Field Bool(std::string key, bool value) { return {std::move(key), value}; }
template <typename Rep, typename Period>
Field Duration(std::string key, std::chrono::duration<Rep, Period> value) {
  return {std::move(key), DurationSeconds{std::chrono::duration<double>(value).count()}};
}
// An error under the key "error".
inline Field Err(agentkit::Error error) { return {"error", std::move(error)}; }
inline Field NamedError(std::string key, agentkit::Error error) { return {std::move(key), std::move(error)}; }

// Key/value arguments: the value's type picks the field type.
inline Field ToField(std::string key, const agentkit::Error& v) { return NamedError(std::move(key), v); }
inline Field ToField(std::string key, std::string_view v) { return String(std::move(key), std::string(v)); }
inline Field ToField(std::string key, const char* v) { return String(std::move(key), v); }
inline Field ToField(std::string key, const std::string& v) { return String(std::move(key), v); }
inline Field ToField(std::string key, bool v) { return Bool(std::move(key), v); }
template <std::signed_integral T>
Field ToField(std::string key, T v) { return Int(std::move(key), v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Field ToField(std::string key, T v) { return Uint(std::move(key), v); }
template <typename Rep, typename Period>
Field ToField(std::string key, std::chrono::duration<Rep, Period> v) { return Duration(std::move(key), v); }

class Logger {
 public:
  // The process logger itself: no name, no fixed fields.
  Logger() = default;

  // A child named "<this name>.<name>" (just `name` when this one has none).
  Logger Named(std::string_view name) const;
  // A child whose fixed fields precede each entry's own fields.
  Logger With(std::vector<Field> fields) const;
  template <typename... KeyValues>
  Logger WithKV(KeyValues&&... kv) const { return With(Pairs(std::forward<KeyValues>(kv)...)); }

  const std::string& Name() const { return name_; }
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view message, std::vector<Field> fields = {}) const noexcept;

  // Typed fields: logger.Info("Starting", logger::String("address", a)).
  template <typename... F> void Debug(std::string_view m, F&&... f) const { Log(Level::kDebug, m, {std::forward<F>(f)...}); }
  template <typename... F> void Info(std::string_view m, F&&... f) const { Log(Level::kInfo, m, {std::forward<F>(f)...}); }
  template <typename... F> void Warn(std::string_view m, F&&... f) const { Log(Level::kWarn, m, {std::forward<F>(f)...}); }
  template <typename... F> void Error(std::string_view m, F&&... f) const { Log(Level::kError, m, {std::forward<F>(f)...}); }

  // Alternating keys and values: logger.Infow("Starting", "address", a).
  template <typename... KV> void Debugw(std::string_view m, KV&&... kv) const { Log(Level::kDebug, m, Pairs(std::forward<KV>(kv)...)); }
  template <typename... KV> void Infow(std::string_view m, KV&&... kv) const { Log(Level::kInfo, m, Pairs(std::forward<KV>(kv)...)); }
  template <typename... KV> void Warnw(std::string_view m, KV&&... kv) const { Log(Level::kWarn, m, Pairs(std::forward<KV>(kv)...)); }
  template <typename... KV> void Errorw(std::string_view m, KV&&... kv) const { Log(Level::kError, m, Pairs(std::forward<KV>(kv)...)); }

  // Writes out whatever is buffered.
  void Flush() const noexcept;

 private:
  static std::vector<Field> Pairs() { return {}; }
  template <typename K, typename V, typename... Rest>
  static std::vector<Field> Pairs(K&& key, V&& value, Rest&&... rest) {
    static_assert(sizeof...(Rest) % 2 == 0, "key/value arguments come in pairs");
    std::vector<Field> out;
    out.reserve(1 + sizeof...(Rest) / 2);
    out.push_back(ToField(std::string(std::forward<K>(key)), std::forward<V>(value)));
    for (auto& more : Pairs(std::forward<Rest>(rest)...)) out.push_back(std::move(more));
    return out;
  }

  std::string name_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// Builds the process logger from the configuration (debug level when config.Debug, info
// otherwise), makes it current, and writes "Starting" {"address"} and "Debug mode". The token
// and controller secret of `config` are registered as secrets: they are masked wherever they
// would appear in an entry.
void CreateLogger(const agentkit::agentconfig::Config& config);
// The same, writing to `sink` instead of standard output (tests).
void CreateLogger(const agentkit::agentconfig::Config& config, std::shared_ptr<spdlog::sinks::sink> sink);

// Renders one entry after the time column, without line end (exposed for tests).
std::string FormatEntry(Level level, std::string_view name, std::string_view message,
                        const std::vector<Field>& fields);

}  // namespace agentkit::logger

#endif  // AGENTKIT_LOGGER_LOGGER_H_
