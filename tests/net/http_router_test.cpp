/*
 * Exercises the in-memory side of the HTTP layer without opening a socket. A test builds a Request
 * by hand, drives the coroutine to its end with base::RunSync, and then inspects what a
 * ResponseRecorder kept. The routing table tells handlers apart by the X-Route header that Named
 * sets. The other tests work on the header map, the request and the recorder directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.h"
#include "net/http.h"

namespace halyx::net {
namespace {

// The name is captured by value and read from the closure while the coroutine runs, so the stored
// Handler has to outlive the calls it started.
Handler Named(std::string name) {
  return [name](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Header().Set("X-Route", name);
    w.WriteHeader(200);
    (void)co_await w.Write(req.Method() + " " + name);
  };
}

TEST(HttpRouterTest, Table) {
  Router router;
  router.Handle("POST", "/mcp", Named("mcp"));
  router.Handle("GET", "/healthz", Named("healthz"));
  router.Handle("GET", "/multi", Named("multi-get"));
  router.Handle("PUT", "/multi", Named("multi-put"));

  struct Case {
    std::string method, target;
    int status;
    std::string route;  // X-Route of the handler that answered, empty for the router's own
    std::string allow;
  };
  // HEAD is served by a GET route, and Allow gains HEAD wherever GET is registered: /multi, with
  // GET and PUT, gives "GET, HEAD, PUT". Methods and paths match by exact case, and a trailing
  // slash makes another path.
  const std::vector<Case> cases = {
      {"POST", "/mcp", 200, "mcp", ""},
      {"POST", "/mcp?session=1", 200, "mcp", ""},
      {"GET", "/healthz", 200, "healthz", ""},
      {"HEAD", "/healthz", 200, "healthz", ""},
      {"GET", "/mcp", 405, "", "POST"},
      {"PUT", "/mcp", 405, "", "POST"},
      {"HEAD", "/mcp", 405, "", "POST"},
      {"POST", "/healthz", 405, "", "GET, HEAD"},
      {"DELETE", "/multi", 405, "", "GET, HEAD, PUT"},
      {"GET", "/metrics", 404, "", ""},
      {"GET", "/mcp/", 404, "", ""},
      {"GET", "/Healthz", 404, "", ""},
      {"post", "/mcp", 405, "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target, {}, "127.0.0.1:5000");
    ResponseRecorder rec;
    base::RunSync(router.Serve(req, rec));
    EXPECT_EQ(rec.Status(), c.status);
    EXPECT_EQ(rec.HeaderMap().Get("X-Route"), c.route);
    EXPECT_EQ(rec.HeaderMap().Get("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(rec.Body(), "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(rec.Body(), "Method Not Allowed\n");
    }
  }
}

TEST(HttpRouterTest, AsHandlerServesThroughRouter) {
  Router router;
  router.Handle("GET", "/readyz", Named("readyz"));
  Handler h = router.AsHandler();
  Request req("GET", "/readyz", {}, "");
  ResponseRecorder rec;
  base::RunSync(h(req, rec));
  EXPECT_EQ(rec.Body(), "GET readyz");
}

TEST(HttpHeadersTest, CaseInsensitiveMultiValued) {
  Headers h;
  h.Add("Mcp-Session-Id", "a");
  h.Add("mcp-session-id", "b");
  h.Add("Content-Type", "application/json");
  EXPECT_EQ(h.Get("MCP-SESSION-ID"), "a");
  EXPECT_EQ(h.Values("mcp-Session-ID"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");
  // Set drops both values that Add had stacked under this name, whatever their case, and leaves
  // one.
  h.Set("MCP-Session-Id", "c");
  EXPECT_EQ(h.Values("mcp-session-id"), (std::vector<std::string_view>{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HttpRequestTest, PathQueryAndInMemoryBody) {
  Request req("POST", "/mcp?a=1&b=2", {}, "[::1]:4000", "hello");
  EXPECT_EQ(req.Path(), "/mcp");
  EXPECT_EQ(req.Query(), "a=1&b=2");
  EXPECT_EQ(req.RemoteAddr(), "[::1]:4000");
  EXPECT_FALSE(req.ClientGone());

  // The limit is inclusive: five bytes fail with a limit of 4 and pass with 5. A separate request
  // takes the failing read, so req is still unread for the passing one.
  Request small("POST", "/mcp", {}, "", "hello");
  auto too_large = base::RunSync(small.ReadBody(4));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(base::Is(too_large.error(), ErrBodyTooLarge));

  auto exact = base::RunSync(req.ReadBody(5));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "hello");
}

TEST(HttpRecorderTest, RecordsStatusHeadersBodyAndFlushes) {
  ResponseRecorder rec;
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_FALSE(rec.WroteHeader());
  // The closure is a temporary that lives until this full statement ends, after RunSync has
  // returned; keeping the awaitable for later would leave its captures dangling.
  base::RunSync([&]() -> boost::asio::awaitable<void> {
    rec.Header().Set("Content-Type", "text/event-stream");
    rec.WriteHeader(202);
    rec.WriteHeader(500);  // only the first status counts
    (void)co_await rec.Write("data: 1\n\n");
    (void)co_await rec.Flush();
    (void)co_await rec.Write("data: 2\n\n");
    (void)co_await rec.Flush();
  }());
  EXPECT_EQ(rec.Status(), 202);
  EXPECT_EQ(rec.HeaderMap().Get("content-type"), "text/event-stream");
  EXPECT_EQ(rec.Body(), "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(rec.Flushes(), 2);
  // A snapshot holds the whole body as it stood at that flush, not the piece added since the last
  // one.
  EXPECT_EQ(rec.FlushedBodies(), (std::vector<std::string>{"data: 1\n\n", "data: 1\n\ndata: 2\n\n"}));
}

}  // namespace
}  // namespace halyx::net
