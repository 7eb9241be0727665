// Readers of the listing answers of the network stores: the GCS JSON object
// list, the Azure List Blobs XML and the WebDAV PROPFIND multistatus XML.
// Every answer is untrusted: a malformed one is an error text, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::object_store::listings {

struct Entry {
  std::string name;  // the full key, decoded
  uint64_t size = 0;
};

// One page of a listing.
struct Page {
  std::vector<Entry> objects;
  std::vector<std::string> prefixes;  // keys ending in the delimiter
  std::string next;                   // page token or marker; empty on the last page
};

std::expected<Page, std::string> parse_gcs_list(std::string_view json);
std::expected<Page, std::string> parse_azure_list(std::string_view xml);

struct DavEntry {
  std::string path;  // the decoded URL path of the resource
  bool collection = false;
  uint64_t size = 0;
  bool sized = false;  // a getcontentlength was given
};

// The resources of a PROPFIND answer, in the server's order.
std::expected<std::vector<DavEntry>, std::string> parse_propfind(std::string_view xml);

}  // namespace platform::object_store::listings
