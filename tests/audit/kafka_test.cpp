// The Kafka sink against librdkafka's mock cluster (the real wire protocol on 127.0.0.1): what it
// produces is consumed back and compared; outages, refusals and TLS failures on the way.
#include "audit/sinks/kafka.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.h"
#include "net/redis_server.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"

namespace halyx::sinks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ConsumeAll;
using testsupport::KafkaMockCluster;

constexpr int16_t kProduceApi = 0;  // the Produce request's API key

// Without a further separator, at is npos and the length at - start is larger than the rest, so
// substr takes everything left. "a:1,b:2" gives two parts, and an empty string gives one empty
// part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Builds one newline-ended JSON line whose number comes last, so lineNumber can find it from the
// end. An empty session leaves the session_id key out altogether, which is how the tests get
// records without a key. The session is inserted unescaped, so it must hold no quotes or
// backslashes.
std::string auditLine(int n, const std::string& session) {
  std::string line =
      "{\"ts\":\"2026-12-15T10:00:00Z\",\"request_id\":\"r" + std::to_string(n) + "\"";
  if (!session.empty()) line += ",\"session_id\":\"" + session + "\"";
  return line + ",\"n\":" + std::to_string(n) + "}\n";
}

// The number in a line made by auditLine.
int lineNumber(const std::string& value) {
  // The search runs from the end, and the 4 added below skips the characters of "n": itself. atoi
  // stops at the closing brace, so a line ending in "n":17} gives 17. The value must come from
  // auditLine, as a missing marker is not handled.
  auto at = value.rfind("\"n\":");
  return std::atoi(value.c_str() + at + 4);
}

// Gives each test a two-thread pool and the steps for driving a sink: Entry fills in the smallest
// configuration, Make builds the sink, FlushFor runs a flush to its end and Dropped reads the loss
// counter. The pool is a member, so it outlives the sinks that the test bodies hold as locals.
class KafkaSinkTest : public ::testing::Test {
 protected:
  // Only the type, brokers and topic are set; whatever a test does not change afterwards keeps its
  // configuration default, and several tests depend on those defaults.
  config::AuditSink Entry(const std::string& bootstraps, const std::string& topic) {
    config::AuditSink e;
    e.Type = "kafka";
    e.Brokers = split(bootstraps, ',');
    e.Topic = topic;
    return e;
  }
  std::shared_ptr<Sink> Make(const config::AuditSink& e) {
    auto s = NewKafkaSink(e, Deps{{}, &pool_, nullptr});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    // A failed build has already failed the expectation above; the null returned here is why
    // callers assert on the sink before using it.
    return s ? *s : nullptr;
  }
  base::Status FlushFor(Sink& s, std::chrono::milliseconds d) {
    // Flush takes a point in time, not a length, so the deadline is worked out afresh at each
    // call. RunSync blocks the test thread until the coroutine has finished.
    return base::RunSync(s.Flush(std::chrono::steady_clock::now() + d));
  }
  // Casting to a reference throws std::bad_cast if the sink does not implement DropReporter, which
  // ends the test with an error and not with a false zero.
  uint64_t Dropped(Sink& s) { return dynamic_cast<DropReporter&>(s).DroppedRecords(); }

  boost::asio::thread_pool pool_{2};
};

TEST_F(KafkaSinkTest, DeliversEveryLineWithHeadersAndKeyInOrderPerPartition) {
  KafkaMockCluster mc(3);
  mc.CreateTopic("audit", 3);
  auto sink = Make(Entry(mc.bootstraps(), "audit"));
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->Name(), "kafka");
  const std::vector<std::string> sessions{"alpha", "beta", "gamma", "delta", ""};
  const int n = 60;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(sink->Push(auditLine(i, sessions[i % 5])));
  auto st = FlushFor(*sink, 10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(FlushFor(*sink, 1s));  // nothing left: succeeds at once

  auto got = ConsumeAll(mc.bootstraps(), "audit", 3, n);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  // The buffer starts zeroed and gethostname is given one byte less, so even a name that fills it
  // stays terminated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::map<std::string, int32_t> partition_of;
  // Holds the highest line number seen so far in each partition. Kafka keeps order inside a
  // partition and not across partitions, so numbers are compared with the previous one from the
  // same partition and with no other.
  std::map<int32_t, int> last;
  std::vector<bool> seen(n);
  for (const auto& r : got) {
    int num = lineNumber(r.value);
    ASSERT_FALSE(seen[num]) << "duplicate " << num;
    seen[num] = true;
    EXPECT_EQ(r.value, auditLine(num, sessions[num % 5]));
    EXPECT_EQ(r.value.back(), '\n');
    const std::string& session = sessions[num % 5];
    if (session.empty()) {
      EXPECT_FALSE(r.key.has_value());
    } else {
      ASSERT_TRUE(r.key.has_value());
      EXPECT_EQ(*r.key, session);
      // emplace keeps the first partition recorded for a session, so each later record is compared
      // with that one. A key that moved between partitions would lose the order of its session.
      auto [it, fresh] = partition_of.emplace(session, r.partition);
      EXPECT_EQ(it->second, r.partition) << "key " << session << " changed partition";
    }
    if (last.count(r.partition)) {
      EXPECT_GT(num, last[r.partition]) << "reordered";
    }
    last[r.partition] = num;
    std::vector<std::pair<std::string, std::string>> want_headers{
        {"halyx-version", "0.6.0"},
        {"halyx-schema", "1"},
        {"halyx-host", host},
        {"Content-Type", "application/json"}};
    EXPECT_EQ(r.headers, want_headers);
  }
  EXPECT_EQ(Dropped(*sink), 0u);
  EXPECT_TRUE(sink->Close());
}

