/*
 * Checks the small value types of the HTTP layer without a network: URI parsing and redaction, the
 * response head, the exceptions made from curl codes, and request bodies. Table cases stream their
 * input into the failure message, so a failing row names itself.
 */
#include "net/uri.h"

#include <gtest/gtest.h>

#include "net/content.h"
#include "net/errors.h"
#include "net/headers.h"

namespace ruvela::net {
namespace {

TEST(URITest, ParsesSchemeHostAndPathWithQuery) {
  struct Case {
    const char* text;
    // The host keeps its port and the path keeps query and fragment undecoded. A missing path
    // becomes "/", so text() can differ from the text parsed.
    URI uri;
  } cases[] = {
      {"https://example.com", {"https", "example.com", "/"}},
      {"https://example.com/", {"https", "example.com", "/"}},
      {"http://h:8080/a/b?x=1&y=%2F#f", {"http", "h:8080", "/a/b?x=1&y=%2F#f"}},
      {"ftp://h/x", {"ftp", "h", "/x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URI::parse(c.text), c.uri) << c.text;
  }
  EXPECT_EQ(URI::parse("https://example.com").text(), "https://example.com/");
}

// A parameter is judged by its name, not its value: q=token stays. The masked value runs to the
// next & or #, so all of 4/xyz goes, while user:pw is masked as one.
TEST(URITest, RedactionHidesCredentialsOnly) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://h/p?access_token=abc&page=2", "https://h/p?access_token=***&page=2"},
      {"https://h/cb?code=4/xyz&state=s1", "https://h/cb?code=***&state=s1"},
      {"https://h/t?client_secret=s&refresh_token=r&grant_type=x",
       "https://h/t?client_secret=***&refresh_token=***&grant_type=x"},
      {"https://h/d?X-Amz-Signature=ff&key=k#frag", "https://h/d?X-Amz-Signature=***&key=***#frag"},
      {"http://user:pw@h/p", "http://***@h/p"},
      {"https://h/p?q=token", "https://h/p?q=token"},
      {"https://h/plain", "https://h/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_uri(c.text), c.shown) << c.text;
  }
}

TEST(HeadersTest, AnyStatusFrom100To599IsAcceptedOthersAreBadLines) {
  for (int code : {100, 200, 299, 308, 451, 499, 599}) {
    // No reason phrase follows the code, so a status line ending right after the number must parse
    // too.
    auto head = parse_header_block("HTTP/1.1 " + std::to_string(code) + "\r\n\r\n");
    EXPECT_EQ(head.status, code);
  }
  // ICY 200 OK has a valid code and fails on its protocol name alone.
  for (const char* line : {"HTTP/1.1 600 Odd", "HTTP/1.1 99 Low", "HTTP/1.1 2x0 OK", "garbage", "ICY 200 OK"}) {
    EXPECT_THROW(parse_header_block(std::string(line) + "\r\n\r\n"), BadStatusLineError) << line;
  }
}

TEST(HeadersTest, FieldsAreCaseInsensitiveAndRepeatsKept) {
  // The line starting with a space continues X-Long; the break and the space become one space,
  // giving "one two".
  auto head = parse_header_block(
      "HTTP/1.1 200 All Fine\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
      "X-Long: one\r\n two\r\n\r\n");
  EXPECT_EQ(head.reason, "All Fine");
  EXPECT_EQ(head.headers.get("content-type"), "text/plain");
  EXPECT_EQ(head.headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(head.headers.get("x-long"), "one two");
  EXPECT_FALSE(head.headers.get("missing"));
}

TEST(ErrorsTest, CurlCodesMapToTheirKinds) {
  // Handlers are tried in order, so CurlError stays last: placed earlier, it would also take any
  // kind derived from it.
  auto kind_of = [](int code) -> std::string {
    try {
      std::rethrow_exception(CurlError::make(code, "m"));
    } catch (const CallbackError&) {
      return "callback";
    } catch (const TimedOutError&) {
      return "timeout";
    } catch (const RedirectLimitError&) {
      return "redirects";
    } catch (const CurlError& e) {
      return "curl " + std::to_string(e.code());
    }
  };
  EXPECT_EQ(kind_of(42), "callback");
  EXPECT_EQ(kind_of(28), "timeout");
  EXPECT_EQ(kind_of(47), "redirects");
  EXPECT_EQ(kind_of(7), "curl 7");
  // The time-out is one std::exception, and the kind the work retry policy knows.
  try {
    // Were std::exception an ambiguous base, the handler below would not match and the exception
    // would escape the test.
    std::rethrow_exception(CurlError::make(28, "stalled"));
  } catch (const std::exception& e) {
    EXPECT_NE(dynamic_cast<const utils::NetworkTimeoutError*>(&e), nullptr);
    EXPECT_NE(dynamic_cast<const HTTPError*>(&e), nullptr);
  }
}

TEST(ContentTest, FromBytesIsOnePartOfItsLength) {
  auto c = Content::from_bytes("héllo", "text/plain");
  // Length counts bytes, not characters: é takes two in UTF-8, so 1 + 2 + 3 = 6.
  EXPECT_EQ(c.length, 6u);
  EXPECT_EQ(c.type, "text/plain");
  // Each call to parts() advances the body, so the order of these two checks matters: the text
  // first, then the end.
  EXPECT_EQ(c.parts(), "héllo");
  EXPECT_FALSE(c.parts());
  auto e = Content::empty();
  EXPECT_EQ(e.length, 0u);
  // Here parts itself is unset, so test it before calling it.
  EXPECT_FALSE(e.parts);
  EXPECT_FALSE(e.type);
}

}  // namespace
}  // namespace ruvela::net
