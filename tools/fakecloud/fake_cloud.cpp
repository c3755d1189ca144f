/*
 * Runs an HTTP or HTTPS server that answers Drive v3, upload, OAuth and sign-in relay requests
 * from in-memory stores, with admin routes to steer it. Each request passes through Impl::serve,
 * which journals it, consults the fault plan unless the route is an admin one, runs the handler,
 * turns exceptions into JSON errors and alters the reply last. Drive routes add a step between:
 * drive_route checks the token and parses "fields" into a Reply before the handler runs. Handlers
 * on the worker threads share the stores held by Impl. start() restores saved state, registers
 * routes and binds before the accept loop begins; stop() ends the waiting streams, joins the loop
 * and only then saves.
 */
#include "fakecloud/fake_cloud.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "fakecloud/crypto.h"
#include "fakecloud/drive_fields.h"
#include "utils/log.h"

namespace ruvela::fakecloud {

using nlohmann::json;
using httplib::Request;
using httplib::Response;

namespace {

// serve() picks the replies it may compress by the "application/json" prefix of this value, so the
// two have to change together.
constexpr const char* kJson = "application/json; charset=UTF-8";

// Inner handlers get the content reader only on routes that stream the body.
using Inner = std::function<void(const Request&, Response&, const httplib::ContentReader*)>;

// Judges the text of the host and resolves nothing. A name that merely resolves to a loopback
// address is not recognised, and start() then refuses to serve plain HTTP on it.
bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// The port is stored in network byte order, hence ntohs. Other address families give -1, which
// equals no real port, so a Unix socket can never match in cut_connection().
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Cuts the connection that carries `req`: httplib gives handlers no socket, so
// the descriptor is found by its two port numbers. shutdown() rather than
// close(): httplib still owns the descriptor and closes it after its failed write.
void cut_connection(const Request& req) {
  // Linux lists the open descriptors of the process here, one entry per number. Where the folder
  // cannot be opened, the connection is simply left uncut.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // atoi gives 0 for "." and "..", so this one test skips them along with the three standard
    // streams.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not sockets, such as files and the one opendir() itself holds, fail
    // here.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // The listening socket has the right local port but no peer, so it drops out here and is never
    // shut down.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      linger lg{1, 0};  // reset rather than an orderly close: the client sees the cut at once
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

void send_json(Response& res, int status, const json& body) {
  res.status = status;
  // dump() throws on a string that is not valid UTF-8. Inside a handler serve() catches that and
  // answers 500 in place of the status set above.
  res.set_content(body.dump(), kJson);
}

void send_drive_error(Response& res, int status, const std::string& reason, const std::string& message,
                      const std::string& location = "") {
  send_json(res, status, error_body(status, reason, message, location));
}

// gzip (RFC 1952) of a whole reply body.
std::string gzip(const std::string& data) {
  // Zeroed because zlib reads the allocator fields during deflateInit2; null there selects its own
  // malloc and free.
  z_stream zs{};
  // 15 is the largest window and the added 16 asks zlib for a gzip header and trailer instead of
  // its own format. 8 is the usual memory level.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound needs the initialised stream. With that much room a single Z_FINISH call can take
  // the whole input, which is why a result other than Z_STREAM_END counts as failure below.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The bound is an upper limit, so the buffer is cut down to the bytes really written.
  out.resize(zs.total_out);
  // Runs before the result is tested, so that zlib's state is freed on the failing path too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Whether Google's APIs would compress the reply: an "Accept-Encoding" that
// takes gzip (not with q=0) and a user agent that contains "gzip", the two
// conditions of the Drive API's performance guide.
bool wants_gzip(const Request& req) {
  // The case matters here: "gzip" has to appear in lower case in the user agent, whereas the
  // coding names below are compared in any case.
  if (req.get_header_value("User-Agent").find("gzip") == std::string::npos) return false;
  std::string accept = req.get_header_value("Accept-Encoding");
  std::size_t pos = 0;
  // Walks the comma-separated codings. For "deflate, gzip;q=0.5" the first item is passed over;
  // the second is " gzip;q=0.5", its coding trims to "gzip", its q is 0.5 and the answer is true.
  while (pos < accept.size()) {
    std::size_t comma = accept.find(',', pos);
    std::string item = accept.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? accept.size() : comma + 1;
    std::string coding, q;
    std::size_t semi = item.find(';');
    // Without a semicolon semi is npos and substr takes the whole item.
    coding = item.substr(0, semi);
    coding.erase(0, coding.find_first_not_of(" \t"));
    // For a blank item the line above has already emptied the string; here npos + 1 wraps to 0,
    // which erases nothing more and stays in range.
    coding.erase(coding.find_last_not_of(" \t") + 1);
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding != "gzip" && coding != "x-gzip") continue;
    if (semi != std::string::npos) {
      std::size_t at = item.find("q=", semi);
      // "q=0" and "q=0.000" both refuse. The first gzip item settles the answer, so a later one is
      // not looked at.
      if (at != std::string::npos && std::strtod(item.c_str() + at + 2, nullptr) <= 0) return false;
    }
    return true;
  }
  return false;
}

// Leaves the unreserved characters of RFC 3986 as they are and escapes the rest byte by byte.
// Reading the bytes as unsigned keeps both table indexes within 0 to 15: byte 0xE9 gives 14 and 9,
// so "%E9". A space becomes "%20", not "+".
std::string url_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes form encoding, in which "+" stands for a space. A percent sign without two characters
// after it is kept as text: in "a%2" it sits at index 1 and 1 + 2 is not below the size 3.
std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A repeated name keeps its last value and a name without "=" gets an empty one, so "a=1&b&a=2"
// gives a as "2" and b as "". Names and values are decoded after the split, so an escaped "&" or
// "=" does not divide a pair.
std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The bound includes the end position, so an empty body or a trailing "&" yields one empty pair,
  // which is skipped.
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Flattens httplib's multimap. emplace() leaves an existing key alone, so the first of several
// equal parameters wins, while parse_form() keeps the last.
std::map<std::string, std::string> params_of(const Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.params) out.emplace(k, v);
  return out;
}

// Empty items are dropped, so "a,,b," gives a and b. Blanks around an id are kept as part of it.
std::vector<std::string> split_ids(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t comma = s.find(',', pos);
    std::string id = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!id.empty()) out.push_back(id);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// A request without a body counts as an empty object. Any valid JSON passes, an array or a number
// too, so the result need not be an object.
json parse_json_body(const std::string& body) {
  if (body.empty()) return json::object();
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    throw DriveError(400, "parseError", "Parse Error");
  }
}

// The whole text has to be a number of zero or more: "12x", "" and "-1" are refused. So is a value
// beyond 64 bits, which matters to the callers whose patterns allow any count of digits. `what`
// names the input in the message.
std::int64_t parse_int(const std::string& s, const char* what) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) {
    throw DriveError(400, "badRequest", std::string("Invalid ") + what + ".");
  }
  return v;
}

// Owns copies of both parts, since the parser itself works on views into the request body.
struct MultipartUpload {
  json meta;
  std::string media;
  std::string media_type;  // the media part's Content-Type, when it has one
};

