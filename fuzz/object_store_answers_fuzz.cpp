// Feeds arbitrary bytes to the readers of what object-store servers answer.
// The first byte picks the reader, the rest is the answer. Besides not
// crashing, every object path read from a listing must be a valid relative
// path (below the listed prefix once the stores have kept what lies below
// it), and every size must be the number its text says.
// Readers by first byte modulo 10: 0 S3 ListObjectsV2, 1 S3 error code,
// 2 S3 UploadId, 3 GCS object list, 4 GCS token answer, 5 Azure List Blobs,
// 6 and 7 WebDAV PROPFIND (listing the base, and a collection in it),
// 8 Content-Range of a ranged read (two bytes give the range), 9 a decimal
// header value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/src/object_store/gcs_auth.hpp"
#include "platform/src/object_store/http_store.hpp"
#include "platform/src/object_store/listings.hpp"
#include "platform/src/object_store/remote.hpp"
#include "platform/src/object_store/s3.hpp"

namespace os = platform::object_store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A valid relative path: no leading "/", no empty, "." or ".." segment.
void check_path(const os::ObjectPath& p) {
  const std::string& s = p.as_string();
  check(!s.empty() && s.front() != '/' && s.back() != '/');
  for (auto seg : p.segments()) check(!seg.empty() && seg != "." && seg != ".." && seg.find('\0') == seg.npos);
  auto again = os::ObjectPath::parse(s);
  check(again && again->as_string() == s);
}

void check_below(std::vector<os::ObjectMeta> objects, std::vector<os::ObjectPath> prefixes, bool delimited) {
  const auto a = os::ObjectPath::parse("a").value();
  os::detail::keep_below(a, delimited, objects, prefixes);
  for (const auto& o : objects) {
    check(o.location.as_string().starts_with("a/"));
    if (delimited) check(o.location.parent() == a);
  }
  for (const auto& p : prefixes) {
    check(p.as_string().starts_with("a/"));
    if (delimited) check(p.parent() == a);
  }
}

// `n` is what a decimal size text says, or the text is no decimal size.
void check_size(std::string_view text, uint64_t n) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  check(text == std::to_string(n));
}

// A listing page as the stores gather it: valid relative paths only, and
// after keep_below only what lies below the listed prefix "a".
void check_listing(const os::listings::Page& page, bool delimited) {
  os::detail::Listing listing;
  listing.add(page, "");
  auto listed = std::move(listing).finish();
  for (const auto& o : listed.objects) check_path(o.location);
  for (const auto& p : listed.common_prefixes) check_path(p);
  check_below(listed.objects, listed.common_prefixes, delimited);
}

void gcs_list(std::string_view text) {
  auto page = os::listings::parse_gcs_list(text);
  if (!page) return;
  // String sizes read back as the number they spell.
  auto j = nlohmann::json::parse(text, nullptr, false);
  size_t i = 0;
  if (j.is_object() && j.contains("items")) {
    for (const auto& item : j["items"]) {
      const auto& size = item["size"];
      if (size.is_string()) check_size(size.get_ref<const std::string&>(), page->objects.at(i).size);
      ++i;
    }
  }
  check(i == page->objects.size());
  check_listing(*page, text.size() % 2 == 0);
}

void s3_list(std::string_view text) {
  auto page = os::s3::answer::parse_list_page(text);
  if (!page) return;
  for (const auto& o : page->objects) check_path(o.location);
  for (const auto& p : page->prefixes) check_path(p);
  check_below(page->objects, page->prefixes, text.size() % 2 == 0);
}

void propfind(std::string_view text, std::string_view dir) {
  auto entries = os::listings::parse_propfind(text);
  if (!entries) return;
  for (const auto& e : *entries) check(!e.path.empty());
  auto rel = os::http_store::answer::relative_entries(std::move(*entries), "/data/", dir);
  os::listings::Page page;
  for (const auto& e : rel) {
    if (e.collection) page.prefixes.push_back(e.path + "/");
    else page.objects.push_back({e.path, e.size});
  }
  check_listing(page, dir.empty());
}

void content_range(std::string_view text) {
  if (text.size() < 2) return;
  uint64_t start = static_cast<uint8_t>(text[0]);
  uint64_t end = start + 1 + static_cast<uint8_t>(text[1]);
  text.remove_prefix(2);
  os::http::Response resp;
  resp.status = 206;
  resp.headers.emplace_back("content-range", std::string(text));
  auto r = os::detail::check_content_range(resp, "x", start, end);
  if (!r) return;
  // Taken only when it names the asked range (leading zeros allowed) of an
  // object long enough to hold it, or of unknown length.
  check(text.starts_with("bytes "));
  const size_t dash = text.find('-'), slash = text.find('/');
  check(dash != text.npos && slash != text.npos && dash < slash);
  check(os::detail::parse_u64(text.substr(6, dash - 6)) == start);
  check(os::detail::parse_u64(text.substr(dash + 1, slash - dash - 1)) == end - 1);
  const std::string_view total = text.substr(slash + 1);
  check(total == "*" || os::detail::parse_u64(total).value_or(0) >= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (which % 10) {
    case 0: s3_list(text); break;
    case 1: {
      auto code = os::s3::answer::error_code(text);
      check(code.size() <= 64);
      for (char c : code) check(std::isalnum(static_cast<unsigned char>(c)) || c == '?');
      break;
    }
    case 2: (void)os::s3::answer::parse_upload_id(text); break;
    case 3: gcs_list(text); break;
    case 4: {
      constexpr int64_t now = 1'700'000'000;
      auto t = os::gcs::parse_token_response(text, now);
      if (t) check(!t->token.empty() && t->expires_at >= now);
      break;
    }
    case 5: {
      auto page = os::listings::parse_azure_list(text);
      if (page) check_listing(*page, text.size() % 2 == 0);
      break;
    }
    case 6: propfind(text, ""); break;
    case 7: propfind(text, "a"); break;
    case 8: content_range(text); break;
    case 9: {
      auto n = os::detail::parse_u64(text);
      if (n) check_size(text, *n);
      break;
    }
  }
  return 0;
}
