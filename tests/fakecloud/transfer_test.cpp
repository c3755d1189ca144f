/*
 * Moves file content through the HTTP API and reads the change feed, then compares the replies
 * with what the store holds. An upload opens a session with the metadata, sends the bytes to the
 * session's path in one or more PUTs, and can ask in between how much has arrived; the file is
 * answered once the last byte is in. The feed tests take a token first, make changes, and follow
 * the pages from that token.
 */
#include "fakecloud/fake_cloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

class TransferTest : public FakeCloudFixture {
 protected:
  // Opens a resumable session for a new file; answers the session path (with query).
  std::string open_session(std::size_t size, const std::string& name = "big.bin") {
    // The body of this request is only the metadata, so the size and type of the content to come
    // are announced in headers.
    auto r = client().Post("/upload/drive/v3/files?uploadType=resumable",
                           auth({{"X-Upload-Content-Length", std::to_string(size)},
                                 {"X-Upload-Content-Type", "application/octet-stream"}}),
                           json{{"name", name}, {"parents", {"root"}}}.dump(), "application/json");
    EXPECT_EQ(r->status, 200);
    std::string location = r->get_header_value("Location");
    EXPECT_EQ(location.rfind(cloud_->base_url() + "/upload/drive/v3/files?", 0), 0u) << location;
    // The location is absolute, but the client already knows its host, so the base address is cut
    // off and the path with its query remains.
    return location.substr(cloud_->base_url().size());
  }

  httplib::Result status_query(const std::string& session, const std::string& total = "*") {
    return client().Put(session, auth({{"Content-Range", "bytes */" + total}}), "", "application/octet-stream");
  }

