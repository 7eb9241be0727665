/*
 * Parses comma-separated filter text into directives, decides per call site and per event whether
 * logging is enabled, and renders enabled events as single text lines written to a file
 * descriptor. LogFilter::parse splits the text at top-level commas, turns each piece into a
 * Directive and stable-sorts the directives by specificity. enabled walks that order, and the
 * first directive whose target prefix and span condition match decides by comparing levels.
 * interest answers Sometimes for any target a span directive could match, so such call sites are
 * re-evaluated per occurrence. FormatSubscriber connects the filter to the tracing subscriber
 * interface and serialises its writes with a mutex.
 */
#include "platform/src/log_filter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/src/text.hpp"

namespace platform::tracing {

namespace {

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// Strips only spaces and tabs from both ends; line feeds and other whitespace stay part of the
// text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only the ASCII capitals of `a`, so `b` must already be lowercase: ("WaRn", "warn")
// compares equal, while ("warn", "Warn") does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits at the commas that lie outside "[...]" and "{...}".
std::vector<std::string_view> split_top(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  // Nesting depth over brackets and braces together. A closer at depth 0 is ignored, so a stray
  // ']' cannot make the depth negative. For example, "a[s{x=1,y=2}],b" splits into "a[s{x=1,y=2}]"
  // and "b".
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == sep && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is always pushed, so empty text yields one empty piece and a trailing comma
  // yields a trailing empty piece; callers skip empty pieces.
  out.push_back(text.substr(start));
  return out;
}

// The characters allowed in targets and span names; ':' admits module paths such as a::b, while
// field names use this set without ':'.
bool target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

std::expected<FieldMatch, std::string> parse_field(std::string_view text) {
  text = trim(text);
  FieldMatch f;
  // Without '=' the field only has to be present. With '=', everything after the first '=' is the
  // wanted value, so "x=a=b" wants "a=b".
  size_t eq = text.find('=');
  std::string_view name = trim(text.substr(0, eq));
  if (name.empty()) return std::unexpected("invalid field filter: field name must not be empty");
  for (char c : name)
    if (!target_char(c) || c == ':')
      return std::unexpected("invalid field filter: invalid character in field name " +
                             debug_quote(name));
  f.name = std::string(name);
  if (eq != std::string_view::npos) {
    std::string_view v = trim(text.substr(eq + 1));
    // One pair of surrounding double quotes is removed, because match_text compares string values
    // unquoted; a lone '"' is kept.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    f.value = std::string(v);
  }
  return f;
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  Directive d;
  // A bare level word or digit leaves target empty and span unset, so it becomes the level for
  // every target.
  if (auto level = parse_level(text)) {
    d.level = *level;
    return d;
  }
  size_t i = 0;
  while (i < text.size() && target_char(text[i])) ++i;
  d.target = std::string(text.substr(0, i));
  if (i < text.size() && text[i] == '[') {
    // The first ']' after '[' closes the span part, so a ']' cannot appear inside a field value.
    size_t close = text.find(']', i);
    if (close == std::string_view::npos)
      return std::unexpected("invalid filter directive: unclosed span filter");
    std::string_view inner = text.substr(i + 1, close - i - 1);
    size_t brace = inner.find('{');
    // The span name runs up to '{' or to the end of the bracket; "[]" and "[{...}]" leave it
    // empty, which means any span.
    std::string_view name = inner.substr(0, brace);
    for (char c : name)
      if (!target_char(c))
        return std::unexpected("invalid filter directive: invalid character in span name");
    if (!name.empty()) d.span = std::string(name);
    if (brace != std::string_view::npos) {
      if (inner.back() != '}')
        return std::unexpected(std::string("invalid field filter: unclosed field list"));
      // inner ends in '}', so the list is the text between '{' and that '}'. For "s{a=1}", brace
      // is 1 and the list is "a=1".
      std::string_view list = inner.substr(brace + 1, inner.size() - brace - 2);
      for (std::string_view part : split_top(list, ',')) {
        if (trim(part).empty()) continue;
        auto f = parse_field(part);
        if (!f) return std::unexpected(f.error());
        d.fields.push_back(std::move(*f));
      }
    }
    // A bracket always sets span, to the empty string when no name was given, so has_value() marks
    // every directive that depends on spans.
    if (!d.span) d.span = std::string();  // fields on any span
    i = close + 1;
  }
  // Whatever remains must be "=level". A directive without it keeps the default Trace and enables
  // everything it matches.
  if (i < text.size()) {
    if (text[i] != '=') return std::unexpected("invalid filter directive");
    auto level = parse_level(text.substr(i + 1));
    if (!level) return std::unexpected(std::string(kLevelError));
    d.level = *level;
  }
  // Rejects text such as "=info", which sets a level but names neither a target nor a span.
  if (d.target.empty() && !d.span) return std::unexpected("invalid filter directive");
  return d;
}

std::string value_text(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    // Doubles always read as floating point. to_chars gives the shortest round-trip form, so 3.0
    // prints "3", which then becomes "3.0", while 1e+20 keeps its exponent.
    std::string operator()(double x) const {
      if (std::isnan(x)) return "NaN";
      if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      std::string s(buf, r.ptr);
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(const std::string& s) const { return debug_quote(s); }
  };
  return std::visit(Visitor{}, v);
}

// A field's text as a filter compares it: texts unquoted.
std::string match_text(const Value& v) {
  // Strings compare by their raw text; all other kinds compare by their display text, e.g. a bool
  // field matches "true".
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return value_text(v);
}

bool span_matches(const Directive& d, const SpanData& span) {
  // An empty span name matches any span. Each field match then needs a set value among this span's
  // own fields, and the first field with that name decides.
  if (!d.span->empty() && span.meta->name != *d.span) return false;
  for (const FieldMatch& want : d.fields) {
    auto it = std::find_if(span.fields.begin(), span.fields.end(),
                           [&](const Field& f) { return f.name == want.name; });
    // A field declared without a value (monostate) counts as absent.
    if (it == span.fields.end() || std::holds_alternative<std::monostate>(it->value)) return false;
    if (want.value && match_text(it->value) != *want.value) return false;
  }
  return true;
}

// This is a plain byte-prefix test: target "app" also matches "apple", and the empty target
// matches everything.
bool target_matches(const Directive& d, std::string_view target) {
  return target.substr(0, d.target.size()) == d.target;
}


constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";

// Padded to five characters so that the columns after the level line up.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

void append_fields(std::string& out, std::span<const Field> fields, bool ansi, bool lead_blank) {
  for (const Field& f : fields) {
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    if (lead_blank) out += ' ';
    lead_blank = true;
    if (ansi) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    out += value_text(f.value);
  }
}

void append_time(std::string& out, std::optional<int64_t> now_us) {
  if (!now_us) {
    out += "<unknown time>";
    return;
  }
  int64_t secs = *now_us / 1000000, micros = *now_us % 1000000;
  // % truncates toward zero, so a negative time borrows a second. For example, -1 µs gives secs -1
  // and micros 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (micros < 0) micros += 1000000, secs -= 1;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // A year outside 0..9999 does not fit the four-digit field, so it prints like a failed
  // conversion.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    out += "<unknown time>";
    return;
  }
  char buf[80];  // room for any int in every field
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros));
  out += buf;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [word, level] : kWords)
    if (iequals(text, word)) return level;
  // A single digit converts directly to the Level with that underlying value.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  return std::nullopt;
}

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  LogFilter f;
  for (std::string_view part : split_top(text, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    auto d = parse_directive(part);
    if (!d) return std::unexpected(d.error());
    f.directives_.push_back(std::move(*d));
  }
  // Most specific first: span restrictions, then more fields, then longer targets.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     auto key = [](const Directive& d) {
                       return std::tuple(d.span.has_value(), d.fields.size(), d.target.size());
                     };
                     // Keys sort in descending tuple order: (true, 2, 3) comes before (true, 0,
                     // 10), which comes before (false, 0, 10). stable_sort keeps text order among
                     // equal keys, so of two equal directives the earlier one decides.
                     return key(a) > key(b);
                   });
  return f;
}

