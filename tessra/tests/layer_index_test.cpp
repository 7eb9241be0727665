// Chunk lookup across many committed layers: overwrites, deletions and
// redefinitions (in one delta or across deltas), reopen and compaction, each
// step checked against a plain model of the arrays (chunk order, chunk bytes,
// whole and region reads, statistics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"

namespace {

using namespace tessra;
using file::ArrayFile;
using platform::object_store::InMemory;

// Each Runner makes its own in-memory store, so runs sharing this path do not see each other.
constexpr const char* kBase = "idx/data.tq";
// An 8 x 8 grid of 2 x 2 chunks is a 4 x 4 chunk grid, so step coordinates run 0 to 3 and each
// chunk holds 4 int32 cells (16 bytes).
constexpr uint32_t kSide = 8;   // every array is kSide x kSide int32
constexpr uint32_t kChunk = 2;  // in kChunk x kChunk chunks
// Cells never written read as -1 and count as nulls in the statistics.
constexpr int32_t kFill = -1;

file::ArrayFileConfig config() {
  file::ArrayFileConfig c;
  c.block_size = 64;  // a few chunks per block
  return c;
}

// Records the failure and aborts, because the caller needs an ArrayFile to continue and a fatal
// gtest assertion cannot return one.
ArrayFile must(error::Result<ArrayFile> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    std::abort();
  }
  return std::move(*r);
}

// What the arrays hold: per live name, its chunks in order of first write
// since the name was last defined, each with the value of all its cells.
struct Model {
  // Overwriting a chunk keeps its place in the vector; only a new coordinate appends, giving the
  // order the schema's chunk list must show.
  std::map<std::string, std::vector<std::pair<std::vector<uint32_t>, int32_t>>> live;
};

class Runner {
 public:
  // store_ is declared before file_, so it is built first and the file is created inside it;
  // swapping the declarations would hand create an unconstructed store.
  Runner() : file_(must(ArrayFile::create(store_, kBase, config()))) {}