TEST_F(KafkaSinkTest, AFullDefaultBatchGoesOutWellWithinTheDefaultInterval) {
  KafkaMockCluster mc(3);
  mc.CreateTopic("load", 6);
  auto sink = Make(Entry(mc.bootstraps(), "load"));
  ASSERT_TRUE(sink);
  // Lines of a realistic size: 5000 of them stay under the default 1,000,000-byte capacity.
  const std::string pad(120, 'p');
  // The longest line is 199 bytes: 76 for the fixed text and the two four-digit numbers, and 123
  // for the session of s, two digits and 120 pad characters. 5000 such lines make 995,000 bytes at
  // most, so neither the line count nor the byte capacity refuses a push.
  std::vector<std::string> lines;
  for (int n = 0; n < 5000; ++n) lines.push_back(auditLine(n, "s" + std::to_string(n % 50) + pad));
  // The lines were built beforehand so that t0 to t1 measures the pushes alone and t1 to t2 the
  // flush alone. Both figures are recorded as test properties, but just the flush time is held to
  // a limit, as the push time depends too much on the machine.
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& l : lines) ASSERT_TRUE(sink->Push(l));
  auto t1 = std::chrono::steady_clock::now();
  auto st = FlushFor(*sink, 5s);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(st) << st.error().message();
  auto push_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 5000;
  auto flush_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count();
  RecordProperty("push_ns_per_line", static_cast<int>(push_ns));
  RecordProperty("flush_ms_5000_lines", static_cast<int>(flush_ms));
  EXPECT_LT(flush_ms, 2500);
  EXPECT_EQ(ConsumeAll(mc.bootstraps(), "load", 6, 5000).size(), 5000u);
  EXPECT_EQ(Dropped(*sink), 0u);
}

TEST_F(KafkaSinkTest, EveryCompressionRoundTrips) {
  KafkaMockCluster mc(1);
  for (const std::string codec : {"", "none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    // Each codec writes to a topic of its own, so the 20 records read back cannot be left over
    // from the previous round. The empty codec is the unset setting and needs a word of its own in
    // the topic name.
    const std::string topic = "codec-" + (codec.empty() ? std::string("default") : codec);
    mc.CreateTopic(topic, 1);
    auto e = Entry(mc.bootstraps(), topic);
    e.Compression = codec;
    auto sink = Make(e);
    ASSERT_TRUE(sink);
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "s")));
    auto st = FlushFor(*sink, 10s);
    ASSERT_TRUE(st) << st.error().message();
    auto got = ConsumeAll(mc.bootstraps(), topic, 1, 20);
    ASSERT_EQ(got.size(), 20u);
    // With one partition the records come back in the order they were pushed, so the index can
    // serve as the line number.
    for (int n = 0; n < 20; ++n) EXPECT_EQ(got[n].value, auditLine(n, "s"));
    EXPECT_TRUE(sink->Close());
  }
}

// The sink is taken by value so that the coroutine frame keeps it alive while suspended. The
// status is written through a plain pointer, so its target must exist until the coroutine ends.
boost::asio::awaitable<void> flushInto(std::shared_ptr<Sink> sink, Deadline deadline,
                                      base::Status* out) {
  *out = co_await sink->Flush(deadline);
}

TEST_F(KafkaSinkTest, OverlappingFlushesEachSendTheirOwnLines) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("overlap", 1);
  auto sink = Make(Entry(mc.bootstraps(), "overlap"));
  ASSERT_TRUE(sink);
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  // Both flushes run on this one thread and can alternate only where they suspend. run returns
  // once both coroutines are done, so the two statuses are complete, and still in scope, when they
  // are read.
  boost::asio::io_context ioc;
  base::Status first, second;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  boost::asio::co_spawn(ioc, flushInto(sink, deadline, &first), boost::asio::detached);
  boost::asio::co_spawn(ioc, flushInto(sink, deadline, &second), boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Neither status says which flush carried which line, so the topic is the proof: ten records, in
  // order and without repeats, however the two divided the work.
  auto got = ConsumeAll(mc.bootstraps(), "overlap", 1, 10);
  ASSERT_EQ(got.size(), 10u);
  for (int n = 0; n < 10; ++n) EXPECT_EQ(lineNumber(got[n].value), n);
}

