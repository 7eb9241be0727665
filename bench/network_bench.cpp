// Reads and uploads on an S3 server (moto on loopback) through a proxy that
// holds every request for 20 ms, as a distant server would.
//
// 1. A read of one array across 1,000 datasets (64 KiB each) from a freshly
//    opened store: the time against 1,000 x 20 ms, and the most requests the
//    proxy saw in flight at once.
// 2. A whole-array read of 256 MiB (16 MiB chunks) from a freshly opened store.
// 3. A 256 MiB upload as a multipart upload (8 MiB parts, 8 in flight) against
//    one PUT.
//
// Needs moto_server (scripts/setup.sh installs it). Usage:
//   network_bench [datasets, default 1000] [MiB, default 256] [delay ms, default 20]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/src/object_store/s3.hpp"
#include "platform/testing/loopback_server.hpp"
#include "platform/testing/network.hpp"

namespace {

namespace os = platform::object_store;
namespace http = platform::object_store::http;
using Clock = std::chrono::steady_clock;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;
using Shape = std::vector<uint64_t>;

// One MiB in bytes; the whole-array part below also uses it as a count of floats.
constexpr uint64_t kMiB = uint64_t{1} << 20;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "network_bench: %s\n", what.c_str());
  std::exit(1);
}

// Both stores use the same bucket: direct points at moto itself, slow at the delaying proxy, so
// data written through direct is read back through slow.
std::shared_ptr<os::ObjectStore> s3_at(const std::string& endpoint, const std::string& bucket) {
  auto s = os::make_store("s3", {{"bucket", bucket},
                                 {"endpoint", endpoint},
                                 {"allow_http", "true"},
                                 {"access_key_id", "bench"},
                                 {"secret_access_key", "bench"},
                                 {"timeout", "300s"},
                                 {"pool_max_idle_per_host", "64"}});
  // A store that cannot be built ends the run with the factory's error text.
  if (!s) die(s.error().to_string());
  return *s;
}

// Returns the value on success; the void overload below covers calls such as define, write and
// flush.
template <class T>
T check(std::expected<T, nuvra::error::Error> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().fmt());
  return std::move(*r);
}