  // One step: "D a" define, "d a" delete, "w a y x v" write chunk (y, x)
  // filled with v, "f" flush, "r" reopen (nothing pending), "c" compact.
  void apply(const std::string& step) {
    std::istringstream in(step);
    std::string op, name;
    in >> op >> name;
    if (op == "D") {
      ASSERT_TRUE(file_.define_array<int32_t>(name, {"y", "x"}, {kSide, kSide}, std::vector<uint64_t>{kChunk, kChunk},
                                              layout::FillValue::Int(kFill)));
      // emplace must insert; defining a name the model still holds is a scenario error.
      ASSERT_TRUE(model_.live.emplace(name, decltype(model_.live)::mapped_type{}).second);
    } else if (op == "d") {
      ASSERT_TRUE(file_.delete_array(name));
      ASSERT_EQ(model_.live.erase(name), 1u);
    } else if (op == "w") {
      uint32_t y = 0, x = 0;
      int32_t v = 0;
      in >> y >> x >> v;
      const std::vector<int32_t> cells(kChunk * kChunk, v);
      ASSERT_TRUE(file_.write_chunk_raw(name, {y, x}, *array::ArrayElement<int32_t>::encode_chunk(cells)));
      auto& chunks = model_.live.at(name);
      // A rewrite of a known chunk only changes its value, while a first write appends, mirroring
      // the order the file must report.
      auto it = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.first == std::vector{y, x}; });
      if (it == chunks.end()) {
        chunks.emplace_back(std::vector{y, x}, v);
      } else {
        it->second = v;
      }
    } else if (op == "f") {
      ASSERT_TRUE(file_.flush());
      check_stats();
    } else if (op == "r") {
      ASSERT_FALSE(file_.pending());
      // Reopening replaces the handle while the store survives, so the file is rebuilt only from
      // committed layers.
      file_ = must(ArrayFile::open(store_, kBase, config()));
      check_stats();
    } else if (op == "c") {
      ASSERT_TRUE(file_.compact());
      // Statistics follow the committed state, which the model does not keep.
      if (!file_.pending()) check_stats();
    } else {
      FAIL() << "unknown step " << step;
    }
  }

  void check(const std::string& after) {
    SCOPED_TRACE("after " + after);
    // Only a and b are checked, the only names the scenarios use.
    for (const char* name : {"a", "b"}) {
      auto it = model_.live.find(name);
      if (it == model_.live.end()) {
        EXPECT_FALSE(file_.get_chunked_schema(name));
        // value_or(std::nullopt) folds a lookup error and an absent chunk into one falsy value, so
        // either outcome passes.
        EXPECT_FALSE(file_.resolve_raw_chunk(name, std::vector<uint32_t>{0, 0}).value_or(std::nullopt));
        continue;
      }
      const auto& chunks = it->second;
      auto schema = file_.get_chunked_schema(name);
      ASSERT_TRUE(schema) << schema.error().to_string();
      std::vector<std::vector<uint32_t>> order;
      for (const auto& c : chunks) order.push_back(c.first);
      EXPECT_EQ(schema->chunks, order);

      // Expected dense contents: fill everywhere, then each chunk's value over its 2 x 2 cells;
      // chunk (1, 2) covers rows 2-3 and columns 4-5.
      std::vector<int32_t> want(kSide * kSide, kFill);
      for (const auto& [c, v] : chunks) {
        for (uint32_t y = 0; y < kChunk; ++y) {
          for (uint32_t x = 0; x < kChunk; ++x) want[(c[0] * kChunk + y) * kSide + c[1] * kChunk + x] = v;
        }
      }
      for (uint32_t y = 0; y < kSide / kChunk; ++y) {
        for (uint32_t x = 0; x < kSide / kChunk; ++x) {
          auto got = file_.read_chunk<int32_t>(name, std::vector{y, x});
          ASSERT_TRUE(got) << got.error().to_string();
          // Chunks are uniform, so only the first cell is compared: chunk (1, 2) starts at 1 * 2 *
          // 8 + 2 * 2 = 20, row 2, column 4.
          EXPECT_EQ((*got)[0], want[y * kChunk * kSide + x * kChunk]) << y << "," << x;
        }
      }
      auto whole = file_.read_array<int32_t>(name, {}, {});
      ASSERT_TRUE(whole) << whole.error().to_string();
      EXPECT_EQ((*whole)->data(), want);
      // A small region: looked up cell by cell in the chunk grid.
      auto part = file_.read_array<int32_t>(name, {3, 1}, {3, 4});
      ASSERT_TRUE(part) << part.error().to_string();
      std::vector<int32_t> want_part;
      for (uint32_t y = 3; y < 6; ++y) {
        for (uint32_t x = 1; x < 5; ++x) want_part.push_back(want[y * kSide + x]);
      }
      EXPECT_EQ((*part)->data(), want_part);
    }
  }

 private:
  // Statistics as a flush, compaction or open leaves them, for every live
  // array whose record the last commit touched or that the file keeps.
  void check_stats() {
    for (const auto& [name, chunks] : model_.live) {
      const stats::ArrayStats* s = file_.array_stats(name);
      // Arrays without statistics are skipped, so only arrays the file reports on are checked.
      if (!s) continue;
      SCOPED_TRACE("statistics of " + name);
      EXPECT_EQ(s->row_count, uint64_t{kSide} * kSide);
      // Unwritten cells count as nulls: with 3 chunks written, 64 - 3 * 4 = 52.
      EXPECT_EQ(s->null_count, uint64_t{kSide} * kSide - chunks.size() * kChunk * kChunk);
      if (chunks.empty()) continue;
      // min and max come straight from the chunk values, since each chunk is uniform.
      auto [lo, hi] = std::minmax_element(chunks.begin(), chunks.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
      ASSERT_TRUE(s->min && s->max);
      EXPECT_EQ(*s->min, stats::StatValue::Int(lo->second));
      EXPECT_EQ(*s->max, stats::StatValue::Int(hi->second));
    }
  }

  std::shared_ptr<InMemory> store_ = InMemory::create();
  ArrayFile file_;
  Model model_;
};

struct Scenario {
  const char* name;
  std::vector<std::string> steps;
};

class LayerLookup : public ::testing::TestWithParam<Scenario> {};

