/*
 * Turns log calls into single text lines and hands them to spdlog, which adds the time and writes
 * them. Install publishes an immutable State holding the output, the minimum level and the
 * secrets; Log takes a snapshot of it, so a writer keeps a consistent set even if the logger is
 * replaced meanwhile. An entry passes the level check, gets the logger's fixed fields, has exact
 * secret values masked, is formatted, and is then masked once more as text. Entries logged before
 * the first Install are dropped.
 */
#include "agentkit/logger/logger.h"

#include <cmath>
#include <mutex>
#include <atomic>
#include <shared_mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/utils/text.h"

namespace agentkit::logger {
namespace {

using runtime::ReaderLock;
using runtime::WriterLock;

constexpr std::string_view kRedacted = "[REDACTED]";
// Secrets shorter than this are masked only where a field value is exactly the secret, so
// that a short token does not mask ordinary words.
constexpr size_t kMinMaskedSubstring = 8;

// Not modified once published: a change means building a new State and swapping the pointer, which
// is why readers need the lock only to copy that pointer.
struct State {
  std::shared_ptr<spdlog::logger> out;
  Level minimum = Level::kInfo;
  std::vector<std::string> secrets;
};

runtime::SharedMutex state_mu;
std::shared_ptr<const State> state GUARDED_BY(state_mu);
// state->minimum, readable without the lock: entries below it cost one atomic load. Nothing is
// enabled before a logger is installed.
std::atomic<int> enabled_from{static_cast<int>(Level::kError) + 1};

std::shared_ptr<const State> Current() {
  ReaderLock lock(state_mu);
  return state;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

// Fields with these keys are masked whatever their value or type, even if the value was never
// registered as a secret. The match is exact and case-sensitive.
bool IsSecretKey(std::string_view key) {
  return key == "token" || key == "controller-secret" || key == "secret" || key == "password";
}

// JSON string escaping of text that may hold invalid UTF-8 (such bytes appear as \xNN).
void AppendQuoted(std::string& out, std::string_view raw) {
  const std::string text = utils::EscapeInvalidUtf8(raw);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// A message column must stay on one line and be valid UTF-8.
void AppendPlain(std::string& out, std::string_view raw) {
  const std::string text = utils::EscapeInvalidUtf8(raw);
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
}

void AppendNumber(std::string& out, double value) {
  if (std::isfinite(value)) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else {
    // JSON has no literal for infinity or NaN, so these are written as quoted strings.
    AppendQuoted(out, fmt::format("{}", value));
  }
}

void AppendValue(std::string& out, const Field& field) {
  if (IsSecretKey(field.key)) {
    AppendQuoted(out, kRedacted);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DurationSeconds>) {
          AppendNumber(out, v.seconds);
        } else if constexpr (std::is_same_v<T, agentkit::Error>) {
          AppendQuoted(out, v.Text());
        } else {
          // Only the signed and unsigned 64-bit integers reach this branch; a new alternative in
          // Field::Value would land here too unless it gets its own case.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      field.value);
}

void MaskSecrets(std::string& line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < kMinMaskedSubstring) continue;
    // The search resumes behind the inserted mask. With the secret "REDACTED", starting again at
    // the same position would find it inside "[REDACTED]" and never finish.
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + kRedacted.size())) {
      line.replace(at, secret.size(), kRedacted);
    }
  }
}

// Masks field values that are exactly a secret, whatever its length.
std::vector<Field> MaskExactSecrets(std::vector<Field> fields, const std::vector<std::string>& secrets) {
  for (auto& field : fields) {
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      for (const auto& secret : secrets) {
        // The variant already holds a string, so this assigns in place and `text` stays valid for
        // the remaining secrets.
        if (*text == secret) field.value = std::string(kRedacted);
      }
    }
  }
  return fields;
}

void Install(const agentconfig::Config& config, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto out = std::make_shared<spdlog::logger>("agent", std::move(sink));
  out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%d.%m.%Y %H:%M:%S.%e\t%v",
                                                                  spdlog::pattern_time_type::local, "\n"));
  // spdlog must let everything through, since levels are filtered in Logger::Log before an entry
  // gets here.
  out->set_level(spdlog::level::trace);
  out->flush_on(spdlog::level::trace);  // every entry reaches the reader as it is written
  auto next = std::make_shared<State>();
  next->out = std::move(out);
  next->minimum = config.Debug ? Level::kDebug : Level::kInfo;
  for (const auto& secret : {config.Token, config.ControllerSecret}) {
    // An empty secret would equal every empty string field and mask it.
    if (!secret.empty()) next->secrets.push_back(secret);
  }
  {
    WriterLock lock(state_mu);
    enabled_from.store(static_cast<int>(next->minimum), std::memory_order_relaxed);
    state = std::move(next);
  }
  // Logs only after the writer lock is released, because Log takes the same lock for reading and
  // would otherwise block on it.
  Logger root;
  root.Info("Starting", String("address", config.Gateway));
  root.Debug("Debug mode");
}

}  // namespace

// Masks by field key only; registered secrets are handled by Log. Level info, name "a", message
// "b" and an integer field n=3 give info, a, b and {"n": 3}, separated by tabs.
std::string FormatEntry(Level level, std::string_view name, std::string_view message,
                        const std::vector<Field>& fields) {
  std::string line;
  line.reserve(64 + message.size() + 24 * fields.size());
  line += LevelName(level);
  line.push_back('\t');
  if (!name.empty()) {
    AppendPlain(line, name);
    line.push_back('\t');
  }
  AppendPlain(line, message);
  if (!fields.empty()) {
    line += "\t{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ", ";
      AppendQuoted(line, fields[i].key);
      line += ": ";
      AppendValue(line, fields[i]);
    }
    line.push_back('}');
  }
  return line;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  // Naming "a" and then "b" gives "a.b".
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields_ && !fields_->empty()) {
    // Inherited fields go first, and a repeated key is kept twice rather than overridden.
    fields.insert(fields.begin(), fields_->begin(), fields_->end());
  }
  child.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return child;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= enabled_from.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view message, std::vector<Field> fields) const noexcept {
  if (!Enabled(level)) return;
  try {
    const auto current = Current();
    // The atomic level and the snapshot are read at different moments, so the snapshot's own
    // minimum has the final say if the logger was replaced in between.
    if (!current || level < current->minimum) return;
    if (fields_ && !fields_->empty()) fields.insert(fields.begin(), fields_->begin(), fields_->end());
    if (!current->secrets.empty()) fields = MaskExactSecrets(std::move(fields), current->secrets);
    std::string line = FormatEntry(level, name_, message, fields);
    // Runs on the finished line, so it also reaches secrets embedded in the message, the name or
    // an error text.
    MaskSecrets(line, current->secrets);
    // The severity is already a column of the line, so one fixed spdlog level serves all entries.
    // Passing a string view logs the text as it is, without reading its braces as format
    // placeholders.
    current->out->log(spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(line));
  } catch (...) {
    // A log entry that cannot be written is dropped; logging must never end a task.
  }
}

void Logger::Flush() const noexcept {
  try {
    if (const auto current = Current()) current->out->flush();
  } catch (...) {
  }
}

void CreateLogger(const agentconfig::Config& config) {
  Install(config, std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

void CreateLogger(const agentconfig::Config& config, std::shared_ptr<spdlog::sinks::sink> sink) {
  Install(config, std::move(sink));
}

}  // namespace agentkit::logger
