// Bytes of an object written and synced ahead, on the pool, into a nameless
// file beside the object, and named later only if they are still the bytes
// wanted: the sync is paid while the caller does other work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/concurrency.hpp"
#include "tessra/src/delta/allocator.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::storage {

class StagedWrite {
 public:
  StagedWrite() = default;
  StagedWrite(StagedWrite&&) = default;
  StagedWrite& operator=(StagedWrite&& o) noexcept;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite() { wait(); }

  // Starts writing `bytes` into a nameless file in `dir`; does nothing when
  // there is no such directory or no worker to spare.
  static StagedWrite start(platform::Bytes bytes, std::optional<std::filesystem::path> dir);

  // The staged file, synced, if it holds exactly `bytes`; else none (the
  // file is dropped).
  std::optional<delta::allocator::TempFile> take(std::span<const uint8_t> bytes);
  // Makes the staged file the object of `storage` if it holds exactly
  // `bytes`: true when done, false when it cannot be (the caller writes the
  // bytes itself), or the error of naming it. Drops the staged file either way.
  error::Result<bool> publish(const Storage& storage, std::span<const uint8_t> bytes);

 private:
  // The task writes a file its owner may be about to publish or drop: it is
  // always joined.
  void wait();

  platform::Bytes bytes_;
  platform::JoinHandle<error::Result<delta::allocator::TempFile>> task_;
};

}  // namespace tessra::storage
