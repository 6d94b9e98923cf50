// Background compression of a rotated audit log.
#pragma once

#include <string>

namespace halyx::audit {

// Compresses the file `name` into `name` + ".gz" (gzip, default level, mode 0600 when created)
// and removes `name` once the compressed copy is complete and closed. Blocking; run it off the
// I/O threads. Failures are logged ("audit gzip open", "audit gzip create", "audit gzip copy",
// "audit gzip close", "audit gzip remove") and leave the plain file in place.
void GzipFile(const std::string& name);

}  // namespace halyx::audit
