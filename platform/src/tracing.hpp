// Span-and-event diagnostics. Call sites emit events and open spans through
// the macros below; a process-wide Subscriber receives them. Nothing reaches
// a subscriber until one is installed.
//
// A disabled call site costs one relaxed atomic load and a compare: the level
// is checked against the most verbose level the subscriber can enable before
// any field, message or span is built. Each call site also caches the
// subscriber's interest in it (Never / Sometimes / Always).
//
// Usage:
//   NUVRA_EVENT(Level::Debug, "nuvra::array", "creating new array file",
//               {"array", name}, {"codec", "Zstd"});
//   NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "flush");
//   auto span = NUVRA_SPAN(Level::Info, "nuvra::dataset", "read_array", {"name", n});
//   auto entered = span.enter();
//
// Level and target must be constant expressions; span names and field names
// must be string literals (they are kept by reference).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::tracing {

// Larger is more verbose; Off only as a subscriber's maximum.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

enum class Kind : uint8_t { Event, Span };

// What is fixed at a call site.
struct Metadata {
  std::string_view name;  // span name; "event" for events
  std::string_view target;
  Level level;
  Kind kind;
};

// A field value: none (the field is declared but has no value), boolean,
// signed, unsigned, floating-point or text.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Value to_value(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>)
    return std::forward<T>(v);
  else if constexpr (std::is_same_v<U, std::monostate> || std::is_same_v<U, std::nullopt_t>)
    return Value();
  else if constexpr (std::is_same_v<U, bool>)
    return Value(std::in_place_type<bool>, v);
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  else if constexpr (std::is_integral_v<U>)
    return Value(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
  else if constexpr (std::is_floating_point_v<U>)
    return Value(std::in_place_type<double>, static_cast<double>(v));
  else if constexpr (is_optional<U>::value)
    return v ? to_value(*std::forward<T>(v)) : Value();
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return Value(std::in_place_type<std::string>, std::string_view(v));
  else
    static_assert(sizeof(U) == 0, "unsupported field value type");
}
}  // namespace detail

struct Field {
  std::string_view name;  // a string literal
  Value value;

  Field() = default;
  template <class T>
  Field(std::string_view n, T&& v) : name(n), value(detail::to_value(std::forward<T>(v))) {}
};

// One span as the subscriber sees it. Immutable once made; shared by the span
// handles, its children and any Entered guard.
struct SpanData {
  const Metadata* meta;
  std::vector<Field> fields;
  std::shared_ptr<const SpanData> parent;  // the current span where it was made
  uint64_t id;
};

struct Event {
  const Metadata& meta;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span;  // innermost entered span of the emitting thread; walk `parent` outward
};

enum class Interest : uint8_t { Never = 0, Sometimes = 1, Always = 2 };

// Receives spans and events; called from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber can ever enable.
  virtual Level max_level() const = 0;
  // Asked once per call site (again after the subscriber changes).
  virtual Interest register_callsite(const Metadata&) { return Interest::Sometimes; }
  // Asked per occurrence when the interest is Sometimes; current_span() is
  // the emitting thread's context.
  virtual bool enabled(const Metadata&) { return true; }
  virtual void on_new_span(const SpanData&) {}
  virtual void on_enter(const SpanData&) {}
  virtual void on_exit(const SpanData&) {}
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber. Only the first call succeeds.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);

// Replaces the process-wide subscriber (not the installed default) for the
// guard's lifetime; for tests. Guards must be dropped in reverse order.
class ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<Subscriber> subscriber);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;
};

namespace detail {
extern std::atomic<uint8_t> g_max_level;
extern std::atomic<uint32_t> g_generation;
}  // namespace detail

