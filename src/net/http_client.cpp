#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/quote.h"

namespace halyx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurlGlobal() { static CurlGlobal once; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':';
  });
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Fail("read {}", path);
  return out.str();
}

base::Error CancelledError() { return base::Error(ErrRequestCancelled); }

base::Error InvalidRequest(std::string_view what) {
  return base::Error(ErrRequestInvalid, fmt::format("http client: invalid request: {}", what));
}

// Easy handles kept for reuse on one thread; more than this are freed.
constexpr size_t kMaxFreeEasy = 64;
// Distinct URLs whose check is remembered on one thread (upstreams are few; anything else churns).
constexpr size_t kMaxCheckedURLs = 256;

}  // namespace

namespace client_impl {

class Multi;

// One exchange. It lives on the thread of its multi handle: curl's callbacks and the coroutine
// reading the reply run there, so nothing here is locked.
struct Transfer {
  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  Multi* multi = nullptr;  // the Response and the Do coroutine keep the Multi alive
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<const std::string> body;
  size_t body_sent = 0;

  // The head as it is parsed, then as delivered.
  int cur_status = 0;
  std::vector<std::pair<std::string, std::string>> cur_headers;
  bool head_done = false;
  int status = 0;
  Headers headers;
  bool follow_redirects = false;

  // Body bytes not yet taken by the reader; past stream_buffer_bytes the transfer pauses.
  std::string buffer;
  size_t stream_buffer_bytes = 0;
  bool paused = false;
  // ReadAll: the whole body is gathered here up to `collect_limit`, without waking the reader.
  bool collect_all = false;
  size_t collect_limit = 0;
  bool too_large = false;

  bool finished = false;
  std::optional<base::Error> error;
  std::optional<base::Error> dial_error;
  const std::function<base::Status(std::string_view, unsigned short)>* dial_hook = nullptr;
  std::optional<asio::steady_timer> head_timer;
  std::chrono::milliseconds head_timeout{0};
  // Resumes the coroutine waiting on this transfer (posted, never run inside curl).
  std::function<void()> waiter;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool Ready(bool for_head) const {
    return finished || (for_head ? head_done : !buffer.empty());
  }
  void Wake() {
    if (waiter) std::exchange(waiter, nullptr)();
  }
};

// Suspends the calling coroutine until the transfer has its head (for_head), body bytes, or its
// end. The completion is posted to the coroutine's own executor, with its work counted so that a
// private io_context does not run dry meanwhile.
template <class Token>
auto AsyncWait(std::shared_ptr<Transfer> t, bool for_head, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [t, for_head](auto handler) {
        using H = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto hp = std::make_shared<H>(std::move(handler));
        std::function<void()> fire = [hp, work]() {
          asio::post(work, [hp]() { std::move (*hp)(); });
        };
        if (!t->Ready(for_head)) {
          t->waiter = std::move(fire);
          return;
        }
        fire();
      },
      token);
}

// A socket curl asked to watch. The descriptor stays curl's: it is released, never closed, here.
struct Sock {
  Sock(const asio::any_io_executor& ex, curl_socket_t fd) : s(ex), fd(fd) {
    boost::system::error_code ec;
    s.assign(tcp::v4(), fd, ec);
    assigned = !ec;
  }
  tcp::socket s;
  curl_socket_t fd;
  bool assigned = false;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

}  // namespace client_impl

// Settings of one client, shared by its engines on the I/O threads; immutable after
// construction except the list of engines.
struct HttpClient::Engine {
  explicit Engine(const HttpClientOptions& o) : opts(o) {
    EnsureCurlGlobal();
    static std::atomic<uint64_t> next_id{1};
    id = next_id.fetch_add(1);
    user_agent =
        opts.user_agent.empty() ? std::string("halyx/") + base::build::kVersion : opts.user_agent;
    if (!opts.ca_file.empty()) LoadRoots();
    // libcurl reads only the lower-case http_proxy (a CGI safeguard); the upper-case spelling is
    // honoured here as the other proxy variables are.
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((lower == nullptr || *lower == '\0') && upper != nullptr) http_proxy = upper;
  }