  // Sends the head of a PUT whose body is cut after `sent` bytes, the way a
  // broken connection leaves it, and waits until the emulator closes its end
  // (it has then handled the request; it sends no reply to a closed peer).
  void put_cut_short(const std::string& session, const std::string& content, std::size_t sent) {
    // A plain socket is used because an ordinary client would send the whole body that it
    // announced.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cloud_->port()));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A failing ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The head announces the full length, so the server knows that the body it gets is short. For
    // 65536 bytes the range reads "bytes 0-65535/65536". The content must not be empty, or size()
    // - 1 would wrap around. No authorization header is sent; the session path has to be enough.
    std::string head = "PUT " + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(content.size()) + "\r\nContent-Range: bytes 0-" +
                       std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n\r\n";
    std::string wire = head + content.substr(0, sent);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a signal would
    // end the whole test program.
    ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    // Closing only the sending side shows the server the end of the data, while the receiving side
    // stays open for the wait below.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    // Zero means the server has closed and a negative value is an error; either ends the wait.
    // Without it, a status query could overtake the handling of the cut request.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }
};

TEST_F(TransferTest, ResumableUploadInChunksWithStatusQueries) {
  std::string content(1000, 'x');
  // The repeating alphabet makes misplaced bytes visible. Byte 400 is 'k' (400 % 26 = 10) and byte
  // 300 is 'o' (300 % 26 = 14), so an overlap appended without skipping would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string session = open_session(content.size());
  auto c = client();

  // Nothing arrived yet: 308 without Range.
  auto r = status_query(session);
  EXPECT_EQ(r->status, 308);
  // Range gives the last byte held, counted inclusively, and so has no way to express zero bytes.
  EXPECT_FALSE(r->has_header("Range"));

  r = c.Put(session, auth({{"Content-Range", "bytes 0-399/1000"}}), content.substr(0, 400), "application/octet-stream");
  EXPECT_EQ(r->status, 308);
  // 400 bytes are held, and the next chunk may start at 400.
  EXPECT_EQ(r->get_header_value("Range"), "bytes=0-399");
  // Resending an overlap is accepted: the bytes already held are skipped.
  r = c.Put(session, auth({{"Content-Range", "bytes 300-699/1000"}}), content.substr(300, 400),
            "application/octet-stream");
  // Of the 400 bytes sent, the first 100 were already held, so the total grows by 300 to 700.
  EXPECT_EQ(r->get_header_value("Range"), "bytes=0-699");
  // A gap is refused.
  r = c.Put(session, auth({{"Content-Range", "bytes 800-999/1000"}}), content.substr(800), "application/octet-stream");
  EXPECT_EQ(r->status, 400);

  // The refused chunk must have left the session at 700 bytes, since this one continues from
  // there. It brings the last of the 1000 bytes, so the reply is now the file and no longer a 308.
  r = c.Put(session, auth({{"Content-Range", "bytes 700-999/1000"}}), content.substr(700), "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string id = body(r)["id"];
  EXPECT_EQ(cloud_->drive().content(id), content);
  EXPECT_EQ(body(r)["name"], "big.bin");

  // A finished session answers its file to a status query.
  r = status_query(session);
  // A client that lost the reply to its last chunk can learn the id of its file this way.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["id"], id);
}

TEST_F(TransferTest, UploadResumesAfterACutConnection) {
  std::string content(64 * 1024, 'q');
  // The marker is the first byte that is not sent before the cut, so resuming one byte too early
  // or too late would shift it.
  content[40000] = 'Z';
  std::string session = open_session(content.size());
  put_cut_short(session, content, 40000);

  auto r = status_query(session);
  // Everything after this relies on the offset, so the test stops here if another number of bytes
  // was kept.
  ASSERT_EQ(r->status, 308);
  ASSERT_EQ(r->get_header_value("Range"), "bytes=0-39999");
  r = client().Put(session, auth({{"Content-Range", "bytes 40000-65535/65536"}}), content.substr(40000),
                   "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(cloud_->drive().content(body(r)["id"]), content);
}

TEST_F(TransferTest, ResumableSessionForANewRevision) {
  auto file = put_file("f.txt", "old");
  std::string id = file["id"];
  // A PATCH on an existing id opens a session for new content of that file. The modification time
  // is handed over here, before the three bytes announced in the header are sent.
  auto r = client().Patch("/upload/drive/v3/files/" + id + "?uploadType=resumable&fields=id,modifiedTime",
                          auth({{"X-Upload-Content-Length", "3"}}), json{{"modifiedTime", "2021-01-01T00:00:00.000Z"}}.dump(),
                          "application/json");
  ASSERT_EQ(r->status, 200);
  std::string session = r->get_header_value("Location").substr(cloud_->base_url().size());
  // Sent whole in one PUT without Content-Range.
  r = client().Put(session, auth(), "new", "application/octet-stream");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["id"], id);
  // The time given when the session was opened is applied to the finished revision.
  EXPECT_EQ(body(r)["modifiedTime"], "2021-01-01T00:00:00.000Z");
  EXPECT_EQ(cloud_->drive().content(id), "new");
}

// New content for a Google document is imported into it, from a format of
// its kind only; it stays a document.
TEST_F(TransferTest, ANewRevisionOfADocumentIsImported) {
  const std::string id = cloud_->drive().create(
      {{"name", "Plan"}, {"mimeType", "application/vnd.google-apps.document"}, {"parents", {"root"}}}, "old")["id"];
  // Opens a session and sends the content in one go. The opening must succeed for every type tried
  // here, so a refusal can only come from the PUT, whose result is returned.
  auto upload = [&](const std::string& type, const std::string& content) {
    auto r = client().Patch("/upload/drive/v3/files/" + id + "?uploadType=resumable&fields=id,mimeType,md5Checksum",
                            auth({{"X-Upload-Content-Length", std::to_string(content.size())},
                                  {"X-Upload-Content-Type", type}}),
                            "{}", "application/json");
    EXPECT_EQ(r->status, 200);
    return client().Put(r->get_header_value("Location").substr(cloud_->base_url().size()), auth(), content, type);
  };
  auto r = upload("application/vnd.openxmlformats-officedocument.wordprocessingml.document", "new text");
  ASSERT_EQ(r->status, 200) << r->body;
  // The fields chosen at the opening also shape the reply to the last PUT. The checksum was asked
  // for, but a document has none.
  EXPECT_EQ(body(r), (json{{"id", id}, {"mimeType", "application/vnd.google-apps.document"}}));
  // The emulator does not convert anything: the text was declared as a word processor file and is
  // stored just as it was sent.
  EXPECT_EQ(cloud_->drive().content(id), "new text");
  r = upload("image/png", "not a document");
  EXPECT_EQ(r->status, 400) << r->body;
  // The refused upload must not have touched the earlier content.
  EXPECT_EQ(cloud_->drive().content(id), "new text");
}

TEST_F(TransferTest, DownloadHonoursRange) {
  // Each byte is the digit of its own offset, so the expected bodies can be read as positions.
  std::string id = put_file("d.txt", "0123456789")["id"];
  auto c = client();
  // An end past the last byte is cut back, so 8-100 becomes 8-9. A suffix counts from the end: -3
  // starts at 10 - 3 = 7, and -100 is cut to the whole file. A range that selects nothing, such as
  // "10-" or "-0", gives 416 with only the total size. An empty content_range means that the
  // header is missing.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-10", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=-0", 416, "", "bytes */10"},
  };
  for (const auto& tc : cases) {
    // The empty range stands for a request without a Range header, which answers 200 instead of
    // 206.
    httplib::Headers h = tc.range.empty() ? auth() : auth({{"Range", tc.range}});
    auto r = c.Get("/drive/v3/files/" + id + "?alt=media", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.range;
    if (tc.status != 416) {
      EXPECT_EQ(r->body, tc.body) << tc.range;
    }
    EXPECT_EQ(r->get_header_value("Content-Range"), tc.content_range) << tc.range;
  }
  // A document has no bytes of its own to download, so alt=media is refused and export is the way
  // to its content.
  auto doc = cloud_->drive().create({{"name", "doc"}, {"mimeType", "application/vnd.google-apps.document"}});
  auto r = c.Get("/drive/v3/files/" + doc["id"].get<std::string>() + "?alt=media", auth());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "fileNotDownloadable");
  r = c.Get("/drive/v3/files/" + doc["id"].get<std::string>() + "/export?mimeType=text/plain", auth());
  EXPECT_EQ(r->status, 200);
  // Exports: only to the document's formats, only of Docs Editors files, and
  // only up to Drive's export limit.
  const std::string big =
      cloud_->drive().create({{"name", "big"}, {"mimeType", "application/vnd.google-apps.document"}},
                             std::string(DriveStore::kExportSizeLimit + 1, 'x'))["id"];
  const std::string form = cloud_->drive().create({{"name", "f"}, {"mimeType", "application/vnd.google-apps.form"}})["id"];
  const std::string doc_id = doc["id"];
  // The large document is one byte over the limit, the smallest size that must be refused. An
  // empty type sends mimeType without a value, which is reported as missing, while a type the
  // document cannot be exported to is a bad request.
  struct Export {
    std::string id, type;
    int status;
    std::string reason;
  } exports[] = {
      {doc_id, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 200, ""},
      {doc_id, "image/png", 400, "badRequest"},
      {doc_id, "", 400, "required"},
      {big, "text/plain", 403, "exportSizeLimitExceeded"},
      {form, "application/pdf", 403, "fileNotExportable"},
  };
  for (const auto& e : exports) {
    r = c.Get("/drive/v3/files/" + e.id + "/export?mimeType=" + e.type, auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, e.status) << e.type;
    // A successful export answers the content itself, so a reason is read only from the errors.
    if (e.status != 200) EXPECT_EQ(reason(r), e.reason) << e.type;
  }
}

class ChangeFeedTest : public FakeCloudFixture {
 protected:
  // Serves only requests that should succeed; tests of refused tokens call the API directly.
  json page(const std::string& token, int size) {
    auto r = client().Get("/drive/v3/changes", {{"pageToken", token}, {"pageSize", std::to_string(size)}}, auth());
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r);
  }
  std::string start_token() {
    return body(client().Get("/drive/v3/changes/startPageToken", auth()))["startPageToken"];
  }
};

