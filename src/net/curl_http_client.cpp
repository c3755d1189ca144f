#include "net/curl_http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "async/primitives.h"
#include "net/waiters.h"
#include "utils/log.h"

static_assert(ruvela::net::kCurlMaxWriteSize == CURL_MAX_WRITE_SIZE);

namespace ruvela::net {
namespace detail {

// libcurl's receive buffer per transfer (its default is kCurlMaxWriteSize).
constexpr std::size_t kReceiveBufferSize = 128 * 1024;
// Body bytes one turn of libcurl may queue before the reader runs.
constexpr std::size_t kBurstBytes = 1024 * 1024;

namespace {

constexpr double kOfflineMaxWait = 40.0;

void curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// "bytes=N-…" of a Range header: N, when it is a single range.
std::optional<std::uint64_t> range_start(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (!same_name(name, "Range")) continue;
    std::string_view v = value;
    if (!v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    if (i == 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

// A watched socket of libcurl. libcurl owns the descriptor: on removal the
// watch is cancelled and released, never closed.
struct Watch {
  explicit Watch(const async::Executor& ex) : sd(ex) {}
  boost::asio::posix::stream_descriptor sd;
  int want = 0;                       // CURL_POLL_IN / OUT bits
  bool waiting[2] = {false, false};  // a descriptor wait is pending (read, write)
  bool kicked[2] = {false, false};   // a readiness found by poll is posted
  bool removed = false;
};

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  explicit ClientCore(ClientOptions o)
      : options(std::move(o)),
        limit(std::max(1, options.max_connections.value_or(CurlHTTPClient::default_max_curls))),
        chunk_limit(CurlHTTPClient::download_buffer_memory_usage_limit / static_cast<std::size_t>(limit) /
                    kCurlMaxWriteSize),
        timer(async::executor()),
        offline(kOfflineMaxWait) {}
  // A watch destroyed unreleased would close libcurl's descriptor.
  ~ClientCore() { close(); }

  void start();
  void close();
  void enqueue(Transfer* t);
  void start_next();
  void detach(Transfer* t);
  void action(curl_socket_t s, int ev);
  void process_done();
  void update_watch(curl_socket_t s, int what);
  // Makes sure libcurl hears of the socket's readiness for `dir` (0 read, 1 write).
  void ensure(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir);
  // Posts the readiness at once when `ready`, else waits for the next edge.
  void watch_or_kick(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir, bool ready);
  // Checks every watched socket for readiness left without an edge.
  void refresh_all();
  void on_ready(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir, boost::system::error_code ec);
  void set_timer(long ms);
  void on_successful_request();

  ClientOptions options;
  const int limit;
  const std::size_t chunk_limit;
  CURLM* multi = nullptr;
  boost::asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::deque<Transfer*> pending;
  std::set<Transfer*> live;
  std::size_t running = 0;
  std::uint64_t wakeups = 0;
  bool closed = false;
  RetryWaiter offline;
  std::function<void(bool)> status_callback = [](bool) {};
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  ~Transfer() { release_handle(); }

  void release_handle() {
    if (easy) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
  }

  // Parses the final header block once; a failure is kept in head_error.
  void ensure_headers() {
    if (head || head_error) return;
    try {
      head = parse_header_block(header_block);
      if (range_from && *range_from > 0 && head->status >= 200 && head->status < 300) check_range();
    } catch (...) {
      head_error = std::current_exception();
    }
    header_block.clear();
    header_block.shrink_to_fit();
  }

  // A server may ignore a Range request and send the whole body with 200: such
  // bytes must never be appended to a partial download.
  void check_range() {
    if (head->status != 206) {
      throw RangeIgnoredError(fmt::format("Range from byte {} was ignored (status {})", *range_from, head->status));
    }
    auto cr = head->headers.get("Content-Range").value_or("");
    std::string expected = fmt::format("bytes {}-", *range_from);
    if (!cr.starts_with(expected)) {
      throw RangeIgnoredError(fmt::format("Range from byte {} was answered with {:?}", *range_from, cr));
    }
  }

  void finish(CURLcode rc);
  void fail(std::exception_ptr e) {
    if (done) return;
    done = true;
    error = std::move(e);
    event.set();
  }
  void close();

  std::shared_ptr<ClientCore> client;  // dropped on close
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string log_uri;
  std::string host;
  bool attached = false;
  bool queued = false;
  bool closed = false;

  std::string header_block;
  std::optional<ResponseHead> head;
  std::exception_ptr head_error;
  std::optional<std::uint64_t> range_from;

  std::deque<std::string> chunks;
  std::size_t queued_bytes = 0;
  std::size_t byte_limit = 0;   // body_chunk_limit chunks of kCurlMaxWriteSize
  std::size_t burst_bytes = 0;  // queued since the reader last took a chunk
  bool paused = false;
  bool done = false;
  std::exception_ptr error;
  async::Event event;

  Content content;
  std::string upload;
  std::size_t upload_pos = 0;
  std::exception_ptr read_cause;
  bool read_paused = false;  // waiting for the body's feed
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  std::string_view line(p, len);
  if (t->head || t->head_error) {
    RLOG_WARNING("Failed to write header {:?}", std::string(line.substr(0, line.find(':'))));
    return len;
  }
  // Every block (a 100 Continue, a redirect, a proxy's answer to CONNECT)
  // starts with a status line; only the last block counts.
  if (line.starts_with("HTTP/")) t->header_block.clear();
  t->header_block.append(line);
  return len;
}

size_t on_write(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  t->ensure_headers();
  // The body of a response that cannot be used is not downloaded: 0 aborts.
  if (t->head_error) return 0;
  // The bound counts bytes: the larger receive buffer hands over chunks of
  // several kCurlMaxWriteSize at once.
  // One turn of libcurl may read many buffers before the reader can run:
  // past kBurstBytes it pauses until the reader has taken a chunk, so a fast
  // reader works on data still in the cache and the queue grows towards its
  // bound only for a reader that falls behind.
  if (!t->chunks.empty() &&
      (t->queued_bytes + len > t->byte_limit || t->burst_bytes + len > kBurstBytes)) {
    // libcurl hands the same chunk again once resumed, so nothing is lost.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(p, len);
  t->queued_bytes += len;
  t->burst_bytes += len;
  t->event.set();
  return len;
}

size_t on_read(char* dst, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t want = size * n;
  bool waiting = false;  // the feed has no part ready yet
  try {
    while (t->upload.size() - t->upload_pos < want && (t->content.parts || t->content.feed)) {
      std::optional<std::string> part;
      if (t->content.feed) {
        part = t->content.feed->next([weak = std::weak_ptr<Transfer>(t->shared_from_this())] {
          auto t = weak.lock();
          if (!t || !t->read_paused) return;
          t->read_paused = false;
          if (t->easy && t->attached && !t->done) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        });
        if (part && part->empty()) {
          waiting = true;
          break;
        }
      } else {
        part = t->content.parts();
      }
      if (!part) {
        t->content.parts = nullptr;
        t->content.feed = nullptr;
        break;
      }
      if (t->upload_pos > 0) {
        t->upload.erase(0, t->upload_pos);
        t->upload_pos = 0;
      }
      t->upload += *part;
    }
  } catch (...) {
    t->read_cause = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  if (waiting && t->upload.size() == t->upload_pos) {
    t->read_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t k = std::min(want, t->upload.size() - t->upload_pos);
  std::memcpy(dst, t->upload.data() + t->upload_pos, k);
  t->upload_pos += k;
  if (t->upload_pos == t->upload.size()) {
    t->upload.clear();
    t->upload_pos = 0;
  }
  return k;
}

int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  static_cast<ClientCore*>(userp)->update_watch(s, what);
  return 0;
}

int on_timer(CURLM*, long ms, void* userp) {
  static_cast<ClientCore*>(userp)->set_timer(ms);
  return 0;
}

}  // namespace

void ClientCore::start() {
  curl_global();
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  if (options.max_connections) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(*options.max_connections));
}

void ClientCore::close() {
  if (closed) return;
  closed = true;
  std::vector<std::shared_ptr<Transfer>> open;
  for (auto* t : live) open.push_back(t->shared_from_this());
  for (auto& t : open) t->close();
  pending.clear();
  timer.cancel();
  for (auto& [fd, w] : watches) {
    w->removed = true;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    w->sd.release();
  }
  watches.clear();
  if (multi) {
    curl_multi_cleanup(multi);
    multi = nullptr;
  }
}

void ClientCore::enqueue(Transfer* t) {
  t->queued = true;
  pending.push_back(t);
  start_next();
}

void ClientCore::start_next() {
  while (!closed && running < static_cast<std::size_t>(limit) && !pending.empty()) {
    Transfer* t = pending.front();
    pending.pop_front();
    t->queued = false;
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      t->fail(CurlError::make(CURLE_FAILED_INIT, curl_multi_strerror(rc)));
      continue;
    }
    t->attached = true;
    ++running;
  }
}

void ClientCore::detach(Transfer* t) {
  if (t->queued) {
    pending.erase(std::remove(pending.begin(), pending.end(), t), pending.end());
    t->queued = false;
  }
  if (t->attached) {
    t->attached = false;
    if (multi && curl_multi_remove_handle(multi, t->easy) != CURLM_OK) {
      RLOG_WARNING("Handle of {} was not attached", t->log_uri);
    }
    --running;
    start_next();
  }
}

void ClientCore::action(curl_socket_t s, int ev) {
  if (!multi) return;
  ++wakeups;
  int still_running = 0;
  // Keeps the client state alive even if a completion closes the client.
  auto self = shared_from_this();
  curl_multi_socket_action(multi, s, ev, &still_running);
  process_done();
  refresh_all();
}

void ClientCore::process_done() {
  int left = 0;
  while (multi) {
    CURLMsg* m = curl_multi_info_read(multi, &left);
    if (!m) break;
    if (m->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: copy what is needed first.
    CURL* easy = m->easy_handle;
    const CURLcode rc = m->data.result;
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (!raw) continue;
    auto t = raw->shared_from_this();
    t->finish(rc);
  }
}

void ClientCore::update_watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto it = watches.find(s);
    if (it == watches.end()) return;
    auto w = it->second;
    watches.erase(it);
    w->removed = true;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    w->sd.release();
    return;
  }
  auto& w = watches[s];
  if (!w) {
    w = std::make_shared<Watch>(async::executor());
    boost::system::error_code ec;
    w->sd.assign(s, ec);
    if (ec) {
      RLOG_WARNING("While adding file descriptor {}: {}", s, ec.message());
      watches.erase(s);
      // libcurl tries this socket again at its next time-out.
      return;
    }
  }
  w->want = what;
  auto keep = w;
  // Also for a watch whose wait is still pending: interest that comes back
  // (a paused transfer resumed) may find data that arrived meanwhile, which
  // raises no new edge.
  if (what & CURL_POLL_IN) ensure(keep, s, 0);
  if (what & CURL_POLL_OUT) ensure(keep, s, 1);
}

void ClientCore::ensure(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir) {
  const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
  if (w->removed || closed || !(w->want & bit)) return;
  // The loop's descriptor waits are edge-triggered: data left unread after
  // libcurl's last read raises no new edge. A zero-time poll finds it.
  pollfd p{s, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
  watch_or_kick(w, s, dir, ::poll(&p, 1, 0) > 0);
}

void ClientCore::watch_or_kick(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir, bool ready) {
  std::weak_ptr<ClientCore> weak = weak_from_this();
  if (ready) {
    if (w->kicked[dir]) return;
    w->kicked[dir] = true;
    boost::asio::post(async::executor(), [weak, w, s, dir] {
      w->kicked[dir] = false;
      if (auto c = weak.lock()) c->on_ready(w, s, dir, {});
    });
    return;
  }
  if (w->waiting[dir]) return;
  w->waiting[dir] = true;
  auto on_wait = [weak, w, s, dir](boost::system::error_code ec) {
    w->waiting[dir] = false;
    if (auto c = weak.lock()) c->on_ready(w, s, dir, ec);
  };
  w->sd.async_wait(dir == 0 ? boost::asio::posix::descriptor_base::wait_read
                            : boost::asio::posix::descriptor_base::wait_write,
                   std::move(on_wait));
}

void ClientCore::refresh_all() {
  // Any turn of libcurl (a time-out, a resumed transfer, another socket's
  // readiness) may read from a socket and leave data behind without an
  // edge to come: one poll over every watched socket finds those.
  std::vector<pollfd> fds;
  std::vector<std::pair<std::shared_ptr<Watch>, curl_socket_t>> ws;
  for (auto& [s, w] : watches) {
    short events = 0;
    if (w->want & CURL_POLL_IN) events |= POLLIN;
    if (w->want & CURL_POLL_OUT) events |= POLLOUT;
    if (!events) continue;
    fds.push_back(pollfd{s, events, 0});
    ws.emplace_back(w, s);
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) < 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto& [w, s] = ws[i];
    const short r = fds[i].revents;
    const bool trouble = r & (POLLERR | POLLHUP | POLLNVAL);
    if (w->want & CURL_POLL_IN) watch_or_kick(w, s, 0, (r & POLLIN) || trouble);
    if (w->want & CURL_POLL_OUT) watch_or_kick(w, s, 1, (r & POLLOUT) || trouble);
  }
}

void ClientCore::on_ready(const std::shared_ptr<Watch>& w, curl_socket_t s, int dir,
                          boost::system::error_code ec) {
  if (ec || w->removed || closed) return;
  const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->want & bit)) return;
  action(s, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
}

void ClientCore::set_timer(long ms) {
  timer.cancel();
  if (ms < 0) return;
  // libcurl's own time-outs (its stall limit, connect limits, 0 ms for "as
  // soon as possible") are measured by libcurl against the real clock, so
  // this timer is a real one too; a test clock that jumps would only make
  // libcurl look again early and find nothing due.
  timer.expires_after(std::chrono::milliseconds(ms));
  std::weak_ptr<ClientCore> weak = weak_from_this();
  timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void ClientCore::on_successful_request() {
  if (offline.ok()) {
    auto cb = status_callback;
    cb(true);
  }
}

void Transfer::finish(CURLcode rc) {
  auto c = client;
  std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (c) c->detach(this);
  release_handle();
  client.reset();
  closed = true;
  if (c) c->live.erase(this);
  if (rc == CURLE_OK) {
    ensure_headers();
    if (head_error) {
      fail(head_error);
      return;
    }
    done = true;
    event.set();
    // The status callback is user code: it runs after this completion
    // has been handled, never inside the client's processing.
    if (c) {
      std::weak_ptr<ClientCore> weak = c;
      boost::asio::post(async::executor(), [weak] {
        if (auto core = weak.lock()) core->on_successful_request();
      });
    }
    return;
  }
  if (rc == CURLE_WRITE_ERROR && head_error) {
    fail(head_error);
    return;
  }
  fail(CurlError::make(rc, message, read_cause));
}

void Transfer::close() {
  if (closed) return;
  closed = true;
  auto c = client;
  if (c) {
    c->detach(this);
    c->live.erase(this);
  }
  release_handle();
  client.reset();
  if (!done) fail(std::make_exception_ptr(HTTPClosedError()));
}

}  // namespace detail

using detail::ClientCore;
using detail::Transfer;

// ---- CurlHTTPResponse ----

CurlHTTPResponse::CurlHTTPResponse(std::shared_ptr<Transfer> transfer) : t_(std::move(transfer)) {}

CurlHTTPResponse::~CurlHTTPResponse() { close(); }

void CurlHTTPResponse::close() { t_->close(); }
bool CurlHTTPResponse::closed() const { return t_->closed; }
bool CurlHTTPResponse::paused() const { return t_->paused; }
std::size_t CurlHTTPResponse::queued_bytes() const { return t_->queued_bytes; }

async::Awaitable<ResponseHead> CurlHTTPResponse::headers() {
  auto t = t_;
  while (true) {
    if (t->head) co_return *t->head;
    if (t->head_error) std::rethrow_exception(t->head_error);
    if (t->done) {
      if (t->error) std::rethrow_exception(t->error);
      t->ensure_headers();
      continue;
    }
    t->event.clear();
    co_await t->event.wait();
  }
}

async::Awaitable<std::string> CurlHTTPResponse::read1() {
  auto self = shared_from_this();
  auto t = t_;
  while (true) {
    if (!t->chunks.empty()) {
      std::string chunk = std::move(t->chunks.front());
      t->chunks.pop_front();
      t->queued_bytes -= chunk.size();
      t->burst_bytes = 0;
      if (t->paused && t->easy && t->attached &&
          static_cast<double>(t->queued_bytes) < static_cast<double>(t->byte_limit) * unpause_threshold) {
        t->paused = false;
        // May hand the data libcurl held back to the write callback at once.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      co_return chunk;
    }
    if (t->done) {
      if (t->error) std::rethrow_exception(t->error);
      co_return std::string();
    }
    t->event.clear();
    co_await t->event.wait();
  }
}

async::Awaitable<std::string> CurlHTTPResponse::read(std::optional<std::size_t> size) {
  auto self = shared_from_this();
  if (pending_error_ && leftover_.empty()) std::rethrow_exception(std::exchange(pending_error_, nullptr));
  std::string out = std::move(leftover_);
  leftover_.clear();
  std::exception_ptr error;
  while (!size || out.size() < *size) {
    std::string chunk;
    try {
      chunk = co_await read1();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) break;
    if (chunk.empty()) break;
    if (out.empty()) out = std::move(chunk);
    else out += chunk;
  }
  if (error) {
    // A sized read hands out what arrived before the failure first (a
    // download keeps it and resumes after it), and the failure comes with
    // the next read. A read of the whole body fails at once.
    if (out.empty() || !size) std::rethrow_exception(error);
    pending_error_ = error;
  }
  if (size && out.size() > *size) {
    leftover_ = out.substr(*size);
    out.resize(*size);
  }
  co_return out;
}

// ---- HTTPResponse ----

HTTPResponse::HTTPResponse(int s, HeaderFields h, std::string body)
    : status(s), headers(std::move(h)), body_(std::move(body)) {}

HTTPResponse::HTTPResponse(int s, HeaderFields h, std::shared_ptr<CurlHTTPResponse> stream)
    : status(s), headers(std::move(h)), stream_(std::move(stream)) {}

async::Awaitable<std::string> HTTPResponse::read(std::optional<std::size_t> size) {
  if (stream_) co_return co_await stream_->read(size);
  std::size_t n = body_.size() - pos_;
  if (size && *size < n) n = *size;
  std::string out = body_.substr(pos_, n);
  pos_ += n;
  co_return out;
}

// ---- CurlHTTPClient ----

CurlHTTPClient::CurlHTTPClient(ClientOptions options) {
  assert(async::is_inside());
  core_ = std::make_shared<ClientCore>(std::move(options));
  core_->start();
}

CurlHTTPClient::~CurlHTTPClient() { close(); }

void CurlHTTPClient::close() { core_->close(); }

int CurlHTTPClient::transfer_limit() const { return core_->limit; }
std::size_t CurlHTTPClient::body_chunk_limit() const { return core_->chunk_limit; }
std::size_t CurlHTTPClient::running() const { return core_->running; }
std::size_t CurlHTTPClient::queued() const { return core_->pending.size(); }
std::uint64_t CurlHTTPClient::wakeups() const { return core_->wakeups; }

void CurlHTTPClient::subscribe_to_updates(std::function<void(bool)> callback) {
  core_->status_callback = std::move(callback);
}

void CurlHTTPClient::set_proxy_source(std::shared_ptr<ProxySource> source) {
  core_->options.proxy_source = std::move(source);
}

void CurlHTTPClient::on_successful_request() { core_->on_successful_request(); }

async::Awaitable<void> CurlHTTPClient::wait_for_offline_retry() {
  auto core = core_;
  auto cb = core->status_callback;
  cb(false);
  co_await core->offline.wait();
}

std::shared_ptr<CurlHTTPResponse> CurlHTTPClient::raw_request(std::string_view method, std::string_view uri) {
  return raw_request(method, uri, HeaderMap{}, Content::empty());
}

std::shared_ptr<CurlHTTPResponse> CurlHTTPClient::raw_request(std::string_view method_view, std::string_view uri_text,
                                                              const HeaderMap& caller_headers, Content content,
                                                              double timeout) {
  assert(async::is_inside());
  auto& c = *core_;
  if (c.closed) throw HTTPClosedError();
  HeaderMap headers = caller_headers;
  const URI uri = URI::parse(uri_text);
  const std::string text = uri.text();
  if (uri.scheme != "http" && uri.scheme != "https") {
    throw UnsupportedSchemeError(fmt::format("Scheme of '{}' not supported.", redact_uri(text)));
  }
  // Asked first: an unusable proxy setting fails the request before anything is built.
  std::shared_ptr<const ProxyInfo> proxy;
  if (c.options.proxy_source) proxy = c.options.proxy_source->get_info(text);

  const std::string method(method_view);
  auto t = std::make_shared<Transfer>();
  t->client = core_;
  t->log_uri = redact_uri(text);
  t->host = URI::parse(t->log_uri).host;
  t->byte_limit = c.chunk_limit * kCurlMaxWriteSize;
  t->range_from = detail::range_start(headers);
  t->easy = curl_easy_init();
  if (!t->easy) throw CurlError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger reads for bulk downloads; the queue bound is in bytes.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(detail::kReceiveBufferSize));
  curl_easy_setopt(e, CURLOPT_URL, text.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Only web addresses, also where a redirect points.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(redirect_limit));
  const long stall = std::max(1L, static_cast<long>(timeout));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall);
  // A connection that makes no progress for the stall limit is a stall too,
  // rather than waiting libcurl's default of five minutes.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stall);

