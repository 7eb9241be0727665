#include "platform/src/log_filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace tr = platform::tracing;
using tr::Kind;
using tr::Level;
using tr::LogFilter;
using tr::Metadata;

const std::string kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

struct ParseErrorCase {
  const char* text;
  std::string error;  // empty: valid
};

class FilterParse : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(FilterParse, AcceptsOrNamesTheFailure) {
  auto f = LogFilter::parse(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(f.has_value()) << f.error();
  } else {
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().substr(0, GetParam().error.size()), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterParse,
    ::testing::Values(ParseErrorCase{"", ""}, ParseErrorCase{",,", ""}, ParseErrorCase{"info", ""},
                      ParseErrorCase{"INFO", ""}, ParseErrorCase{"3", ""},
                      ParseErrorCase{"warn,nuvra::store=debug", ""},
                      ParseErrorCase{"nuvra_python=debug", ""}, ParseErrorCase{"nuvra", ""},
                      ParseErrorCase{"nuvra[flush]=trace", ""},
                      ParseErrorCase{"[read_array{name=x,ds}]=debug", ""},
                      ParseErrorCase{"nuvra=loud", kLevelError},
                      ParseErrorCase{"nuvra=6", kLevelError},
                      ParseErrorCase{"info,nuvra=", kLevelError},
                      ParseErrorCase{"nuvra[span{=x}]", "invalid field filter: "},
                      ParseErrorCase{"=info", "invalid filter directive"},
                      ParseErrorCase{"nuvra store", "invalid filter directive"},
                      ParseErrorCase{"nuvra[span", "invalid filter directive: "}));

Metadata event_meta(std::string_view target, Level level) {
  return Metadata{"event", target, level, Kind::Event};
}

struct EnableCase {
  const char* filter;
  const char* target;
  Level level;
  bool enabled;
};

class FilterEnable : public ::testing::TestWithParam<EnableCase> {};

TEST_P(FilterEnable, MostSpecificDirectiveDecides) {
  auto f = LogFilter::parse(GetParam().filter);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->enabled(event_meta(GetParam().target, GetParam().level), nullptr),
            GetParam().enabled)
      << GetParam().filter << " / " << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterEnable,
    ::testing::Values(EnableCase{"info", "nuvra::store", Level::Info, true},
                      EnableCase{"info", "nuvra::store", Level::Debug, false},
                      EnableCase{"", "nuvra::store", Level::Error, false},
                      EnableCase{"nuvra_python=debug", "nuvra_python::xarray", Level::Debug, true},
                      EnableCase{"nuvra_python=debug", "nuvra::store", Level::Info, false},
                      EnableCase{"nuvra=debug", "nuvra_python::xarray", Level::Debug, true},
                      EnableCase{"warn,nuvra::store=debug", "nuvra::store", Level::Debug, true},
                      EnableCase{"warn,nuvra::store=debug", "nuvra::dataset", Level::Info, false},
                      EnableCase{"warn,nuvra::store=debug", "nuvra::dataset", Level::Warn, true},
                      EnableCase{"nuvra", "nuvra::array", Level::Trace, true},
                      EnableCase{"debug,nuvra=off", "nuvra::array", Level::Error, false},
                      EnableCase{"4", "x", Level::Debug, true}));

TEST(LogFilter, SpanDirectiveNeedsTheSpan) {
  auto f = LogFilter::parse("warn,nuvra[flush{n=2}]=debug");
  ASSERT_TRUE(f.has_value());
  Metadata flush_meta{"flush", "nuvra::store", Level::Info, Kind::Span};
  Metadata ev = event_meta("nuvra::array", Level::Debug);
  EXPECT_EQ(f->interest(ev), tr::Interest::Sometimes);
  EXPECT_EQ(f->interest(event_meta("other", Level::Debug)), tr::Interest::Never);
  tr::SpanData in{&flush_meta, {tr::Field("n", uint64_t{2})}, nullptr, 1};
  tr::SpanData other{&flush_meta, {tr::Field("n", uint64_t{3})}, nullptr, 2};
  EXPECT_TRUE(f->enabled(ev, &in));
  EXPECT_FALSE(f->enabled(ev, &other));
  EXPECT_FALSE(f->enabled(ev, nullptr));
  EXPECT_EQ(f->max_level(), Level::Debug);
}

TEST(FormatSubscriber, LineFieldByField) {
  auto f = LogFilter::parse("trace");
  ASSERT_TRUE(f.has_value());
  tr::FormatSubscriber sub(*f, false);
  static constexpr Metadata span_meta{"flush", "nuvra::store", Level::Info, Kind::Span};
  static constexpr Metadata inner_meta{"commit", "nuvra::array", Level::Debug, Kind::Span};
  static constexpr Metadata ev_meta{"event", "nuvra::array", Level::Info, Kind::Event};
  auto outer = std::make_shared<tr::SpanData>(
      tr::SpanData{&span_meta, {tr::Field("path", std::string("a b")), tr::Field("n", 3)}, nullptr, 1});
  tr::SpanData inner{&inner_meta, {}, outer, 2};
  std::vector<tr::Field> fields{tr::Field("name", std::string("q\"x")), tr::Field("bytes", uint64_t{7}),
                                tr::Field("none", std::monostate{}), tr::Field("ratio", 1.0),
                                tr::Field("ok", true)};
  tr::Event ev{ev_meta, "committed", fields, &inner};
  // 2026-12-12T18:25:32.000042Z
  EXPECT_EQ(sub.format(ev, int64_t{1797099932000042}),
            "2026-12-12T18:25:32.000042Z  INFO flush{path=\"a b\" n=3}:commit: nuvra::array: "
            "committed name=\"q\\\"x\" bytes=7 ratio=1.0 ok=true\n");
  tr::Event bare{ev_meta, "m", {}, nullptr};
  EXPECT_EQ(sub.format(bare, std::nullopt), "<unknown time>  INFO nuvra::array: m\n");
}

TEST(FormatSubscriber, ColourCodesOnlyWhenAsked) {
  auto f = LogFilter::parse("trace");
  ASSERT_TRUE(f.has_value());
  static constexpr Metadata ev_meta{"event", "t", Level::Warn, Kind::Event};
  tr::Event ev{ev_meta, "m", {}, nullptr};
  EXPECT_NE(tr::FormatSubscriber(*f, true).format(ev, 0).find("\x1b["), std::string::npos);
  EXPECT_EQ(tr::FormatSubscriber(*f, false).format(ev, 0).find("\x1b["), std::string::npos);
}

TEST(FormatSubscriber, ThreadsNeverInterleaveWithinALine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto f = LogFilter::parse("trace");
  ASSERT_TRUE(f.has_value());
  auto sub = std::make_shared<tr::FormatSubscriber>(*f, false, fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    tr::ScopedDefault scoped(sub);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          NUVRA_INFO("nuvra::test", "line", {"thread", t}, {"pad", std::string(300, 'x')});
      });
    for (auto& th : threads) th.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, pos = 0;
  while (pos < got.size()) {
    size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(pos, end - pos);
    EXPECT_NE(line.find(" INFO nuvra::test: line thread="), std::string::npos) << line;
    EXPECT_EQ(line.find("Z", 28), std::string::npos) << line;  // one time stamp per line
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