TEST_F(ChangeFeedTest, PagesEndWithNewStartPageTokenAndReportRemovals) {
  // Taken before the first change, so the feed from here on holds exactly what this test does.
  std::string token = start_token();
  auto folder = put_folder("f");
  auto file = put_file("x.txt", "1", folder["id"]);
  cloud_->drive().update(file["id"], {{"name", "y.txt"}});
  // One call leads to two removals in the feed, the folder first and then the file inside it.
  cloud_->drive().remove(folder["id"]);  // takes x.txt with it

  std::vector<json> changes;
  json p = page(token, 2);
  int pages = 1;
  // Five changes at two a page give 2, 2 and 1. The last page has no nextPageToken and ends the
  // loop before its changes are collected, so they are added afterwards.
  while (p.contains("nextPageToken")) {
    // A page carries either the token of the next page or the new start token, and the latter only
    // at the end of the feed.
    EXPECT_FALSE(p.contains("newStartPageToken"));
    for (auto& c : p["changes"]) changes.push_back(c);
    p = page(p["nextPageToken"], 2);
    ++pages;
  }
  for (auto& c : p["changes"]) changes.push_back(c);
  EXPECT_EQ(pages, 3);
  // The checks below use fixed positions: two creations, the rename, then the two removals.
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0]["file"]["name"], "f");
  EXPECT_EQ(changes[2]["file"]["name"], "y.txt");
  EXPECT_EQ(changes[3]["removed"], true);
  EXPECT_EQ(changes[3]["fileId"], folder["id"]);
  // A removal gives the id of the file without its metadata.
  EXPECT_FALSE(changes[3].contains("file"));
  EXPECT_EQ(changes[4]["fileId"], file["id"]);

  // The new start token sees later changes only.
  std::string next = p["newStartPageToken"];
  EXPECT_TRUE(page(next, 10)["changes"].empty());
  put_file("later", "");
  EXPECT_EQ(page(next, 10)["changes"].size(), 1u);
}

TEST_F(ChangeFeedTest, ResetInvalidatesEarlierTokens) {
  // This token is valid until the reset, which is why the refusal below can be put down to the
  // reset.
  std::string old_token = start_token();
  put_file("a", "");
  auto r = client().Post("/fakecloud/changes/reset", "", "application/json");
  EXPECT_EQ(r->status, 204);
  r = client().Get("/drive/v3/changes", {{"pageToken", old_token}}, auth());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(reason(r), "invalid");
  // A fresh token works, from the reset on.
  std::string fresh = start_token();
  put_file("b", "");
  // Only b is reported; the earlier file a lies before the reset.
  EXPECT_EQ(page(fresh, 10)["changes"].size(), 1u);
  // An empty token, one that is not a number and a number the feed has not reached are refused
  // alike.
  for (std::string bad : {"", "abc", "999999"}) {
    EXPECT_EQ(client().Get("/drive/v3/changes", {{"pageToken", bad}}, auth())->status, 400) << bad;
  }
}

}  // namespace
}  // namespace ruvela::fakecloud