TEST_F(KafkaSinkTest, PartitionStrategies) {
  struct Case {
    std::string strategy;
    int64_t batch_lines;
    int flushes;
    size_t chunk;  // consecutive lines that share a partition
  };
  // The round_robin row sends 12 lines in one flush and expects a new partition for each line. The
  // sticky row sends three flushes of 4 lines, each filling the batch limit of 4, and expects the
  // partition to change once per batch.
  const std::vector<Case> cases{{"round_robin", 100, 1, 1}, {"sticky", 4, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    KafkaMockCluster mc(1);
    mc.CreateTopic("rr", 3);
    auto e = Entry(mc.bootstraps(), "rr");
    e.PartitionStrategy = c.strategy;
    e.FlushBatchLines = c.batch_lines;
    auto sink = Make(e);
    ASSERT_TRUE(sink);
    // One chunk of lines first, flushed, lets the producer learn the partitions' leaders (until it
    // has, the partitioner skips a partition it knows no leader for).
    for (size_t i = 0; i < c.chunk; ++i) {
      // Numbers from 100 up mark the warm-up lines, so the check below can leave them out. All
      // lines share the session "same": a partitioner that went by the key would put them all in
      // one partition and fail the test.
      ASSERT_TRUE(sink->Push(auditLine(100 + static_cast<int>(i), "same")));
    }
    ASSERT_TRUE(FlushFor(*sink, 10s));
    int n = 0;
    for (int f = 0; f < c.flushes; ++f) {
      for (int i = 0; i < 12 / c.flushes; ++i, ++n) ASSERT_TRUE(sink->Push(auditLine(n, "same")));
      auto st = FlushFor(*sink, 10s);
      ASSERT_TRUE(st) << st.error().message();
    }
    // The warm-up lines are in the topic too, so 13 records are expected for round_robin and 16
    // for sticky.
    const size_t want = 12 + c.chunk;
    auto got = ConsumeAll(mc.bootstraps(), "rr", 3, want);
    ASSERT_EQ(got.size(), want);
    // Indexed by line number, because records read from three partitions do not arrive in the
    // order they were pushed. A line that never came back would keep -1, which is no partition.
    std::vector<int32_t> part(12, -1);
    for (const auto& r : got) {
      if (const int line = lineNumber(r.value); line < 12) part[line] = r.partition;
    }
    // Runs of at most `chunk` lines share a partition, and each run takes the next partition.
    // (Where the first run starts depends on how often the producer asked for the very first
    // record's partition while it still learnt the leaders.)
    size_t run = 1, runs = 1;
    for (size_t i = 1; i < 12; ++i) {
      if (part[i] == part[i - 1]) {
        ++run;
      } else {
        EXPECT_EQ(part[i], (part[i - 1] + 1) % 3) << "line " << i;
        run = 1;
        ++runs;
      }
      EXPECT_LE(run, c.chunk) << "line " << i;
    }
    // The extra run allows for a first run that is cut short. For sticky, runs of 2, 4, 4 and 2
    // lines make four, one more than 12 / 4.
    EXPECT_LE(runs, 12 / c.chunk + 1);
    EXPECT_TRUE(sink->Close());
  }
}

TEST_F(KafkaSinkTest, BrokersDownKeepLinesThenDeliverInOrder) {
  KafkaMockCluster mc(2);
  mc.CreateTopic("down", 2);
  auto e = Entry(mc.bootstraps(), "down");
  auto sink = Make(e);
  ASSERT_TRUE(sink);
  int n = 0;
  for (; n < 10; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "s" + std::to_string(n % 3))));
  // This flush connects the producer and delivers the first 10 lines, so the counts in the later
  // errors cover just the lines pushed after the brokers went away.
  ASSERT_TRUE(FlushFor(*sink, 10s));

  mc.SetBrokers(false, 2);
  for (; n < 30; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "s" + std::to_string(n % 3))));
  auto started = std::chrono::steady_clock::now();
  auto st = FlushFor(*sink, 800ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("20 of 20 records not delivered"));
  // The deadline was 800 ms; the remaining 700 ms are slack for a busy machine, while a flush that
  // waited for the brokers would still be caught.
  EXPECT_LT(took, 1500ms) << "the flush overran its deadline";
  // Lines pushed while the brokers are away queue behind the undelivered ones.
  for (; n < 40; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "s" + std::to_string(n % 3))));
  st = FlushFor(*sink, 500ms);
  ASSERT_FALSE(st);
  // The count takes in what earlier flushes left: 20 lines from the first outage flush and the 10
  // pushed since. A failed flush therefore neither loses lines nor counts them as dropped.
  EXPECT_THAT(st.error().message(), HasSubstr("30 of 30 records not delivered"));

  mc.SetBrokers(true, 2);
  // Five more lines join the 30 waiting, so one successful flush has to deliver 35, the oldest
  // first.
  for (; n < 45; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "s" + std::to_string(n % 3))));
  st = FlushFor(*sink, 15s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Dropped(*sink), 0u);

  auto got = ConsumeAll(mc.bootstraps(), "down", 2, 45);
  ASSERT_EQ(got.size(), 45u);
  std::map<int32_t, int> last;
  std::vector<int> count(45);
  for (const auto& r : got) {
    int num = lineNumber(r.value);
    ++count[num];
    if (last.count(r.partition)) {
      EXPECT_GT(num, last[r.partition]) << "reordered";
    }
    last[r.partition] = num;
  }
  // One record for each of the 45 lines: a 0 here would be a lost line and a 2 a line sent again
  // after it had been stored.
  EXPECT_EQ(count, std::vector<int>(45, 1));
  EXPECT_TRUE(sink->Close());
}

// Flushes until one succeeds (the producer keeps what a deadline left with it); false when none
// did within `tries`.
bool flushUntilDelivered(Sink& s, std::chrono::milliseconds each, int tries) {
  // Every try gets a new deadline, so the longest wait is about each times tries: 20 ms and 200
  // tries allow some 4 seconds.
  for (int i = 0; i < tries; ++i) {
    if (base::RunSync(s.Flush(std::chrono::steady_clock::now() + each))) return true;
  }
  return false;
}