  // libcurl's OpenSSL backend takes one bundle: the extra roots are appended to the system bundle
  // that libcurl would have used and handed over as an in-memory PEM blob.
  void LoadRoots() {
    auto extra = ReadWholeFile(opts.ca_file);
    if (!extra) {
      init_error = base::Wrap(extra.error(), "load ca file: %w");
      return;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string system_path = (info != nullptr && info->cainfo != nullptr)
                                  ? info->cainfo
                                  : "/etc/ssl/certs/ca-certificates.crt";
    auto system = ReadWholeFile(system_path);
    ca_bundle = system ? *system : std::string();
    ca_bundle += "\n";
    ca_bundle += *extra;
  }

  HttpClientOptions opts;
  uint64_t id = 0;
  std::string user_agent;
  std::string ca_bundle;
  std::string http_proxy;
  std::optional<base::Error> init_error;

  // The per-thread engines, so that closing the client reaches each of them. `ctx_alive` of an
  // entry turns false (under `mu`) when its io_context shuts down: nothing is posted there after.
  struct Entry {
    std::weak_ptr<client_impl::Multi> multi;
    asio::io_context* ioc;
    std::shared_ptr<bool> ctx_alive;
  };
  std::mutex mu;
  std::vector<Entry> engines;
  bool closed = false;
};

namespace client_impl {

// One client's libcurl multi handle on one I/O thread, driven by that thread's event loop: curl
// says which sockets to watch and when to wake it, Asio waits, and curl_multi_socket_action runs
// inside the loop.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::io_context& ioc, std::shared_ptr<HttpClient::Engine> client)
      : ioc_(ioc), ex_(ioc.get_executor()), client_(std::move(client)), timer_(ioc) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, client_->opts.max_idle_connections);
    if (client_->opts.http2_over_tls) {
      curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Multi() { Shutdown(); }

  const std::shared_ptr<HttpClient::Engine>& client() const { return client_; }
  bool dead() const { return dead_; }

  base::Result<std::shared_ptr<Transfer>> Start(const HttpRequest& req);
  // Ends the transfer (idempotent): out of the multi handle, its easy handle back to the free
  // list, the waiter woken. Never called from inside a curl callback.
  void Finish(const std::shared_ptr<Transfer>& t, std::optional<base::Error> err);
  void Finish(Transfer* t, std::optional<base::Error> err);
  void Resume(Transfer& t) {
    if (t.paused && !t.finished && t.easy != nullptr) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
  }
  // Ends every transfer and releases curl and Asio state; later calls do nothing. Runs on the
  // thread of the io_context, or after its threads are gone.
  void Shutdown();

 private:
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp);
  static int OnTimer(CURLM*, long timeout_ms, void* userp);
  static size_t OnHeader(char* data, size_t size, size_t n, void* ud);
  static size_t OnWrite(char* data, size_t size, size_t n, void* ud);
  static size_t OnRead(char* buf, size_t size, size_t n, void* ud);
  static int OnPrereq(void* ud, char*, char*, int, int);
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr);

  static void CompleteHead(Transfer* t);
  void StartHeadTimer(Transfer* t);
  void Arm(const std::shared_ptr<Sock>& sock);
  void Wait(const std::shared_ptr<Sock>& sock, bool read);
  void Action(curl_socket_t fd, int events);
  void CheckDone();
  base::Error CurlError(const Transfer& t, CURLcode code) const;
  base::Result<bool> CheckURL(const std::string& url);

  asio::io_context& ioc_;
  asio::any_io_executor ex_;
  std::shared_ptr<HttpClient::Engine> client_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> free_easy_;
  std::unordered_map<std::string, bool> https_of_url_;  // checked URLs: scheme is https
  bool dead_ = false;
  bool action_posted_ = false;  // a timeout action for curl's "at once" is queued
};

