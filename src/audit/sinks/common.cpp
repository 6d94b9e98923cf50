/*
 * Gives the sinks a coroutine sleep that respects a deadline and can be told apart by its result
 * (waited, cut short or cancelled), and the reason phrases for common HTTP status codes. The two
 * are independent and keep no state.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/sinks/pending.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on coroutine frames

namespace halyx::sinks {

namespace asio = boost::asio;

asio::awaitable<base::Status> WaitUntil(std::chrono::steady_clock::time_point until,
                                        Deadline deadline) {
  // The timer runs to the earlier of the two times. With until 30 s away and the deadline 10 s
  // away, it sleeps 10 s and then fails with ErrDeadlineExceeded; when both are equal the wait
  // counts as complete.
  const bool cut = deadline < until;
  asio::steady_timer timer(co_await asio::this_coro::executor, cut ? deadline : until);
  // as_tuple hands the wait's error back as a value instead of throwing it, so an interrupted wait
  // becomes ErrCanceled below.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail(base::Error(ErrCanceled));
  if (cut) co_return base::Fail(base::Error(ErrDeadlineExceeded));
  co_return base::Ok();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes outside the table give an empty text, so a caller that prints it must cope with having
    // only the number.
    default: return "";
  }
}

}  // namespace halyx::sinks