std::vector<int> consumedNumbers(const std::string& bootstraps, const std::string& topic,
                                 size_t want) {
  std::vector<int> nums;
  // Reads partition 0 of a one-partition topic, where the order read is the order stored.
  // Comparing the result with upTo(n) thus checks for loss, repeats and reordering in one step.
  for (const auto& r : ConsumeAll(bootstraps, topic, 1, want)) nums.push_back(lineNumber(r.value));
  return nums;
}

std::vector<int> upTo(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// Twenty producers one after another, in every other run with a broker that answers only after
// the flush deadline (the first flushes' connection set-up included): what a producer still
// holds at a deadline is neither lost nor sent twice.
TEST_F(KafkaSinkTest, TwentyRunsWithoutFaultDeliverEveryLineOnce) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("once", 1);
  int n = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The -1 applies the delay to all brokers. In odd runs an answer takes 30 ms against a flush
    // deadline of 20 ms, so a flush can run out while its request is still under way, and a later
    // one has to collect the result without sending the lines again.
    rd_kafka_mock_broker_set_rtt(mc.get(), -1, run % 2 == 1 ? 30 : 0);
    auto sink = Make(Entry(mc.bootstraps(), "once"));
    ASSERT_TRUE(sink);
    for (int flush = 0; flush < 2; ++flush) {
      // n runs on through all producers, giving 20 × 2 × 5 = 200 distinct numbers, so a single
      // comparison at the end covers every run.
      for (int i = 0; i < 5; ++i, ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
      ASSERT_TRUE(flushUntilDelivered(*sink, 20ms, 200));
    }
    EXPECT_EQ(Dropped(*sink), 0u);
    EXPECT_TRUE(sink->Close());
  }
  // The delay would slow the consumer's requests as well, so it is lifted before the topic is
  // read.
  rd_kafka_mock_broker_set_rtt(mc.get(), -1, 0);
  EXPECT_EQ(consumedNumbers(mc.bootstraps(), "once", static_cast<size_t>(n)), upTo(n));
}

