/*
 * Implements the header list, request, router and recorder that handlers work with, without
 * touching a socket itself. Router::Serve picks a handler by the path and method of a Request; the
 * handler can pull the body through ReadBody, from the in-memory string or from the BodySource,
 * and answers through a ResponseWriter. Header names are compared with EqualFold, while methods
 * and paths must match exactly.
 */
#include "net/http.h"

#include <algorithm>

#include "net/body_budget.h"

namespace halyx::net {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The new field goes to the end, so a replaced name loses its place in the order.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the stored field, so it must not be used after the list changes.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

Request::Request(std::string method, std::string target, Headers headers, std::string remote_addr,
                 std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_addr_(std::move(remote_addr)),
      body_(std::move(body)) {}

Request::Request(std::string method, std::string target, Headers headers, std::string remote_addr,
                 BodySource* source)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_addr_(std::move(remote_addr)),
      source_(source) {}

std::string_view Request::Path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = target_;
  size_t q = t.find('?');
  // Only the first "?" splits: "/a?x=1?y" has the query "x=1?y", while "/a?" and "/a" both give an
  // empty one.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

boost::asio::awaitable<base::Result<std::string>> Request::ReadBody(
    size_t limit, BodyReservation* reservation) {
  if (body_read_) co_return std::string();
  // Set before the read, so a failed attempt also uses up the body and the next call returns an
  // empty string as a success.
  body_read_ = true;
  if (source_ != nullptr) co_return co_await source_->ReadBody(limit, reservation);
  if (body_.size() > limit) co_return base::Fail(base::Error(ErrBodyTooLarge));
  // Checked after the limit, so an oversized body reserves nothing.
  if (reservation != nullptr && !reservation->Grow(body_.size())) {
    co_return base::Fail(base::Error(ErrBodyBudget));
  }
  co_return std::move(body_);
}

boost::asio::awaitable<void> WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // This copy lives in the coroutine frame, which keeps the bytes valid while Write is suspended.
  std::string body(text);
  body += '\n';
  (void)co_await w.Write(body);
}

void Router::Handle(std::string method, std::string path, Handler handler) {
  // A second call with the same method and path replaces the handler.
  routes_[std::move(path)][std::move(method)] = std::move(handler);
}

boost::asio::awaitable<void> Router::Serve(Request& req, ResponseWriter& w) const {
  auto path = routes_.find(req.Path());
  if (path == routes_.end()) {
    co_await WriteText(w, 404, "404 page not found");
    co_return;
  }
  const auto& methods = path->second;
  auto it = methods.find(req.Method());
  if (it == methods.end() && req.Method() == "HEAD") it = methods.find("GET");
  if (it != methods.end()) {
    co_await it->second(req, w);
    co_return;
  }
  std::vector<std::string> allowed;
  for (const auto& [method, handler] : methods) {
    allowed.push_back(method);
    // GET and POST routes give "GET, HEAD, POST" after sorting; the check keeps an explicit HEAD
    // route from being listed twice.
    if (method == "GET" && !methods.contains("HEAD")) allowed.push_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", std::move(allow));
  co_await WriteText(w, 405, "Method Not Allowed");
}

Handler Router::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { return Serve(req, w); };
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
}

boost::asio::awaitable<base::Status> ResponseRecorder::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
  co_return base::Ok();
}

boost::asio::awaitable<base::Status> ResponseRecorder::Flush() {
  WriteHeader(200);
  ++flushes_;
  // Stores the whole body so far, not just the new part: writing "a" and "b" with a Flush after
  // each records "a" and "ab".
  flushed_bodies_.push_back(body_);
  co_return base::Ok();
}

}  // namespace halyx::net
