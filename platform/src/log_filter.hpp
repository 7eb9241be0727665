// Log filters and the formatting subscriber that writes one line per event to
// standard error.
//
// Filter syntax: directives separated by ","; empty directives are skipped.
// A directive is a level alone ("info", "3"), or
//   target[span{field=value,...}]=level
// where every piece is optional but at least one of target and span is given.
// A target matches every target beginning with it; a directive without a
// level enables everything it matches. The most specific matching directive
// decides (span restriction first, then the longest target).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/tracing.hpp"

namespace platform::tracing {

struct FieldMatch {
  std::string name;
  std::optional<std::string> value;  // none: the field must only be present
};

struct Directive {
  std::string target;                // empty: every target
  std::optional<std::string> span;   // a span name the event must lie in
  std::vector<FieldMatch> fields;    // fields that span must record
  Level level = Level::Trace;
};

class LogFilter {
 public:
  // Parses a filter text. The error text is what follows "invalid filter: ".
  static std::expected<LogFilter, std::string> parse(std::string_view text);

  // The most verbose level any directive enables (Off when none).
  Level max_level() const;
  // Whether the call site's answer never depends on the spans it lies in.
  Interest interest(const Metadata& meta) const;
  // The answer for one occurrence inside `span` (innermost; walks outward).
  bool enabled(const Metadata& meta, const SpanData* span) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific first
};

// Parses one level word ("off", "error", "warn", "info", "debug", "trace" in
// any case) or number 0-5.
std::optional<Level> parse_level(std::string_view text);

// Writes each enabled event as one line to a file descriptor, in one write.
class FormatSubscriber : public Subscriber {
 public:
  FormatSubscriber(LogFilter filter, bool ansi, int fd = 2);

  Level max_level() const override { return filter_.max_level(); }
  Interest register_callsite(const Metadata& meta) override;
  bool enabled(const Metadata& meta) override;
  void on_event(const Event& event) override;

  // The line for an event, with its line feed; `now_us` is microseconds since
  // the Unix epoch, or none when the clock cannot be read.
  std::string format(const Event& event, std::optional<int64_t> now_us) const;

 private:
  LogFilter filter_;
  bool ansi_;
  int fd_;
  std::mutex write_mutex_;
};

// Reads the filter of the environment: "NUVRA_LOG" when set to valid UTF-8
// and a valid filter, else nothing.
std::optional<LogFilter> filter_from_env();

// Whether "NO_COLOR" is unset or empty.
bool colour_from_env();

// Builds a FormatSubscriber on standard error and installs it as the
// process-wide default; false when one is installed already.
bool install_format_subscriber(LogFilter filter);

}  // namespace platform::tracing