// The first request after the broker came back is stored but answered after the flush deadline:
// it stays with the producer, and no line is stored twice.
TEST_F(KafkaSinkTest, OutageThenRecoveryDeliversEachLineOnce) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("back", 1);
  auto sink = Make(Entry(mc.bootstraps(), "back"));
  ASSERT_TRUE(sink);
  int n = 0;
  for (; n < 10; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  ASSERT_TRUE(FlushFor(*sink, 10s));

  mc.SetBrokers(false, 1);
  for (; n < 20; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  auto st = FlushFor(*sink, 300ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("10 of 10 records not delivered"));

  // Queues one answer for broker 1: success, but 1500 ms late. It must be in place before the
  // broker returns, so that the first Produce request after the outage is the one that takes it.
  ASSERT_EQ(rd_kafka_mock_broker_push_request_error_rtts(mc.get(), 1, kProduceApi, 1,
                                                         RD_KAFKA_RESP_ERR_NO_ERROR, 1500),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  mc.SetBrokers(true, 1);
  for (; n < 25; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  // The deadline is as long as the delayed answer, and the producer has to reconnect before it can
  // send, so the flush ends first. All 15 lines, 10 from the outage and 5 new, count as
  // undelivered although the broker may have stored them.
  st = FlushFor(*sink, 1500ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("15 of 15 records not delivered"));
  ASSERT_TRUE(flushUntilDelivered(*sink, 2s, 5));

  // Sending the unanswered lines again as new records would show up here as repeated numbers.
  EXPECT_EQ(consumedNumbers(mc.bootstraps(), "back", static_cast<size_t>(n)), upTo(n));
  EXPECT_EQ(Dropped(*sink), 0u);
  EXPECT_TRUE(sink->Close());
}

TEST_F(KafkaSinkTest, ProduceErrorsBeyondRetriesRequeueThenDeliver) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("errs", 1);
  auto e = Entry(mc.bootstraps(), "errs");
  // Keeps the producer's own retries few, so that the errors queued below outlast them and the
  // failure reaches the sink.
  e.Retry.MaxAttempts = 2;
  auto sink = Make(e);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Push(auditLine(0, "")));
  ASSERT_TRUE(FlushFor(*sink, 10s));  // the topic's metadata is known from here on

  rd_kafka_mock_push_request_errors(mc.get(), kProduceApi, 3,
                                    RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                    RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                    RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  for (int n = 1; n < 6; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  auto st = FlushFor(*sink, 10s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("5 of 5 records not delivered"));
  // These lines are pushed behind the five that failed, and the final check of 0 to 8 in order
  // shows that the failed ones kept their place at the front.
  for (int n = 6; n < 9; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  st = FlushFor(*sink, 10s);
  ASSERT_TRUE(st) << st.error().message();

  auto got = ConsumeAll(mc.bootstraps(), "errs", 1, 9);
  ASSERT_EQ(got.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(lineNumber(got[i].value), i);
  EXPECT_EQ(Dropped(*sink), 0u);
}

TEST_F(KafkaSinkTest, RecordsRefusedAsTooLargeAreDroppedWhileTheRestFlow) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("big", 1);
  auto e = Entry(mc.bootstraps(), "big");
  // The default capacity of 1,000,000 bytes would not hold the line of 1.5 million characters; at
  // 4,000,000 the buffer takes it, and it is left to the producer to refuse it.
  e.FlushBatchBytes = 4'000'000;
  auto sink = Make(e);
  ASSERT_TRUE(sink);
  testsupport::LogCapture logs;

  // Larger than any request the producer sends: refused before it leaves.
  ASSERT_TRUE(sink->Push(auditLine(0, "")));
  std::string huge = auditLine(1, std::string(1'500'000, 'x'));
  ASSERT_TRUE(sink->Push(huge));
  ASSERT_TRUE(sink->Push(auditLine(2, "")));
  auto st = FlushFor(*sink, 10s);
  ASSERT_TRUE(st) << st.error().message();
  // The flush succeeds although a record was lost: a record that cannot be sent at any time is
  // counted as dropped instead of failing the flush, since keeping it would hold up the lines
  // behind it.
  EXPECT_EQ(Dropped(*sink), 1u);

  // The broker refuses a whole batch as too large: its records go again one by one.
  rd_kafka_mock_push_request_errors(mc.get(), kProduceApi, 1,
                                    RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  for (int n = 3; n < 7; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  st = FlushFor(*sink, 10s);
  ASSERT_TRUE(st) << st.error().message();
  // The counter is a running total, so still 1 means that none of the four lines was given up when
  // their shared batch was refused.
  EXPECT_EQ(Dropped(*sink), 1u);

  // Refused alone, the record itself is the problem: dropped, the next one flows.
  rd_kafka_mock_push_request_errors(mc.get(), kProduceApi, 1,
                                    RD_KAFKA_RESP_ERR_INVALID_RECORD);
  ASSERT_TRUE(sink->Push(auditLine(7, "")));
  st = FlushFor(*sink, 10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Dropped(*sink), 2u);
  ASSERT_TRUE(sink->Push(auditLine(8, "")));
  ASSERT_TRUE(FlushFor(*sink, 10s));

  auto got = ConsumeAll(mc.bootstraps(), "big", 1, 7);
  std::vector<int> nums;
  for (const auto& r : got) nums.push_back(lineNumber(r.value));
  EXPECT_EQ(nums, (std::vector<int>{0, 2, 3, 4, 5, 6, 8}));
  EXPECT_EQ(logs.Count("kafka audit record dropped"), 2);
  EXPECT_EQ(logs.Count("kafka audit record dropped err=\"Broker: Message size too large\""), 1)
      << logs.All();
}

TEST_F(KafkaSinkTest, FullBufferAndCloseCountLostLines) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("cap", 1);
  auto e = Entry(mc.bootstraps(), "cap");
  e.FlushBatchLines = 3;
  auto sink = Make(e);
  ASSERT_TRUE(sink);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(sink->Push(auditLine(n, "")));
  // The batch limit of 3 lines is also what the buffer holds, so without a flush the fourth push
  // is refused and at once counted as dropped.
  auto full = sink->Push(auditLine(3, ""));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrBufferFull));
  EXPECT_EQ(Dropped(*sink), 1u);
  auto st = sink->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kafka: 3 undelivered records discarded at close");
  EXPECT_EQ(Dropped(*sink), 4u);
}

// Answers TLS handshakes on 127.0.0.1 with a certificate of its own CA, then hangs up: enough
// to see whether the sink trusts it.
class TLSListener {
 public:
  // max_version caps the protocol; client_ca makes a client certificate from that CA mandatory.
  TLSListener(const std::string& cert, const std::string& key, int max_version = 0,
              const std::string& client_ca = "") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!client_ca.empty()) {
      SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr);
      // SSL_VERIFY_PEER alone merely asks for a certificate and lets a client without one through;
      // the second flag makes the handshake fail in that case.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (max_version != 0) {
      // Newer OpenSSL releases refuse TLS 1.1 at their default security level. Level 0 lets the
      // listener speak it, so that a failed handshake is down to the client's refusal.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
    }
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so bind picks a free one and getsockname writes it back into
    // addr. Tests that run side by side therefore do not compete for a fixed port.
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because serve uses the context and the listening socket straight
    // away.
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSListener() {
    // The flag is set first, and shutting the socket down then wakes a thread waiting in accept,
    // whose negative result ends serve. The context is freed after the join because serve makes
    // its SSL objects from it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Connections are served one at a time, so a client that connects and stays silent would
      // block the next one, and the join in the destructor; a read gives up after two seconds.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Just a handshake completed on the listener's side is counted. A client that rejects the
      // certificate breaks off earlier and leaves the counter alone.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

TEST_F(KafkaSinkTest, TLSWithTheWrongCAFailsTheFlushAndKeepsTheLines) {
  auto dir = testing::MakeTempDir("halyx-kafka-tls");
  // Two separate certificate sets for the same names, each with a CA of its own; the prefixes keep
  // their files apart in one directory. Since the names match in both, the CA is the one thing
  // that can make verification fail.
  testing::TestCerts right, wrong;
  ASSERT_TRUE(testing::MakeCerts(dir, "IP:127.0.0.1,DNS:localhost", right, "right-"));
  ASSERT_TRUE(testing::MakeCerts(dir, "IP:127.0.0.1,DNS:localhost", wrong, "wrong-"));
  TLSListener listener(right.cert, right.key);

  config::AuditSink e;
  e.Type = "kafka";
  e.Brokers = {"127.0.0.1:" + std::to_string(listener.port())};
  e.Topic = "audit";
  e.SinkTLS.Enabled = true;
  e.SinkTLS.CAFile = wrong.ca;
  auto sink = Make(e);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Push(auditLine(0, "")));
  ASSERT_TRUE(sink->Push(auditLine(1, "")));
  // The second round pushes nothing, so "2 of 2" again shows that the first failure left both
  // lines in the sink.
  for (int round = 0; round < 2; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto st = FlushFor(*sink, 5s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("2 of 2 records not delivered"));
    EXPECT_THAT(st.error().message(), HasSubstr("certificate verify failed"));
    // Below the 5-second deadline: the flush has to give up on the certificate error itself and
    // not wait for time to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "no need to wait out a bad CA";
  }
  EXPECT_EQ(listener.handshakes(), 0);
  EXPECT_EQ(Dropped(*sink), 0u);
  (void)sink->Close();

  // With the listener's own CA added to the system roots the handshake succeeds (the listener
  // is no broker, so nothing is delivered, but verification passed).
  e.SinkTLS.CAFile = right.ca;
  sink = Make(e);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Push(auditLine(0, "")));
  auto st = FlushFor(*sink, 1500ms);
  ASSERT_FALSE(st);
  // The flush still fails, as nothing behind the handshake speaks Kafka, so the test tells the two
  // cases apart by the error text and the handshake count.
  EXPECT_THAT(st.error().message(), Not(HasSubstr("certificate verify failed")));
  EXPECT_GE(listener.handshakes(), 1);
  (void)sink->Close();

  // A broker that offers nothing newer than TLS 1.1 is refused, trusted CA or not.
  TLSListener old_tls(right.cert, right.key, TLS1_1_VERSION);
  e.Brokers = {"127.0.0.1:" + std::to_string(old_tls.port())};
  sink = Make(e);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->Push(auditLine(0, "")));
  st = FlushFor(*sink, 1500ms);
  ASSERT_FALSE(st);
  // The CA is the right one here and the listener does accept TLS 1.1, so a count of zero points
  // to the protocol version as the reason for the refusal.
  EXPECT_EQ(old_tls.handshakes(), 0);
  EXPECT_EQ(Dropped(*sink), 0u);
  (void)sink->Close();
  std::filesystem::remove_all(dir);
}

