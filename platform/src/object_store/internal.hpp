// Helpers shared by the store implementations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/src/object_store.hpp"

namespace platform::object_store::detail {

// Message form of a path text: control bytes and quotes escaped.
std::string escaped(std::string_view s);

inline std::unexpected<ObjectStoreError> err(ObjectStoreError e) { return std::unexpected(std::move(e)); }

ObjectStoreError out_of_memory(std::string_view what, uint64_t n);

// InvalidRange unless start <= end <= size.
Result<void> check_range(std::string_view path, uint64_t start, uint64_t end, uint64_t size);

// InvalidPath for the root, which names no object.
Result<void> require_object_path(const ObjectPath& path);

}  // namespace platform::object_store::detail