// The most verbose level the current subscriber enables (Off when none).
inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }
inline bool level_enabled(Level level) {
  return level != Level::Off &&
         static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The innermost span entered on this thread, or null.
const SpanData* current_span();

// One per call site; caches the subscriber's interest.
class Callsite {
 public:
  constexpr explicit Callsite(const Metadata& meta) : meta_(meta) {}
  const Metadata& metadata() const { return meta_; }
  bool enabled() const {
    uint32_t c = cache_.load(std::memory_order_acquire);
    if ((c >> 2) == (detail::g_generation.load(std::memory_order_acquire) & 0x3fffffffu)) {
      if ((c & 3) == static_cast<uint32_t>(Interest::Always)) return true;
      if ((c & 3) == static_cast<uint32_t>(Interest::Never)) return false;
    }
    return enabled_slow();
  }

 private:
  bool enabled_slow() const;
  const Metadata& meta_;
  mutable std::atomic<uint32_t> cache_{0};  // generation << 2 | interest
};

class Span {
 public:
  // Keeps its span entered on this thread until dropped. Holds a reference,
  // so it may outlive the Span it came from.
  class Entered {
   public:
    Entered() = default;
    Entered(Entered&& o) noexcept
        : node_(std::move(o.node_)), prev_(std::move(o.prev_)) {}
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    std::shared_ptr<const SpanData> node_;
    std::shared_ptr<const SpanData> prev_;
  };

  Span() = default;  // disabled
  // Makes the span (the call site must be enabled); its parent is this
  // thread's current span.
  Span(const Callsite& callsite, std::initializer_list<Field> fields);

  bool is_disabled() const { return data_ == nullptr; }
  const SpanData* data() const { return data_.get(); }
  // Entering a disabled span does nothing.
  [[nodiscard]] Entered enter() const;

 private:
  std::shared_ptr<const SpanData> data_;
};

namespace detail {
void dispatch_event(const Callsite& callsite, std::string_view message,
                    std::initializer_list<Field> fields);
}  // namespace detail

// Records every span and event; for tests.
class CaptureSubscriber : public Subscriber {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;                                 // span name for spans
    std::vector<std::pair<std::string, Value>> fields;  // in order
    std::vector<std::string> spans;                      // enclosing spans, outermost first
    std::thread::id thread;
  };

  // Enables everything up to `max` whose target begins with `target_prefix`.
  explicit CaptureSubscriber(Level max = Level::Trace, std::string target_prefix = "");

  Level max_level() const override { return max_; }
  Interest register_callsite(const Metadata& meta) override;
  void on_new_span(const SpanData& span) override;
  void on_enter(const SpanData& span) override;
  void on_exit(const SpanData& span) override;
  void on_event(const Event& event) override;

  std::vector<Record> events() const;
  std::vector<Record> spans() const;  // as made
  // "enter NAME" / "exit NAME", in order.
  std::vector<std::string> span_log() const;
  size_t registrations() const;

 private:
  Level max_;
  std::string prefix_;
  mutable std::mutex m_;
  std::vector<Record> events_;
  std::vector<Record> spans_;
  std::vector<std::string> log_;
  size_t registrations_ = 0;
};

}  // namespace platform::tracing

#define NUVRA_TRACING_CAT_(a, b) a##b
#define NUVRA_TRACING_CAT(a, b) NUVRA_TRACING_CAT_(a, b)

// Emits an event; MESSAGE and the fields are evaluated only when enabled.
// Fields are {"name", value} pairs.
#define NUVRA_EVENT(LEVEL, TARGET, MESSAGE, ...)                                                   \
  do {                                                                                             \
    static constexpr ::platform::tracing::Metadata nuvra_event_meta_{                              \
        "event", (TARGET), (LEVEL), ::platform::tracing::Kind::Event};                             \
    static constinit ::platform::tracing::Callsite nuvra_event_cs_{nuvra_event_meta_};             \
    if (::platform::tracing::level_enabled(nuvra_event_meta_.level) && nuvra_event_cs_.enabled())  \
      ::platform::tracing::detail::dispatch_event(nuvra_event_cs_, (MESSAGE), {__VA_ARGS__});      \
  } while (0)

#define NUVRA_TRACE(TARGET, ...) NUVRA_EVENT(::platform::tracing::Level::Trace, TARGET, __VA_ARGS__)
#define NUVRA_DEBUG(TARGET, ...) NUVRA_EVENT(::platform::tracing::Level::Debug, TARGET, __VA_ARGS__)
#define NUVRA_INFO(TARGET, ...) NUVRA_EVENT(::platform::tracing::Level::Info, TARGET, __VA_ARGS__)
#define NUVRA_WARN(TARGET, ...) NUVRA_EVENT(::platform::tracing::Level::Warn, TARGET, __VA_ARGS__)
#define NUVRA_ERROR(TARGET, ...) NUVRA_EVENT(::platform::tracing::Level::Error, TARGET, __VA_ARGS__)

// An expression giving a Span (disabled when not enabled; fields are then
// not evaluated).
#define NUVRA_SPAN(LEVEL, TARGET, NAME, ...)                                                      \
  ([&]() -> ::platform::tracing::Span {                                                           \
    static constexpr ::platform::tracing::Metadata nuvra_span_meta_{                              \
        (NAME), (TARGET), (LEVEL), ::platform::tracing::Kind::Span};                              \
    static constinit ::platform::tracing::Callsite nuvra_span_cs_{nuvra_span_meta_};              \
    if (::platform::tracing::level_enabled(nuvra_span_meta_.level) && nuvra_span_cs_.enabled())   \
      return ::platform::tracing::Span(nuvra_span_cs_, {__VA_ARGS__});                            \
    return ::platform::tracing::Span();                                                           \
  }())

// Opens a span and enters it until the end of the enclosing scope.
#define NUVRA_SPAN_SCOPE(LEVEL, TARGET, NAME, ...)                                    \
  auto NUVRA_TRACING_CAT(nuvra_span_entered_, __LINE__) =                             \
      NUVRA_SPAN(LEVEL, TARGET, NAME __VA_OPT__(, ) __VA_ARGS__).enter()
