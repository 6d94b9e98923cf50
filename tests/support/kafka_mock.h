// librdkafka's mock cluster (the real Kafka wire protocol on 127.0.0.1) and a consumer that reads
// back what a producer wrote, for the Kafka sink's tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace halyx::testsupport {

// A mock cluster of `brokers` brokers; topics are created on demand.
class KafkaMockCluster {
 public:
  // The mock cluster lives inside a client handle, here a producer that sends nothing itself.
  // rd_kafka_new takes over conf when it succeeds, so conf is not freed here.
  explicit KafkaMockCluster(int brokers) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    mcluster_ = rd_kafka_mock_cluster_new(rk_, brokers);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mcluster_);
  }
  // The cluster goes first because it runs on the handle.
  ~KafkaMockCluster() {
    rd_kafka_mock_cluster_destroy(mcluster_);
    rd_kafka_destroy(rk_);
  }
  void CreateTopic(const std::string& topic, int partitions) {
    // A failed ASSERT leaves only this helper, not the test that called it. The last argument is
    // the replication factor.
    ASSERT_EQ(rd_kafka_mock_topic_create(mcluster_, topic.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // Broker ids start at 1, so a count of 3 switches brokers 1, 2 and 3.
  void SetBrokers(bool up, int count) {
    for (int id = 1; id <= count; ++id) {
      if (up) {
        rd_kafka_mock_broker_set_up(mcluster_, id);
      } else {
        rd_kafka_mock_broker_set_down(mcluster_, id);
      }
    }
  }
  rd_kafka_mock_cluster_t* get() { return mcluster_; }
  const std::string& bootstraps() const { return bootstraps_; }

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* mcluster_;
  std::string bootstraps_;
};

// An absent key is nullopt, which keeps it distinct from a key that is present but empty.
struct KafkaRecord {
  int32_t partition;
  std::optional<std::string> key;
  std::string value;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads every partition of `topic` from the beginning until `want` records arrived (or 15 s).
inline std::vector<KafkaRecord> ConsumeAll(const std::string& bootstraps, const std::string& topic,
                               int partitions, size_t want) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "group.id", "verify", errstr, sizeof errstr);
  // With no commits and with partitions assigned by hand from the beginning, a second call reads
  // the same records again.
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // The add call returns the new list entry, so its start offset can be set in place.
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  std::vector<KafkaRecord> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    // The short poll returns null when nothing came, which lets the loop look at the deadline
    // about every 100 ms.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    // Errors and events arrive as messages too; they are not kept but still have to be destroyed.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      KafkaRecord r;
      r.partition = m->partition;
      if (m->key != nullptr) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
      r.value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_headers_t* hdrs = nullptr;
      // The headers, like the key and payload, belong to the message, so they are copied before it
      // is destroyed.
      if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        // The index runs until the call reports that there is no such header.
        for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) ==
                           RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          r.headers.emplace_back(name, std::string(static_cast<const char*>(value), size));
        }
      }
      out.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  // A short extra wait shows that nothing beyond `want` (a duplicate) arrives.
  for (int i = 0; i < 3; ++i) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Extra records carry only partition and value. They raise the size above `want`, so a test
      // comparing the size sees them.
      out.push_back(KafkaRecord{m->partition, std::nullopt,
                           std::string(static_cast<const char*>(m->payload), m->len), {}});
    }
    rd_kafka_message_destroy(m);
  }
  // The consumer is closed before its handle is destroyed.
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace halyx::testsupport
