// Helpers shared by the store implementations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// Whether `cond` holds for the object at `path` whose version is `current`
// (none: no object; "": a version not known); the conflict error otherwise.
// An unknown version on either side cannot be compared: any object will do.
Result<void> condition_holds(const std::optional<std::string>& current, const Precondition& cond,
                             std::string_view path);

}  // namespace platform::object_store::detail
