#pragma once
// CurlHTTPClient: the daemon's HTTP client. It runs many HTTP/1.1 transfers at
// once on the core loop through libcurl's multi interface, with no thread of
// its own: libcurl's sockets and time-outs are watched by the loop, and
// libcurl's callbacks run inside the loop thread. Everything here is loop
// thread only.
//
// Transfers beyond the client's limit wait in order for a slot. Response
// bodies stream to the caller through a bounded queue that pauses the transfer
// when full (back-pressure), so the undelivered body data of one client stays
// under 100 MiB however many transfers run. Request bodies stream from a
// sequence of lazily produced parts. The client reports, through its status
// callback, when the network seems to go away (false) and come back (true).
//
// Peer and host verification are always on. Header values and secret query
// parameters never reach a log line.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/loop.h"
#include "net/content.h"
#include "net/errors.h"
#include "net/headers.h"
#include "net/proxy.h"
#include "net/uri.h"

namespace ruvela::net {

// libcurl's largest write-callback chunk.
inline constexpr std::size_t kCurlMaxWriteSize = 16384;

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

// One transfer's response. Closing it (close(), or dropping the last
// reference) abandons a transfer that has not finished; readers then fail with
// HTTPClosedError. Body chunks queued before the end stay readable after the
// transfer finished.
class CurlHTTPResponse : public std::enable_shared_from_this<CurlHTTPResponse> {
 public:
  static constexpr double unpause_threshold = 0.5;

  explicit CurlHTTPResponse(std::shared_ptr<detail::Transfer> transfer);
  ~CurlHTTPResponse();
  CurlHTTPResponse(const CurlHTTPResponse&) = delete;
  CurlHTTPResponse& operator=(const CurlHTTPResponse&) = delete;

  // The final status and header fields, as soon as they are known (at the
  // first body chunk or at the end of the transfer). Fails with the transfer's
  // error if it failed first; with BadStatusLineError for an unparsable status
  // line; with RangeIgnoredError when the request asked for a range starting
  // after byte 0 and a 2xx answer does not bring exactly that range.
  async::Awaitable<ResponseHead> headers();
  // The next body chunk, or an empty chunk at the end of the body. Fails with
  // the transfer's error if it failed after the last queued chunk.
  async::Awaitable<std::string> read1();
  // Without a size: the rest of the body. With one: up to that many bytes
  // (fewer only at the end); a surplus is kept for the next read. When the
  // transfer fails after some bytes of a sized read arrived, those are
  // answered and the failure comes with the next read.
  async::Awaitable<std::string> read(std::optional<std::size_t> size = std::nullopt);

  void close();
  bool closed() const;
  // Whether the transfer is paused because the queue is full, and how many
  // body bytes wait in the queue (at most the client's body_chunk_limit
  // chunks of kCurlMaxWriteSize).
  bool paused() const;
  std::size_t queued_bytes() const;

 private:
  std::shared_ptr<detail::Transfer> t_;
  std::string leftover_;
  // A transfer failure met after some data was collected: raised by the next read.
  std::exception_ptr pending_error_;
};

// The result of request(): the status, the fields, and the body reader
// (the whole body read in advance, or the streaming response).
class HTTPResponse {
 public:
  HTTPResponse() = default;  // status 0, empty body
  HTTPResponse(int status, HeaderFields headers, std::string body);
  HTTPResponse(int status, HeaderFields headers, std::shared_ptr<CurlHTTPResponse> stream);

  int status = 0;
  HeaderFields headers;

  // As CurlHTTPResponse::read.
  async::Awaitable<std::string> read(std::optional<std::size_t> size = std::nullopt);

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::shared_ptr<CurlHTTPResponse> stream_;
};

struct ClientOptions {
  // The transfer limit; also libcurl's limit of total connections when given.
  std::optional<int> max_connections;
  std::shared_ptr<ProxySource> proxy_source;
  std::optional<std::string> ca_path;    // CA directory
  std::optional<std::string> ca_bundle;  // CA file; wins over ca_path
};

struct RequestOptions {
  std::optional<std::string> body;  // sent UTF-8 encoded with content_type
  HeaderMap headers;
  double timeout = 20;              // stall limit in seconds
  std::optional<long long> max_attempts;
  bool pre_read = true;
  std::optional<std::string> content_type;
};

class CurlHTTPClient {
 public:
  static constexpr int redirect_limit = 10;
  static constexpr int default_max_curls = 100;
  static constexpr std::size_t download_buffer_memory_usage_limit = 104857600;

  // Loop thread only.
  explicit CurlHTTPClient(ClientOptions options = {});
  ~CurlHTTPClient();
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  // Builds the transfer, queues it and returns its response at once; the
  // transfer runs in the background. `timeout` is a stall limit: the transfer
  // fails with TimedOutError when it moves less than one byte per second for
  // that many seconds (also while connecting); there is no limit on the whole
  // duration. "POST", "PATCH" and "PUT" send `content`; other methods send no
  // body. Throws UnsupportedSchemeError for a scheme other than http and https,
  // ProxyConfigError when the proxy setting is unusable, HTTPClosedError after
  // close(). An "Accept-Encoding" header (e.g. "gzip") is asked through
  // libcurl, which decodes the body: the reader sees the uncompressed bytes.
  std::shared_ptr<CurlHTTPResponse> raw_request(std::string_view method, std::string_view uri,
                                                const HeaderMap& headers, Content content, double timeout = 20);
  std::shared_ptr<CurlHTTPResponse> raw_request(std::string_view method, std::string_view uri);

  // Retrying call: a 2xx status gives the response (body read in advance with
  // pre_read); any other final status fails with HTTPResponseError carrying the
  // body. Libcurl errors and 5xx statuses are retried until max_attempts
  // (unlimited when absent): after time-outs, unresolved hosts and refused
  // connections through the offline back-off, otherwise after 1.5^attempts
  // seconds (at most 1.5^10). Other statuses, 3xx included, fail at once.
  async::Awaitable<HTTPResponse> request(std::string_view method, std::string_view uri);
  async::Awaitable<HTTPResponse> request(std::string_view method, std::string_view uri,
                                         const RequestOptions& options);

  // Reports "offline" and waits on the offline back-off (at most 40 s, ended
  // at once by the next successful transfer).
  async::Awaitable<void> wait_for_offline_retry();
  // Called on every successful transfer: releases offline waiters and reports
  // "online" when any were waiting.
  void on_successful_request();
  // The single status-change callback (a later one replaces it); it runs on
  // the loop with true (online) or false (offline), once per offline wait.
  void subscribe_to_updates(std::function<void(bool)> callback);
  // Applies to transfers created afterwards.
  void set_proxy_source(std::shared_ptr<ProxySource> source);

  int transfer_limit() const;
  // Chunks of kCurlMaxWriteSize one response may queue (counted in bytes):
  // 64 with the default limit of 100 transfers, 800 with 8, so the queues of
  // one client hold at most 100 MiB.
  std::size_t body_chunk_limit() const;
  std::size_t running() const;  // attached to libcurl
  std::size_t queued() const;   // waiting for a slot
  // Times the loop called into libcurl for socket readiness or its timer.
  std::uint64_t wakeups() const;

  // Closes every live response, stops watching every descriptor and releases
  // libcurl. Later requests fail with HTTPClosedError.
  void close();

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace ruvela::net