TEST_P(LayerLookup, MatchesTheModelAfterEveryStep) {
  Runner run;
  for (const std::string& step : GetParam().steps) {
    // Stops at the first fatal failure in a step or its check, so later steps never run on a
    // broken state.
    ASSERT_NO_FATAL_FAILURE(run.apply(step)) << step;
    ASSERT_NO_FATAL_FAILURE(run.check(step));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LayerLookup,
    ::testing::Values(
        Scenario{"OverwritesAcrossLayers",
                 {"D a", "w a 1 1 5", "w a 0 0 6", "f", "w a 0 0 7", "w a 3 2 8", "f", "w a 1 1 9", "f",
                  "w a 0 0 10", "w a 2 2 11"}},
        Scenario{"NewerLayerFirstWriteOrderKept",
                 {"D a", "w a 3 3 1", "f", "w a 0 0 2", "w a 3 3 3", "f", "w a 1 0 4", "w a 0 0 5", "f", "r"}},
        Scenario{"DeleteAcrossLayers",
                 {"D a", "w a 0 0 1", "w a 1 1 2", "f", "d a", "f", "D a", "w a 2 2 3", "f", "w a 1 1 4", "f"}},
        Scenario{"DeleteAndRedefineInOneDelta",
                 {"D a", "w a 0 0 1", "w a 1 1 2", "f", "w a 0 0 3", "f", "d a", "D a", "w a 1 1 4", "f",
                  "w a 3 0 5", "f", "r"}},
        Scenario{"DeleteAndRedefinePendingOverLayers",
                 {"D a", "w a 0 0 1", "f", "w a 1 1 2", "f", "d a", "D a", "w a 2 1 3"}},
        Scenario{"DeletePendingOverLayers", {"D a", "w a 0 0 1", "f", "D b", "w b 1 1 2", "f", "d a"}},
        Scenario{"TwoArraysInterleaved",
                 {"D a", "D b", "w a 0 0 1", "w b 0 0 2", "f", "w b 1 1 3", "f", "w a 1 1 4", "d b", "f",
                  "D b", "w b 2 2 5", "f", "w a 0 0 6", "f", "r", "w a 3 3 7", "f"}},
        Scenario{"ReopenThenCompactThenAppend",
                 {"D a", "w a 0 0 1", "f", "w a 0 1 2", "f", "w a 0 0 3", "f", "r", "c", "w a 1 0 4", "f",
                  "w a 0 1 5", "f", "r", "c", "r"}},
        Scenario{"CompactWithPending",
                 {"D a", "w a 2 2 1", "f", "w a 0 0 2", "f", "w a 1 1 3", "w a 2 2 4", "c", "f", "r"}},
        Scenario{"CompactAfterDeletes",
                 {"D a", "D b", "w a 0 0 1", "w b 3 3 2", "f", "d a", "f", "D a", "w a 1 2 3", "f", "c",
                  "w a 0 0 4", "f", "d b", "f", "c", "r"}}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

// Long random histories: many layers, each a few writes, deletions and
// redefinitions, with reopens and compactions between them.
class LayerLookupRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LayerLookupRandom, MatchesTheModel) {
  // Seeded by the parameter, so a failing history repeats exactly.
  std::mt19937 rng(GetParam());
  Runner run;
  // Mirrors which names are defined; an undefined name is always defined before anything else
  // happens to it.
  std::map<std::string, bool> live;
  std::vector<std::string> history;
  // Every write gets a fresh value, so a stale chunk from an older layer cannot match by chance.
  int32_t value = 0;
  auto step = [&](const std::string& s) {
    history.push_back(s);
    ASSERT_NO_FATAL_FAILURE(run.apply(s)) << s;
  };
  for (int layer = 0; layer < 60; ++layer) {
    const int ops = 1 + int(rng() % 4);
    for (int i = 0; i < ops; ++i) {
      // b is picked a third of the time; a live name is deleted 1 time in 20, otherwise a random
      // chunk of it is written.
      const std::string name = rng() % 3 == 0 ? "b" : "a";
      const uint32_t roll = rng() % 20;
      if (!live[name]) {
        ASSERT_NO_FATAL_FAILURE(step("D " + name));
        live[name] = true;
      } else if (roll == 0) {
        ASSERT_NO_FATAL_FAILURE(step("d " + name));
        live[name] = false;
      } else {
        const uint32_t y = rng() % (kSide / kChunk), x = rng() % (kSide / kChunk);
        ASSERT_NO_FATAL_FAILURE(step("w " + name + " " + std::to_string(y) + " " + std::to_string(x) + " " +
                                     std::to_string(++value)));
      }
    }
    // Each layer ends in a flush, and a reopen or a compaction each follow it 1 time in 25, so
    // both run with nothing pending.
    ASSERT_NO_FATAL_FAILURE(step("f"));
    const uint32_t roll = rng() % 25;
    if (roll == 0) {
      ASSERT_NO_FATAL_FAILURE(step("r"));
    } else if (roll == 1) {
      ASSERT_NO_FATAL_FAILURE(step("c"));
    }
    // Full checks run only every tenth layer.
    if (layer % 10 == 9) {
      ASSERT_NO_FATAL_FAILURE(run.check("layer " + std::to_string(layer)));
    }
  }
  // Ends by checking the same history after the last flush, after a reopen and after a compaction.
  ASSERT_NO_FATAL_FAILURE(run.check("the last flush"));
  ASSERT_NO_FATAL_FAILURE(step("r"));
  ASSERT_NO_FATAL_FAILURE(run.check("reopen"));
  ASSERT_NO_FATAL_FAILURE(step("c"));
  ASSERT_NO_FATAL_FAILURE(run.check("compaction"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, LayerLookupRandom, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
