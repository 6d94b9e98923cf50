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
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "base/quote.h"

namespace halyx::net {

namespace asio = boost::asio;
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

// State shared by the engine thread and the coroutine side of one exchange. Fields under `mu`
// cross threads; the rest belong to the engine thread alone.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  std::mutex mu;
  bool head_done = false;
  int status = 0;
  Headers headers;
  std::string buffer;
  bool paused = false;
  bool finished = false;
  std::optional<base::Error> error;
  // Resumes the coroutine waiting on this transfer, if any.
  std::function<void()> waiter;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  bool engine_head_done = false;
  int cur_status = 0;
  std::vector<std::pair<std::string, std::string>> cur_headers;
  bool follow_redirects = false;
  std::optional<base::Error> dial_error;
  std::optional<Clock::time_point> sent_at;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Immutable after creation.
  std::shared_ptr<const std::string> body;
  size_t stream_buffer_bytes = 0;
  const std::function<base::Status(std::string_view, unsigned short)>* dial_hook = nullptr;

  bool ReadyLocked(bool for_head) const {
    return finished || (for_head ? head_done : !buffer.empty());
  }

  // Marks the end under the lock and wakes the waiter; the first outcome counts.
  void Finish(std::optional<base::Error> err) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      error = std::move(err);
      wake = std::move(waiter);
      waiter = nullptr;
    }
    if (wake) wake();
  }
};

// Suspends the calling coroutine until the transfer has its head (for_head) or body bytes or its
// end; the completion is posted to the coroutine's own executor, whose work is kept counted so a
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
        {
          std::lock_guard lock(t->mu);
          if (!t->ReadyLocked(for_head)) {
            t->waiter = std::move(fire);
            return;
          }
        }
        fire();
      },
      token);
}

base::Error CancelledError() { return base::Error(ErrRequestCancelled); }

}  // namespace

