/*
 * Gives the remote stores their shared pieces: error text for answers that do not parse, random
 * write tokens and the settling of a refused conditional write, number parsing and code cleaning,
 * DELETE with 404 counted as done, ranged reads with checks of what the server sent back, and the
 * gathering of listing pages into sorted, path-relative results. The ranged read takes the
 * request, the error mapping and the size lookup as callbacks, so each store plugs in its own HTTP
 * details.
 */
#include "platform/src/object_store/remote.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>

#include "platform/src/object_store/internal.hpp"

namespace platform::object_store::detail {

ObjectStoreError malformed(std::string_view operation, std::string_view path, std::string_view what) {
  return ObjectStoreError::network(ErrorKind::Other, std::string(operation) + " " + escaped(path) +
                                                          ": malformed answer from the server (" +
                                                          std::string(what) + ")");
}

std::string write_token() {
  // thread_local gives each thread its own generator, seeded once, so concurrent calls share no
  // state; two 64-bit words make 16 random bytes.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t words[2] = {rng(), rng()};
  return http::hex({reinterpret_cast<const uint8_t*>(words), sizeof words});
}

Result<std::string> settle_refused(std::string_view path, const Precondition& cond, std::string_view token,
                                   const std::function<Result<std::pair<std::string, std::string>>()>& there) {
  // there reports the write token and version of the object now at the path.
  auto got = there();
  // NotFound is a normal answer here, meaning nothing is there; any other failure is passed on
  // unchanged.
  if (!got && !got.error().is_not_found()) return err(got.error());
  // A matching token means the object in place is the one this write made, so its version is the
  // result. An empty token never matches, so a write sent without one always ends as a conflict.
  if (got && !token.empty() && got->first == token) return std::move(got->second);
  // The Conflict error is told whether the condition was Absent.
  return err(ObjectStoreError::conflict(path, cond.kind == Precondition::Kind::Absent));
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Accepts only a whole string of decimal digits that fits in 64 bits: "12" gives 12, while "",
  // "12x", "-1" and anything past 2^64-1 give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::string short_code(std::string_view code) {
  // Every other character becomes ?, so server text adds no control bytes, spaces or quotes to a
  // message.
  std::string out(code.substr(0, 64));
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '?';
  }
  return out;
}

Result<void> delete_request(const http::Client& client, const http::Request& req,
                            const std::function<std::string(const http::Response&)>& detail) {
  auto resp = client.send(req);
  if (!resp) return err(resp.error());
  // A 404 counts as deleted, so deleting a missing object succeeds.
  if (resp->ok() || resp->status == 404) return {};
  return err(http::status_error(req, *resp, detail ? detail(*resp) : std::string()));
}

Result<void> check_content_range(const http::Response& resp, std::string_view path, uint64_t start, uint64_t end) {
  auto cr = resp.header("content-range");
  std::string_view v = cr ? *cr : std::string_view();
  // A missing header reads as empty and fails this test.
  bool ok = v.starts_with("bytes ");
  if (ok) {
    v.remove_prefix(6);
    size_t dash = v.find('-');
    size_t slash = v.find('/');
    auto first = dash == v.npos ? std::nullopt : parse_u64(v.substr(0, dash));
    // last is read between the dash and the slash; with no slash, or a slash before the dash, it
    // stays unset and the check fails.
    auto last = dash == v.npos || slash == v.npos || slash < dash ? std::nullopt
                                                                   : parse_u64(v.substr(dash + 1, slash - dash - 1));
    // The object's whole length follows the slash: a number past the range's
    // end, or "*" when the server does not know it.
    std::string_view total = slash == v.npos ? std::string_view() : v.substr(slash + 1);
    auto length = parse_u64(total);
    ok = first == start && last == end - 1 && (total == "*" || (length && *length >= end));
  }
  if (!ok) return err(malformed("get_range", path, "wrong Content-Range"));
  return {};
}