// The parts of a "multipart/related" body: metadata (JSON) then media.
MultipartUpload parse_multipart_related(const Request& req) {
  std::string type = req.get_header_value("Content-Type");
  std::size_t b = type.find("boundary=");
  if (b == std::string::npos) throw DriveError(400, "badRequest", "Missing multipart boundary.");
  std::string boundary = type.substr(b + 9);
  // For a quoted value the text between the quotes is taken: in "abc" with its quotes the closing
  // one is at index 4, so 3 characters are copied from index 1.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  std::string delim = "--" + boundary;
  // Views into req.body, not copies; they hold only while that string is left unchanged.
  struct Part {
    std::string_view headers, content;
  };
  std::vector<Part> parts;
  std::string_view body(req.body);
  // Anything in front of the first delimiter is ignored.
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A delimiter followed directly by "--" closes the body.
    if (body.compare(pos, 2, "--") == 0) break;
    std::size_t next = body.find(delim, pos);
    // A part is taken only when another delimiter follows it. A body cut short therefore loses its
    // last part and fails the count below instead of storing half a file.
    if (next == std::string::npos) break;
    std::string_view part = body.substr(pos, next - pos);
    // The part still begins with the line break that ends its delimiter line. A part with no
    // headers thus has the blank line at index 0 and gets an empty header block.
    std::size_t hdr_end = part.find("\r\n\r\n");
    if (hdr_end == std::string::npos) throw DriveError(400, "badRequest", "Malformed multipart body.");
    std::string_view content = part.substr(hdr_end + 4);
    // The line break before a delimiter belongs to the delimiter. Just one is removed, so media
    // that ends in a line break of its own keeps it.
    if (content.size() >= 2 && content.substr(content.size() - 2) == "\r\n") content.remove_suffix(2);
    parts.push_back({part.substr(0, hdr_end), content});
    // Stays on the delimiter just found; the top of the loop steps over it.
    pos = next;
  }
  if (parts.size() != 2) throw DriveError(400, "badRequest", "A multipart upload needs metadata and media.");
  // The order of the parts decides their role: the first is read as JSON whatever type it
  // declares.
  MultipartUpload out{parse_json_body(std::string(parts[0].content)), std::string(parts[1].content), ""};
  // The media part's own Content-Type (header names are case-insensitive).
  std::string headers(parts[1].headers);
  // Only the search uses the lower-case copy. It has the same length as the original, so an offset
  // found in it also fits the original, from which the value is cut with its case intact.
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("content-type:");
  if (at != std::string::npos) {
    std::size_t end = headers.find("\r\n", at);
    // 13 is the length of "content-type:".
    std::string value = headers.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    out.media_type = value;
  }
  return out;
}

// "bytes a-b/N", "bytes a-b/*", "bytes */N", "bytes */*".
struct ContentRange {
  // True for a "*" range, a question about progress; first and last then keep their defaults and
  // describe no bytes.
  bool query = false;
  // Both ends are inclusive: "bytes 0-99/200" gives first 0 and last 99, which is 100 bytes. The
  // defaults 0 and -1 describe a length of 0.
  std::int64_t first = 0, last = -1;
  std::optional<std::int64_t> total;
};

ContentRange parse_content_range(const std::string& text) {
  // Group 1 is the "*" or the whole range, 2 and 3 are its ends and 4 is the total. regex_match
  // needs the entire header to fit, and the static is compiled once.
  static const std::regex kForm(R"(bytes (\*|(\d+)-(\d+))/(\*|\d+))");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) throw DriveError(400, "badRequest", "Invalid Content-Range.");
  ContentRange r;
  r.query = m[1] == "*";
  if (!r.query) {
    r.first = parse_int(m[2], "Content-Range");
    r.last = parse_int(m[3], "Content-Range");
    // The pattern admits "bytes 9-3/10", which would describe a negative length.
    if (r.last < r.first) throw DriveError(400, "badRequest", "Invalid Content-Range.");
  }
  if (m[4] != "*") r.total = parse_int(m[4], "Content-Range");
  return r;
}

// The query of a request target with the values of secret parameters
// (tokens, codes, the relay key) masked, so the journal never holds a secret.
std::string redacted_query(const std::string& target) {
  static const std::set<std::string> kSecret = {"access_token", "refresh_token", "code", "client_secret", "key",
                                                "token"};
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string out;
  std::size_t pos = q + 1;
  while (pos <= target.size()) {
    std::size_t amp = target.find('&', pos);
    std::string pair = target.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = pair.find('=');
    // Only the value is replaced, so the journal still shows which parameters came:
    // "/x?code=abc&q=1" becomes "code=***&q=1". A name without "=" has no value to mask.
    if (eq != std::string::npos && kSecret.count(pair.substr(0, eq))) pair = pair.substr(0, eq) + "=***";
    if (!out.empty()) out += '&';
    out += pair;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// A boolean query parameter as Google reads it: "true" (any case) or not.
bool flag(const Request& req, const char* name) {
  // An absent parameter reads as empty text and so counts as false, as does "1" or "yes".
  std::string v = req.get_param_value(name);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

// The request's supportsAllDrives (or its deprecated name).
bool all_drives(const Request& req) { return flag(req, "supportsAllDrives") || flag(req, "supportsTeamDrives"); }

// includeItemsFromAllDrives (or its deprecated name).
bool include_all_drives(const Request& req) {
  return flag(req, "includeItemsFromAllDrives") || flag(req, "includeTeamDriveItems");
}

// "pageSize" within the method's range; 0 when not given.
std::size_t page_size_of(const Request& req, std::int64_t max) {
  if (!req.has_param("pageSize")) return 0;
  std::string text = req.get_param_value("pageSize");
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With a maximum of 1000, "1" and "1000" pass while "0", "1001" and "5x" are refused.
  // parse_int() is not used because this error has to quote the value, the range and the
  // parameter.
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > max) {
    throw DriveError(400, "invalid",
                     "Invalid value '" + text + "'. Values must be within the range: [1, " + std::to_string(max) + "]",
                     "pageSize");
  }
  return static_cast<std::size_t>(v);
}

// The credentials of an "Authorization: Basic" header (RFC 6749 2.3.1: each
// part form-url-encoded, joined by ":", then base64); absent without one.
std::optional<std::pair<std::string, std::string>> basic_credentials(const Request& req) {
  std::string header = req.get_header_value("Authorization");
  // The scheme name is matched in any case. Another scheme or no header means that the client did
  // not try Basic, while a Basic header that cannot be read is an error.
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return std::nullopt;
  std::string decoded;
  try {
    decoded = base64_decode(header.substr(6));
  } catch (const std::invalid_argument&) {
    throw OAuthError(401, "invalid_client", "Malformed Basic credentials.");
  }
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) throw OAuthError(401, "invalid_client", "Malformed Basic credentials.");
  // Split at the first colon before decoding, so an escaped colon stays in its part: "a%3Ab:c"
  // gives the id "a:b" and the secret "c".
  return std::make_pair(url_decode(decoded.substr(0, colon)), url_decode(decoded.substr(colon + 1)));
}

// These defaults are written in the syntax of the "fields" parameter and parsed by the same code
// against the method's schema, so a name added here has to exist in that schema. This one also
// shapes the reply to a finished resumable upload.
constexpr const char* kFileDefault = "kind,id,name,mimeType";
constexpr const char* kFileListDefault = "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)";
constexpr const char* kChangeListDefault =
    "kind,nextPageToken,newStartPageToken,"
    "changes(kind,changeType,time,removed,fileId,file(kind,id,name,mimeType),driveId,drive(kind,id,name))";
constexpr const char* kStartPageTokenDefault = "kind,startPageToken";
constexpr const char* kDriveDefault = "kind,id,name";
constexpr const char* kDriveListDefault = "kind,nextPageToken,drives(kind,id,name)";
constexpr const char* kRevisionDefault = "kind,id,mimeType,modifiedTime";

// How a Drive method's JSON reply is cut down: the request's "fields", else
// the method's default selection.
struct Reply {
  // Lets the whole body through. drive_route() leaves it so for methods without a schema.
  FieldMask mask = FieldMask::everything();

  // Reads the selection of `req` against `schema`; `default_fields` null
  // means the method has no default (the service then requires "fields").
  static Reply of(const Request& req, const FieldSchema& schema, const char* default_fields) {
    std::string fields = req.get_param_value("fields");
    if (fields.empty()) {
      if (default_fields == nullptr) {
        throw DriveError(400, "required", "The 'fields' parameter is required for this method.", "fields");
      }
      fields = default_fields;
    }
    return Reply{FieldMask::parse(fields, schema)};
  }

  // Only successful bodies pass the mask; errors are thrown and written by serve(), so a narrow
  // selection never hides them.
  void send(Response& res, int status, const json& body) const { send_json(res, status, mask.apply(body)); }
};

// Serves `content[first, first + length)` without copying it.
void send_bytes(Response& res, std::shared_ptr<const std::string> content, std::size_t first, std::size_t length,
                const std::string& type) {
  // An empty slice is sent as an ordinary empty body, because httplib would keep asking a provider
  // of length 0 for data.
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  // The provider runs after the handler has returned, so it holds a share of the content to keep
  // the bytes alive until the reply is sent.
  res.set_content_provider(length, type,
                           [content = std::move(content), first](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
                             constexpr std::size_t kChunk = 4 << 20;
                             // The offset counts from the start of the slice, hence first +
                             // offset. At most 4 MiB go out per call and httplib calls again for
                             // the rest: with first 100, the second call after a full chunk reads
                             // from 4194404.
                             return sink.write(content->data() + first + offset, std::min(length, kChunk));
                           });
}

}  // namespace