  if (c.options.ca_bundle) {
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO, c.options.ca_bundle->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, c.options.ca_bundle->c_str());
  } else if (c.options.ca_path) {
    curl_easy_setopt(e, CURLOPT_CAPATH, c.options.ca_path->c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, c.options.ca_path->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  }
  // Always on, for the server and for an https proxy alike.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "PATCH" || method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, detail::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (content.type) {
      bool given = std::any_of(headers.begin(), headers.end(),
                               [](const auto& h) { return same_name(h.first, "Content-Type"); });
      if (!given) headers["Content-Type"] = *content.type;
    }
    t->content = std::move(content);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (c.options.proxy_source) {
    if (proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->get_proxy_string().reveal().c_str());
      // The proxy is for every host: a no_proxy variable does not apply.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
      // Direct, and proxy environment variables are ignored.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
  }

  for (const auto& [name, value] : headers) {
    // libcurl asks for the encodings and decodes the body it gets.
    if (same_name(name, "Accept-Encoding")) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, value.c_str());
      continue;
    }
    std::string line = name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, detail::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  RLOG_DEBUG("{} {}{}", method, t->log_uri, proxy ? " through " + proxy->describe() : std::string());
  auto response = std::make_shared<CurlHTTPResponse>(t);
  c.live.insert(t.get());
  c.enqueue(t.get());
  return response;
}