int Multi::OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  auto it = m->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == m->socks_.end()) return 0;
    auto sock = it->second;
    m->socks_.erase(it);
    sock->removed = true;
    sock->want = 0;
    if (sock->assigned) {
      boost::system::error_code ec;
      (void)sock->s.release(ec);  // pending waits end with operation_aborted
    }
    return 0;
  }
  std::shared_ptr<Sock> sock;
  if (it == m->socks_.end()) {
    sock = std::make_shared<Sock>(m->ex_, fd);
    m->socks_.emplace(fd, sock);
  } else {
    sock = it->second;
  }
  sock->want = what;
  m->Arm(sock);
  return 0;
}

void Multi::Arm(const std::shared_ptr<Sock>& sock) {
  if (!sock->assigned || sock->removed) return;
  if ((sock->want & CURL_POLL_IN) && !sock->reading) Wait(sock, true);
  if ((sock->want & CURL_POLL_OUT) && !sock->writing) Wait(sock, false);
}

// One readiness wait in one direction; when it fires curl acts on the socket, then whatever curl
// still wants is waited for again.
void Multi::Wait(const std::shared_ptr<Sock>& sock, bool read) {
  (read ? sock->reading : sock->writing) = true;
  sock->s.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                     [self = shared_from_this(), sock, read](const boost::system::error_code& ec) {
                       (read ? sock->reading : sock->writing) = false;
                       if (sock->removed || self->dead_ || ec == asio::error::operation_aborted) {
                         return;
                       }
                       const int event = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
                       self->Action(sock->fd, ec ? CURL_CSELECT_ERR : event);
                       self->Arm(sock);
                     });
}

int Multi::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  if (timeout_ms < 0) {
    m->timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // curl asks for "at once" on every new transfer. Arming a timer for a time already due costs
    // a kernel timer update per exchange; a posted action runs just as soon.
    m->timer_.cancel();
    if (!m->action_posted_) {
      m->action_posted_ = true;
      asio::post(m->ex_, [self = m->shared_from_this()] {
        self->action_posted_ = false;
        if (self->dead_) return;
        self->Action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  m->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  m->timer_.async_wait([self = m->shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->dead_) return;
    self->Action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Multi::Action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  CheckDone();
}

void Multi::CheckDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    const CURLcode code = msg->data.result;
    auto t = it->second;
    Finish(t, code == CURLE_OK ? std::nullopt : std::optional<base::Error>(CurlError(*t, code)));
  }
}

base::Error Multi::CurlError(const Transfer& t, CURLcode code) const {
  if (t.dial_error) return *t.dial_error;
  std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(ErrRequestTimeout, "http client: timeout: " + detail);
  }
  return base::Error(detail);
}

size_t Multi::OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  if (t->head_done) return total;  // trailers
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->cur_status = 0;
    t->cur_headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->cur_status = code;
    }
    return total;
  }
  if (line.empty()) {
    if (t->cur_status < 200) return total;  // 1xx, or a head without a status line
    bool followed = t->follow_redirects &&
                    (t->cur_status == 301 || t->cur_status == 302 || t->cur_status == 303 ||
                     t->cur_status == 307 || t->cur_status == 308) &&
                    std::any_of(t->cur_headers.begin(), t->cur_headers.end(),
                                [](const auto& f) { return EqualFold(f.first, "Location"); });
    if (!followed) CompleteHead(t);
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->cur_headers.empty()) {
    auto& last = t->cur_headers.back().second;
    last += ' ';
    last += Trim(line);
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->cur_headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
  return total;
}

void Multi::CompleteHead(Transfer* t) {
  t->head_done = true;
  t->status = t->cur_status;
  for (auto& [name, value] : t->cur_headers) t->headers.Add(std::move(name), std::move(value));
  t->cur_headers.clear();
  if (t->head_timer) t->head_timer->cancel();
  t->Wake();
}