struct HttpClient::Engine {
  enum class Op { kAdd, kResume, kCancel, kRemove };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  explicit Engine(const HttpClientOptions& o) : opts(o) {
    EnsureCurlGlobal();
    user_agent =
        opts.user_agent.empty() ? std::string("halyx/") + base::build::kVersion : opts.user_agent;
    if (!opts.ca_file.empty()) LoadRoots();
    // libcurl reads only the lower-case http_proxy (a CGI safeguard); the upper-case spelling is
    // honoured here as the other proxy variables are.
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((lower == nullptr || *lower == '\0') && upper != nullptr) http_proxy = upper;
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.max_idle_connections);
    if (opts.http2_over_tls) curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread = std::thread([this] { Run(); });
  }

  ~Engine() { curl_multi_cleanup(multi); }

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

  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  void Push(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      if (!exited) {
        commands.push_back(Command{op, std::move(t)});
        // Waking under the lock keeps the multi handle alive: it is cleaned up only after the
        // thread has exited, which it announces under this lock.
        curl_multi_wakeup(multi);
        return;
      }
    }
    t->Finish(CancelledError());
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t total = size * n;
    if (t->engine_head_done) return total;  // trailers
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

  static void CompleteHead(Transfer* t) {
    t->engine_head_done = true;
    Headers h;
    for (auto& [name, value] : t->cur_headers) h.Add(std::move(name), std::move(value));
    t->cur_headers.clear();
    std::function<void()> wake;
    {
      std::lock_guard lock(t->mu);
      t->status = t->cur_status;
      t->headers = std::move(h);
      t->head_done = true;
      wake = std::move(t->waiter);
      t->waiter = nullptr;
    }
    if (wake) wake();
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t total = size * n;
    if (!t->engine_head_done) CompleteHead(t);
    std::function<void()> wake;
    {
      std::lock_guard lock(t->mu);
      if (t->buffer.size() >= t->stream_buffer_bytes) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buffer.append(data, total);
      wake = std::move(t->waiter);
      t->waiter = nullptr;
    }
    if (wake) wake();
    return total;
  }

  static curl_socket_t OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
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

  // Builds the easy handle on the caller's side; the engine adopts it with kAdd.
  base::Result<std::shared_ptr<Transfer>> Prepare(const HttpRequest& req) {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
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
      return base::Fail(
          base::Error(ErrRequestInvalid,
                      fmt::format("http client: invalid request: url: {}", curl_url_strerror(uc))));
    }
    if (scheme_s != "http" && scheme_s != "https") {
      return base::Fail(
          base::Error(ErrRequestInvalid,
                      "http client: invalid request: unsupported scheme " + base::Quote(scheme_s)));
    }
    if (!has_host) {
      return base::Fail(
          base::Error(ErrRequestInvalid, "http client: invalid request: url has no host"));
    }
    if (req.method.empty() || !ValidHeaderName(req.method)) {
      return base::Fail(base::Error(ErrRequestInvalid, "http client: invalid request: method"));
    }
    bool has_accept = false, has_expect = false, has_type = false;
    for (const auto& [name, value] : req.headers.Fields()) {
      if (!ValidHeaderName(name) || HasControl(value)) {
        return base::Fail(base::Error(ErrRequestInvalid,
                                      "http client: invalid request: header " + base::Quote(name)));
      }
      has_accept |= EqualFold(name, "Accept");
      has_expect |= EqualFold(name, "Expect");
      has_type |= EqualFold(name, "Content-Type");
    }
    if (init_error) {
      return base::Fail(base::Error(
          ErrRequestFailed, "http client: request failed: " + init_error->message(), *init_error));
    }

    auto t = std::make_shared<Transfer>();
    t->body = req.body;
    t->stream_buffer_bytes = std::max<size_t>(opts.stream_buffer_bytes, 1);
    t->dial_hook = &opts.dial_hook;
    t->follow_redirects = opts.max_redirects > 0;
    CURL* e = curl_easy_init();
    t->easy = e;

    // An empty value is sent as "Name;" (libcurl's spelling); a bare "Name:" removes one of its
    // own defaults.
    auto add = [&](const std::string& line) {
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    };
    for (const auto& [name, value] : req.headers.Fields()) {
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_accept) add("Accept:");
    if (!has_expect) add("Expect:");
    if (!has_type) add("Content-Type:");

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    if (scheme_s == "http" && !http_proxy.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, http_proxy.c_str());
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());

    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.overall_timeout.count()));
    // libcurl's connect phase includes the TLS handshake.
    auto connect = opts.connect_timeout + (scheme_s == "https" ? opts.tls_handshake_timeout
                                                               : std::chrono::milliseconds(0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(opts.expect_continue_timeout.count()));
    long keepalive = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(opts.tcp_keepalive).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(opts.idle_connection_lifetime.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     opts.http2_over_tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Waiting to multiplex only makes sense where HTTP/2 may be negotiated; on plain HTTP it would
    // queue requests behind a busy connection instead of opening another.
    if (opts.http2_over_tls && scheme_s == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (opts.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
    }

    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!ca_bundle.empty()) {
      curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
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

    // The body is the shared string itself (no copy); `t` keeps it alive while libcurl reads it.
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->body || req.method == "POST") {
      static const char kEmpty[] = "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->body ? t->body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body ? t->body->data() : kEmpty);
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return t;
  }

  // Engine thread: takes the transfer out of the multi handle, frees its easy handle and ends it.
  void Finish(std::shared_ptr<Transfer> t, std::optional<base::Error> err) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy);
      t->in_multi = false;
      active.erase(t.get());
    }
    if (t->easy != nullptr) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->header_list != nullptr) {
      curl_slist_free_all(t->header_list);
      t->header_list = nullptr;
    }
    t->Finish(std::move(err));
  }

  base::Error CurlError(Transfer& t, CURLcode code) {
    if (t.dial_error) return *t.dial_error;
    std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return base::Error(ErrRequestTimeout, "http client: timeout: " + detail);
    }
    return base::Error(detail);
  }

  void Handle(const Command& c, bool stopping) {
    const auto& t = c.transfer;
    switch (c.op) {
      case Op::kAdd:
        if (stopping) {
          Finish(t, CancelledError());
        } else if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          Finish(t, base::Error("http client: cannot start transfer"));
        } else {
          t->in_multi = true;
          active.emplace(t.get(), t);
        }
        break;
      case Op::kResume:
        if (t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
      case Op::kCancel:
      case Op::kRemove:
        Finish(t, CancelledError());
        break;
    }
  }

  // Ends transfers whose reply head is overdue; returns the nearest pending head deadline.
  Clock::time_point CheckHeadDeadlines(Clock::time_point now) {
    Clock::time_point next = now + std::chrono::seconds(1);
    std::vector<std::shared_ptr<Transfer>> overdue;
    for (auto& [ptr, t] : active) {
      if (t->engine_head_done) continue;
      if (!t->sent_at) {
        curl_off_t pretransfer = 0;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        size_t want = t->body ? t->body->size() : 0;
        if (pretransfer > 0 && static_cast<size_t>(uploaded) >= want) t->sent_at = now;
      }
      if (!t->sent_at) continue;
      auto deadline = *t->sent_at + opts.response_header_timeout;
      if (deadline <= now) {
        overdue.push_back(t);
      } else {
        next = std::min(next, deadline);
      }
    }
    for (auto& t : overdue) {
      Finish(t, base::Error(ErrRequestTimeout, "http client: timeout awaiting response headers"));
    }
    return next;
  }

  void Run() {
    for (;;) {
      std::deque<Command> batch;
      bool stopping;
      {
        std::lock_guard lock(mu);
        batch.swap(commands);
        stopping = stop;
      }
      for (auto& c : batch) Handle(c, stopping);
      if (stopping) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = active.find(raw);
        if (it == active.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        Finish(t,
               code == CURLE_OK ? std::nullopt : std::optional<base::Error>(CurlError(*t, code)));
      }

      auto now = Clock::now();
      auto next = CheckHeadDeadlines(now);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)),
                      nullptr);
    }
    while (!active.empty()) Finish(active.begin()->second, CancelledError());
    std::deque<Command> rest;
    {
      std::lock_guard lock(mu);
      exited = true;
      rest.swap(commands);
    }
    for (auto& c : rest) Handle(c, true);
  }

  HttpClientOptions opts;
  std::string user_agent;
  std::string ca_bundle;
  std::string http_proxy;
  std::optional<base::Error> init_error;
  CURLM* multi = nullptr;

  std::mutex mu;
  std::deque<Command> commands;
  bool stop = false;
  bool exited = false;

  std::thread thread;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;  // engine thread only
};