TEST_F(KafkaSinkTest, TLSClientCertificateAndSkipVerify) {
  auto dir = testing::MakeTempDir("halyx-kafka-mtls");
  testing::TestCerts server, client;
  ASSERT_TRUE(testing::MakeCerts(dir, "IP:127.0.0.1", server, "server-"));
  ASSERT_TRUE(testing::MakeCerts(dir, "DNS:client", client, "client-"));
  // The 0 leaves the protocol version uncapped; the client's CA makes a certificate signed by it
  // compulsory.
  TLSListener listener(server.cert, server.key, 0, client.ca);
  struct Case {
    std::string name;
    bool present_cert;
    bool handshake;
  };
  // skip_verify: the listener's CA is trusted nowhere, yet the handshake proceeds.
  const std::vector<Case> cases{{"with client certificate", true, true},
                                {"without client certificate", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AuditSink e;
    e.Type = "kafka";
    e.Brokers = {"127.0.0.1:" + std::to_string(listener.port())};
    e.Topic = "audit";
    e.SinkTLS.Enabled = true;
    e.SinkTLS.SkipVerify = true;
    if (c.present_cert) {
      e.SinkTLS.CertFile = client.cert;
      e.SinkTLS.KeyFile = client.key;
    }
    // One listener serves both cases and its counter is not reset, so each case looks for a rise
    // over this value.
    int before = listener.handshakes();
    auto sink = Make(e);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->Push(auditLine(0, "")));
    EXPECT_FALSE(FlushFor(*sink, 1500ms));  // no broker behind the handshake
    EXPECT_EQ(listener.handshakes() > before, c.handshake);
    (void)sink->Close();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(KafkaSinkTest, ConstructionErrors) {
  auto dir = testing::MakeTempDir("halyx-kafka-cfg");
  testing::TestCerts a, b;
  ASSERT_TRUE(testing::MakeCerts(dir, "DNS:localhost", a, "a-"));
  ASSERT_TRUE(testing::MakeCerts(dir, "DNS:localhost", b, "b-"));
  std::string empty_pem = (dir / "empty.pem").string();
  // The file exists and can be read but holds no PEM block, which sets this case apart from the
  // missing file.
  std::ofstream(empty_pem) << "no certificates here\n";

  struct Case {
    std::string name;
    std::function<void(config::AuditSink&)> edit;
    std::string error;  // prefix
  };
  // The lambdas capture the directory, the paths and the certificates by reference, so these must
  // stay in scope while the cases run.
  const std::vector<Case> cases{
      {"unknown mechanism", [](auto& e) { e.SASL.Mechanism = "gssapi"; },
       "kafka transport: unknown sasl mechanism \"gssapi\""},
      {"missing ca file",
       [&](auto& e) {
         e.SinkTLS.Enabled = true;
         e.SinkTLS.CAFile = (dir / "absent.pem").string();
       },
       "kafka transport: ca_file: open "},
      {"ca file without certificates",
       [&](auto& e) {
         e.SinkTLS.Enabled = true;
         e.SinkTLS.CAFile = empty_pem;
       },
       "kafka transport: ca_file must contain at least one PEM certificate"},
      {"mismatched key pair",
       [&](auto& e) {
         e.SinkTLS.Enabled = true;
         // Both files are valid by themselves; the certificate of one pair with the key of the
         // other is what has to be noticed.
         e.SinkTLS.CertFile = a.cert;
         e.SinkTLS.KeyFile = b.key;
       },
       "kafka transport: client key pair: tls: private key does not match public key"},
      {"key without certificate",
       [&](auto& e) {
         e.SinkTLS.Enabled = true;
         // CertFile stays empty, so the error is about opening the certificate, although the key
         // is fine.
         e.SinkTLS.KeyFile = a.key;
       },
       "kafka transport: client key pair: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AuditSink e;
    e.Type = "kafka";
    e.Brokers = {"127.0.0.1:1"};
    e.Topic = "t";
    c.edit(e);
    auto s = NewKafkaSink(e, Deps{{}, &pool_, nullptr});
    ASSERT_FALSE(s);
    // Just the beginning is compared, because some of the messages go on with a path inside the
    // temporary directory.
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error));
  }

  // A good pair and skip_verify build; the warning is logged even without TLS.
  testsupport::LogCapture logs;
  config::AuditSink e;
  e.Type = "kafka";
  e.Brokers = {"127.0.0.1:1", "127.0.0.1:2"};
  e.Topic = "t";
  e.SinkTLS.SkipVerify = true;
  auto s = NewKafkaSink(e, Deps{{}, &pool_, nullptr});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(logs.Count("WARN kafka audit sink: TLS certificate verification is DISABLED "
                       "(skip_verify) — audit records may be sent to an impersonated broker; "
                       "never use in production brokers=127.0.0.1:1,127.0.0.1:2"),
            1)
      << logs.All();
  // The same entry is used again, so SkipVerify has to be switched off explicitly before the full
  // set of certificate, key and CA is tried.
  e.SinkTLS.Enabled = true;
  e.SinkTLS.SkipVerify = false;
  e.SinkTLS.CertFile = a.cert;
  e.SinkTLS.KeyFile = a.key;
  e.SinkTLS.CAFile = a.ca;
  s = NewKafkaSink(e, Deps{{}, &pool_, nullptr});
  EXPECT_TRUE(s) << s.error().message();
  std::filesystem::remove_all(dir);
}

std::string prop(const KafkaProperties& p, const std::string& name) {
  for (const auto& [k, v] : p) {
    if (k == name) return v;
  }
  // A marker in place of an empty string lets a case state that a property must be missing, as the
  // round_robin and sticky rows do for the partitioner.
  return "<unset>";
}

TEST(KafkaClientProperties, MapsTheSettings) {
  struct Case {
    std::function<void(config::AuditSink&)> edit;
    std::string name, value;
  };
  // Each row starts from a new entry, applies its one edit and looks at a single property, so rows
  // with an empty edit record the defaults. Settings that depend on one another need several rows:
  // acks decides enable.idempotence, and TLS and SASL together decide security.protocol.
  const std::vector<Case> cases{
      {[](auto&) {}, "client.id", "halyx"},
      {[](auto&) {}, "bootstrap.servers", "a:9092,b:9092"},
      {[](auto&) {}, "acks", "all"},
      {[](auto& e) { e.Acks = "0"; }, "acks", "0"},
      {[](auto& e) { e.Acks = "1"; }, "acks", "1"},
      {[](auto& e) { e.Acks = "all"; }, "acks", "all"},
      {[](auto&) {}, "compression.codec", "zstd"},
      {[](auto& e) { e.Compression = "none"; }, "compression.codec", "none"},
      {[](auto& e) { e.Compression = "gzip"; }, "compression.codec", "gzip"},
      {[](auto& e) { e.Compression = "snappy"; }, "compression.codec", "snappy"},
      {[](auto& e) { e.Compression = "lz4"; }, "compression.codec", "lz4"},
      {[](auto& e) { e.Compression = "zstd"; }, "compression.codec", "zstd"},
      {[](auto&) {}, "partitioner", "murmur2_random"},
      {[](auto& e) { e.PartitionStrategy = "hash"; }, "partitioner", "murmur2_random"},
      {[](auto& e) { e.PartitionStrategy = "round_robin"; }, "partitioner", "<unset>"},
      {[](auto& e) { e.PartitionStrategy = "sticky"; }, "partitioner", "<unset>"},
      {[](auto&) {}, "batch.num.messages", "5000"},
      {[](auto&) {}, "batch.size", "1000000"},
      {[](auto& e) { e.FlushBatchLines = 7; }, "batch.num.messages", "7"},
      {[](auto& e) { e.FlushBatchBytes = 4096; }, "batch.size", "4096"},
      {[](auto&) {}, "message.send.max.retries", "4"},
      // The idempotent producer needs one retry at least; without it one attempt is one.
      {[](auto& e) { e.Retry.MaxAttempts = 1; }, "message.send.max.retries", "1"},
      {[](auto& e) {
         e.Retry.MaxAttempts = 1;
         e.Acks = "1";
       },
       "message.send.max.retries", "0"},
      {[](auto&) {}, "enable.idempotence", "true"},
      {[](auto& e) { e.Acks = "all"; }, "enable.idempotence", "true"},
      {[](auto& e) { e.Acks = "1"; }, "enable.idempotence", "false"},
      {[](auto& e) { e.Acks = "0"; }, "enable.idempotence", "false"},
      {[](auto&) {}, "security.protocol", "plaintext"},
      {[](auto& e) { e.SinkTLS.Enabled = true; }, "security.protocol", "ssl"},
      {[](auto& e) { e.SinkTLS.Enabled = true; }, "ssl.endpoint.identification.algorithm",
       "https"},
      {[](auto& e) {
         e.SinkTLS.Enabled = true;
         e.SinkTLS.SkipVerify = true;
       },
       "enable.ssl.certificate.verification", "false"},
      {[](auto& e) { e.SASL.Mechanism = "plain"; }, "security.protocol", "sasl_plaintext"},
      {[](auto& e) {
         e.SASL.Mechanism = "plain";
         e.SinkTLS.Enabled = true;
       },
       "security.protocol", "sasl_ssl"},
      {[](auto& e) { e.SASL.Mechanism = "plain"; }, "sasl.mechanisms", "PLAIN"},
      {[](auto& e) { e.SASL.Mechanism = "scram-sha-256"; }, "sasl.mechanisms", "SCRAM-SHA-256"},
      {[](auto& e) { e.SASL.Mechanism = "scram-sha-512"; }, "sasl.mechanisms", "SCRAM-SHA-512"},
      {[](auto& e) { e.SASL.Mechanism = "scram-sha-512"; }, "sasl.username", "user"},
      {[](auto& e) { e.SASL.Mechanism = "scram-sha-512"; }, "sasl.password", "pw"},
  };
  for (const auto& c : cases) {
    config::AuditSink e;
    e.Brokers = {"a:9092", "b:9092"};
    c.edit(e);
    // The credentials are passed in directly here, so no environment variable is needed; the rows
    // for sasl.username and sasl.password look for these same two values.
    auto p = KafkaClientProperties(e, "user", "pw");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(prop(*p, c.name), c.value) << c.name;
  }
}

TEST(ExtractKafkaKey, FollowsTheStringField) {
  struct Case {
    std::string line, key;
    std::optional<std::string> want;
    bool error = false;
  };
  const std::vector<Case> cases{
      {R"({"session_id":"abc","x":1})", "session_id", "abc"},
      {R"({"tool_name":"t"})", "session_id", std::nullopt},
      {R"({"session_id":"a\"b"})", "session_id", "a\\"},
      {R"({"session_id":""})", "session_id", std::nullopt},
      {R"({"request_id":7})", "request_id", std::nullopt},
      {R"({"auth_key_id":"k1","session_id":"s"})", "auth_key_id", "k1"},
      {R"({"session_id":"abc)", "session_id", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto k = ExtractKafkaKey(c.line, c.key);
    if (c.error) {
      ASSERT_FALSE(k) << c.line;
      EXPECT_EQ(k.error().message(), "malformed audit line for \"" + c.key + "\"");
      continue;
    }
    ASSERT_TRUE(k) << c.line;
    // The result wraps an optional, so the first star unwraps the result and the second the key.
    // The key is copied into a std::string to compare it with the expected value.
    EXPECT_EQ(k->has_value() ? std::optional<std::string>(std::string(**k)) : std::nullopt, c.want)
        << c.line;
  }
}