size_t Multi::OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  if (!t->head_done) CompleteHead(t);
  if (t->collect_all) {
    if (t->buffer.size() + total > t->collect_limit) {
      // Keep exactly one byte past the limit to prove the excess, then stop the transfer.
      t->buffer.append(data, std::min(total, t->collect_limit + 1 - t->buffer.size()));
      t->too_large = true;
      return 0;
    }
    t->buffer.append(data, total);
    return total;
  }
  if (t->buffer.size() >= t->stream_buffer_bytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, total);
  t->Wake();
  return total;
}

// The body goes to curl through this callback and not as a block of post fields: curl can then
// not rewind it, so a request that may have reached the upstream on a connection that died is
// never sent a second time (a retry happens only when nothing had been sent).
size_t Multi::OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t room = size * n;
  const size_t left = t->body ? t->body->size() - t->body_sent : 0;
  const size_t take = std::min(room, left);
  if (take > 0) {
    std::memcpy(buf, t->body->data() + t->body_sent, take);
    t->body_sent += take;
  }
  if (t->body_sent == (t->body ? t->body->size() : 0) && !t->head_timer && t->multi != nullptr) {
    t->multi->StartHeadTimer(t);
  }
  return take;
}

// The connection is ready and the request is about to go out: a request without a body has been
// sent from here on, as far as the wait for the reply's head is concerned.
int Multi::OnPrereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  if ((!t->body || t->body->empty()) && !t->head_timer && t->multi != nullptr) {
    t->multi->StartHeadTimer(t);
  }
  return CURL_PREREQFUNC_OK;
}

void Multi::StartHeadTimer(Transfer* t) {
  if (t->head_done || t->head_timeout.count() <= 0) return;
  t->head_timer.emplace(ex_);
  t->head_timer->expires_after(t->head_timeout);
  auto it = active_.find(t);
  if (it == active_.end()) return;
  t->head_timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Transfer>(it->second)](
                                const boost::system::error_code& ec) {
    auto tr = weak.lock();
    if (ec || !tr || tr->head_done || self->dead_) return;
    self->Finish(tr, base::Error(ErrRequestTimeout, "http client: timeout awaiting response headers"));
  });
}

