/*
 * Routes spans and events from call sites to one process-wide subscriber: the newest scoped test
 * subscriber if any, otherwise the global default. Every change republishes the chosen subscriber,
 * its maximum level and a new generation; each Callsite caches the subscriber's interest tagged
 * with that generation, so a change makes all cached answers stale. Spans form a parent chain
 * through a thread-local current pointer that Entered guards swap in and restore.
 * CaptureSubscriber records everything under one mutex for tests.
 */
#include "platform/src/tracing.hpp"

namespace platform::tracing {

namespace detail {
// Starts at Off, so every level check fails until a subscriber is published.
std::atomic<uint8_t> g_max_level{0};
// Starts at 1 so a Callsite's initial cache of 0, meaning generation 0, never matches.
std::atomic<uint32_t> g_generation{1};
}  // namespace detail

namespace {

// Process-wide dispatch state. Leaked on purpose: worker threads may still
// emit while static destructors run at exit.
struct Dispatch {
  std::mutex m;  // serialises changes
  std::shared_ptr<Subscriber> global;
  std::vector<std::shared_ptr<Subscriber>> scoped;
  std::atomic<std::shared_ptr<Subscriber>> current;
};

Dispatch& dispatch() {
  static Dispatch* d = new Dispatch();
  return *d;
}

// Caller holds d.m. The subscriber is published before the generation moves,
// so a call site that sees the new generation also sees the new subscriber.
void publish(Dispatch& d) {
  std::shared_ptr<Subscriber> cur = d.scoped.empty() ? d.global : d.scoped.back();
  Level max = cur ? cur->max_level() : Level::Off;
  d.current.store(std::move(cur), std::memory_order_release);
  detail::g_max_level.store(static_cast<uint8_t>(max), std::memory_order_relaxed);
  uint32_t g = detail::g_generation.load(std::memory_order_relaxed);
  // The generation wraps at 30 bits to fit beside the two interest bits of a Callsite cache, and
  // skips 0; e.g. 0x3fffffff wraps to 0 and is stored as 1.
  g = (g + 1) & 0x3fffffffu;
  detail::g_generation.store(g == 0 ? 1 : g, std::memory_order_release);
}

std::shared_ptr<Subscriber> current_subscriber() {
  return dispatch().current.load(std::memory_order_acquire);
}

// A span together with the subscriber that saw it made.
struct SpanNode : SpanData {
  std::shared_ptr<Subscriber> subscriber;
};

thread_local std::shared_ptr<const SpanData> tl_current;
std::atomic<uint64_t> g_next_span_id{1};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  Dispatch& d = dispatch();
  std::lock_guard l(d.m);
  if (d.global) return false;
  d.global = std::move(subscriber);
  publish(d);
  return true;
}

ScopedDefault::ScopedDefault(std::shared_ptr<Subscriber> subscriber) {
  Dispatch& d = dispatch();
  std::lock_guard l(d.m);
  d.scoped.push_back(std::move(subscriber));
  publish(d);
}

ScopedDefault::~ScopedDefault() {
  Dispatch& d = dispatch();
  std::lock_guard l(d.m);
  d.scoped.pop_back();
  publish(d);
}

const SpanData* current_span() { return tl_current.get(); }

bool Callsite::enabled_slow() const {
  // Loading the generation before the subscriber pairs with publish's order, so the subscriber
  // seen is at least as new as gen.
  uint32_t gen = detail::g_generation.load(std::memory_order_acquire);
  std::shared_ptr<Subscriber> sub = current_subscriber();
  if (!sub) return false;
  uint32_t c = cache_.load(std::memory_order_acquire);
  Interest interest;
  // A cache from another generation is recomputed by asking the subscriber and stored as gen << 2
  // | interest; e.g. gen 5 with Always stores 22.
  if ((c >> 2) == gen) {
    interest = static_cast<Interest>(c & 3);
  } else {
    interest = sub->register_callsite(meta_);
    cache_.store(gen << 2 | static_cast<uint32_t>(interest), std::memory_order_release);
  }
  // Sometimes never short-circuits in enabled(), so each occurrence comes here and asks the
  // subscriber.
  if (interest == Interest::Sometimes) return sub->enabled(meta_);
  return interest == Interest::Always;
}

namespace detail {

void dispatch_event(const Callsite& callsite, std::string_view message,
                    std::initializer_list<Field> fields) {
  std::shared_ptr<Subscriber> sub = current_subscriber();
  if (!sub) return;
  // Fields are a view of the initializer list, valid only during this call; a subscriber that
  // keeps them must copy, as CaptureSubscriber does.
  Event ev{callsite.metadata(), message, std::span<const Field>(fields.begin(), fields.size()),
           tl_current.get()};
  sub->on_event(ev);
}

}  // namespace detail

Span::Span(const Callsite& callsite, std::initializer_list<Field> fields) {
  std::shared_ptr<Subscriber> sub = current_subscriber();
  // With no subscriber the Span stays disabled with a null data_, and entering it does nothing.
  if (!sub) return;
  auto node = std::make_shared<SpanNode>();
  node->meta = &callsite.metadata();
  node->fields.assign(fields.begin(), fields.end());
  node->parent = tl_current;
  node->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  // The span keeps the subscriber that saw it made, so enter and exit reach that subscriber even
  // after the default changes.
  node->subscriber = std::move(sub);
  node->subscriber->on_new_span(*node);
  data_ = std::move(node);
}

Span::Entered Span::enter() const {
  Entered e;
  if (!data_) return e;
  e.node_ = data_;
  // Makes this span current and saves the previous one for the destructor to restore, so nested
  // guards on one thread must end in reverse order.
  e.prev_ = std::exchange(tl_current, data_);
  static_cast<const SpanNode&>(*data_).subscriber->on_enter(*data_);
  return e;
}

Span::Entered::~Entered() {
  if (!node_) return;
  static_cast<const SpanNode&>(*node_).subscriber->on_exit(*node_);
  tl_current = std::move(prev_);
}

// ---------------------------------------------------------------------------
// CaptureSubscriber

namespace {
std::vector<std::pair<std::string, Value>> copy_fields(std::span<const Field> fields) {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.emplace_back(std::string(f.name), f.value);
  return out;
}

std::vector<std::string> span_names(const SpanData* s) {
  std::vector<std::string> out;
  for (; s; s = s->parent.get()) out.emplace_back(s->meta->name);
  // Walks from the innermost span outward, then reverses: a read span entered inside flush gives
  // {"flush", "read"}.
  return {out.rbegin(), out.rend()};
}
}  // namespace

CaptureSubscriber::CaptureSubscriber(Level max, std::string target_prefix)
    : max_(max), prefix_(std::move(target_prefix)) {}

Interest CaptureSubscriber::register_callsite(const Metadata& meta) {
  std::lock_guard l(m_);
  ++registrations_;
  // Always only when the level is at most max_ and the target starts with the prefix; an empty
  // prefix matches any target.
  bool on = meta.level != Level::Off && meta.level <= max_ && meta.target.starts_with(prefix_);
  return on ? Interest::Always : Interest::Never;
}

void CaptureSubscriber::on_new_span(const SpanData& span) {
  Record r{span.meta->level, std::string(span.meta->target), std::string(span.meta->name),
           copy_fields(span.fields), span_names(span.parent.get()), std::this_thread::get_id()};
  std::lock_guard l(m_);
  spans_.push_back(std::move(r));
}

void CaptureSubscriber::on_enter(const SpanData& span) {
  std::lock_guard l(m_);
  log_.push_back("enter " + std::string(span.meta->name));
}

void CaptureSubscriber::on_exit(const SpanData& span) {
  std::lock_guard l(m_);
  log_.push_back("exit " + std::string(span.meta->name));
}

void CaptureSubscriber::on_event(const Event& event) {
  Record r{event.meta.level, std::string(event.meta.target), std::string(event.message),
           copy_fields(event.fields), span_names(event.span), std::this_thread::get_id()};
  std::lock_guard l(m_);
  events_.push_back(std::move(r));
}

std::vector<CaptureSubscriber::Record> CaptureSubscriber::events() const {
  std::lock_guard l(m_);
  return events_;
}

std::vector<CaptureSubscriber::Record> CaptureSubscriber::spans() const {
  std::lock_guard l(m_);
  return spans_;
}

std::vector<std::string> CaptureSubscriber::span_log() const {
  std::lock_guard l(m_);
  return log_;
}

size_t CaptureSubscriber::registrations() const {
  std::lock_guard l(m_);
  return registrations_;
}

}  // namespace platform::tracing
