// The Kafka sink: produces each audit line as one record with librdkafka.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/sinks/sink.h"
#include "base/error.h"
#include "config/config.h"

namespace halyx::sinks {

// Builds a Kafka sink from one audit.sinks entry of type "kafka". The SASL credentials are read
// from the environment variables the entry names, once, here. The sink also implements
// DropReporter. Push never waits; Flush produces on deps.blocking and returns by its deadline.
base::Result<std::shared_ptr<Sink>> NewKafkaSink(const config::AuditSink& entry, const Deps& deps);

// The message key of one audit line: the raw bytes of the string field `name` (escapes kept),
// nullopt when the line has no such string field or its value is empty.
// Error: "malformed audit line for %q" when the value has no closing quote.
base::Result<std::optional<std::string_view>> ExtractKafkaKey(std::string_view line,
                                                              std::string_view name);

// Whether the entry's producer is idempotent: only with acks "all" (the default), which the
// broker needs to drop the repeats of a retried record.
bool KafkaIdempotent(const config::AuditSink& entry);

// The producer properties for an entry, in the order they are applied (the TLS trust store is
// set apart, in memory). Errors: "unknown sasl mechanism %q". Exposed for tests.
using KafkaProperties = std::vector<std::pair<std::string, std::string>>;
base::Result<KafkaProperties> KafkaClientProperties(const config::AuditSink& entry,
                                                    std::string_view username,
                                                    std::string_view password);

}  // namespace halyx::sinks