// All state behind FakeCloud. The stores exist from construction on, while the server and its
// thread exist only between start() and stop().
struct FakeCloud::Impl {
  FakeCloudOptions options;
  // Has to stay declared before drive and oauth: members are built in this order and both are
  // given the clock.
  Clock clock;
  DriveStore drive;
  OAuthServer oauth;
  FaultPlan faults;
  Journal journal;
  HandoverStore handover;
  // Also tells whether the fake is running: start() refuses when it is set, stop() does nothing
  // when it is null, and a failed start resets it.
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // 0 until start() has bound; then the port really in use, also when the system chose it.
  int port = 0;
  // Filled by the socket options callback in start(), as httplib does not hand out its listening
  // socket.
  std::atomic<int> listen_fd{-1};
  // Set by the server thread when the accept loop returns, so that start() does not wait forever
  // for a loop that failed at once.
  std::atomic<bool> listen_ended{false};

  // opts is moved into options first, so the later initialisers read the member and not the
  // emptied parameter. An unset clock is replaced by the system clock.
  explicit Impl(FakeCloudOptions opts)
      : options(std::move(opts)),
        clock(options.clock ? options.clock : Clock([] { return std::chrono::system_clock::now(); })),
        drive(options.drive, clock),
        oauth(options.oauth, clock) {}

