#include "audit/sinks/kafka.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include <librdkafka/rdkafka.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/build_info.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "net/pem.h"

namespace halyx::sinks {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int64_t kDefaultBatchLines = 5000;
constexpr int64_t kDefaultBatchBytes = 1'000'000;
constexpr int64_t kDefaultMaxAttempts = 5;
constexpr auto kHopelessGrace = std::chrono::milliseconds(1500);

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

int64_t effectiveLines(const config::AuditSink& e) {
  return e.FlushBatchLines > 0 ? e.FlushBatchLines : kDefaultBatchLines;
}
int64_t effectiveBytes(const config::AuditSink& e) {
  return e.FlushBatchBytes > 0 ? e.FlushBatchBytes : kDefaultBatchBytes;
}

std::string pickAcks(std::string_view acks) {
  if (acks == "0" || acks == "1") return std::string(acks);
  return "all";
}

std::string pickCompression(std::string_view c) {
  if (c == "none" || c == "gzip" || c == "snappy" || c == "lz4") return std::string(c);
  return "zstd";
}

base::Result<std::string> pickMechanism(std::string_view m) {
  if (m == "plain") return std::string("PLAIN");
  if (m == "scram-sha-256") return std::string("SCRAM-SHA-256");
  if (m == "scram-sha-512") return std::string("SCRAM-SHA-512");
  return base::Fail("unknown sasl mechanism {}", base::Quote(m));
}

std::string envValue(const std::string& name) {
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

// The system's trusted authorities followed by those of ca_file, as one PEM text: librdkafka
// takes a single in-memory trust store, and ca_file extends the system set rather than
// replacing it. An unreadable system bundle leaves just ca_file.
base::Result<std::string> trustStorePEM(const std::string& ca_file) {
  auto extra = base::ReadFile(ca_file);
  if (!extra) return base::Fail(base::Wrap(extra.error(), "ca_file: %w"));
  if (net::ParsePEMCertificates(*extra).empty()) {
    return base::Fail("ca_file must contain at least one PEM certificate");
  }
  std::string out;
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string system_file = env && *env ? env : X509_get_default_cert_file();
  if (auto sys = base::ReadFile(system_file); sys && !net::ParsePEMCertificates(*sys).empty()) {
    out = std::move(*sys);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  out += *extra;
  return out;
}

base::Status checkKeyPair(const config::SinkTLSConfig& tls) {
  auto cert = base::ReadFile(tls.CertFile);
  if (!cert) return base::Fail(base::Wrap(cert.error(), "client key pair: %w"));
  auto key = base::ReadFile(tls.KeyFile);
  if (!key) return base::Fail(base::Wrap(key.error(), "client key pair: %w"));
  if (auto st = net::CheckPEMKeyPair(*cert, *key); !st) {
    return base::Fail(base::Wrap(st.error(), "client key pair: %w"));
  }
  return base::Ok();
}

// Errors a broker gives for the records themselves, not for the connection: retrying the same
// batch cannot help. Sent with others they condemn the whole request, so the records are tried
// alone before one of them is given up.
bool recordRefused(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE ||
         err == RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE ||
         err == RD_KAFKA_RESP_ERR_INVALID_RECORD;
}

// Transport errors that a reconnect will not cure within one flush: wait no longer for them.
bool transportHopeless(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__SSL || err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
         err == RD_KAFKA_RESP_ERR__FATAL;
}

// Round robin and its chunked ("sticky") form, over the partitions that have a leader.
struct RoundRobin {
  std::atomic<uint64_t> next{0};
  uint64_t chunk = 1;
};

int32_t roundRobinPartition(const rd_kafka_topic_t* rkt, const void*, size_t, int32_t count,
                            void* rkt_opaque, void*) {
  auto* rr = static_cast<RoundRobin*>(rkt_opaque);
  uint64_t slot = rr->next.fetch_add(1, std::memory_order_relaxed) / rr->chunk;
  auto start = static_cast<int32_t>(slot % static_cast<uint64_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    int32_t p = (start + i) % count;
    if (rd_kafka_topic_partition_available(rkt, p)) return p;
  }
  return start;
}

void logLine(const rd_kafka_t*, int level, const char*, const char* text) {
  // syslog levels: 0-3 are errors.
  if (level <= 3) {
    base::log::Error(text);
  } else {
    base::log::Debug(text);
  }
}

class KafkaSink final : public Sink, public DropReporter {
 public:
  KafkaSink(const config::AuditSink& entry, const Deps& deps)
      : topic_(entry.Topic),
        key_name_(entry.PartitionKey.empty() ? "session_id" : entry.PartitionKey),
        max_lines_(effectiveLines(entry)),
        max_bytes_(effectiveBytes(entry)),
        buffer_(max_lines_, max_bytes_),
        blocking_(deps.blocking) {
    rr_.chunk = entry.PartitionStrategy == "sticky" ? static_cast<uint64_t>(max_lines_) : 1;
  }

  ~KafkaSink() override {
    if (rk_ != nullptr) (void)Close();
    if (headers_ != nullptr) rd_kafka_headers_destroy(headers_);
  }

  base::Status Init(const config::AuditSink& entry, const std::string& username,
                    const std::string& password) {
    auto props = KafkaClientProperties(entry, username, password);
    if (!props) return base::Fail(base::Wrap(props.error(), "kafka transport: %w"));
    std::string trust;
    if (entry.SinkTLS.Enabled) {
      if (!entry.SinkTLS.CAFile.empty()) {
        auto pem = trustStorePEM(entry.SinkTLS.CAFile);
        if (!pem) return base::Fail(base::Wrap(pem.error(), "kafka transport: %w"));
        trust = std::move(*pem);
      }
      if (!entry.SinkTLS.CertFile.empty() || !entry.SinkTLS.KeyFile.empty()) {
        if (auto st = checkKeyPair(entry.SinkTLS); !st) {
          return base::Fail(base::Wrap(st.error(), "kafka transport: %w"));
        }
      }
    }

    char errstr[512] = {};
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
    if (entry.PartitionStrategy == "round_robin" || entry.PartitionStrategy == "sticky") {
      rd_kafka_topic_conf_set_partitioner_cb(tconf, &roundRobinPartition);
      rd_kafka_topic_conf_set_opaque(tconf, &rr_);
    }
    rd_kafka_conf_set_default_topic_conf(conf, tconf);
    for (const auto& [name, value] : *props) {
      if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
          RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        // The library echoes the value in its message; credentials must not reach a log.
        if (name == "sasl.password" || name == "sasl.username") {
          return base::Fail("kafka transport: invalid {}", name);
        }
        return base::Fail("kafka transport: {}", errstr);
      }
    }
    if (!trust.empty() &&
        rd_kafka_conf_set_ssl_cert(conf, RD_KAFKA_CERT_CA, RD_KAFKA_CERT_ENC_PEM, trust.data(),
                                   trust.size(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return base::Fail("kafka transport: ca_file: {}", errstr);
    }
    rd_kafka_conf_set_opaque(conf, this);
    rd_kafka_conf_set_dr_msg_cb(conf, &KafkaSink::onDeliveryReport);
    rd_kafka_conf_set_error_cb(conf, &KafkaSink::onError);
    rd_kafka_conf_set_log_cb(conf, &logLine);

    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk_ == nullptr) {
      rd_kafka_conf_destroy(conf);
      return base::Fail("kafka producer: {}", errstr);
    }

    headers_ = rd_kafka_headers_new(4);
    const std::string version = *base::build::kVersion != '\0' ? base::build::kVersion : "dev";
    const std::string host = hostName();
    rd_kafka_header_add(headers_, "halyx-version", -1, version.data(),
                        static_cast<ssize_t>(version.size()));
    rd_kafka_header_add(headers_, "halyx-schema", -1, "1", 1);
    rd_kafka_header_add(headers_, "halyx-host", -1, host.data(), static_cast<ssize_t>(host.size()));
    rd_kafka_header_add(headers_, "Content-Type", -1, "application/json", -1);
    return base::Ok();
  }

  base::Status Close() override {
    std::lock_guard lock(flush_mu_);
    if (rk_ == nullptr) return base::Ok();
    // What the producer still holds after the final flush is not going to make it: purge it so
    // destroy does not wait for it, and count it lost with the rest.
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
    size_t lost = outstanding_.size() + failed_.size() + buffer_.DrainLines().size();
    outstanding_.clear();
    failed_.clear();
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    if (lost > 0) {
      buffer_.AddDropped(lost);
      return base::Fail("kafka: {} undelivered records discarded at close", lost);
    }
    return base::Ok();
  }

  asio::awaitable<base::Status> Flush(Deadline deadline) override {
    base::Status result;
    base::Status* out = &result;
    KafkaSink* self = this;
    (void)co_await base::RunBlocking(*blocking_, [self, deadline, out] {
      *out = self->flushBlocking(deadline);
      return true;
    });
    co_return result;
  }

  std::string_view Name() const override { return "kafka"; }

  using Sink::Push;
  base::Status Push(const Line& line) override { return buffer_.Push(line); }

  uint64_t DroppedRecords() const override { return buffer_.DroppedRecords(); }
  uint64_t DeliveredRecords() const override { return buffer_.DeliveredRecords(); }
  uint64_t BufferedLines() const override { return buffer_.BufferedLines(); }

 private:
  // A record handed to the producer and not yet reported on. `alone`: it went with nothing else
  // in flight, so a refusal is its own.
  struct Tracked {
    Line line;
    bool alone = false;
  };
  // A record the producer gave up on; it goes again at the next flush, ahead of newer lines.
  // `alone`: refused together with others, so it is tried on its own.
  struct Failed {
    Line line;
    bool alone = false;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  };
  using FailedMap = std::map<uint64_t, Failed>;

  static void onDeliveryReport(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
    static_cast<KafkaSink*>(opaque)->delivered(
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(msg->_private)), msg->err);
  }

  // A TLS or SASL failure will not heal within a flush: stop waiting once it recurs. The library
  // repeats an identical error only now and then, so one seen before counts after a short grace,
  // which also gives a broker whose certificate was fixed the chance to prove it.
  bool hopeless() const {
    if (hopeless_error_.empty()) return false;
    return fresh_hopeless_ || Clock::now() - started_ >= kHopelessGrace;
  }

  static void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* self = static_cast<KafkaSink*>(opaque);
    if (transportHopeless(static_cast<rd_kafka_resp_err_t>(err))) {
      self->hopeless_error_ = reason;
      self->fresh_hopeless_ = true;
    } else {
      self->broker_error_ = reason;
    }
  }

  void dropRecord(const Line& line, rd_kafka_resp_err_t err) {
    buffer_.AddDropped(1);
    base::log::Error("kafka audit record dropped",
                     {{"err", std::string(rd_kafka_err2str(err))}, {"bytes", line->size()}});
  }

  // Runs inside rd_kafka_poll/flush, which are called only with flush_mu_ held. Reports arrive
  // for records of earlier flushes too: the producer keeps (and retries, without duplicates)
  // whatever a flush deadline left with it.
  void delivered(uint64_t seq, rd_kafka_resp_err_t err) {
    auto it = outstanding_.find(seq);
    if (it == outstanding_.end()) return;
    Tracked t = std::move(it->second);
    outstanding_bytes_ -= static_cast<int64_t>(t.line->size());
    outstanding_.erase(it);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      buffer_.AddDelivered(1);
      hopeless_error_.clear();
      return;
    }
    if (flush_err_ == RD_KAFKA_RESP_ERR_NO_ERROR) flush_err_ = err;
    if (recordRefused(err)) {
      if (t.alone) {
        dropRecord(t.line, err);
      } else {
        failed_.emplace(seq, Failed{std::move(t.line), true, err});
      }
      return;
    }
    // A passing failure says nothing about the record: it rejoins the others.
    failed_.emplace(seq, Failed{std::move(t.line), false, err});
  }