Level LogFilter::max_level() const {
  // Off is the starting value, so no directives, or only "off" ones, give Off.
  Level max = Level::Off;
  for (const Directive& d : directives_)
    if (static_cast<uint8_t>(d.level) > static_cast<uint8_t>(max)) max = d.level;
  return max;
}

Interest LogFilter::interest(const Metadata& meta) const {
  // A span directive whose target prefix matches makes the answer depend on the current spans.
  // Otherwise one span-free evaluation is cached as Always or Never.
  for (const Directive& d : directives_)
    if (d.span && target_matches(d, meta.target)) return Interest::Sometimes;
  return enabled(meta, nullptr) ? Interest::Always : Interest::Never;
}

bool LogFilter::enabled(const Metadata& meta, const SpanData* span) const {
  // The first match in specificity order wins even when its level rejects the event; broader
  // directives later in the list are never consulted.
  for (const Directive& d : directives_) {
    if (!target_matches(d, meta.target)) continue;
    if (d.span) {
      // A span call site matches a field-free directive that names it, so "[req]" enables creating
      // the span req as well as the events inside it.
      bool found = meta.kind == Kind::Span && d.fields.empty() && !d.span->empty() &&
                   meta.name == *d.span;
      // Walks outward from the innermost span until one satisfies the name and field matches.
      for (const SpanData* s = span; s && !found; s = s->parent.get()) found = span_matches(d, *s);
      if (!found) continue;
    }
    return d.level != Level::Off &&
           static_cast<uint8_t>(meta.level) <= static_cast<uint8_t>(d.level);
  }
  // No directive matched, so the event is disabled; an empty filter therefore logs nothing.
  return false;
}