curl_socket_t Multi::OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->dial_hook != nullptr && *t->dial_hook) {
    char ip[INET6_ADDRSTRLEN] = {};
    unsigned short port = 0;
    if (addr->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
    }
    auto st = (*t->dial_hook)(ip, port);
    if (!st) {
      if (!t->dial_error) t->dial_error = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Whether the URL is one the client can send to (and if it is https); remembered per URL, so an
// upstream's URL is parsed once, not for every request.
base::Result<bool> Multi::CheckURL(const std::string& url) {
  if (auto it = https_of_url_.find(url); it != https_of_url_.end()) return it->second;
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string scheme_s = scheme != nullptr ? scheme : "";
  bool has_host = host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return base::Fail(InvalidRequest(fmt::format("url: {}", curl_url_strerror(uc))));
  }
  if (scheme_s != "http" && scheme_s != "https") {
    return base::Fail(InvalidRequest("unsupported scheme " + base::Quote(scheme_s)));
  }
  if (!has_host) return base::Fail(InvalidRequest("url has no host"));
  if (https_of_url_.size() >= kMaxCheckedURLs) https_of_url_.clear();
  const bool https = scheme_s == "https";
  https_of_url_.emplace(url, https);
  return https;
}

base::Result<std::shared_ptr<Transfer>> Multi::Start(const HttpRequest& req) {
  if (dead_) return base::Fail(base::Error(ErrRequestFailed, "http client: closed"));
  auto https = CheckURL(req.url);
  if (!https) return base::Fail(https.error());
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return base::Fail(InvalidRequest("method"));
  }
  bool has_accept = false, has_expect = false, has_type = false;
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!ValidHeaderName(name) || HasControl(value)) {
      return base::Fail(InvalidRequest("header " + base::Quote(name)));
    }
    has_accept |= EqualFold(name, "Accept");
    has_expect |= EqualFold(name, "Expect");
    has_type |= EqualFold(name, "Content-Type");
  }
  const HttpClient::Engine& c = *client_;
  const HttpClientOptions& opts = c.opts;
  if (c.init_error) {
    return base::Fail(base::Error(
        ErrRequestFailed, "http client: request failed: " + c.init_error->message(), *c.init_error));
  }

  auto t = std::make_shared<Transfer>();
  t->multi = this;
  t->body = req.body;
  t->stream_buffer_bytes = std::max<size_t>(opts.stream_buffer_bytes, 1);
  t->dial_hook = &opts.dial_hook;
  t->follow_redirects = opts.max_redirects > 0;
  t->head_timeout = opts.response_header_timeout;
  CURL* e;
  if (!free_easy_.empty()) {
    e = free_easy_.back();
    free_easy_.pop_back();
  } else {
    e = curl_easy_init();
  }
  t->easy = e;

  // An empty value is sent as "Name;" (libcurl's spelling); a bare "Name:" removes one of its own
  // defaults.
  std::string line;
  auto add = [&](std::string_view name, std::string_view value, bool remove) {
    line.assign(name);
    if (remove) {
      line += ':';
    } else if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line.append(value);
    }
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& [name, value] : req.headers.Fields()) add(name, value, false);
  if (!has_accept) add("Accept", {}, true);
  if (!has_expect) add("Expect", {}, true);
  if (!has_type) add("Content-Type", {}, true);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  if (!opts.use_env_proxy) {
    // An empty proxy turns libcurl's own reading of the environment off as well.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (!*https && !c.http_proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, c.http_proxy.c_str());
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  const char* protocols = opts.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_USERAGENT, c.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Multi::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Multi::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Multi::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  auto overall = opts.overall_timeout;
  if (req.timeout.count() > 0 && req.timeout < overall) overall = req.timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  if (!req.aws_sigv4.empty()) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERPWD, req.aws_credentials.c_str());
  }
  // libcurl's connect phase includes the TLS handshake.
  auto connect = opts.connect_timeout +
                 (*https ? opts.tls_handshake_timeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(opts.expect_continue_timeout.count()));
  long keepalive = std::max<long>(
      1, static_cast<long>(
             std::chrono::duration_cast<std::chrono::seconds>(opts.tcp_keepalive).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_connection_lifetime.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   opts.http2_over_tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Waiting to multiplex only makes sense where HTTP/2 may be negotiated; on plain HTTP it would
  // queue requests behind a busy connection instead of opening another.
  if (opts.http2_over_tls && *https) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  if (opts.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
  }

  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!c.ca_bundle.empty()) {
    curl_blob blob{const_cast<char*>(c.ca_bundle.data()), c.ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!opts.client_cert_file.empty())
    curl_easy_setopt(e, CURLOPT_SSLCERT, opts.client_cert_file.c_str());
  if (!opts.client_key_file.empty())
    curl_easy_setopt(e, CURLOPT_SSLKEY, opts.client_key_file.c_str());
  if (opts.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body || req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->body ? t->body->size() : 0));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Multi::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  active_.emplace(t.get(), t);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    Finish(t, base::Error("http client: cannot start transfer"));
    return base::Fail(base::Error(ErrRequestFailed, "http client: cannot start transfer"));
  }
  return t;
}

void Multi::Finish(const std::shared_ptr<Transfer>& t, std::optional<base::Error> err) {
  Finish(t.get(), std::move(err));
}

void Multi::Finish(Transfer* t, std::optional<base::Error> err) {
  if (t->finished) return;
  std::shared_ptr<Transfer> keep;  // the entry below may hold the last reference
  if (auto it = active_.find(t); it != active_.end()) keep = it->second;
  if (t->easy != nullptr) {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, t->easy);
    curl_easy_reset(t->easy);
    if (free_easy_.size() < kMaxFreeEasy && multi_ != nullptr) {
      free_easy_.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
  }
  if (t->header_list != nullptr) {
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
  }
  if (t->head_timer) t->head_timer->cancel();
  active_.erase(t);
  t->finished = true;
  t->error = std::move(err);
  t->Wake();
}