async::Awaitable<HTTPResponse> CurlHTTPClient::request(std::string_view method, std::string_view uri) {
  const RequestOptions options;
  co_return co_await request(method, uri, options);
}

async::Awaitable<HTTPResponse> CurlHTTPClient::request(std::string_view method_view, std::string_view uri_view,
                                                       const RequestOptions& options_ref) {
  // Copied before the first suspension: the caller's texts may not outlive it.
  const std::string method(method_view);
  const std::string uri(uri_view);
  const RequestOptions options = options_ref;
  const long long max_attempts = options.max_attempts.value_or(1LL << 30);
  const std::string host = URI::parse(redact_uri(uri)).host;
  enum class Next { pass_on, offline, sleep };
  for (long long attempts = 1;; ++attempts) {
    std::exception_ptr error;
    Next next = Next::pass_on;
    try {
      Content content = options.body ? Content::from_bytes(*options.body, options.content_type) : Content::empty();
      auto response = raw_request(method, uri, options.headers, std::move(content), options.timeout);
      ResponseHead head = co_await response->headers();
      if (head.status >= 200 && head.status < 300) {
        if (!options.pre_read) co_return HTTPResponse(head.status, std::move(head.headers), response);
        std::string body = co_await response->read();
        co_return HTTPResponse(head.status, std::move(head.headers), std::move(body));
      }
      // 3xx included: a redirect that reaches here had no usable location.
      std::string body = co_await response->read();
      throw HTTPResponseError(head.status, std::move(body));
    } catch (const CurlError& e) {
      error = std::current_exception();
      RLOG_WARNING("Curl error {} while requesting to '{}'.", e.what(), host);
      const int code = e.code();
      next = (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT)
                 ? Next::offline
                 : Next::sleep;
    } catch (const HTTPResponseError& e) {
      error = std::current_exception();
      if (e.status() >= 500) {
        RLOG_WARNING("Server error {} while requesting to '{}'.", e.status(), host);
        next = Next::sleep;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (next == Next::pass_on || attempts >= max_attempts) std::rethrow_exception(error);
    RLOG_INFO("Retrying later...");
    if (next == Next::offline) {
      co_await wait_for_offline_retry();
    } else {
      const double wait = std::pow(1.5, static_cast<double>(std::min(10LL, attempts)));
      co_await async::sleep(wait);
    }
  }
}

}  // namespace ruvela::net