  // A Bearer header settles the matter alone: when its token is refused, a valid access_token in
  // the query does not help. The query counts only when there is no such header.
  bool authorized(const Request& req) {
    if (!options.require_auth) return true;
    std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) return oauth.access_token_valid(header.substr(7));
    return req.has_param("access_token") && oauth.access_token_valid(req.get_param_value("access_token"));
  }

  // Runs one request through the fault plan, the handler and the journal.
  void serve(const Request& req, Response& res, const Inner& inner, const httplib::ContentReader* reader,
             bool admin) {
    // Handlers receive the request as const, but the edits below must reach both the handler and
    // httplib, which looks at the same object when it writes the reply.
    auto& request = const_cast<Request&>(req);
    // Ranges are applied by the download handler itself; httplib would apply them a second time.
    request.ranges.clear();
    // Compression is decided here (JSON replies only, as the service does);
    // httplib would otherwise also compress text downloads, and prefer brotli.
    bool gzip_reply = wants_gzip(req);
    // Has to follow the wants_gzip() call, which reads this header. With it gone httplib sees a
    // client that accepts no compression.
    request.headers.erase("Accept-Encoding");
    // Added before anything can stall or fail, so a request still in progress already shows in the
    // journal. The status 0 is replaced through the returned index.
    std::size_t entry = journal.add({req.method, req.path, redacted_query(req.target), 0, ""});
    std::optional<FaultRule> fault;
    // Admin requests skip the plan, so a rule that matches everything cannot block the requests
    // that list or clear the rules. They are still journalled.
    if (!admin) {
      const auto mark = req.target.find('?');
      // The plan sees the query as it was sent, unlike the journal, which gets the masked form.
      fault = faults.on_request(req.method, req.path, mark == std::string::npos ? "" : req.target.substr(mark + 1));
    }
    // run says whether the handler is called, cut_after that the connection is cut once the
    // handler has taken effect, and cut that it has been cut, which journals the status as 0.
    bool run = true, cut_after = false, cut = false;
    if (fault) {
      RLOG_DEBUG("fault {} on {} {}", to_text(fault->action), req.method, req.path);
      // Recorded before acting: a client that sees a cut may read the journal at once.
      journal.set_outcome(entry, 0, to_text(fault->action));
      switch (fault->action) {
        case FaultAction::kError:
          // The error has the Drive shape on each route, the OAuth ones included.
          send_drive_error(res, fault->status, fault->reason, fault->message);
          if (fault->retry_after) res.set_header("Retry-After", std::to_string(*fault->retry_after));
          run = false;
          break;
        case FaultAction::kStall: std::this_thread::sleep_for(fault->stall); break;
        case FaultAction::kDrop:
          cut_connection(req);
          run = false;
          cut = true;
          // The journal records 0 for a cut request, whatever is set here.
          res.status = 500;
          break;
        // The handler still runs and its changes stay, so the client loses the answer to a request
        // that did take effect.
        case FaultAction::kApplyThenDrop: cut_after = true; break;
        // This action and the next two change the stores before the handler runs, so the very
        // request that triggers them already meets the new state. An upload_id limits the loss to
        // that session; otherwise all sessions go.
        case FaultAction::kForgetUpload:
          if (req.has_param("upload_id")) drive.forget_upload(req.get_param_value("upload_id"));
          else drive.forget_all_uploads();
          break;
        case FaultAction::kResetChanges: drive.reset_change_feed(); break;
        case FaultAction::kRevokeToken: oauth.revoke_all(); break;
        // download() then finds no Range and answers 200 with the whole content.
        case FaultAction::kIgnoreRange: request.headers.erase("Range"); break;
        case FaultAction::kStallBody:
        case FaultAction::kTruncate:
        case FaultAction::kCorrupt: break;  // applied to the reply below
      }
    }
    if (run) {
      try {
        // Handlers refuse by throwing, and the exception type picks the shape of the JSON: Drive's
        // error body, or OAuth's error with its description.
        inner(req, res, reader);
      } catch (const DriveError& e) {
        send_drive_error(res, e.status, e.reason, e.what(), e.location);
      } catch (const OAuthError& e) {
        send_json(res, e.status, {{"error", e.error}, {"error_description", e.what()}});
      } catch (const std::exception& e) {
        // The cause goes to the log only; the client gets a general 500.
        RLOG_WARNING("handler of {} {} failed: {}", req.method, req.path, e.what());
        send_drive_error(res, 500, "backendError", "Backend Error");
      }
    }
    // Of the actions that skip the handler only an injected error comes here, since a dropped
    // connection has nothing left to read. The reader is set only on the PUT upload routes;
    // elsewhere httplib has already read the body.
    if (!run && reader && !cut) {
      // The unread body would otherwise be taken for the next request on this connection.
      (*reader)([](const char*, std::size_t) { return true; });
    }
    // Compression comes before the faults below, so those cut, pause or alter the bytes as they
    // travel. Streamed replies are passed over because their bytes are not in res.body.
    if (gzip_reply && !res.body.empty() && !res.content_provider_ &&
        res.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
      res.body = gzip(res.body);
      res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
    }
    if (fault && (fault->action == FaultAction::kTruncate || fault->action == FaultAction::kStallBody)) {
      reshape_body(res, *fault);
    }
    if (fault && fault->action == FaultAction::kCorrupt) corrupt_body(res);
    if (cut_after) {
      cut_connection(req);
      cut = true;
    }
    // Replaces the outcome recorded before the fault acted. A streamed body is sent after serve()
    // returns, so its entry is complete before the first byte goes out.
    journal.set_outcome(entry, cut ? 0 : res.status, fault ? to_text(fault->action) : "");
  }

  // Makes the reply announce its full length and then either stop halfway
  // (truncate) or pause halfway (stall_body).
  static void reshape_body(Response& res, const FaultRule& fault) {
    bool truncate = fault.action == FaultAction::kTruncate;
    auto stall = fault.stall;
    if (res.content_provider_) {
      // A streamed body (a download): the provider is wrapped, the bytes are not copied.
      auto inner = std::move(res.content_provider_);
      // For 10 bytes half is 5: offsets 0 to 4 are sent and the fault acts at 5. A chunked stream
      // has length 0 and so half 0, which makes the fault act before its first byte.
      std::size_t half = res.content_length_ / 2;
      // Shared because the provider is called several times and std::function may copy it; each
      // copy has to see that the pause has already been taken.
      auto paused = std::make_shared<bool>(false);
      res.content_provider_ = [inner, half, truncate, stall, paused](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
        // The capped sink below ends the first part exactly at half, so httplib's next call starts
        // there and lands in this branch.
        if (offset >= half) {
          if (truncate) return false;  // httplib closes the connection short of the length
          if (!*paused) {
            *paused = true;
            std::this_thread::sleep_for(stall);
          }
          return inner(offset, length, sink);
        }
        // Position of the next byte to pass on. It and the capped sink live for this one call
        // only, which is why capturing them by reference works.
        std::size_t pos = offset;
        httplib::DataSink capped;
        capped.write = [&sink, &pos, half](const char* data, std::size_t n) {
          std::size_t take = std::min(n, half - pos);
          // Beyond the halfway mark the bytes are dropped but reported as written, so the inner
          // provider does not take it for a failure. httplib counts only what its own sink got and
          // asks for them again.
          if (take == 0) return true;
          pos += take;
          return sink.write(data, take);
        };
        // The wrapped provider may call these two as well, so the new sink has to forward them and
        // not only write.
        capped.is_writable = sink.is_writable;
        capped.done = sink.done;
        return inner(offset, std::min(length, half - offset), capped);
      };
      return;
    }
    if (res.body.empty()) {
      // Nothing to cut or pause halfway: a stall holds the whole (empty)
      // reply. A provider of no length would be asked for bytes until it
      // says it is done, which this one never says: the reply never ended.
      if (!truncate) std::this_thread::sleep_for(stall);
      return;
    }
    // The provider outlives this call and has to be copyable, so the body moves into a shared
    // string.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // A moved-from string has no promised value, and httplib would send a body that is not empty
    // instead of asking the provider.
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // A body of one byte gives half 0: truncation then sends none of it and a stall comes before
    // it.
    std::size_t half = body->size() / 2;
    res.set_content_provider(body->size(), type,
                             [body, half, truncate, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The whole first half goes out in one write, so the next call
                               // arrives with the offset at half.
                               if (offset < half) return sink.write(body->data() + offset, half - offset);
                               if (truncate) return false;  // httplib closes the connection short of the length
                               // Runs once, since the write after it sends all that remains.
                               std::this_thread::sleep_for(stall);
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  }

  // Alters every byte of the reply's body (each one's case bit flipped), its
  // length unchanged; a streamed body (a download) is altered as it is sent.
  static void corrupt_body(Response& res) {
    // XOR with a non-zero mask changes each byte for certain: "a" (0x61) becomes "A" (0x41) and
    // "{" (0x7B) becomes "[" (0x5B). As the length still fits, only a check of the content can
    // notice it.
    constexpr char kFlip = 0x20;
    if (res.content_provider_) {
      auto inner = std::move(res.content_provider_);
      res.content_provider_ = [inner](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        httplib::DataSink altered;
        altered.write = [&sink](const char* data, std::size_t n) {
          // Altered in a copy, because the data may point straight into the content held by the
          // store.
          std::string bytes(data, n);
          for (char& c : bytes) c ^= kFlip;
          return sink.write(bytes.data(), bytes.size());
        };
        altered.is_writable = sink.is_writable;
        altered.done = sink.done;
        return inner(offset, length, altered);
      };
      return;
    }
    // A compressed reply was compressed before this, so its gzip header is altered too and the
    // client cannot unpack it.
    for (char& c : res.body) c ^= kFlip;
  }

  // Registers a handler that runs `inner` through serve(). The body is already in req.body on
  // these routes, so no reader is passed. A method not named below registers nothing.
  void route(const std::string& method, const std::string& pattern, Inner inner, bool admin = false) {
    auto handler = [this, inner, admin](const Request& req, Response& res) { serve(req, res, inner, nullptr, admin); };
    if (method == "GET") server->Get(pattern, handler);
    else if (method == "POST") server->Post(pattern, handler);
    else if (method == "PATCH") server->Patch(pattern, handler);
    else if (method == "DELETE") server->Delete(pattern, handler);
    else if (method == "PUT") server->Put(pattern, handler);
  }

  using DriveInner = std::function<void(const Request&, Response&, const Reply&)>;

  // A Drive API route: the bearer token is checked, then the request's
  // "fields" against the schema of the method's reply (`schema` null: the
  // method answers no resource), so that a bad selection is refused before
  // anything is done; the handler answers through the Reply.
  void drive_route(const std::string& method, const std::string& pattern, const FieldSchema* schema,
                   const char* default_fields, DriveInner inner) {
    // Runs inside serve(), so the exceptions thrown here and by `inner` become replies there.
    route(method, pattern, [this, schema, default_fields, inner](const Request& req, Response& res, auto) {
      if (!authorized(req)) {
        throw DriveError(401, "authError", "Request had invalid authentication credentials.");
      }
      Reply reply = schema ? Reply::of(req, *schema, default_fields) : Reply{};
      inner(req, res, reply);
    });
  }

  // The file as this request may see it: items of shared drives exist only
  // for callers that say supportsAllDrives, as at the service.
  json visible_file(const Request& req, const std::string& id) {
    json meta = drive.get(id);
    if (meta.contains("driveId") && !all_drives(req)) {
      throw DriveError(404, "notFound", "File not found: " + id + ".", "fileId");
    }
    return meta;
  }

  // Parents are compared by id, so the alias has to be replaced first: adding "root" to an item
  // already in the root folder would otherwise count as a second parent.
  std::string resolve(const std::string& id) { return id == "root" ? drive.root_id() : id; }

  // Drive keeps one parent per item: adding a parent without removing the
  // present one (or creating with several) is refused. A legacy item that has
  // several already may still move from one of them to another.
  void check_single_parent(const json& meta, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) {
    // Without additions the number of parents cannot grow, so removals alone are never refused
    // here.
    if (add.empty()) return;
    std::set<std::string> present, parents;
    for (const auto& p : meta.value("parents", std::vector<std::string>())) present.insert(p);
    // Sets, so adding a parent the item already has changes nothing.
    parents = present;
    for (const auto& p : add) parents.insert(resolve(p));
    for (const auto& p : remove) parents.erase(resolve(p));
    // With parent A, adding B gives 2 against 1 and is refused, while adding B and removing A
    // leaves 1. A legacy item in A and B that swaps A for C stays at 2 against 2 and passes. A new
    // item has none, so two different parents are refused.
    if (parents.size() > 1 && parents.size() > present.size()) {
      throw DriveError(403, "cannotAddParent", "Increasing the number of parents is not allowed.");
    }
  }

  // The parents of new metadata (create, copy): visible to the caller, one at most.
  void check_new_parents(const Request& req, const json& meta) {
    // Metadata without a parents array is passed over here without an error.
    if (!meta.is_object() || !meta.contains("parents") || !meta["parents"].is_array()) return;
    std::vector<std::string> ids;
    for (const auto& p : meta["parents"]) {
      if (p.is_string()) ids.push_back(p.get<std::string>());
    }
    // The empty object stands for an item that has no parents yet.
    check_single_parent(json::object(), ids, {});
    // Called for its exception alone; the metadata it returns is not needed.
    for (const auto& p : ids) visible_file(req, p);
  }

  // The address of a resumable session: the initiating request's own address
  // and query (without a token) with the session's id, as the service answers it.
  std::string upload_location(const Request& req, const std::string& session) const {
    std::string scheme = options.tls_cert_file.empty() ? "http" : "https";
    // The client's own Host value comes first, so the address works under the name and port by
    // which the client reached the server.
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = options.host + ":" + std::to_string(port);
    std::string query;
    auto q = req.target.find('?');
    if (q != std::string::npos) {
      std::size_t pos = q + 1;
      while (pos < req.target.size()) {
        std::size_t amp = req.target.find('&', pos);
        std::string pair = req.target.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? req.target.size() : amp + 1;
        std::string name = pair.substr(0, pair.find('='));
        // A token must not be repeated in the address, and an old upload_id would compete with the
        // new one. Each pair kept is followed by "&", so "uploadType=resumable&access_token=t"
        // with session S ends as "uploadType=resumable&upload_id=S".
        if (pair.empty() || name == "access_token" || name == "upload_id") continue;
        query += pair + "&";
      }
    }
    return scheme + "://" + host + req.path + "?" + query + "upload_id=" + session;
  }

  // Answers an upload request from the state of its session: the file once it is complete,
  // otherwise how far it has come. `own` is the selection sent with this very request, if there
  // was one.
  static void send_upload_progress(Response& res, const UploadProgress& p, const std::optional<FieldMask>& own) {
    if (p.done) {
      // The selection of this request, else the one the session was opened with.
      FieldMask mask = own ? *own : FieldMask::parse(p.fields.empty() ? kFileDefault : p.fields, drive_schema::file());
      send_json(res, 200, mask.apply(p.file));
      return;
    }
    // In this protocol 308 means that more bytes are expected. The range names the last byte held:
    // 100 received bytes give "bytes=0-99". With none received there is no last byte, so the
    // header is left out.
    res.status = 308;
    if (p.received > 0) res.set_header("Range", "bytes=0-" + std::to_string(p.received - 1));
  }

  void download(const Request& req, Response& res, const json& meta) {
    std::string mime = meta.value("mimeType", "");
    // Items of these types have no bytes of their own to send, so they are refused before the
    // content is looked up.
    if (mime.rfind("application/vnd.google-apps.", 0) == 0) {
      throw DriveError(403, "fileNotDownloadable",
                       "Only files with binary content can be downloaded. Use Export with Docs Editors files.");
    }
    auto content = drive.content_ref(meta["id"].get<std::string>());
    // Measured on the content itself, not read from the metadata, so the range sums below fit the
    // bytes that will be sent even if the file changes in between.
    auto size = static_cast<std::int64_t>(content->size());
    std::string range = req.get_header_value("Range");
    if (range.empty()) {
      res.status = 200;
      send_bytes(res, std::move(content), 0, static_cast<std::size_t>(size), mime);
      return;
    }
    // Accepts one range. A list such as "bytes=0-1,5-6" does not match and is refused with 400, as
    // is "bytes=-", which has neither end.
    static const std::regex kRange(R"(bytes=(\d*)-(\d*))");
    std::smatch m;
    if (!std::regex_match(range, m, kRange) || (m[1].length() == 0 && m[2].length() == 0)) {
      throw DriveError(400, "badRequest", "Invalid Range.");
    }
    // last is inclusive, so it is -1 for an empty file, which no range can then satisfy.
    std::int64_t first = 0, last = size - 1;
    bool satisfiable = true;
    if (m[1].length() == 0) {
      // A suffix range: the last N bytes (all of them when N exceeds the size).
      std::int64_t n = parse_int(m[2], "Range");
      satisfiable = n > 0 && size > 0;
      // For 10 bytes, "bytes=-3" gives first 7 and last 9, while "bytes=-20" is held at 0 and
      // covers the whole file.
      first = std::max<std::int64_t>(0, size - n);
    } else {
      first = parse_int(m[1], "Range");
      // An end beyond the file is pulled back: "bytes=4-99" of 10 bytes gives 4 to 9.
      if (m[2].length()) last = std::min(parse_int(m[2], "Range"), size - 1);
      // "bytes=10-" of 10 bytes starts past the last byte and "bytes=5-3" ends before it starts;
      // both are answered with 416.
      satisfiable = first < size && last >= first;
    }
    if (!satisfiable) {
      // Written directly and not thrown, because the reply also has to carry the Content-Range
      // with the real size.
      send_drive_error(res, 416, "requestedRangeNotSatisfiable", "Request range not satisfiable");
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    // A satisfiable range has first at 0 or more and last not below it, so neither conversion
    // meets a negative number and the length is at least 1.
    send_bytes(res, std::move(content), static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1),
               mime);
  }

  // A simple or multipart upload, or the start of a resumable session.
  void upload_start(const Request& req, Response& res, std::optional<std::string> file_id, const Reply& reply) {
    // With a file_id the upload replaces the content of that file, without one it creates a file.
    // The type of the upload decides where metadata and bytes come from.
    std::string type = req.get_param_value("uploadType");
    json existing;
    // Looked up before the body is examined, so a file the caller may not see is reported as
    // missing whatever else is wrong.
    if (file_id) existing = visible_file(req, *file_id);
    if (type == "resumable") {
      json meta = parse_json_body(req.body);
      // Checked when the session is opened, since the later PUT requests carry no metadata.
      if (!file_id) check_new_parents(req, meta);
      std::optional<std::int64_t> size;
      if (req.has_header("X-Upload-Content-Length")) {
        size = parse_int(req.get_header_value("X-Upload-Content-Length"), "X-Upload-Content-Length");
      }
      // The session keeps the "fields" text because the file is only answered by the PUT that
      // completes it; send_upload_progress() falls back on it there.
      std::string session = drive.open_upload(file_id, meta, size, req.get_header_value("X-Upload-Content-Type"),
                                              req.get_param_value("fields"));
      res.status = 200;
      res.set_header("Location", upload_location(req, session));
      return;
    }
    json meta;
    std::string content;
    // Drops the parameters and the blanks before them: "text/plain ; charset=utf-8" becomes
    // "text/plain".
    auto bare_type = [](std::string t) {
      t = t.substr(0, t.find(';'));
      t.erase(t.find_last_not_of(" \t") + 1);
      return t;
    };
    if (type == "media") {
      meta = json::object();
      std::string mime = bare_type(req.get_header_value("Content-Type"));
      // The header sets the type of a new file only; an update of the content does not pass it on.
      if (!mime.empty() && !file_id) meta["mimeType"] = mime;
      // Moved out to spare a copy of what may be a large body. Nothing after this reads req.body.
      content = std::move(const_cast<Request&>(req).body);
    } else if (type == "multipart") {
      MultipartUpload upload = parse_multipart_related(req);
      meta = std::move(upload.meta);
      content = std::move(upload.media);
      // Metadata without a media type takes the media part's, as at the service.
      if (!file_id && meta.is_object() && !meta.contains("mimeType") && !upload.media_type.empty()) {
        meta["mimeType"] = bare_type(upload.media_type);
      }
    } else {
      // Also reached when uploadType is not given at all.
      throw DriveError(400, "badRequest", "Invalid uploadType: " + type, "uploadType");
    }
    if (file_id) {
      // Visibility and the parent rule are checked before the store is touched, so a request
      // refused by them leaves the file as it was.
      auto add = split_ids(req.get_param_value("addParents"));
      auto remove = split_ids(req.get_param_value("removeParents"));
      for (const auto& p : add) visible_file(req, p);
      check_single_parent(existing, add, remove);
      reply.send(res, 200, drive.update(*file_id, meta, add, remove, std::move(content)));
    } else {
      check_new_parents(req, meta);
      reply.send(res, 200, drive.create(meta, std::move(content)));
    }
  }

  // PUT to a session address: a chunk, the whole content, or a status query.
  // The body is streamed so that bytes received before a cut connection are
  // kept, as the provider keeps them; it is read whole before anything else,
  // so that a refusal never leaves it to be taken for the next request.
  void upload_put(const Request& req, Response& res, const httplib::ContentReader* reader) {
    std::string body;
    std::string length = req.get_header_value("Content-Length");
    std::int64_t announced = 0;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    // The announced length is only a hint for the buffer, held to 16 GiB. When it is missing or
    // unreadable the string grows as the data arrives.
    if (ec == std::errc() && announced > 0) body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(announced, 1LL << 34)));
    // False when the connection broke before the whole body came; body then holds what did arrive.
    bool complete = (*reader)([&](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    std::string session = req.get_param_value("upload_id");
    if (session.empty()) throw DriveError(400, "badRequest", "Missing upload_id.", "upload_id");
    std::optional<FieldMask> own;
    // Parsed before any bytes reach the store, so that a bad selection is refused first.
    if (!req.get_param_value("fields").empty()) own = FieldMask::parse(req.get_param_value("fields"), drive_schema::file());
    if (!req.has_header("Content-Range")) {
      std::optional<std::int64_t> total;
      // The total is stated only for a body that arrived whole. A cut one is handed over without a
      // total, so its size is not mistaken for that of the file.
      if (complete) total = static_cast<std::int64_t>(body.size());
      send_upload_progress(res, drive.put_upload(session, 0, total, std::move(body)), own);
      return;
    }
    ContentRange cr = parse_content_range(req.get_header_value("Content-Range"));
    if (cr.query) {
      UploadProgress p = drive.upload_status(session);
      if (!p.done && cr.total && p.received == *cr.total && *cr.total == 0) {
        p = drive.put_upload(session, 0, cr.total, "");  // an empty file finishes with the query
      }
      send_upload_progress(res, p, own);
      return;
    }
    // "bytes 0-99/200" has to bring 100 bytes. A body cut short is exempt, so that the bytes that
    // did arrive can still be kept.
    if (complete && static_cast<std::int64_t>(body.size()) != cr.last - cr.first + 1) {
      throw DriveError(400, "badRequest", "The body length does not match Content-Range.");
    }
    send_upload_progress(res, drive.put_upload(session, cr.first, cr.total, std::move(body)), own);
  }

  // The relay's sign-in page: consents for the configured user and writes the
  // auth data, encrypted with the caller's key and nonce, under the login id.
  void relay_connect(const Request& req, Response& res) {
    std::string login_id = req.matches[1];
    std::string key = req.get_param_value("key");
    // The text of the parameter is used as the key itself, undecoded, so its length in bytes is
    // what counts.
    if (key.size() != 32) throw OAuthError(400, "invalid_request", "key must be 32 characters");
    std::string nonce;
    try {
      nonce = base64_decode(req.get_param_value("nonce"));
    } catch (const std::invalid_argument&) {
      throw OAuthError(400, "invalid_request", "nonce is not base64");
    }
    if (nonce.empty()) throw OAuthError(400, "invalid_request", "nonce missing");
    // Goes through the same authorize() as the sign-in route, with the caller's code challenge
    // passed on and the client's own settings filled in here.
    std::string code = oauth.authorize({{"response_type", "code"},
                                        {"client_id", options.oauth.client_id},
                                        {"redirect_uri", options.relay.redirect_uri},
                                        {"code_challenge", req.get_param_value("code_challenge")},
                                        {"code_challenge_method", req.get_param_value("code_challenge_method")}});
    json auth = {{"api_id", options.oauth.client_id},
                 {"api_secret", options.oauth.client_secret},
                 {"redirect_uri", options.relay.redirect_uri},
                 {"code", code}};
    // The encrypted bytes are not valid UTF-8 in general, so they need base64 to fit in a JSON
    // string. A handover_stream() waiting on the same login id picks the value up.
    handover.put(login_id, {{"auth_data", base64(eax_crypt_without_tag(key, nonce, auth.dump()))}});
    res.status = 200;
    res.set_content("<html><body><p>Signed in. You may close this window.</p></body></html>",
                    "text/html; charset=utf-8");
  }

  // The hand-over channel as a server-sent event stream: a "put" with null
  // data at once, "keep-alive" events while nothing is there, then one
  // "patch" with the login's value, and the end of the stream.
  void handover_stream(const std::string& login_id, Response& res) {
    // httplib calls the provider again after each event, so what has been sent is remembered
    // outside it. The flag is shared because std::function may copy the lambda.
    auto sent_put = std::make_shared<bool>(false);
    auto keep_alive = options.relay.keep_alive;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [this, login_id, sent_put, keep_alive](std::size_t, httplib::DataSink& sink) {
          auto write = [&sink](const std::string& event, const json& data) {
            // An event is its name line and its data line, closed by an empty line; dump() writes
            // no line breaks, so the data stays on one line.
            std::string text = "event: " + event + "\ndata: " + data.dump() + "\n\n";
            return sink.write(text.data(), text.size());
          };
          if (!*sent_put) {
            *sent_put = true;
            return write("put", {{"path", "/"}, {"data", nullptr}});
          }
          // Blocks a worker thread, which each open stream holds until it ends.
          auto value = handover.wait(login_id, keep_alive);
          // Tested before the value, so that stop(), which closes the store first, gets the thread
          // back instead of one more keep-alive round.
          if (handover.closed()) {
            sink.done();
            return true;
          }
          if (!value) return write("keep-alive", nullptr);
          bool ok = write("patch", {{"path", "/"}, {"data", *value}});
          sink.done();
          return ok;
        });
  }

  void install_drive_routes() {
    // Matches one path segment and never a slash, so "/files/x/copy" does not also match the route
    // of a single file.
    const std::string id = "([^/]+)";
    // The handlers keep this pointer, so the schema has to live as long as the server.
    const FieldSchema* file = &drive_schema::file();
    // With a schema but no default selection, Reply::of() refuses a request that names no
    // "fields".
    drive_route("GET", "/drive/v3/about", &drive_schema::about(), nullptr,
                [this](const Request&, Response& res, const Reply& reply) { reply.send(res, 200, drive.about()); });
    drive_route("GET", "/drive/v3/files", &drive_schema::file_list(), kFileListDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  ListQuery query;
                  query.q = req.get_param_value("q");
                  query.page_size = page_size_of(req, 1000);
                  query.page_token = req.get_param_value("pageToken");
                  query.corpora = req.get_param_value("corpora");
                  // teamDriveId is read only when driveId is absent.
                  query.drive_id = req.has_param("driveId") ? req.get_param_value("driveId")
                                                            : req.get_param_value("teamDriveId");
                  query.include_all_drives = include_all_drives(req);
                  query.all_drives = all_drives(req);
                  query.spaces = req.get_param_value("spaces");
                  auto result = drive.list(query);
                  json out = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", result.files}};
                  // The token is present only when more pages follow; its absence tells the client
                  // to stop.
                  if (result.next_page_token) out["nextPageToken"] = *result.next_page_token;
                  reply.send(res, 200, out);
                });
    drive_route("POST", "/drive/v3/files", file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  json meta = parse_json_body(req.body);
                  check_new_parents(req, meta);
                  reply.send(res, 200, drive.create(meta));
                });
    drive_route("GET", "/drive/v3/files/" + id, file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  json meta = visible_file(req, req.matches[1]);
                  // The same address serves metadata or bytes. For bytes the selection has been
                  // checked but is not applied.
                  if (req.get_param_value("alt") == "media") return download(req, res, meta);
                  reply.send(res, 200, meta);
                });
    drive_route("PATCH", "/drive/v3/files/" + id, file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  json meta = visible_file(req, req.matches[1]);
                  json patch = parse_json_body(req.body);
                  // Refused before any other change, so a patch that also renames the file does
                  // not take effect in part.
                  if (patch.is_object() && patch.contains("parents")) {
                    throw DriveError(403, "fieldNotWritable",
                                     "The parents field is not directly writable in update requests. Use the "
                                     "addParents and removeParents parameters instead.");
                  }
                  auto add = split_ids(req.get_param_value("addParents"));
                  auto remove = split_ids(req.get_param_value("removeParents"));
                  for (const auto& p : add) visible_file(req, p);
                  check_single_parent(meta, add, remove);
                  reply.send(res, 200, drive.update(req.matches[1], patch, add, remove));
                });
    // A null schema means that "fields" is not examined, as the reply has no body.
    drive_route("DELETE", "/drive/v3/files/" + id, nullptr, nullptr,
                [this](const Request& req, Response& res, const Reply&) {
                  visible_file(req, req.matches[1]);
                  drive.remove(req.matches[1]);
                  res.status = 204;
                });
    drive_route("POST", "/drive/v3/files/" + id + "/copy", file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  visible_file(req, req.matches[1]);
                  json meta = parse_json_body(req.body);
                  check_new_parents(req, meta);
                  reply.send(res, 200, drive.copy(req.matches[1], meta));
                });
    // The answer is the converted content and not a resource, so the Reply goes unused, though a
    // bad selection is still refused.
    drive_route("GET", "/drive/v3/files/" + id + "/export", file, kFileDefault,
                [this](const Request& req, Response& res, const Reply&) {
                  json meta = visible_file(req, req.matches[1]);
                  std::string type = req.get_param_value("mimeType");
                  std::string body = drive.export_content(meta.value("id", ""), type);
                  res.status = 200;
                  res.set_content(std::move(body), type);
                });
    drive_route("GET", "/drive/v3/files/" + id + "/revisions/" + id, &drive_schema::revision(), kRevisionDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  json meta = visible_file(req, req.matches[1]);
                  std::string rev = req.matches[2];
                  // Only the newest revision can be read, either as "head" or by its own id.
                  if (rev != "head" && rev != meta.value("headRevisionId", "")) {
                    throw DriveError(404, "notFound", "Revision not found: " + rev + ".", "revisionId");
                  }
                  json out = {{"kind", "drive#revision"}, {"id", meta.value("headRevisionId", "")},
                              {"mimeType", meta["mimeType"]},
                              {"modifiedTime", drive.head_revision_time(meta.value("id", ""))}};
                  // Copied only when the file has them, so the reply never shows null for a
                  // missing checksum or size.
                  for (const char* key : {"md5Checksum", "size"}) {
                    if (meta.contains(key)) out[key] = meta[key];
                  }
                  reply.send(res, 200, out);
                });
    drive_route("GET", "/drive/v3/drives", &drive_schema::drive_list(), kDriveListDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  auto result = drive.list_drives(page_size_of(req, 100), req.get_param_value("pageToken"));
                  json out = {{"kind", "drive#driveList"}, {"drives", result.drives}};
                  if (result.next_page_token) out["nextPageToken"] = *result.next_page_token;
                  reply.send(res, 200, out);
                });
    drive_route("GET", "/drive/v3/drives/" + id, &drive_schema::drive(), kDriveDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  reply.send(res, 200, drive.get_drive(req.matches[1]));
                });
    drive_route("GET", "/drive/v3/changes/startPageToken", &drive_schema::start_page_token(),
                kStartPageTokenDefault, [this](const Request& req, Response& res, const Reply& reply) {
                  std::string drive_id = feed_drive(req);
                  reply.send(res, 200,
                             {{"kind", "drive#startPageToken"}, {"startPageToken", drive.start_page_token(drive_id)}});
                });
    drive_route("GET", "/drive/v3/changes", &drive_schema::change_list(), kChangeListDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  if (req.get_param_value("pageToken").empty()) {
                    throw DriveError(400, "required", "Required parameter: pageToken", "pageToken");
                  }
                  std::size_t page_size = page_size_of(req, 1000);
                  std::string drive_id = feed_drive(req);
                  bool include = include_all_drives(req);
                  // Both flags are needed together, in their current or deprecated names.
                  if (include && !all_drives(req)) {
                    throw DriveError(400, "invalid",
                                     "The includeItemsFromAllDrives parameter can only be set to true when "
                                     "supportsAllDrives is also set to true.",
                                     "includeItemsFromAllDrives");
                  }
                  reply.send(res, 200,
                             drive.changes(req.get_param_value("pageToken"), page_size, drive_id, include,
                                           req.get_param_value("spaces")));
                });
    // Registered with route() and not drive_route(), as this reply takes no selection; the token
    // therefore has to be checked here.
    route("GET", "/oauth2/v1/userinfo", [this](const Request& req, Response& res, auto) {
      if (!authorized(req)) throw DriveError(401, "authError", "Request had invalid authentication credentials.");
      send_json(res, 200, oauth.user_info());
    });

    // Uploads.
    drive_route("POST", "/upload/drive/v3/files", file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  upload_start(req, res, std::nullopt, reply);
                });
    drive_route("PATCH", "/upload/drive/v3/files/" + id, file, kFileDefault,
                [this](const Request& req, Response& res, const Reply& reply) {
                  upload_start(req, res, req.matches[1].str(), reply);
                });
    // The session address is itself the credential, as at the provider.
    auto put = [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
      // Registered directly because httplib passes a content reader only to handlers of this form.
      // serve() still wraps it, so journal and faults apply as elsewhere.
      serve(req, res, [this](const Request& q, Response& r, const httplib::ContentReader* cr) { upload_put(q, r, cr); },
            &reader, false);
    };
    // A session address repeats the path of the request that opened it, so sessions from a create
    // and from an update each need a route.
    server->Put("/upload/drive/v3/files", put);
    server->Put("/upload/drive/v3/files/" + id, put);
  }

  // The drive whose change feed a request reads: "driveId" (or the deprecated
  // "teamDriveId"); a shared drive exists only for callers that say supportsAllDrives.
  std::string feed_drive(const Request& req) {
    std::string drive_id = req.has_param("driveId") ? req.get_param_value("driveId") : req.get_param_value("teamDriveId");
    if (!drive_id.empty() && !all_drives(req)) {
      throw DriveError(404, "notFound", "Shared drive not found: " + drive_id, "driveId");
    }
    return drive_id;
  }

  void install_oauth_routes() {
    route("GET", "/o/oauth2/auth", [this](const Request& req, Response& res, auto) {
      auto params = params_of(req);
      std::string code = oauth.authorize(params);
      std::string redirect = params["redirect_uri"];
      // Without an address to return to, the code is shown on a page for the user to copy.
      if (redirect.empty() || redirect.rfind("urn:", 0) == 0) {
        res.status = 200;
        res.set_content("<html><body><p>Sign-in code:</p><code id=\"code\">" + code + "</code></body></html>",
                        "text/html; charset=utf-8");
        return;
      }
      // Joined with "&" when the redirect already has a query: "/cb?x=1" becomes
      // "/cb?x=1&code=...".
      std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                             "code=" + url_encode(code) + "&scope=" + url_encode(params["scope"]);
      // Returned only when the client sent one, so that it can match the answer to its request.
      if (params.count("state")) location += "&state=" + url_encode(params["state"]);
      res.status = 302;
      res.set_header("Location", location);
    });
    route("POST", "/o/oauth2/token", [this](const Request& req, Response& res, auto) {
      auto form = parse_form(req.body);
      // The client's credentials come in the body or in a Basic header, never both (RFC 6749 2.3).
      std::string authorization = req.get_header_value("Authorization");
      // Worked out before the try block because the catch needs it. basic_credentials() throws
      // inside the block, so an unreadable header gets the challenge as well.
      bool tried_basic = authorization.size() >= 6 && strncasecmp(authorization.c_str(), "Basic ", 6) == 0;
      try {
        if (auto basic = basic_credentials(req)) {
          if (form.count("client_secret")) {
            throw OAuthError(400, "invalid_request", "The client authenticated with more than one method.");
          }
          if (form.count("client_id") && form["client_id"] != basic->first) {
            throw OAuthError(400, "invalid_request", "client_id does not match the Basic credentials.");
          }
          // Put into the form, so that token() finds the credentials in one place whichever way
          // they came.
          form["client_id"] = basic->first;
          form["client_secret"] = basic->second;
        }
        send_json(res, 200, oauth.token(form));
      } catch (const OAuthError& e) {
        // RFC 6749 5.2: a client that tried the header is told which scheme to use.
        if (tried_basic && e.status == 401) res.set_header("WWW-Authenticate", "Basic realm=\"oauth2\"");
        // Passed on so that serve() writes the JSON error; the header set above stays, since that
        // only sets the status and the content.
        throw;
      }
    });
    route("POST", "/o/oauth2/revoke", [this](const Request& req, Response& res, auto) {
      auto form = parse_form(req.body);
      // The form field wins over the query parameter.
      std::string token = form.count("token") ? form["token"] : req.get_param_value("token");
      if (token.empty()) throw OAuthError(400, "invalid_request", "Missing required parameter: token");
      oauth.revoke(token);
      res.status = 200;
    });
  }

  void install_routes() {
    const std::string id = "([^/]+)";
    install_drive_routes();
    install_oauth_routes();

    // The sign-in relay and its hand-over store.
    route("GET", "/connect/" + id, [this](const Request& req, Response& res, auto) { relay_connect(req, res); });
    // The suffix lies outside the group, so "/handover/logins/abc.json" gives "abc", the id that
    // "/connect/abc" stores under.
    route("GET", R"(/handover/logins/([^/]+)\.json)", [this](const Request& req, Response& res, auto) {
      handover_stream(req.matches[1], res);
    });
    route("DELETE", R"(/handover/logins/([^/]+)\.json)", [this](const Request& req, Response& res, auto) {
      handover.remove(req.matches[1]);
      send_json(res, 200, nullptr);
    });

    // Admin: the journal, the fault plan and changes "from elsewhere".
    route("GET", "/fakecloud/journal", [this](const Request&, Response& res, auto) { send_json(res, 200, journal.to_json()); }, true);
    route("DELETE", "/fakecloud/journal", [this](const Request&, Response& res, auto) {
      journal.clear();
      res.status = 204;
    }, true);
    route("GET", "/fakecloud/faults", [this](const Request&, Response& res, auto) {
      json out = json::array();
      for (const auto& r : faults.rules()) out.push_back(r.to_json());
      send_json(res, 200, out);
    }, true);
    route("POST", "/fakecloud/faults", [this](const Request& req, Response& res, auto) {
      json body = parse_json_body(req.body);
      json ids = json::array();
      try {
        // A single rule is wrapped in an array, so both forms take the same path and the ids come
        // back in the order of the rules.
        for (const auto& r : body.is_array() ? body : json::array({body})) ids.push_back(faults.add(FaultRule::from_json(r)));
      } catch (const std::exception& e) {
        throw DriveError(400, "badRequest", e.what());
      }
      send_json(res, 200, {{"ids", ids}});
    }, true);
    route("DELETE", "/fakecloud/faults", [this](const Request&, Response& res, auto) {
      faults.clear();
      res.status = 204;
    }, true);
    // The admin file routes go straight to the store: no token, visibility or parent check from
    // this code, and the reply is not cut down by "fields".
    route("POST", "/fakecloud/files", [this](const Request& req, Response& res, auto) {
      json body = parse_json_body(req.body);
      std::optional<std::string> content;
      if (body.contains("content")) content = body["content"].get<std::string>();
      send_json(res, 200, drive.create(body, content));
    }, true);
    route("PATCH", "/fakecloud/files/" + id, [this](const Request& req, Response& res, auto) {
      json body = parse_json_body(req.body);
      std::optional<std::string> content;
      if (body.contains("content")) content = body["content"].get<std::string>();
      // Parents come as arrays in the body here, not as the comma-separated query parameters of
      // the Drive route.
      send_json(res, 200, drive.update(req.matches[1], body, body.value("addParents", std::vector<std::string>()),
                                       body.value("removeParents", std::vector<std::string>()), content));
    }, true);
    route("DELETE", "/fakecloud/files/" + id, [this](const Request& req, Response& res, auto) {
      drive.remove(req.matches[1]);
      res.status = 204;
    }, true);
    route("POST", "/fakecloud/drives", [this](const Request& req, Response& res, auto) {
      send_json(res, 200, drive.create_drive(parse_json_body(req.body)));
    }, true);
    route("PATCH", "/fakecloud/drives/" + id, [this](const Request& req, Response& res, auto) {
      send_json(res, 200, drive.update_drive(req.matches[1], parse_json_body(req.body)));
    }, true);
    route("DELETE", "/fakecloud/drives/" + id, [this](const Request& req, Response& res, auto) {
      drive.remove_drive(req.matches[1]);
      res.status = 204;
    }, true);
    // Does on request what the kResetChanges fault does in the middle of one.
    route("POST", "/fakecloud/changes/reset", [this](const Request&, Response& res, auto) {
      drive.reset_change_feed();
      res.status = 204;
    }, true);
    // Gives a test a new access token without going through the sign-in.
    route("GET", "/fakecloud/token", [this](const Request&, Response& res, auto) {
      send_json(res, 200, {{"access_token", oauth.issue_access_token()}});
    }, true);
  }
};

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Needed because destroying a joinable std::thread ends the process. After an explicit stop() the
// call returns at once and saves nothing a second time.
FakeCloud::~FakeCloud() { stop(); }

