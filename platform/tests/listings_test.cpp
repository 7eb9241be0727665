#include "platform/src/object_store/listings.hpp"

#include <gtest/gtest.h>

namespace listings = platform::object_store::listings;

TEST(ListingsTest, GcsObjectList) {
  auto page = listings::parse_gcs_list(R"({"kind":"storage#objects",
      "items":[{"name":"a/b","size":"12"},{"name":"a/c d","size":"0"}],
      "prefixes":["a/x/"],"nextPageToken":"tok"})");
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].name, "a/b");
  EXPECT_EQ(page->objects[0].size, 12u);
  EXPECT_EQ(page->objects[1].name, "a/c d");
  EXPECT_EQ(page->prefixes, std::vector<std::string>{"a/x/"});
  EXPECT_EQ(page->next, "tok");

  auto empty = listings::parse_gcs_list(R"({"kind":"storage#objects"})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->objects.empty() && empty->next.empty());

  for (const char* bad : {"", "[]", R"({"items":{}})", R"({"items":[{"name":"a"}]})",
                          R"({"items":[{"name":"a","size":"-1"}]})",
                          R"({"items":[{"name":"a","size":"99999999999999999999999"}]})",
                          R"({"items":[{"name":"a","size":"1x"}]})", R"({"prefixes":[1]})"}) {
    EXPECT_FALSE(listings::parse_gcs_list(bad).has_value()) << bad;
  }
}

TEST(ListingsTest, AzureBlobList) {
  auto page = listings::parse_azure_list(R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="http://127.0.0.1/acct" ContainerName="c">
  <Prefix>a/</Prefix><Delimiter>/</Delimiter>
  <Blobs>
    <Blob><Name>a/b.bin</Name><Properties><Content-Length>7</Content-Length></Properties></Blob>
    <BlobPrefix><Name>a/d/</Name></BlobPrefix>
    <Blob><Name Encoded="true">a/%EF%BF%BEx</Name><Properties><Content-Length>0</Content-Length></Properties></Blob>
  </Blobs>
  <NextMarker>2!76!xyz</NextMarker>
</EnumerationResults>)");
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].name, "a/b.bin");
  EXPECT_EQ(page->objects[0].size, 7u);
  EXPECT_EQ(page->objects[1].name, "a/\xEF\xBF\xBEx");
  EXPECT_EQ(page->prefixes, std::vector<std::string>{"a/d/"});
  EXPECT_EQ(page->next, "2!76!xyz");

  auto last = listings::parse_azure_list("<EnumerationResults><Blobs/><NextMarker/></EnumerationResults>");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->next.empty());

  for (const char* bad : {"", "<EnumerationResults>", "<Other/>",
                          "<EnumerationResults><Blobs><Blob><Name>x</Name></Blob></Blobs></EnumerationResults>"}) {
    EXPECT_FALSE(listings::parse_azure_list(bad).has_value()) << bad;
  }
}

TEST(ListingsTest, WebDavMultistatus) {
  auto entries = listings::parse_propfind(R"(<?xml version="1.0" encoding="utf-8"?>
<ns0:multistatus xmlns:ns0="DAV:">
 <ns0:response><ns0:href>/root/dir/</ns0:href>
  <ns0:propstat><ns0:prop><ns0:resourcetype><ns0:collection/></ns0:resourcetype></ns0:prop>
   <ns0:status>HTTP/1.1 200 OK</ns0:status></ns0:propstat></ns0:response>
 <ns0:response><ns0:href>http://127.0.0.1:8080/root/dir/a%20b.bin</ns0:href>
  <ns0:propstat><ns0:prop><ns0:getcontentlength>42</ns0:getcontentlength><ns0:resourcetype/></ns0:prop>
   <ns0:status>HTTP/1.1 200 OK</ns0:status></ns0:propstat>
  <ns0:propstat><ns0:prop><ns0:getetag/></ns0:prop><ns0:status>HTTP/1.1 404 Not Found</ns0:status></ns0:propstat>
 </ns0:response>
</ns0:multistatus>)");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, "/root/dir/");
  EXPECT_TRUE((*entries)[0].collection);
  EXPECT_EQ((*entries)[1].path, "/root/dir/a b.bin");
  EXPECT_FALSE((*entries)[1].collection);
  EXPECT_EQ((*entries)[1].size, 42u);

  for (const char* bad : {"", "<D:multistatus xmlns:D='DAV:'><D:response/></D:multistatus>", "<html/>",
                          "<d:multistatus xmlns:d='DAV:'><d:response><d:href>/x</d:href><d:propstat><d:prop>"
                          "<d:getcontentlength>big</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK"
                          "</d:status></d:propstat></d:response></d:multistatus>"}) {
    EXPECT_FALSE(listings::parse_propfind(bad).has_value()) << bad;
  }
}