  // The producer holds a buffer's worth already (brokers away): newer lines wait in the buffer,
  // so a dead broker costs no more memory than the capacity allows, twice over.
  bool producerFull(const Line& line) const {
    if (outstanding_.empty()) return false;
    return static_cast<int64_t>(outstanding_.size()) >= max_lines_ ||
           outstanding_bytes_ + static_cast<int64_t>(line->size()) > max_bytes_;
  }

  // Hands one record to the producer, which then owns its delivery (and its retries).
  rd_kafka_resp_err_t produce(const Line& line, bool alone, int64_t ts_ms, Deadline deadline) {
    std::optional<std::string_view> key;
    if (auto k = ExtractKafkaKey(*line, key_name_); k) {
      key = *k;
    } else {
      base::log::Error("kafka extract key", {{"err", k.error()}});
    }
    rd_kafka_headers_t* hdrs = rd_kafka_headers_copy(headers_);
    const uint64_t seq = next_seq_++;
    const char* key_data = key ? key->data() : nullptr;
    const size_t key_size = key ? key->size() : 0;
    void* value_data = const_cast<char*>(line->data());
    void* opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
    rd_kafka_resp_err_t err;
    for (;;) {
      err = rd_kafka_producev(
          rk_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(value_data, line->size()), RD_KAFKA_V_KEY(key_data, key_size),
          RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_TIMESTAMP(ts_ms), RD_KAFKA_V_OPAQUE(opaque),
          RD_KAFKA_V_END);
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || Clock::now() >= deadline) break;
      rd_kafka_poll(rk_, 10);
    }
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_headers_destroy(hdrs);
      return err;
    }
    outstanding_.emplace(seq, Tracked{line, alone});
    outstanding_bytes_ += static_cast<int64_t>(line->size());
    return err;
  }

  // Serves delivery reports until the producer holds nothing of ours, the deadline passes or
  // the transport is hopeless. What is left stays with the producer. True when nothing is left.
  bool settle(Deadline deadline) {
    while (!outstanding_.empty() && !hopeless()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      rd_kafka_flush(rk_, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    }
    return outstanding_.empty();
  }

  // Sends what failed before (oldest first) and then the buffer's lines, in order. Records to be
  // tried on their own wait until nothing else is in flight. Lines that cannot be handed over
  // stay where they were: failed ones in failed_, buffered ones back in front of the buffer.
  // Returns how many buffered lines went back.
  size_t sendInOrder(FailedMap again, std::vector<Line> fresh, bool single, int64_t ts_ms,
                     Deadline deadline) {
    bool stopped = false;
    // False when the record could not be handed over and everything after it has to wait.
    auto send = [&](const Line& line, bool alone) {
      if (alone && !settle(deadline)) return false;
      if (!alone && producerFull(line)) return false;
      if (Clock::now() >= deadline || hopeless()) return false;
      rd_kafka_resp_err_t err = produce(line, alone || single, ts_ms, deadline);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (alone) settle(deadline);
        return true;
      }
      // Larger than the producer will ever send: no broker sees it.
      if (err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) {
        dropRecord(line, err);
        return true;
      }
      if (flush_err_ == RD_KAFKA_RESP_ERR_NO_ERROR) flush_err_ = err;
      return false;
    };
    for (auto it = again.begin(); it != again.end();) {
      if (!stopped && send(it->second.line, it->second.alone)) {
        it = again.erase(it);
        continue;
      }
      stopped = true;
      failed_.insert(again.extract(it++));
    }
    std::vector<Line> back;
    for (auto& line : fresh) {
      if (!stopped && send(line, false)) continue;
      stopped = true;
      back.push_back(std::move(line));
    }
    const size_t n = back.size();
    if (n > 0) buffer_.Requeue("kafka", std::move(back));
    return n;
  }

  base::Status flushBlocking(Deadline deadline) {
    // A busy blocking pool may start us late; the lines then wait in the buffer untouched.
    if (Clock::now() >= deadline) return base::Fail("kafka: flush deadline passed before it began");
    std::unique_lock lock(flush_mu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
      return base::Fail("kafka: an earlier flush was still running at the deadline");
    }
    if (rk_ == nullptr) return base::Fail("kafka: sink closed");

    // Reports that came in since the last flush (its records left with the producer).
    rd_kafka_poll(rk_, 0);
    FailedMap again = std::exchange(failed_, {});
    std::vector<Line> fresh = buffer_.DrainLines();
    const size_t total = outstanding_.size() + again.size() + fresh.size();
    if (total == 0) return base::Ok();

    // Errors queued since the last flush describe connections long gone.
    broker_error_.clear();
    fresh_hopeless_ = false;
    flush_err_ = RD_KAFKA_RESP_ERR_NO_ERROR;
    started_ = Clock::now();
    const int64_t ts_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const bool single = total == 1;
    size_t requeued = sendInOrder(std::move(again), std::move(fresh), single, ts_ms, deadline);
    bool settled = settle(deadline);

    // Records that came back refused with others go again one at a time, so that a refusal
    // names the record itself and the rest of its batch still gets through.
    while (settled && requeued == 0 && !hopeless() && Clock::now() < deadline &&
           std::any_of(failed_.begin(), failed_.end(),
                       [](const auto& f) { return f.second.alone; })) {
      FailedMap alone;
      for (auto it = failed_.begin(); it != failed_.end();) {
        if (it->second.alone) {
          alone.insert(failed_.extract(it++));
        } else {
          ++it;
        }
      }
      requeued = sendInOrder(std::move(alone), {}, false, ts_ms, deadline);
      settled = settle(deadline);
    }

    const size_t undelivered = outstanding_.size() + failed_.size() + requeued;
    if (undelivered == 0) return base::Ok();
    std::string cause;
    rd_kafka_resp_err_t err = flush_err_;
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && !failed_.empty()) err = failed_.begin()->second.err;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) cause = rd_kafka_err2str(err);
    const bool consequence = err == RD_KAFKA_RESP_ERR_NO_ERROR ||
                             err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT ||
                             err == RD_KAFKA_RESP_ERR__TRANSPORT;
    // The cause ("certificate verify failed") outranks its consequence ("brokers are down").
    if (!hopeless_error_.empty() && consequence) {
      cause = hopeless_error_;
    } else if (!broker_error_.empty() && consequence) {
      cause = broker_error_;
    }
    if (cause.empty()) cause = "not acknowledged by the flush deadline";
    return base::Fail("kafka: {} of {} records not delivered: {}", undelivered, total, cause);
  }

  const std::string topic_;
  const std::string key_name_;
  const int64_t max_lines_;
  const int64_t max_bytes_;
  Buffer buffer_;
  asio::thread_pool* blocking_;
  RoundRobin rr_;
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_headers_t* headers_ = nullptr;

  // One flush at a time: undelivered lines must go out before anything drained after them.
  // Everything below is guarded by it; the producer's callbacks run inside rd_kafka_poll/flush,
  // called only with it held.
  std::timed_mutex flush_mu_;
  std::map<uint64_t, Tracked> outstanding_;  // by sequence, the order they were produced in
  int64_t outstanding_bytes_ = 0;
  FailedMap failed_;
  uint64_t next_seq_ = 1;
  rd_kafka_resp_err_t flush_err_ = RD_KAFKA_RESP_ERR_NO_ERROR;  // the first of this flush
  std::string broker_error_;    // the latest transport error of this flush
  std::string hopeless_error_;  // the latest TLS/SASL failure, until a record gets through
  bool fresh_hopeless_ = false;  // ... and whether it came during this flush
  Clock::time_point started_;
};

}  // namespace