void Multi::Shutdown() {
  if (multi_ == nullptr) return;
  dead_ = true;
  while (!active_.empty()) Finish(active_.begin()->first, CancelledError());
  // Idle connections close here; curl may still tell the socket callback.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (CURL* e : free_easy_) curl_easy_cleanup(e);
  free_easy_.clear();
  for (auto& [fd, sock] : socks_) {
    sock->removed = true;
    boost::system::error_code ec;
    if (sock->assigned) (void)sock->s.release(ec);
  }
  socks_.clear();
  timer_.cancel();
}

// The engines of one io_context, one per client, found through the executor of the coroutine
// that starts a request.
class CurlService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CurlService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Multi> Get(asio::io_context& ioc,
                             const std::shared_ptr<HttpClient::Engine>& client) {
    if (auto it = multis_.find(client->id); it != multis_.end()) return it->second.multi;
    std::lock_guard lock(client->mu);
    if (client->closed) return nullptr;
    Entry entry{std::make_shared<Multi>(ioc, client), std::make_shared<bool>(true)};
    client->engines.push_back(HttpClient::Engine::Entry{entry.multi, &ioc, entry.alive});
    multis_.emplace(client->id, entry);
    return entry.multi;
  }

  void Erase(uint64_t client_id) { multis_.erase(client_id); }

 private:
  void shutdown() override {
    for (auto& [id, e] : multis_) {
      {
        std::lock_guard lock(e.multi->client()->mu);
        *e.alive = false;
      }
      e.multi->Shutdown();
    }
    multis_.clear();
  }

  struct Entry {
    std::shared_ptr<Multi> multi;
    // Read by the client under its lock before it posts here; false once this context shuts down.
    std::shared_ptr<bool> alive;
  };
  std::unordered_map<uint64_t, Entry> multis_;
};

class Response final : public HttpResponse {
 public:
  Response(std::shared_ptr<Multi> multi, std::shared_ptr<Transfer> t, asio::cancellation_slot slot)
      : multi_(std::move(multi)), t_(std::move(t)), slot_(slot) {}
  ~Response() override { Close(); }

  int Status() const override { return t_->status; }
  const Headers& Header() const override { return t_->headers; }

  asio::awaitable<base::Result<std::string_view>> ReadChunk() override {
    chunk_.clear();
    if (closed_) {
      co_return base::Fail(base::Error(ErrResponseRead, "http client: read response body: closed"));
    }
    for (;;) {
      if (!t_->buffer.empty()) {
        chunk_.swap(t_->buffer);
        multi_->Resume(*t_);
        co_return std::string_view(chunk_);
      }
      if (t_->finished) {
        if (!t_->error) co_return std::string_view();
        co_return base::Fail(ReadError());
      }
      co_await AsyncWait(t_, false, asio::use_awaitable);
    }
  }

  asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) override {
    if (closed_) {
      co_return base::Fail(base::Error(ErrResponseRead, "http client: read response body: closed"));
    }
    // The rest of the body gathers in the transfer's buffer, sized from Content-Length when the
    // reply gives one, and the reader wakes once, at the end.
    t_->collect_all = true;
    t_->collect_limit = limit;
    if (t_->buffer.size() > limit) t_->too_large = true;
    if (!t_->too_large && !t_->finished) {
      uint64_t cl = 0;
      std::string_view v = t_->headers.Get("Content-Length");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), cl);
      if (ec == std::errc() && p == v.data() + v.size() && cl <= limit) {
        t_->buffer.reserve(static_cast<size_t>(cl));
      }
      multi_->Resume(*t_);
      while (!t_->finished) co_await AsyncWait(t_, false, asio::use_awaitable);
    }
    if (t_->too_large) {
      Close();
      co_return base::Fail(base::Error(
          ErrResponseTooLarge,
          fmt::format("http client: response body too large: more than {} bytes", limit)));
    }
    if (t_->error) co_return base::Fail(ReadError());
    co_return std::move(t_->buffer);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (slot_.is_connected()) slot_.clear();
    multi_->Finish(t_, CancelledError());
  }

 private:
  base::Error ReadError() const {
    const base::Error& cause = *t_->error;
    return base::Error(ErrResponseRead, "http client: read response body: " + cause.message(),
                       cause);
  }

  std::shared_ptr<Multi> multi_;
  std::shared_ptr<Transfer> t_;
  asio::cancellation_slot slot_;
  std::string chunk_;
  bool closed_ = false;
};

}  // namespace client_impl

using client_impl::CurlService;
using client_impl::Multi;
using client_impl::Response;
using client_impl::Transfer;

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(options_)) {}

HttpClient::~HttpClient() {
  // Each engine ends its transfers on its own thread; an io_context already shut down has ended
  // them itself.
  std::lock_guard lock(engine_->mu);
  engine_->closed = true;
  for (const auto& entry : engine_->engines) {
    if (!*entry.ctx_alive) continue;
    auto m = entry.multi.lock();
    if (!m) continue;
    asio::post(*entry.ioc, [m, ioc = entry.ioc]() {
      asio::use_service<CurlService>(*ioc).Erase(m->client()->id);
      m->Shutdown();
    });
  }
  engine_->engines.clear();
}

asio::awaitable<base::Result<std::unique_ptr<HttpResponse>>> HttpClient::Do(
    HttpRequest request, asio::cancellation_slot cancel) {
  // The client may be destroyed while this waits: only locals are used after the first suspension.
  std::shared_ptr<Engine> engine = engine_;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* ioc = nullptr;
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) {
    ioc = &plain->context();
  } else if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    ioc = &strand->get_inner_executor().context();
  }
  if (ioc == nullptr) {
    co_return base::Fail(InvalidRequest("not called on an io_context"));
  }
  std::shared_ptr<Multi> multi = asio::use_service<CurlService>(*ioc).Get(*ioc, engine);
  if (!multi) co_return base::Fail(base::Error(ErrRequestFailed, "http client: closed"));
  auto started = multi->Start(request);
  if (!started) co_return base::Fail(started.error());
  std::shared_ptr<Transfer> t = std::move(*started);
  if (cancel.is_connected()) {
    cancel.assign([weak_multi = std::weak_ptr<Multi>(multi),
                   weak_t = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
      auto m = weak_multi.lock();
      auto tr = weak_t.lock();
      if (m && tr) m->Finish(tr, CancelledError());
    });
  }
  co_await AsyncWait(t, true, asio::use_awaitable);

  if (!t->head_done) {
    if (cancel.is_connected()) cancel.clear();
    const base::Error failure = t->error.value_or(base::Error("no reply head"));
    co_return base::Fail(base::Error(
        ErrRequestFailed, "http client: request failed: " + failure.message(), failure));
  }
  co_return std::make_unique<Response>(std::move(multi), std::move(t), cancel);
}

namespace {

asio::awaitable<base::Result<SyncResponse>> SyncExchange(HttpClient& client, HttpRequest request,
                                                         size_t limit) {
  auto resp = co_await client.Do(std::move(request));
  if (!resp) co_return base::Fail(resp.error());
  auto body = co_await (*resp)->ReadAll(limit);
  if (!body) co_return base::Fail(body.error());
  SyncResponse out;
  out.status = (*resp)->Status();
  out.headers = (*resp)->Header();
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

base::Result<SyncResponse> DoSync(HttpClient& client, HttpRequest request, size_t limit) {
  return base::RunSync(SyncExchange(client, std::move(request), limit));
}

}  // namespace halyx::net
