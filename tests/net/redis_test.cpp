/*
 * Tests the Redis client from the bottom up: parsing, command encoding and URL handling run on
 * plain strings, and the client then talks to a real server process, to scripted TCP peers and to
 * servers that want a password or TLS. Simple tests go through Call, which blocks until one
 * command has finished. Tests about pooling, pipelining and shutdown spawn calls on io_contexts of
 * their own, because the client keeps its connections per context. The RedisClientTest fixture
 * shares one server between its tests through a static pointer. An error reply to a command comes
 * back as a value, while a failed connection, handshake or deadline comes back as an error.
 */
#include "net/redis.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "net/redis_server.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Type = RedisReply::Type;

// The deadline is an absolute time fixed when this runs, so each call needs a fresh one; a stored
// deadline would keep running down across later calls.
RedisClient::Deadline In(milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Blocks the calling thread until the command ends. RunSync gives the coroutine a context other
// than that of an earlier RunSync, so two Calls do not share a connection; tests that count
// connections depend on this.
base::Result<RedisReply> Call(RedisClient& c, std::vector<std::string> args,
                              milliseconds timeout = milliseconds(2000)) {
  return base::RunSync(c.Command(std::move(args), In(timeout)));
}

// A file that cannot be opened yields an empty string, so a missing PEM file shows up later as
// zero certificates and not here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- parsing ----

TEST(RedisReplyTest, ParsesEveryKind) {
  struct Case {
    std::string in;
    Type type;
    std::string str;
    int64_t integer;
    size_t elements;
  };
  // Both null forms, $-1 and *-1, become kNil, while $0 and *0 stay an empty bulk and an empty
  // array. The bulk "a\r\nb" has to be read by its length of 4, not up to the first line break.
  // Elements are counted at the top level only: the last case holds a bulk, an integer and a
  // nested array, which makes 3.
  const Case cases[] = {
      {"+OK\r\n", Type::kStatus, "OK", 0, 0},
      {"-ERR wrong\r\n", Type::kError, "ERR wrong", 0, 0},
      {":42\r\n", Type::kInteger, "", 42, 0},
      {":-1\r\n", Type::kInteger, "", -1, 0},
      {"$3\r\nfoo\r\n", Type::kBulk, "foo", 0, 0},
      {"$0\r\n\r\n", Type::kBulk, "", 0, 0},
      {"$4\r\na\r\nb\r\n", Type::kBulk, "a\r\nb", 0, 0},
      {"$-1\r\n", Type::kNil, "", 0, 0},
      {"*-1\r\n", Type::kNil, "", 0, 0},
      {"*0\r\n", Type::kArray, "", 0, 0},
      {"*3\r\n$1\r\na\r\n:1\r\n*1\r\n$-1\r\n", Type::kArray, "", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    size_t consumed = 0;
    // A second reply follows in the buffer, so the parser has to stop at the end of the first. For
    // ":42\r\n" consumed must be 5 although 12 bytes are there; a wrong count would misalign every
    // later reply on a connection.
    auto r = ParseRedisReply(c.in + "+NEXT\r\n", consumed);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // There are two layers: the outer result fails on malformed input, and the inner optional is
    // empty while the reply is still incomplete.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(consumed, c.in.size());
    EXPECT_EQ((*r)->type, c.type);
    EXPECT_EQ((*r)->str, c.str);
    EXPECT_EQ((*r)->integer, c.integer);
    EXPECT_EQ((*r)->elements.size(), c.elements);
  }
}

// The reply is 28 bytes long and is cut at 0 to 27 of them, which includes cuts inside a length
// line, between \r and \n, and inside the nested array. Each cut must mean "wait for more" and not
// an error, since TCP may split a reply anywhere.
TEST(RedisReplyTest, NeedsMoreBytesAtEveryCut) {
  const std::string whole = "*2\r\n$5\r\nhello\r\n*2\r\n:7\r\n+OK\r\n";
  for (size_t n = 0; n < whole.size(); ++n) {
    size_t consumed = 0;
    auto r = ParseRedisReply(whole.substr(0, n), consumed);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_FALSE(r->has_value()) << n;
  }
  size_t consumed = 0;
  auto r = ParseRedisReply(whole, consumed);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->elements[0].str, "hello");
  EXPECT_EQ((*r)->elements[1].elements[0].integer, 7);
}

TEST(RedisReplyTest, RejectsMalformedAndOversized) {
  std::string deep;
  // These 40 nested arrays are well formed once ":1\r\n" is appended, so that case can be refused
  // only for its depth.
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  // Each input must fail at once instead of asking for more bytes, or a caller would wait until
  // its deadline. "$3\r\nfooXY" has the right payload but no line break after it, the lengths of
  // 99999999999 are refused from the header alone, and the integer of twenty nines does not fit in
  // int64_t.
  const std::string cases[] = {
      "?what\r\n",      "\r\n",          ":12a\r\n",         ":\r\n",
      ":+5\r\n",        "$-2\r\n",       "$abc\r\n",         "$3\r\nfooXY",
      "*-7\r\n",        "*x\r\n",        "$99999999999\r\n", "*99999999999\r\n",
      ":99999999999999999999\r\n",       deep + ":1\r\n",    std::string(70000, 'a'),
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters so that a failure does not print the 70000-byte case.
    SCOPED_TRACE(c.substr(0, 40));
    size_t consumed = 0;
    EXPECT_FALSE(ParseRedisReply(c, consumed).has_value());
  }
}

// Lengths count bytes, so an argument with a line break inside needs no escaping: "a\r\nb" is sent
// as $4. An empty argument is still sent, as $0, and still counts towards the *4.
TEST(RedisReplyTest, EncodesCommandsAsBulkArrays) {
  EXPECT_EQ(EncodeRedisCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(EncodeRedisCommand({"SET", "k", "", "a\r\nb"}),
            "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$4\r\na\r\nb\r\n");
}

// ---- URLs ----

TEST(RedisURLTest, Parses) {
  struct Case {
    std::string url, host;
    uint16_t port;
    std::string user, password;
    int64_t db;
    bool tls;
  };
  // Missing parts fall back to localhost, port 6379 and database 0. Userinfo is percent-decoded,
  // so p%40ss becomes p@ss, and a leading colon means a password without a user name. The scheme
  // is matched without regard to case, IPv6 brackets are dropped from the host, and rediss is what
  // sets tls.
  const Case cases[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0, false},
      {"redis://10.0.0.5:6380/3", "10.0.0.5", 6380, "", "", 3, false},
      {"redis://:s3cret@h:1/", "h", 1, "", "s3cret", 0, false},
      {"redis://app:p%40ss@h", "h", 6379, "app", "p@ss", 0, false},
      {"rediss://cache.example:6390/15", "cache.example", 6390, "", "", 15, true},
      {"REDIS://[::1]:7000", "::1", 7000, "", "", 0, false},
      {"redis://", "localhost", 6379, "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->database, c.db);
    EXPECT_EQ(o->tls.has_value(), c.tls);
  }
}

TEST(RedisURLTest, RejectsWithoutRepeatingThePassword) {
  struct Case {
    std::string url, message;
  };
  // Ports must lie in 1 to 65535, so both 0 and 70000 are refused. The whole path after the first
  // slash is the database number, which is why "1/2" is quoted as one piece.
  const Case cases[] = {
      {"http://:hunter2@h", "invalid URL scheme \"http\" (want redis or rediss)"},
      {"redis://:hunter2@h:0", "invalid port \"0\""},
      {"redis://:hunter2@h:70000", "invalid port \"70000\""},
      {"redis://:hunter2@h/x", "invalid database number \"x\""},
      {"redis://:hunter2@h/-1", "invalid database number \"-1\""},
      {"redis://:hunter2@h/1/2", "invalid database number \"1/2\""},
      {"redis://:hunter2@h?db=1", "URL query and fragment are not supported"},
      {"", ""},
      {"redis://:hunter2@h h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_FALSE(o.has_value());
    // An empty message leaves the wording open; the case must still fail, and its error must still
    // not contain the password.
    if (!c.message.empty()) {
      EXPECT_EQ(o.error().message(), c.message);
    }
    EXPECT_EQ(o.error().message().find("hunter2"), std::string::npos);
  }
}

// ---- against a real server ----

class RedisClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The pointer is stored before Start is called, so
  // TearDownTestSuite frees the server even when starting it fails.
  static void SetUpTestSuite() {
    server_ = new testing::RedisServer();
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The path goes straight onto the server's URL, so "/3" selects database 3 and the default adds
  // nothing.
  static RedisOptions Options(const std::string& path = "") {
    auto o = ParseRedisURL(server_->URL() + path);
    EXPECT_TRUE(o.has_value());
    return *o;
  }
  static testing::RedisServer* server_;
};
testing::RedisServer* RedisClientTest::server_ = nullptr;

// The calls of one test, all on one io_context.
asio::awaitable<void> PingEvalAndEvalShaOn(RedisClient& c) {
  auto pong = co_await c.Ping(In(milliseconds(2000)));
  // ASSERT macros expand to a plain return, which a coroutine may not contain, so checks here are
  // EXPECTs followed by co_return where going on would read a missing value.
  EXPECT_TRUE(pong.has_value()) << pong.error().message();
  if (!pong) co_return;
  EXPECT_EQ(pong->type, Type::kStatus);
  EXPECT_EQ(pong->str, "PONG");

  // The three elements cover both ways of passing strings and the conversion of a Lua number: the
  // key and the argument come back as bulk strings, 7 as an integer.
  const std::string script = "return {KEYS[1], ARGV[1], 7}";
  std::vector<std::string> keys{"k"}, args{"v"};  // no braced temporaries inside co_await
  auto r = co_await c.Eval(script, std::move(keys), std::move(args), In(milliseconds(2000)));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) co_return;
  EXPECT_EQ(r->type, Type::kArray);
  EXPECT_EQ(r->elements.size(), 3u);
  if (r->elements.size() != 3u) co_return;
  EXPECT_EQ(r->elements[0].str, "k");
  EXPECT_EQ(r->elements[1].str, "v");
  EXPECT_EQ(r->elements[2].integer, 7);

  const std::string sha = "0000000000000000000000000000000000000000";
  std::vector<std::string> no_keys, no_args;
  auto missing = co_await c.EvalSha(sha, std::move(no_keys), std::move(no_args), In(milliseconds(2000)));
  // The server's refusal is itself a reply, so has_value() is true and IsError() tells it apart.
  // Callers have to check both.
  EXPECT_TRUE(missing.has_value());
  if (!missing) co_return;
  EXPECT_TRUE(missing->IsError());
  EXPECT_TRUE(missing->str.starts_with("NOSCRIPT")) << missing->str;
  // The error reply left the connection usable: the next call reuses it.
  auto again = co_await c.Ping(In(milliseconds(2000)));
  EXPECT_TRUE(again.has_value());
}

TEST_F(RedisClientTest, PingEvalAndEvalSha) {
  RedisClient c(Options());
  // One io_context for every call, as on an I/O thread: the connection is kept between them.
  base::RunSync(PingEvalAndEvalShaOn(c));
  // Ping, Eval, EvalSha and the second Ping make four calls over one connection attempt.
  EXPECT_EQ(c.ConnectAttempts(), 1u);
  // Another io_context (another thread) has connections of its own.
  EXPECT_TRUE(Call(c, {"PING"}).has_value());
  EXPECT_EQ(c.ConnectAttempts(), 2u);
}

TEST_F(RedisClientTest, SelectsTheDatabaseOfTheURL) {
  RedisClient db3(Options("/3"));
  RedisClient db0(Options("/0"));
  const std::string set = "redis.call('SET', KEYS[1], 'x') return 1";
  const std::string exists = "return redis.call('EXISTS', KEYS[1])";
  // Each RunSync opens a new connection, so the EXISTS call on db3 finds the key only if database
  // 3 is selected again on every connection, not just on the client's first.
  ASSERT_TRUE(base::RunSync(db3.Eval(set, {"selected"}, {}, In(milliseconds(2000)))).has_value());
  auto in3 = base::RunSync(db3.Eval(exists, {"selected"}, {}, In(milliseconds(2000))));
  auto in0 = base::RunSync(db0.Eval(exists, {"selected"}, {}, In(milliseconds(2000))));
  ASSERT_TRUE(in3 && in0);
  EXPECT_EQ(in3->integer, 1);
  EXPECT_EQ(in0->integer, 0);
}

TEST_F(RedisClientTest, ManyConcurrentCallsShareABoundedPool) {
  RedisOptions o = Options();
  o.max_connections = 3;
  RedisClient c(o);
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < 60; ++i) {
    asio::co_spawn(ioc, c.Command({"PING"}, In(milliseconds(5000))),
                   [&](std::exception_ptr e, base::Result<RedisReply> r) {
                     if (!e && r && r->str == "PONG") ++ok;
                   });
  }
  // Returns once no work is left, so a connection kept idle in the pool must not leave an
  // operation pending, or this would never come back.
  ioc.run();
  EXPECT_EQ(ok, 60);
  // An upper bound and not an exact count, because calls may also be pipelined on a connection and
  // need fewer than three.
  EXPECT_LE(c.ConnectAttempts(), 3u);
}

TEST_F(RedisClientTest, CallsFromManyThreads) {
  RedisClient c(Options());
  // Atomic because four threads add to it: 4 times 25 calls make the 100 expected below.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (auto r = Call(c, {"PING"}); r && r->str == "PONG") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
}

// Close is called twice to check that repeating it does no harm. A later call must get the closed
// error instead of opening a new connection.
TEST_F(RedisClientTest, ClosedClientRefusesCalls) {
  RedisClient c(Options());
  ASSERT_TRUE(Call(c, {"PING"}).has_value());
  c.Close();
  c.Close();
  auto r = Call(c, {"PING"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: client closed");
}

// Like the gateway: long-running contexts on their own threads, each with its own connections;
// the client closed and destroyed while they keep running, with a call still waiting for a slot.
TEST_F(RedisClientTest, ClosedWhileContextsOnSeveralThreadsKeepRunning) {
  RedisOptions o = Options();
  o.max_connections = 1;
  o.max_pipelined = 1;  // so that a second call waits instead of queueing on the connection
  // Held by pointer so that the test can destroy the client while both contexts go on running.
  auto c = std::make_unique<RedisClient>(o);
  asio::io_context a, b;
  // Without the guards, run() would return as soon as a context had nothing to do, and its thread
  // would end before any call was spawned.
  auto guard_a = asio::make_work_guard(a), guard_b = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });

  std::atomic<int> ok{0}, refused{0}, done{0};
  auto spawn = [&](asio::io_context& ioc, milliseconds timeout) {
    asio::co_spawn(ioc, c->Command({"PING"}, In(timeout)),
                   [&](std::exception_ptr e, base::Result<RedisReply> r) {
                     if (!e && r && r->str == "PONG") ++ok;
                     if (!e && !r && r.error().message() == "redis: client closed") ++refused;
                     // Counted last, so that once the main thread sees the expected number in
                     // done, the matching ok and refused counts are already in.
                     ++done;
                   });
  };
  // Odd i goes to a and even i to b, ten calls each; 5 seconds leaves room for them to run one at
  // a time on each connection.
  for (int i = 0; i < 20; ++i) spawn(i % 2 ? a : b, milliseconds(5000));
  while (done.load() < 20) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(c->ConnectAttempts(), 2u);  // one per context, kept between calls

  // A call that holds context a's only connection for a while, and one that waits behind it.
  asio::co_spawn(a, c->Command({"BLPOP", "nothing-here", "0.3"}, In(milliseconds(5000))),
                 [&](std::exception_ptr, base::Result<RedisReply>) { ++done; });
  spawn(a, milliseconds(5000));
  // Gives both calls time to start. BLPOP blocks for up to 0.3 seconds, so Close at about 50 ms
  // arrives while it holds the connection and the PING is still waiting.
  std::this_thread::sleep_for(milliseconds(50));
  c->Close();
  // The BLPOP may still be running here, so a call in progress must not depend on the client
  // object staying alive.
  c.reset();
  while (done.load() < 22) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(refused.load(), 1);  // the waiting call was told, not left to its deadline

  // The guards must go before the joins; with them in place run() would not return and join would
  // hang.
  guard_a.reset();
  guard_b.reset();
  ta.join();
  tb.join();
}

TEST(RedisClientFailureTest, RefusedConnectionIsAnError) {
  auto o = ParseRedisURL("redis://127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(o);
  RedisClient c(*o);
  auto r = Call(c, {"PING"});
  ASSERT_FALSE(r.has_value());
  // The error has to name the failed step and the address that was dialled.
  EXPECT_NE(r.error().message().find("connect 127.0.0.1:"), std::string::npos) << r.error().message();
}

// A peer that accepts and then either stays silent or answers with `reply`.
class FakePeer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so URL() is valid and a client may connect before the thread reaches
  // accept.
  explicit FakePeer(std::string reply) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      boost::system::error_code ec;
      // One connection is served, and the destructor joins this thread, so a test using this class
      // has to connect once.
      auto sock = acceptor_.accept(ec);
      if (ec) return;
      char buf[256];
      // The request is read but not looked at; the reply is the same whatever was sent.
      sock.read_some(asio::buffer(buf), ec);
      if (!reply.empty()) asio::write(sock, asio::buffer(reply), ec);
      // Hold the connection until the client gives up.
      sock.read_some(asio::buffer(buf), ec);
    });
  }
  // The client has connected and gone by now, so the thread has ended or is about to.
  ~FakePeer() { thread_.join(); }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // The order of the members matters: acceptor_ is built from ioc_, and the thread, which uses
  // acceptor_, is started last in the constructor's body. The calls are blocking, so ioc_ is never
  // run.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(RedisClientFailureTest, SilentServerHitsTheDeadline) {
  // Declared before the client, so it is destroyed after it and the join finds the connection
  // closed.
  FakePeer peer("");
  RedisClient c(*ParseRedisURL(peer.URL()));
  auto start = std::chrono::steady_clock::now();
  auto r = Call(c, {"PING"}, milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // The lower bound leaves 10 ms of slack under the 100 ms deadline. The upper bound stays below
  // Call's default of 2 seconds, so passing shows that the given deadline ended the call.
  EXPECT_GE(took, milliseconds(90));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(RedisClientFailureTest, GarbageReplyIsAnError) {
  // The header promises 5 bytes, "abcde", so "fg" stands where the closing line break must be.
  FakePeer peer("$5\r\nabcdefgh\r\n");
  RedisClient c(*ParseRedisURL(peer.URL()));
  auto r = Call(c, {"PING"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "redis: malformed bulk reply");
}

// A peer that answers nothing until all `n` ECHO requests have arrived on its one connection,
// then answers them in order: only a client that writes calls back to back gets replies.
TEST(RedisClientPipelineTest, ConcurrentCallsShareOneConnectionInOrder) {
  asio::io_context peer_ioc;
  asio::ip::tcp::acceptor acceptor(peer_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  constexpr int kCalls = 5;
  std::string expected, replies;
  for (int i = 0; i < kCalls; ++i) {
    expected += EncodeRedisCommand({"ECHO", "m" + std::to_string(i)});
    // The fixed length $2 is right while i has one digit, so kCalls must not go above 10.
    replies += fmt::format("$2\r\nm{}\r\n", i);
  }
  std::thread peer([&] {
    boost::system::error_code ec;
    auto sock = acceptor.accept(ec);
    if (ec) return;
    std::string got(expected.size(), '\0');
    // Returns only when the bytes of all five requests are in, or on an error. A client that
    // waited for one reply before sending the next request would stall here until its calls timed
    // out.
    asio::read(sock, asio::buffer(got), ec);
    if (!ec && got == expected) asio::write(sock, asio::buffer(replies), ec);
    char buf[64];
    sock.read_some(asio::buffer(buf), ec);  // until the client goes
  });

  RedisOptions o = *ParseRedisURL("redis://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  // With one connection allowed, the calls can overlap only by being pipelined; max_pipelined
  // keeps its default, which has to admit all five.
  o.max_connections = 1;
  std::vector<std::string> got(kCalls);
  {
    RedisClient c(o);
    asio::io_context ioc;  // gone before the peer is joined: its connection closes with it
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(ioc, c.Command({"ECHO", "m" + std::to_string(i)}, In(milliseconds(3000))),
                     [&got, i](std::exception_ptr e, base::Result<RedisReply> r) {
                       // Failures are stored as text too, so the comparison at the end shows what
                       // went wrong for that call.
                       got[i] = e ? "exception" : r ? r->str : r.error().message();
                     });
    }
    ioc.run();
    EXPECT_EQ(c.ConnectAttempts(), 1u);
  }
  peer.join();
  // Each slot belongs to one caller, so a reply handed to the wrong call fails here even if all
  // five arrived.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
}

TEST(RedisClientAuthTest, PasswordProtectedServer) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start({"--requirepass", "s3cret"}));
  struct Case {
    std::string userinfo;
    bool ok;
    std::string error_part;
  };
  // A password without a user and the user "default" must both log in. A wrong password fails the
  // call itself, with the step and the server's error code in the message.
  const Case cases[] = {
      {":s3cret", true, ""},
      {"default:s3cret", true, ""},
      {":wrong", false, "redis: AUTH: WRONGPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    RedisClient client(*ParseRedisURL(server.URL(c.userinfo)));
    auto r = Call(client, {"PING"});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->str : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->str, "PONG");
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.error_part)) << r.error().message();
    }
  }
  // Without credentials the connection is still made and PING is answered, so NOAUTH arrives as an
  // error reply, unlike the failed result for a wrong password.
  RedisClient anonymous(*ParseRedisURL(server.URL()));
  auto r = Call(anonymous, {"PING"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsError());
  EXPECT_TRUE(r->str.starts_with("NOAUTH")) << r->str;
}