base::Result<std::optional<std::string_view>> ExtractKafkaKey(std::string_view line,
                                                              std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 4);
  pattern += '"';
  pattern += name;
  pattern += "\":\"";
  size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::optional<std::string_view>();
  size_t start = at + pattern.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) {
    return base::Fail("malformed audit line for {}", base::Quote(name));
  }
  if (end == start) return std::optional<std::string_view>();
  return std::optional<std::string_view>(line.substr(start, end - start));
}

bool KafkaIdempotent(const config::AuditSink& entry) { return pickAcks(entry.Acks) == "all"; }

base::Result<KafkaProperties> KafkaClientProperties(const config::AuditSink& entry,
                                                    std::string_view username,
                                                    std::string_view password) {
  const int64_t lines = effectiveLines(entry);
  const int64_t bytes = effectiveBytes(entry);
  const int64_t attempts =
      entry.Retry.MaxAttempts > 0 ? entry.Retry.MaxAttempts : kDefaultMaxAttempts;
  const int64_t idempotent = KafkaIdempotent(entry) ? 1 : 0;
  KafkaProperties p{
      {"bootstrap.servers", join(entry.Brokers, ",")},
      {"client.id", "halyx"},
      {"acks", pickAcks(entry.Acks)},
      {"compression.codec", pickCompression(entry.Compression)},
      {"batch.num.messages", std::to_string(std::clamp<int64_t>(lines, 1, 1'000'000))},
      {"batch.size", std::to_string(std::clamp<int64_t>(bytes, 1, 2'147'483'647))},
      // The idempotent producer needs a retry to stand on.
      {"message.send.max.retries", std::to_string(std::max<int64_t>(attempts - 1, idempotent))},
      // A flush hands everything over at once and waits for it: a partly filled batch should
      // leave at once, not wait for more.
      {"linger.ms", "5"},
      // Records left with the producer at a flush deadline are retried by it, and the broker
      // drops the repeats by their sequence numbers. It needs every replica's acknowledgement;
      // with fewer, a retried record may be stored twice.
      {"enable.idempotence", idempotent ? "true" : "false"},
      // Retries must not overtake: one request in flight per broker keeps a partition in order.
      {"max.in.flight.requests.per.connection", "1"},
      {"queue.buffering.max.messages",
       std::to_string(std::clamp<int64_t>(2 * lines, 100'000, 10'000'000))},
      // A broker that comes back is found within one flush interval.
      {"reconnect.backoff.max.ms", "1000"},
  };
  const std::string& strategy = entry.PartitionStrategy;
  if (strategy != "round_robin" && strategy != "sticky") {
    // Java-compatible key hashing; records without a key are spread at random.
    p.emplace_back("partitioner", "murmur2_random");
  }
  const bool tls = entry.SinkTLS.Enabled;
  const bool sasl = !entry.SASL.Mechanism.empty();
  p.emplace_back("security.protocol",
                 tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext"));
  if (tls) {
    const bool verify = !entry.SinkTLS.SkipVerify;
    p.emplace_back("enable.ssl.certificate.verification", verify ? "true" : "false");
    p.emplace_back("ssl.endpoint.identification.algorithm", verify ? "https" : "none");
    if (!entry.SinkTLS.CertFile.empty()) {
      p.emplace_back("ssl.certificate.location", entry.SinkTLS.CertFile);
    }
    if (!entry.SinkTLS.KeyFile.empty()) p.emplace_back("ssl.key.location", entry.SinkTLS.KeyFile);
  }
  if (sasl) {
    auto mech = pickMechanism(entry.SASL.Mechanism);
    if (!mech) return base::Fail(mech.error());
    p.emplace_back("sasl.mechanisms", *mech);
    p.emplace_back("sasl.username", std::string(username));
    p.emplace_back("sasl.password", std::string(password));
  }
  return p;
}

base::Result<std::shared_ptr<Sink>> NewKafkaSink(const config::AuditSink& entry, const Deps& deps) {
  if (entry.SinkTLS.SkipVerify) {
    base::log::Warn(
        "kafka audit sink: TLS certificate verification is DISABLED (skip_verify) — audit "
        "records may be sent to an impersonated broker; never use in production",
        {{"brokers", join(entry.Brokers, ",")}});
  }
  if (!KafkaIdempotent(entry)) {
    base::log::Warn(
        "kafka audit sink: acks below all turns the idempotent producer off; a record the "
        "producer retries may be stored twice",
        {{"acks", entry.Acks}});
  }
  if (deps.blocking == nullptr) return base::Fail("kafka sink: no blocking pool");
  auto sink = std::make_shared<KafkaSink>(entry, deps);
  const std::string username = envValue(entry.SASL.UsernameEnv);
  const std::string password = envValue(entry.SASL.PasswordEnv);
  if (auto st = sink->Init(entry, username, password); !st) return base::Fail(st.error());
  return std::shared_ptr<Sink>(std::move(sink));
}

}  // namespace halyx::sinks