TEST_F(KafkaSinkTest, SASLCredentialsComeFromTheEnvironmentAndNeverReachTheLog) {
  KafkaMockCluster mc(1);
  mc.CreateTopic("sasl", 1);
  ::setenv("HALYX_TEST_KAFKA_USER", "auditor", 1);
  ::setenv("HALYX_TEST_KAFKA_PASS", "pw-Zq81-secret", 1);
  // Debug lines are switched on before the capture starts, so the search at the end covers the
  // most detailed output as well.
  base::log::EnableDebugForTest(true);
  testsupport::LogCapture logs;
  for (const std::string mech : {"plain", "scram-sha-256", "scram-sha-512"}) {
    SCOPED_TRACE(mech);
    auto e = Entry(mc.bootstraps(), "sasl");
    // The entry carries the names of the environment variables and not the credentials, so both
    // must be set before Make is called.
    e.SASL = {mech, "HALYX_TEST_KAFKA_USER", "HALYX_TEST_KAFKA_PASS"};
    auto sink = Make(e);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->Push(auditLine(0, "")));
    // The mock cluster speaks no SASL: the flush fails and the line stays for the next one.
    auto st = FlushFor(*sink, 700ms);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("1 of 1 records not delivered"));
    EXPECT_EQ(Dropped(*sink), 0u);
    EXPECT_FALSE(sink->Close());  // the kept line is discarded, and counted, at close
  }
  // The debug switch is global to the process, so it is turned back to keep later tests from
  // inheriting it.
  base::log::EnableDebugForTest(false);
  ::unsetenv("HALYX_TEST_KAFKA_PASS");
  // Searches the output of all three mechanisms at once, failed flushes and closes included, for
  // the password's value.
  EXPECT_THAT(logs.All(), Not(HasSubstr("pw-Zq81-secret")));
}

}  // namespace
}  // namespace halyx::sinks