FormatSubscriber::FormatSubscriber(LogFilter filter, bool ansi, int fd)
    : filter_(std::move(filter)), ansi_(ansi), fd_(fd) {}

Interest FormatSubscriber::register_callsite(const Metadata& meta) {
  return filter_.interest(meta);
}

bool FormatSubscriber::enabled(const Metadata& meta) {
  return filter_.enabled(meta, current_span());
}

// The layout is time, level, the span chain from outermost to innermost with its set fields in
// braces, target, message, then event fields, e.g. "<time>  INFO req{id=7}: app::net: sent n=3".
std::string FormatSubscriber::format(const Event& event, std::optional<int64_t> now_us) const {
  std::string out;
  out.reserve(160);
  if (ansi_) out += kDim;
  append_time(out, now_us);
  if (ansi_) out += kReset;
  out += ' ';
  if (ansi_) out += level_colour(event.meta.level);
  out += level_column(event.meta.level);
  if (ansi_) out += kReset;
  out += ' ';

  std::vector<const SpanData*> spans;
  // Collects spans from innermost to outermost, then prints them in reverse so the root span comes
  // first.
  for (const SpanData* s = event.span; s; s = s->parent.get()) spans.push_back(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const SpanData& s = **it;
    if (ansi_) out += kBold;
    out += s.meta->name;
    bool any = std::any_of(s.fields.begin(), s.fields.end(), [](const Field& f) {
      return !std::holds_alternative<std::monostate>(f.value);
    });
    if (any) {
      out += '{';
      if (ansi_) out += kReset;
      append_fields(out, s.fields, ansi_, false);
      if (ansi_) out += kBold;
      out += '}';
    }
    if (ansi_) out += kReset;
    if (ansi_) out += kDim;
    out += ':';
    if (ansi_) out += kReset;
  }
  if (!spans.empty()) out += ' ';

  if (ansi_) out += kDim;
  out += event.meta.target;
  out += ':';
  if (ansi_) out += kReset;
  out += ' ';
  out += event.message;
  // A lead blank is added only after a non-empty message; with an empty message the first field
  // follows the space after the target directly.
  append_fields(out, event.fields, ansi_, !event.message.empty());
  out += '\n';
  return out;
}

void FormatSubscriber::on_event(const Event& event) {
  std::optional<int64_t> now_us;
  timespec ts{};
  // A failed clock read prints "<unknown time>" instead of dropping the event.
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
    now_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  // The line is formatted before the lock is taken, so only the write loop is serialised and lines
  // from one subscriber never interleave.
  std::string line = format(event, now_us);
  std::lock_guard lock(write_mutex_);
  const char* p = line.data();
  size_t left = line.size();
  // Loops over partial writes and retries after EINTR.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed diagnostic write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::optional<LogFilter> filter_from_env() {
  const char* v = std::getenv("NUVRA_LOG");
  // An unset, non-UTF-8 or unparsable value all give no filter; the parse error text is dropped.
  if (!v || !utf8_valid(v)) return std::nullopt;
  auto f = LogFilter::parse(v);
  if (!f) return std::nullopt;
  return std::move(*f);
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR is set to a non-empty value.
  return !v || *v == '\0';
}

bool install_format_subscriber(LogFilter filter) {
  return set_global_default(std::make_shared<FormatSubscriber>(std::move(filter), colour_from_env()));
}

}  // namespace platform::tracing
