// Helpers shared by the GCS, Azure and HTTP stores: ranged reads on top of a
// request that asks for a byte range, listing pages turned into sorted
// object paths, and short, safe error details.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/http.hpp"
#include "platform/src/object_store/listings.hpp"

namespace platform::object_store::detail {

// The largest answer read as a document (a listing, metadata, a token):
// never object data, so a server cannot make it grow without bound.
inline constexpr uint64_t kMaxDocumentBytes = 64 << 20;

ObjectStoreError malformed(std::string_view operation, std::string_view path, std::string_view what);

// ---- conditional writes ----
// Every conditional write carries a fresh random token in the object's user
// metadata under this name. A refused condition may be the answer to a retry
// of the very write that landed (the first answer lost, or resent by libcurl
// on a dropped connection): the store then reads the token of the object
// there, and only a different one (or none) is a conflict.
inline constexpr std::string_view kWriteTokenKey = "nuvrawrite";
// 32 random hex digits.
std::string write_token();

// The result of a refused condition: success with the version of the object
// there when it carries `token` (`there` gives its token and version, NotFound
// when none), else the Conflict error for `path`.
Result<std::string> settle_refused(std::string_view path, const Precondition& cond, std::string_view token,
                                   const std::function<Result<std::pair<std::string, std::string>>()>& there);

std::optional<uint64_t> parse_u64(std::string_view s);

// A server's short error code cut to 64 characters of [A-Za-z0-9._-].
std::string short_code(std::string_view code);

// Sends a DELETE; a missing object (404) counts as deleted. `detail` picks
// a short server code out of a failing answer.
Result<void> delete_request(const http::Client& client, const http::Request& req,
                            const std::function<std::string(const http::Response&)>& detail = {});

// Error unless the partial answer's Content-Range names exactly the bytes
// [start, end) ("bytes start-(end-1)/total").
Result<void> check_content_range(const http::Response& resp, std::string_view path, uint64_t start, uint64_t end);

// Bytes [start, end) of `path`. `fetch(first, last)` sends the ranged request
// (inclusive bounds) and returns the raw answer; `error(resp)` turns a
// failing answer into an error; `size()` gives the object's size when the
// range must be checked (empty ranges, 416 answers, short bodies).
Result<Bytes> ranged_get(const ObjectPath& path, uint64_t start, uint64_t end,
                         const std::function<Result<http::Response>(uint64_t, uint64_t)>& fetch,
                         const std::function<ObjectStoreError(const http::Response&)>& error,
                         const std::function<Result<uint64_t>()>& size);

// Drops what a server listed outside `prefix`: keeps the objects strictly
// below it and, when `delimited`, only those and the prefixes one level down.
void keep_below(const ObjectPath& prefix, bool delimited, std::vector<ObjectMeta>& objects,
                std::vector<ObjectPath>& prefixes);

// Gathers listing pages: keys are taken relative to `root` (a key prefix
// ending in "/" or empty); keys that name no valid path are skipped.
struct Listing {
  std::vector<ObjectMeta> objects;
  std::vector<ObjectPath> prefixes;

  void add(const listings::Page& page, std::string_view root);
  // Sorts both lists.
  ListResult finish() &&;
};

}  // namespace platform::object_store::detail
