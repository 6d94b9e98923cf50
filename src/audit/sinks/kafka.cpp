#include "audit/sinks/kafka.h"

namespace halyx::sinks {

base::Result<std::shared_ptr<Sink>> NewKafkaSink(const config::AuditSink&, const Deps&) {
  return std::unexpected(base::Error("kafka sink: not built yet"));
}

}  // namespace halyx::sinks