void check(std::expected<void, nuvra::error::Error> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().fmt());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t datasets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  // The delay stays a string because it is passed to the proxy and printed; delay_s is the same
  // figure in seconds, so "20" gives 0.02.
  const std::string delay = argc > 3 ? argv[3] : "20";
  const double delay_s = std::atof(delay.c_str()) / 1000.0;

  auto moto = platform::testing::start_moto(/*in_turns=*/false);
  if (!moto->running()) die(moto->error());
  platform::testing::FaultProxy proxy(moto->url(), delay);
  if (!proxy.running()) die(proxy.error());
  const std::string bucket = "bench";
  // The bucket is created on moto directly, before either store is used.
  if (auto b = platform::testing::create_bucket(moto->url(), bucket); !b) die(b.error().to_string());
  auto direct = s3_at(moto->url(), bucket);
  auto slow = s3_at(proxy.url(), bucket);

  // ---- 1: across datasets
  const uint64_t per = 16384;  // 64 KiB of float32 per dataset
  std::vector<std::string> names;
  {
    // Setup writes go through direct, so only the timed reads pay the proxy's delay.
    auto s = check(Nuvra::create(direct, P("across"), Codec::Uncompressed, MetaFormat::Json, Codec::Uncompressed),
                   "create");
    std::vector<float> data(per);
    for (size_t d = 0; d < datasets; ++d) {
      names.push_back("d" + std::to_string(d));
      auto v = check(s.create_dataset(names.back()), "create_dataset");
      check(v.define_array<float>("a", {}, {per}, Shape{per}, std::nullopt), "define");
      // d * 7 + i gives each dataset different contents.
      for (uint64_t i = 0; i < per; ++i) data[i] = static_cast<float>(d * 7 + i);
      check(v.write_array<float>("a", {0}, platform::NdView<float>{data.data(), {per}}), "write");
    }
    check(s.flush(), "flush");
  }
  {
    auto s = check(Nuvra::open(slow, P("across")), "open");
    // Resetting right before the timed call makes the request count and the in-flight peak cover
    // only the read, not the open.
    proxy.reset();
    auto t0 = Clock::now();
    auto r = check(s.read_array_across_stacked<float>("a", names, {}, {}), "read across");
    double t = since(t0);
    // The serial baseline: 1000 × 0.02 s = 20 s; a ratio well below 1 shows that requests
    // overlapped.
    double serial = static_cast<double>(datasets) * delay_s;
    std::printf("read across %zu datasets (%llu KiB each) through %s ms per request:\n", datasets,
                static_cast<unsigned long long>(per * 4 / 1024), delay.c_str());
    std::printf("  %.3f s, %llu requests, at most %llu in flight; ratio to %zu x %s ms = %.3f\n", t,
                static_cast<unsigned long long>(proxy.stat("requests")),
                static_cast<unsigned long long>(proxy.stat("max_in_flight")), datasets, delay.c_str(),
                t / serial);
    // The stacked result has one row per dataset along its first dimension.
    if (r.shape()[0] != datasets) die("wrong shape");
  }

  // ---- 2: whole-array read
  const uint64_t n = mib * kMiB / 4;
  const uint64_t chunk = 4 * kMiB;  // 16 MiB of float32
  {
    auto s = check(Nuvra::create(direct, P("whole"), Codec::Uncompressed, MetaFormat::Json, Codec::Uncompressed),
                   "create");
    // 256 MiB / 4 = 67,108,864 floats, split into 16 chunks of 4,194,304 floats (16 MiB each).
    std::vector<float> data(n);
    for (uint64_t i = 0; i < n; ++i) data[i] = static_cast<float>(i % 1000003);
    auto v = check(s.create_dataset("big"), "create_dataset");
    check(v.define_array<float>("big", {}, {n}, Shape{chunk}, std::nullopt), "define");
    check(v.write_array<float>("big", {0}, platform::NdView<float>{data.data(), {n}}), "write");
    check(s.flush(), "flush");
  }
  {
    auto s = check(Nuvra::open(slow, P("whole")), "open");
    // The dataset is opened before the reset, so its requests are not in the printed count.
    auto v = check(s.open_dataset("big"), "open_dataset");
    proxy.reset();
    auto t0 = Clock::now();
    auto r = check(v.read_array<float>("big", {}, {}), "read");
    double t = since(t0);
    std::printf("whole-array read of %llu MiB (16 MiB chunks) through %s ms per request:\n",
                static_cast<unsigned long long>(mib), delay.c_str());
    std::printf("  %.3f s (%.0f MiB/s), %llu requests, at most %llu in flight\n", t, static_cast<double>(mib) / t,
                static_cast<unsigned long long>(proxy.stat("requests")),
                static_cast<unsigned long long>(proxy.stat("max_in_flight")));
    // Fails when the result is null or shorter than the n floats written.
    if (!r || (*r)->data().size() != n) die("short read");
  }
  (void)direct->delete_object(P("whole/big.tq"));

  // ---- 3: multipart against one PUT
  {
    std::vector<uint8_t> bytes(mib * kMiB);
    // i is a size_t, so the product is taken in 64 bits; the cast keeps bits 24 to 31 of it.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    proxy.reset();
    auto t0 = Clock::now();
    {
      // The writer's block closes before the clock is read, so any work its destructor does is
      // timed.
      os::BufWriter w(slow, P("upload/multipart"));
      if (auto r = w.write(bytes); !r) die(r.error().to_string());
      if (auto r = w.complete(); !r) die(r.error().to_string());
    }
    double tm = since(t0);
    // Saved now because the proxy is not reset before the single PUT, whose requests would
    // otherwise add to these counts.
    const uint64_t parts_requests = proxy.stat("requests"), parts_in_flight = proxy.stat("max_in_flight");
    (void)direct->delete_object(P("upload/multipart"));
    t0 = Clock::now();
    // The buffer is moved into Bytes; bytes is not used after this.
    if (auto r = slow->put(P("upload/single"), platform::Bytes(std::move(bytes))); !r) die(r.error().to_string());
    double ts = since(t0);
    (void)direct->delete_object(P("upload/single"));
    std::printf("upload of %llu MiB through %s ms per request:\n", static_cast<unsigned long long>(mib),
                delay.c_str());
    std::printf("  multipart (8 MiB parts, 8 in flight): %.3f s, %llu requests, at most %llu in flight\n", tm,
                static_cast<unsigned long long>(parts_requests), static_cast<unsigned long long>(parts_in_flight));
    // A ratio below 1 means the multipart upload was faster than the single PUT.
    std::printf("  single PUT: %.3f s; multipart/single = %.2f\n", ts, tm / ts);
  }
  return 0;
}
