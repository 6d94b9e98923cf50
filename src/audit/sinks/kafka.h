// The Kafka sink: produces each audit line as one record with librdkafka.
#pragma once

#include <memory>

#include "audit/sinks/sink.h"
#include "base/error.h"
#include "config/config.h"

namespace halyx::sinks {

// Builds a Kafka sink from one audit.sinks entry of type "kafka".
base::Result<std::shared_ptr<Sink>> NewKafkaSink(const config::AuditSink& entry, const Deps& deps);

}  // namespace halyx::sinks
