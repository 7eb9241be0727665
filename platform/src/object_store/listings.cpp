/*
 * Turns listing answers into plain values for three formats: a JSON object list with items,
 * prefixes and a page token, an XML blob enumeration, and a WebDAV multistatus answer. Each parser
 * returns its whole result or a message string for the first malformed part it meets, never a
 * partial result. Sizes given as text go through one strict decimal parser. XML is loaded with
 * pugixml, and WebDAV element names are matched by their local part so that any namespace prefix
 * works.
 */
#include "platform/src/object_store/listings.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/src/object_store/crypto.hpp"

namespace platform::object_store::listings {

namespace {

// Accepts only a whole decimal text that fits in 64 bits: "12" gives 12, while "", "12a", "-1" or
// a value past the uint64 range fail. The message quotes at most 32 characters of the text.
std::expected<uint64_t, std::string> parse_size(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid object size \"" + std::string(text.substr(0, 32)) + "\"");
  }
  return v;
}


std::expected<pugi::xml_document, std::string> load_xml(std::string_view xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return std::unexpected(std::string("malformed XML: ") + r.description());
  return doc;
}

// An element's local name, without any namespace prefix.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // The part after the last colon, so "D:href" gives "href", and a name without a colon is
  // returned whole.
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first element child whose local name matches, so "D:prop" and "prop" are both found.
// When none matches it returns an empty node, which tests false and whose text reads as "".
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

// The Name of a blob or prefix, decoded when the service encoded it.
std::string blob_name(const pugi::xml_node& item) {
  auto name = item.child("Name");
  std::string text = name.text().as_string();
  return name.attribute("Encoded").as_bool() ? crypto::percent_decode(text) : text;
}

// The path of an href that may be a full URL.
std::string href_path(const std::string& href) {
  // A text that starts with "/" is decoded as it stands. Anything else is parsed as a full URL
  // with curl and only its path is kept. Failure gives "", which parse_propfind refuses.
  if (href.starts_with('/')) return crypto::percent_decode(href);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* path = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) {
    return {};
  }
  std::string out = crypto::percent_decode(path);
  curl_free(path);
  return out;
}

}  // namespace

std::expected<Page, std::string> parse_gcs_list(std::string_view text) {
  using nlohmann::json;
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("object list is not a JSON object");
  Page page;
  // A list without "items" is a page with no objects, not an error.
  if (auto items = j.find("items"); items != j.end()) {
    if (!items->is_array()) return std::unexpected("object list items are not an array");
    for (const auto& item : *items) {
      auto name = item.find("name");
      auto size = item.find("size");
      if (!item.is_object() || name == item.end() || !name->is_string() || size == item.end()) {
        return std::unexpected("object list item without name or size");
      }
      uint64_t n = 0;
      // The size may be a string such as "1024" or an unsigned number. A negative or fractional
      // number is refused.
      if (size->is_string()) {
        auto s = parse_size(size->get_ref<const std::string&>());
        if (!s) return std::unexpected(s.error());
        n = *s;
      } else if (size->is_number_unsigned()) {
        n = size->get<uint64_t>();
      } else {
        return std::unexpected("object list item with an invalid size");
      }
      page.objects.push_back({name->get<std::string>(), n});
    }
  }
  if (auto prefixes = j.find("prefixes"); prefixes != j.end()) {
    if (!prefixes->is_array()) return std::unexpected("object list prefixes are not an array");
    for (const auto& p : *prefixes) {
      if (!p.is_string()) return std::unexpected("object list prefix is not a string");
      page.prefixes.push_back(p.get<std::string>());
    }
  }
  // The next token is taken only when it is a string. Otherwise page.next keeps its default.
  if (auto next = j.find("nextPageToken"); next != j.end() && next->is_string()) {
    page.next = next->get<std::string>();
  }
  return page;
}

std::expected<Page, std::string> parse_azure_list(std::string_view xml) {
  auto doc = load_xml(xml);
  if (!doc) return std::unexpected(doc.error());
  auto root = doc->child("EnumerationResults");
  if (!root) return std::unexpected("blob list without EnumerationResults");
  Page page;
  // Children other than Blob and BlobPrefix are skipped.
  for (auto item : root.child("Blobs").children()) {
    if (std::strcmp(item.name(), "Blob") == 0) {
      auto length = item.child("Properties").child("Content-Length");
      if (!length) return std::unexpected("blob list entry without Content-Length");
      auto size = parse_size(length.text().as_string());
      if (!size) return std::unexpected(size.error());
      page.objects.push_back({blob_name(item), *size});
    } else if (std::strcmp(item.name(), "BlobPrefix") == 0) {
      page.prefixes.push_back(blob_name(item));
    }
  }
  // A missing NextMarker reads as "".
  page.next = root.child("NextMarker").text().as_string();
  return page;
}

std::expected<std::vector<DavEntry>, std::string> parse_propfind(std::string_view xml) {
  auto doc = load_xml(xml);
  if (!doc) return std::unexpected(doc.error());
  auto root = doc->document_element();
  if (local_name(root) != "multistatus") return std::unexpected("PROPFIND answer without multistatus");
  std::vector<DavEntry> out;
  for (auto response : root.children()) {
    if (local_name(response) != "response") continue;
    DavEntry e;
    e.path = href_path(child(response, "href").text().as_string());
    // One response without a usable href fails the whole listing.
    if (e.path.empty()) return std::unexpected("PROPFIND response without a usable href");
    for (auto propstat : response.children()) {
      if (local_name(propstat) != "propstat") continue;
      std::string_view status = child(propstat, "status").text().as_string();
      // Only propstat blocks whose status contains " 200", as in "HTTP/1.1 200 OK", are used. A
      // "404 Not Found" block for properties the server lacks is skipped.
      if (status.find(" 200") == std::string_view::npos) continue;
      auto prop = child(propstat, "prop");
      if (auto type = child(prop, "resourcetype"); type && child(type, "collection")) {
        e.collection = true;
      }
      // The sized flag tells a missing length apart from a real length of 0. Later 200 blocks in
      // the same response can still add the length or the collection flag.
      if (auto length = child(prop, "getcontentlength"); length) {
        auto size = parse_size(length.text().as_string());
        if (!size) return std::unexpected(size.error());
        e.size = *size;
        e.sized = true;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace platform::object_store::listings