namespace {

class Response final : public HttpResponse {
 public:
  Response(std::shared_ptr<HttpClient::Engine> engine, std::shared_ptr<Transfer> t,
           asio::cancellation_slot slot)
      : engine_(std::move(engine)), t_(std::move(t)), slot_(slot) {
    std::lock_guard lock(t_->mu);
    status_ = t_->status;
    headers_ = t_->headers;
  }
  ~Response() override { Close(); }

  int Status() const override { return status_; }
  const Headers& Header() const override { return headers_; }

  asio::awaitable<base::Result<std::string_view>> ReadChunk() override {
    chunk_.clear();
    if (closed_)
      co_return base::Fail(base::Error(ErrResponseRead, "http client: read response body: closed"));
    for (;;) {
      bool resume = false;
      {
        std::lock_guard lock(t_->mu);
        if (!t_->buffer.empty()) {
          chunk_.swap(t_->buffer);
          resume = t_->paused && !t_->finished;
          t_->paused = false;
        } else if (t_->finished) {
          if (!t_->error) co_return std::string_view();
          const base::Error& cause = *t_->error;
          co_return base::Fail(base::Error(
              ErrResponseRead, "http client: read response body: " + cause.message(), cause));
        }
      }
      if (!chunk_.empty()) {
        if (resume) engine_->Push(HttpClient::Engine::Op::kResume, t_);
        co_return std::string_view(chunk_);
      }
      co_await AsyncWait(t_, false, asio::use_awaitable);
    }
  }

  asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) override {
    std::string out;
    for (;;) {
      auto chunk = co_await ReadChunk();
      if (!chunk) co_return base::Fail(chunk.error());
      if (chunk->empty()) co_return out;
      size_t room = limit - out.size();
      if (chunk->size() > room) {
        Close();
        co_return base::Fail(base::Error(
            ErrResponseTooLarge,
            fmt::format("http client: response body too large: more than {} bytes", limit)));
      }
      out.append(*chunk);
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (slot_.is_connected()) slot_.clear();
    engine_->Push(HttpClient::Engine::Op::kRemove, t_);
  }

 private:
  std::shared_ptr<HttpClient::Engine> engine_;
  std::shared_ptr<Transfer> t_;
  asio::cancellation_slot slot_;
  int status_ = 0;
  Headers headers_;
  std::string chunk_;
  bool closed_ = false;
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(options_)) {}

HttpClient::~HttpClient() { engine_->Stop(); }

asio::awaitable<base::Result<std::unique_ptr<HttpResponse>>> HttpClient::Do(
    HttpRequest request, asio::cancellation_slot cancel) {
  // The client may be destroyed while this waits: only locals are used after the first suspension.
  std::shared_ptr<Engine> engine = engine_;
  auto prepared = engine->Prepare(request);
  if (!prepared) co_return base::Fail(prepared.error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  if (cancel.is_connected()) {
    cancel.assign([weak_engine = std::weak_ptr<Engine>(engine),
                   weak_t = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
      auto e = weak_engine.lock();
      auto tr = weak_t.lock();
      if (e && tr) e->Push(Engine::Op::kCancel, tr);
    });
  }
  engine->Push(Engine::Op::kAdd, t);
  co_await AsyncWait(t, true, asio::use_awaitable);

  std::optional<base::Error> failure;
  {
    std::lock_guard lock(t->mu);
    if (!t->head_done) failure = t->error.value_or(base::Error("no reply head"));
  }
  if (failure) {
    if (cancel.is_connected()) cancel.clear();
    co_return base::Fail(base::Error(
        ErrRequestFailed, "http client: request failed: " + failure->message(), *failure));
  }
  co_return std::make_unique<Response>(std::move(engine), std::move(t), cancel);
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
