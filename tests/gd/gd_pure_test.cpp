// Drive's error reading, query writing, addresses and permission values:
// what the client sends and how it reads answers, without a server.

#include <gtest/gtest.h>

#include <typeinfo>

#include "gd/gd_client.h"
#include "gd/gd_errors.h"
#include "gd/gd_query.h"
#include "gd/gd_resources.h"
#include "net/uri.h"
#include "utils/errors.h"

namespace ruvela::gd {
namespace {

std::string google_error(const std::string& reason) {
  return R"({"error": {"code": 403, "message": "m", "errors": [{"domain": "usageLimits", "reason": ")" + reason +
         R"(", "message": "Because"}]}})";
}

TEST(GDErrors, ReasonsDecideTheKindAndStatusIsTheFallback) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    bool (*is)(const std::exception_ptr&);
    std::string what;
  };
  auto is = [](auto* tag) {
    using E = std::remove_pointer_t<decltype(tag)>;
    return +[](const std::exception_ptr& e) { return utils::error_as<E>(e) != nullptr; };
  };
  const std::vector<Case> cases{
      {403, "application/json; charset=UTF-8", google_error("userRateLimitExceeded"),
       is((cloud::RateLimitExceeded*)nullptr), "403: userRateLimitExceeded: Because"},
      {403, "application/json", google_error("rateLimitExceeded"), is((GDRateLimitExceeded*)nullptr), ""},
      {403, "application/json", google_error("insufficientFilePermissions"),
       is((GDInsufficientFilePermissions*)nullptr), ""},
      {403, "application/json", google_error("storageQuotaExceeded"), is((cloud::StorageQuotaExceeded*)nullptr), ""},
      {403, "application/json", google_error("domainPolicy"), is((cloud::InsufficientPermissions*)nullptr), ""},
      {403, "application/json", google_error("cannotDownloadAbusiveFile"), is((GDDownloadAbusiveFile*)nullptr), ""},
      {403, "application/json", google_error("somethingNew"), is((cloud::InsufficientPermissions*)nullptr), ""},
      {404, "application/json", google_error("notFound"), is((cloud::NotFound*)nullptr), ""},
      {429, "application/json", google_error("rateLimitExceeded"), is((cloud::RateLimitExceeded*)nullptr), ""},
      {502, "text/html", "<html>Bad gateway</html>", is((cloud::ServerError*)nullptr), "502: <html>Bad gateway</html>"},
      {400, "application/json", "{not json", is((cloud::BadRequest*)nullptr), "error code 400"},
  };
  for (const auto& c : cases) {
    const auto error = gd_errors().from_response(c.status, c.content_type, c.body);
    EXPECT_TRUE(c.is(error)) << c.body;
    if (!c.what.empty()) {
      EXPECT_EQ(utils::error_as<std::exception>(error)->what(), c.what);
    }
  }
  // A full account is not retried as a rate limit, nor a rate limit as a permission error.
  const auto quota = gd_errors().from_response(403, "application/json", google_error("storageQuotaExceeded"));
  EXPECT_EQ(utils::error_as<cloud::RateLimitExceeded>(quota), nullptr);
  const auto rate = gd_errors().from_response(403, "application/json", google_error("userRateLimitExceeded"));
  EXPECT_EQ(utils::error_as<cloud::InsufficientPermissions>(rate), nullptr);
}

TEST(GDQuery, LiteralsAreEscapedAndIdsChecked) {
  EXPECT_EQ(escape_query_string("O'Brien"), "O\\'Brien");
  EXPECT_EQ(escape_query_string("a\\b'"), "a\\\\b\\'");
  EXPECT_EQ(checked_id("1aB_-z"), "1aB_-z");
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", "a b", "x?alt=media", "id'", std::string(300, 'a')}) {
    EXPECT_THROW(checked_id(bad), InvalidDriveId) << bad;
  }
}

