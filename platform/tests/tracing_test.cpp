/*
 * Tests for the tracing macros, spans and subscribers. A fixture installs a CaptureSubscriber as
 * the scoped default, and each test then checks what it recorded. The tests cover three things.
 * First, that field expressions are skipped when a level or target is off. Second, how call sites
 * cache or re-ask a subscriber's interest. Third, how entered spans give events their context,
 * including on a pool worker. One test relies on process-wide state, because only the first global
 * installation takes effect; its statics keep it passing when the suite runs again in the same
 * process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/concurrency.hpp"
#include "platform/src/tracing.hpp"

namespace {

namespace tr = platform::tracing;
using tr::CaptureSubscriber;
using tr::Level;
using tr::Value;

using Names = std::vector<std::string>;

// Used as a field value so the counter shows whether the macro evaluated its fields; a skipped
// event leaves it unchanged.
int bump(int& n) { return ++n; }

// Captures into a fresh subscriber for the test's duration.
class Tracing : public testing::Test {
 protected:
  // The subscriber records up to `max` and only targets matching `prefix`. The ScopedDefault in
  // the optional makes it the default until the fixture is destroyed. emplace destroys any earlier
  // scope before building the new one.
  void capture(Level max, std::string prefix = "") {
    sub_ = std::make_shared<CaptureSubscriber>(max, std::move(prefix));
    scope_.emplace(sub_);
  }
  std::shared_ptr<CaptureSubscriber> sub_;
  std::optional<tr::ScopedDefault> scope_;
};

// With no subscriber the maximum level is Off. With an Info subscriber, the Debug and Trace events
// and the Debug span never evaluate bump. The span is disabled, so entering it pushes no context,
// and the Info event inside records no spans. The Warn event passes the gate, so evaluated becomes
// 1.
TEST_F(Tracing, DisabledLevelsBuildNothing) {
  int evaluated = 0;
  NUVRA_DEBUG("nuvra::store", "no subscriber", {"n", bump(evaluated)});
  EXPECT_EQ(tr::max_level(), Level::Off);

  capture(Level::Info);
  EXPECT_EQ(tr::max_level(), Level::Info);
  NUVRA_DEBUG("nuvra::store", "too verbose", {"n", bump(evaluated)});
  NUVRA_TRACE("nuvra::store", "too verbose", {"n", bump(evaluated)});
  auto span = NUVRA_SPAN(Level::Debug, "nuvra::store", "quiet", {"n", bump(evaluated)});
  EXPECT_TRUE(span.is_disabled());
  {
    auto entered = span.enter();
    NUVRA_INFO("nuvra::store", "outside any span");
  }
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(sub_->span_log().empty());
  auto events = sub_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].spans.empty());

  NUVRA_WARN("nuvra::store", "enabled", {"n", bump(evaluated)});
  EXPECT_EQ(evaluated, 1);
}

// The prefix limits interest to "nuvra::store". The "nuvra::array" call site is asked once and
// then skipped, so its field is never evaluated. Three calls of emit touch only two call sites,
// which gives two registrations.
TEST_F(Tracing, TargetInterestIsCachedPerCallsite) {
  capture(Level::Trace, "nuvra::store");
  int evaluated = 0;
  auto emit = [&](int i) {
    NUVRA_INFO("nuvra::array", "other target", {"n", bump(evaluated)});
    NUVRA_INFO("nuvra::store", "wanted", {"i", i});
  };
  for (int i = 0; i < 3; ++i) emit(i);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(sub_->events().size(), 3u);
  EXPECT_EQ(sub_->registrations(), 2u);  // once per call site

  // A new subscriber makes every call site ask again.
  auto other = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::array");
  {
    tr::ScopedDefault s(other);
    emit(9);
  }
  // Under `other`, whose prefix is "nuvra::array", both sites registered again and the array event
  // evaluated its field once.
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(other->events().size(), 1u);
  EXPECT_EQ(other->registrations(), 2u);
  emit(4);  // back to the first subscriber
  // The fourth store event went to sub_, and evaluated stayed at 1, so the array site is again
  // skipped under sub_.
  EXPECT_EQ(sub_->events().size(), 4u);
  EXPECT_EQ(evaluated, 1);
}

// A subscriber that decides per occurrence.
class EveryOther : public tr::Subscriber {
 public:
  // Passes the level gate for every level, so each occurrence reaches enabled.
  Level max_level() const override { return Level::Trace; }
  // Answers true on odd-numbered questions: for four events the answers are true, false, true,
  // false.
  bool enabled(const tr::Metadata&) override { return (++asked_ % 2) == 1; }
  void on_event(const tr::Event&) override { ++seen_; }
  int asked_ = 0, seen_ = 0;
};

// asked_ reaching 4 shows the call site did not cache this subscriber's answer; only the two true
// answers produced events.
TEST_F(Tracing, SometimesInterestAsksEachTime) {
  auto sub = std::make_shared<EveryOther>();
  tr::ScopedDefault s(sub);
  for (int i = 0; i < 4; ++i) NUVRA_INFO("x", "e");
  EXPECT_EQ(sub->asked_, 4);
  EXPECT_EQ(sub->seen_, 2);
}

// Fields keep the order written. An int becomes int64_t, an empty optional becomes the empty
// Value, a filled optional becomes its value, and a string literal becomes a std::string.
TEST_F(Tracing, FieldsKeepOrderAndKind) {
  capture(Level::Trace);
  std::string name = "temperature";
  std::optional<uint64_t> none, some = 7;
  NUVRA_DEBUG("nuvra_python::xarray", "chunk event", {"var", name}, {"elapsed_us", uint64_t{12}},
              {"delta", -3}, {"ratio", 0.5}, {"ok", true}, {"chunks", none}, {"bytes", some},
              {"event", "write"});
  auto events = sub_->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Debug);
  EXPECT_EQ(e.target, "nuvra_python::xarray");
  EXPECT_EQ(e.message, "chunk event");
  std::vector<std::pair<std::string, Value>> want = {
      {"var", Value(std::string("temperature"))},
      {"elapsed_us", Value(uint64_t{12})},
      {"delta", Value(int64_t{-3})},
      {"ratio", Value(0.5)},
      {"ok", Value(true)},
      {"chunks", Value()},
      {"bytes", Value(uint64_t{7})},
      {"event", Value(std::string("write"))},
  };
  EXPECT_TRUE(e.fields == want);
}

// NUVRA_SPAN_SCOPE enters its span until the block ends. An event's `spans` lists the entered span
// names from outermost to innermost. span_log records enters and exits in the order they happen.
TEST_F(Tracing, SpansNestAndEventsCarryTheirContext) {
  capture(Level::Trace);
  {
    NUVRA_SPAN_SCOPE(Level::Info, "nuvra::store", "flush", {"arrays", 2});
    NUVRA_INFO("nuvra::store", "in flush");
    {
      auto inner = NUVRA_SPAN(Level::Info, "nuvra::dataset", "write_array", {"name", "t"});
      auto entered = inner.enter();
      ASSERT_NE(tr::current_span(), nullptr);
      EXPECT_EQ(tr::current_span()->meta->name, "write_array");
      NUVRA_DEBUG("nuvra::dataset", "wrote chunk");
    }
    NUVRA_INFO("nuvra::store", "back in flush");
  }
  NUVRA_INFO("nuvra::store", "after");
  EXPECT_EQ(tr::current_span(), nullptr);

  auto events = sub_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].spans, Names{"flush"});
  EXPECT_EQ(events[1].spans, (Names{"flush", "write_array"}));
  EXPECT_EQ(events[2].spans, Names{"flush"});
  EXPECT_TRUE(events[3].spans.empty());
  EXPECT_EQ(sub_->span_log(),
            (Names{"enter flush", "enter write_array", "exit write_array", "exit flush"}));

  auto spans = sub_->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].message, "flush");
  EXPECT_EQ(spans[0].target, "nuvra::store");
  EXPECT_EQ(spans[0].level, Level::Info);
  ASSERT_EQ(spans[0].fields.size(), 1u);
  EXPECT_EQ(spans[0].fields[0].first, "arrays");
  EXPECT_TRUE(spans[0].fields[0].second == Value(int64_t{2}));
  // The inner span was created while "flush" was entered, so "flush" is its recorded parent.
  EXPECT_EQ(spans[1].spans, Names{"flush"});  // parent recorded where it was made
}

// child is created while outer is entered on this thread, which makes outer its parent. On the
// worker the first event has no context, because entering is per thread. After child.enter() the
// worker's event carries both span names.
TEST_F(Tracing, SpanEnteredOnAWorkerGivesContextThere) {
  capture(Level::Trace);
  platform::ThreadPool pool(1);
  auto outer = NUVRA_SPAN(Level::Info, "nuvra::store", "read_array_across");
  tr::Span child;
  {
    auto e = outer.enter();
    child = NUVRA_SPAN(Level::Debug, "nuvra::store", "task", {"dataset", "d1"});
  }
  auto task = pool.spawn([&] {
    NUVRA_INFO("nuvra::store", "no context");
    auto e = child.enter();
    NUVRA_INFO("nuvra::store", "in task");
  });
  while (!task.is_finished()) std::this_thread::yield();  // on the worker, not run here by join
  task.join();
  auto events = sub_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].spans.empty());
  EXPECT_EQ(events[1].spans, (Names{"read_array_across", "task"}));
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
}

// The statics make installation happen once per process, so rerunning the test in the same process
// still sees the same first subscriber. Later installations fail even with a different subscriber.
// A ScopedDefault overrides the Off global only inside its block.
TEST(TracingGlobal, OnlyTheFirstInstallationCounts) {
  // Off: installs a subscriber that enables nothing, like an empty filter.
  static auto first = std::make_shared<CaptureSubscriber>(Level::Off);
  static const bool installed = tr::set_global_default(first);  // once per process
  EXPECT_TRUE(installed);
  EXPECT_FALSE(tr::set_global_default(first));
  EXPECT_FALSE(tr::set_global_default(std::make_shared<CaptureSubscriber>(Level::Trace)));
  EXPECT_EQ(tr::max_level(), Level::Off);
  NUVRA_ERROR("nuvra::store", "dropped");
  EXPECT_TRUE(first->events().empty());
  {
    auto scoped = std::make_shared<CaptureSubscriber>(Level::Error);
    tr::ScopedDefault s(scoped);
    NUVRA_ERROR("nuvra::store", "seen");
    EXPECT_EQ(scoped->events().size(), 1u);
  }
  EXPECT_EQ(tr::max_level(), Level::Off);
}

struct LevelCase {
  Level level;
  const char* name;
};

class LevelNames : public testing::TestWithParam<LevelCase> {};

// Each case is named after its expected text, such as "ERROR" or "OFF".
TEST_P(LevelNames, Named) { EXPECT_EQ(tr::level_name(GetParam().level), GetParam().name); }

INSTANTIATE_TEST_SUITE_P(All, LevelNames,
                         testing::Values(LevelCase{Level::Error, "ERROR"}, LevelCase{Level::Warn, "WARN"},
                                         LevelCase{Level::Info, "INFO"}, LevelCase{Level::Debug, "DEBUG"},
                                         LevelCase{Level::Trace, "TRACE"}, LevelCase{Level::Off, "OFF"}),
                         [](const testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

}  // namespace