TEST(RedisClientTLSTest, TLSOnlyServer) {
  testing::RedisServer server;
  testing::TestCerts certs, other;
  ASSERT_TRUE(testing::MakeCerts(server.dir(), "IP:127.0.0.1", certs));
  // The prefix keeps the second set of files from overwriting the first in the same directory.
  ASSERT_TRUE(testing::MakeCerts(server.dir(), "IP:127.0.0.1", other, "other-"));
  ASSERT_TRUE(server.Start(testing::TLSArgs(certs), /*tls_only=*/true));

  auto roots = ParsePEMCertificates(ReadAll(certs.ca));
  ASSERT_EQ(roots.size(), 1u);
  auto otherRoots = ParsePEMCertificates(ReadAll(other.ca));
  const std::string port = std::to_string(server.port());

  struct Case {
    std::string name, url;
    std::optional<RedisTLS> tls;
    std::string error_part;  // empty: PING answers
  };
  // The certificate names just the IP 127.0.0.1. "localhost" reaches the same server with the
  // right CA, so it fails on the name alone, and the case with the other CA uses the right
  // address, so it fails on trust alone.
  const std::vector<Case> cases = {
      {"trusted CA, IP in the certificate", "redis://127.0.0.1:" + port, RedisTLS{roots}, ""},
      {"name not in the certificate", "redis://localhost:" + port, RedisTLS{roots},
       "redis: tls handshake with localhost:"},
      {"another CA", "redis://127.0.0.1:" + port, RedisTLS{otherRoots}, "redis: tls handshake"},
      {"system roots from rediss", "rediss://127.0.0.1:" + port, std::nullopt, "redis: tls handshake"},
      {"plain text to a TLS port", "redis://127.0.0.1:" + port, std::nullopt, "redis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o);
    // Without a value the setting from the URL stays: none for redis, system roots for rediss.
    if (c.tls) o->tls = c.tls;
    RedisClient client(*o);
    auto r = Call(client, {"PING"}, milliseconds(1000));
    if (c.error_part.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->str, "PONG");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error_part)) << r.error().message();
    }
  }
}

TEST(PEMTest, KeepsCertificatesOnly) {
  auto dir = testing::MakeTempDir("halyx-pem");
  testing::TestCerts a, b;
  ASSERT_TRUE(testing::MakeCerts(dir, "DNS:a.example", a, "a-"));
  ASSERT_TRUE(testing::MakeCerts(dir, "DNS:b.example", b, "b-"));
  const std::string bad = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  // Four blocks go in and two are counted. The key is skipped, the bad block is not counted
  // despite its certificate markers, and the certificate after it is still found.
  EXPECT_EQ(ParsePEMCertificates(ReadAll(a.ca) + ReadAll(a.key) + bad + ReadAll(b.cert)).size(), 2u);
  EXPECT_TRUE(ParsePEMCertificates(ReadAll(a.key)).empty());
  EXPECT_TRUE(ParsePEMCertificates("no pem here").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyx::net