TEST(GDQuery, SearchQueryByTheSearchRules) {
  SearchRequest r;
  EXPECT_FALSE(search_query(r, 0));
  r.text = "tax O'Neil";
  EXPECT_EQ(*search_query(r, 0),
            "((name contains 'tax' and name contains 'O\\'Neil') or (fullText contains 'tax' and fullText contains "
            "'O\\'Neil'))");
  r.title_only = true;
  r.location = SearchLocation::MY_DRIVE;
  r.filetypes = {"unknown", "pdfs", "images"};
  r.person = "a@b.c";
  r.period = SearchPeriod::CUSTOM;
  r.after = 1588328430;
  r.before = 1588328431.5;
  EXPECT_EQ(*search_query(r, 0),
            "(name contains 'tax' and name contains 'O\\'Neil') and 'me' in owners and trashed = false and "
            "(mimeType contains 'application/pdf') and 'a@b.c' in owners and (modifiedTime > "
            "'2020-05-01T10:20:30.000Z' and modifiedTime < '2020-05-01T10:20:31.500Z')");
}

TEST(GDClientAddress, SegmentsEncodedAbsentArgumentsDropped) {
  const auto uri = GDClient::address("https://api.example/drive/v3", {"files", "a b"}, "id,name",
                                     {{"q", "name = 'x y'"}, {"pageToken", std::nullopt}});
  EXPECT_EQ(uri.substr(0, uri.find('?')), "https://api.example/drive/v3/files/a%20b");
  const auto query = net::parse_query(uri.substr(uri.find('?') + 1));
  EXPECT_EQ(query, (std::map<std::string, std::string>{
                       {"supportsAllDrives", "true"}, {"prettyPrint", "false"}, {"fields", "id,name"}, {"q", "name = 'x y'"}}));
}

TEST(GDPermissions, ReadAndWriteTheSharingValues) {
  struct Case {
    const char* json;
    const char* role;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"role": "reader", "type": "anyone", "allowFileDiscovery": false})", "READER", "ANYONE_LINK"},
           {R"({"role": "writer", "type": "anyone", "allowFileDiscovery": true})", "WRITER", "ANYONE"},
           {R"({"role": "fileOrganizer", "type": "domain"})", "FILEORGANIZER", "DOMAIN_LINK"},
           {R"({"role": "owner", "type": "user"})", "OWNER", "PRIVATE"},
       }) {
    auto p = Resource::from_json(PermissionRes, c.json);
    EXPECT_EQ(read_permission(*p), std::make_pair(std::string(c.role), std::string(c.type))) << c.json;
  }
  EXPECT_EQ(write_permission("FILEORGANIZER", "DOMAIN_LINK"),
            (nlohmann::json{{"role", "fileOrganizer"}, {"type", "domain"}, {"allowFileDiscovery", false}}));
  EXPECT_EQ(write_permission("WRITER", "PRIVATE"), (nlohmann::json{{"role", "writer"}, {"type", "user"}}));
  EXPECT_EQ(write_permission("READER", "ANYONE"),
            (nlohmann::json{{"role", "reader"}, {"type", "anyone"}, {"allowFileDiscovery", true}}));
}

TEST(GDResources, DefaultsOfAFileWithoutOptionalFields) {
  auto f = Resource::from_json(FileRes, R"({"id": "x", "name": "n", "mimeType": "text/plain"})");
  EXPECT_TRUE(file_parents(*f).empty());
  EXPECT_FALSE(file_size(*f));
  EXPECT_EQ(file_mtime(*f), file_mtime(*Resource::from_json(FileRes, R"({"id": "y"})")));
  auto g = Resource::from_json(FileRes, R"({"size": "12345678901", "parents": ["p"],
      "mimeType": "application/vnd.google-apps.document", "modifiedTime": "2020-05-01T10:20:30.500Z"})");
  EXPECT_EQ(file_size(*g), 12345678901);
  EXPECT_EQ(file_parents(*g), std::vector<std::string>{"p"});
  EXPECT_TRUE(is_google_doc(*g));
  EXPECT_DOUBLE_EQ(file_mtime(*g), 1588328430.5);
  EXPECT_EQ(upload_mime_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(upload_mime_type("pdf"), "application/pdf");
}

}  // namespace
}  // namespace ruvela::gd