void FakeCloud::start() {
  Impl& d = *impl_;
  if (d.server) throw std::runtime_error("fakecloud is already started");
  // Naming either file selects TLS, so a half-filled pair does not fall back to plain HTTP.
  bool tls = !d.options.tls_cert_file.empty() || !d.options.tls_key_file.empty();
  if (!tls && !is_loopback(d.options.host)) {
    throw std::runtime_error("plain HTTP is served only on loopback addresses");
  }
  if (!d.options.state_dir.empty()) {
    auto path = std::filesystem::path(d.options.state_dir) / "drive.json";
    // No saved file means a first run and an unchanged store. One that cannot be loaded ends the
    // start before a server exists, so a later stop() does not save over it.
    if (std::filesystem::exists(path)) {
      std::ifstream in(path);
      try {
        d.drive.restore(json::parse(in));
      } catch (const std::exception& e) {
        throw std::runtime_error("fakecloud cannot load " + path.string() + ": " + e.what());
      }
    }
  }
  // A peer that goes away mid-reply must not end the process (TLS writes raise SIGPIPE).
  signal(SIGPIPE, SIG_IGN);
  if (tls) {
    d.server = std::make_unique<httplib::SSLServer>(d.options.tls_cert_file.c_str(), d.options.tls_key_file.c_str());
  } else {
    d.server = std::make_unique<httplib::Server>();
  }
  if (!d.server->is_valid()) {
    // Reset so that the object counts as not started and stop() has nothing to do.
    d.server.reset();
    throw std::runtime_error("fakecloud cannot load its TLS certificate or key");
  }
  std::size_t threads = d.options.threads;
  // httplib takes ownership of the pool. An open hand-over stream occupies one of these threads
  // for its whole life, which bounds how many can run beside other requests.
  d.server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Replaces httplib's own socket options, so address reuse has to be set here; it lets a restart
  // bind while old connections linger. It is also where the listening descriptor becomes known.
  d.server->set_socket_options([&d](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    d.listen_fd = sock;
  });
  d.server->set_keep_alive_max_count(1000);
  // Real services answer at once; without this, a reply sent as header then
  // body waits for the client's delayed acknowledgement (Nagle).
  d.server->set_tcp_nodelay(true);
  // Done before the accept loop starts, so no request meets an incomplete set of routes.
  d.install_routes();
  // Port 0 lets the system choose. The two calls report failure differently, so both are brought
  // to a value of 0 or less for the test below.
  if (d.options.port == 0) {
    d.port = d.server->bind_to_any_port(d.options.host);
  } else {
    d.port = d.server->bind_to_port(d.options.host, d.options.port) ? d.options.port : -1;
  }
  if (d.port <= 0) {
    d.server.reset();
    throw std::runtime_error("fakecloud cannot listen on " + d.options.host);
  }
  // httplib listens with a backlog of 5, too few for many clients at once.
  if (d.listen_fd >= 0) ::listen(d.listen_fd, 128);
  // Has to precede the thread; set afterwards it could wipe out the report of a loop that ended at
  // once.
  d.listen_ended = false;
  // d refers to the Impl object and not to a local, so it stays valid after start() returns. The
  // destructor joins the thread before Impl goes away.
  d.thread = std::thread([&d] {
    d.server->listen_after_bind();
    d.listen_ended = true;
  });
  // httplib's stop() is lost when it comes before the accept loop has begun,
  // so start() returns only once the loop runs (or has already failed).
  while (!d.server->is_running() && !d.listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RLOG_INFO("fakecloud serving on {}", base_url());
}

void FakeCloud::stop() {
  Impl& d = *impl_;
  if (!d.server) return;
  d.handover.close();  // ends the hand-over streams, which would hold their threads
  d.server->stop();
  // The thread is still inside the server object until the loop returns, so the join has to come
  // before the reset.
  if (d.thread.joinable()) d.thread.join();
  d.server.reset();
  // Last, when no handler can change the store any more, so the file holds the final state.
  if (!d.options.state_dir.empty()) save();
}

void FakeCloud::save() const {
  const Impl& d = *impl_;
  // stop() tests for the folder before it calls; a direct caller is told that there is nowhere to
  // write.
  if (d.options.state_dir.empty()) throw std::runtime_error("fakecloud has no state folder");
  std::filesystem::create_directories(d.options.state_dir);
  auto path = std::filesystem::path(d.options.state_dir) / "drive.json";
  // Written beside the target so that the rename stays within one file system and replaces the old
  // file in one step. A failed write leaves the previous state in place.
  auto tmp = path;
  tmp += ".tmp";
  {
    // The enclosing block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << d.drive.snapshot().dump();
    if (!out) throw std::runtime_error("fakecloud cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

int FakeCloud::port() const { return impl_->port; }

// Names the configured host with the bound port, so it is of use only after start(): before that
// the port is 0.
std::string FakeCloud::base_url() const {
  bool tls = !impl_->options.tls_cert_file.empty();
  return std::string(tls ? "https" : "http") + "://" + impl_->options.host + ":" + std::to_string(impl_->port);
}

// These references point into Impl and end with this object. They can be used before start() too,
// though start() may then load a saved drive state.
DriveStore& FakeCloud::drive() { return impl_->drive; }
OAuthServer& FakeCloud::oauth() { return impl_->oauth; }
FaultPlan& FakeCloud::faults() { return impl_->faults; }
Journal& FakeCloud::journal() { return impl_->journal; }
HandoverStore& FakeCloud::handover() { return impl_->handover; }

}  // namespace ruvela::fakecloud