Result<Bytes> ranged_get(const ObjectPath& path, uint64_t start, uint64_t end,
                         const std::function<Result<http::Response>(uint64_t, uint64_t)>& fetch,
                         const std::function<ObjectStoreError(const http::Response&)>& error,
                         const std::function<Result<uint64_t>()>& size) {
  if (auto r = require_object_path(path); !r) return err(r.error());
  auto check_by_size = [&]() -> Result<Bytes> {
    auto n = size();
    if (!n) return err(n.error());
    if (auto c = check_range(path.as_string(), start, end, *n); !c) return err(c.error());
    return Bytes();  // only an empty range inside the object gets here
  };
  // An empty or reversed range sends no request; the object's size decides between empty bytes and
  // invalid_range.
  if (start >= end) return check_by_size();
  // HTTP byte ranges are inclusive, so [start, end) is asked for as start to end-1.
  auto resp = fetch(start, end - 1);
  if (!resp) return err(resp.error());
  // On 416 the size lookup decides what is reported, with the object's real size in the message.
  if (resp->status == 416) return check_by_size();
  if (!resp->ok()) return err(error(*resp));
  uint64_t want = end - start;
  if (resp->status == 200) {
    // The server sent the whole object.
    if (auto c = check_range(path.as_string(), start, end, resp->body.size()); !c) return err(c.error());
    // A server that ignores Range answers 200 with the whole object; the wanted bytes are cut out
    // once they are known to exist.
    return resp->body.slice(static_cast<size_t>(start), static_cast<size_t>(want));
  }
  if (resp->body.size() != want) {
    // A range running past the end comes back short.
    auto short_read = check_by_size();
    // If the range really runs past the end this is invalid_range; if it fits, the short body is a
    // malformed answer.
    if (!short_read) return short_read;
    return err(malformed("get_range", path.as_string(), "wrong length"));
  }
  if (auto c = check_content_range(*resp, path.as_string(), start, end); !c) return err(c.error());
  return std::move(resp->body);
}

void keep_below(const ObjectPath& prefix, bool delimited, std::vector<ObjectMeta>& objects,
                std::vector<ObjectPath>& prefixes) {
  auto below = [&](const ObjectPath& p) {
    // A path is kept when it lies strictly below prefix, and for a delimited listing exactly one
    // level down. Under a: a/b stays, a/b/c stays only when not delimited, and ab and a itself go.
    return p != prefix && p.starts_with(prefix) && (!delimited || p.parent() == prefix);
  };
  std::erase_if(objects, [&](const ObjectMeta& m) { return !below(m.location); });
  std::erase_if(prefixes, [&](const ObjectPath& p) { return !below(p); });
}

void Listing::add(const listings::Page& page, std::string_view root) {
  auto relative = [&](std::string_view key) -> std::optional<ObjectPath> {
    // root is matched as raw text, then the rest must parse back to the same text, so a key with a
    // doubled or trailing slash or a dot segment is skipped, never altered.
    if (!key.starts_with(root)) return std::nullopt;
    key.remove_prefix(root.size());
    auto p = ObjectPath::parse(key);
    if (!p || p->empty() || p->as_string() != key) return std::nullopt;
    return std::move(*p);
  };
  for (const auto& o : page.objects) {
    if (auto p = relative(o.name)) objects.push_back({std::move(*p), o.size});
  }
  for (std::string_view pre : page.prefixes) {
    // A prefix not ending in a slash is skipped; the slash is removed before parsing.
    if (!pre.ends_with('/')) continue;
    pre.remove_suffix(1);
    if (auto p = relative(pre)) prefixes.push_back(std::move(*p));
  }
}

ListResult Listing::finish() && {
  // Objects are sorted by location; prefixes are sorted and repeated ones, now adjacent, are
  // removed. Repeated objects are kept.
  std::sort(objects.begin(), objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return ListResult{std::move(prefixes), std::move(objects)};
}

}  // namespace platform::object_store::detail
