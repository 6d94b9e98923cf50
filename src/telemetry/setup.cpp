/*
 * Turns the telemetry config and the process environment into a TracerProvider. Setup first checks
 * the endpoint of each enabled section, then reads the environment, builds the common resource and
 * one HTTP client, and hands them to buildExporter, which puts an OTLPExporter behind a
 * BatchSpanProcessor for that section. With both sections off, the environment is not read and the
 * provider gets no processors, so its spans do not record. Malformed headers, numbers and
 * compression names from the environment are logged and skipped, while a bad endpoint makes Setup
 * fail.
 */
#include "telemetry/setup.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/build_info.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/url_mask.h"
#include "base/utf8.h"
#include "net/http_client.h"

namespace halyx::telemetry {

namespace log = base::log;

namespace {

using Env = std::function<std::optional<std::string>(std::string_view)>;

// An injected getter replaces the process environment entirely; names it does not know are not
// looked up with std::getenv.
Env envOf(const SetupOptions& o) {
  if (o.getenv) return o.getenv;
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a NUL, which std::getenv relies on.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The traces-specific variable wins over the general one.
std::optional<std::string> otlpVar(const Env& env, std::string_view suffix) {
  // An empty variable counts as unset, so an empty OTEL_EXPORTER_OTLP_TRACES_HEADERS still lets
  // OTEL_EXPORTER_OTLP_HEADERS through.
  if (auto v = env("OTEL_EXPORTER_OTLP_TRACES_" + std::string(suffix)); v && !v->empty()) return v;
  if (auto v = env("OTEL_EXPORTER_OTLP_" + std::string(suffix)); v && !v->empty()) return v;
  return std::nullopt;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as written: "100%" and "%zz" come out
    // unchanged, while "a%2Cb" gives "a,b". The digit checks also keep std::stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "key1=value1,key2=value2" with percent-encoded values, as the OpenTelemetry variables write
// headers and resource attributes. Members without "=" or with an empty key are skipped.
std::vector<std::pair<std::string, std::string>> parseKeyValues(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    const size_t comma = s.find(',');
    std::string_view member = s.substr(0, comma);
    // The rest is cut off before the member is examined, so each continue below moves on to the
    // next member instead of looping on the same one.
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting and trimming come before decoding, so an encoded comma, equals sign or space stays
    // part of the key or value. "a=x%2Cy,b=1=2" gives a as "x,y" and b as "1=2", since the first
    // "=" is the separator.
    std::string key = percentDecode(base::TrimSpace(member.substr(0, eq)));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), percentDecode(base::TrimSpace(member.substr(eq + 1))));
  }
  return out;
}

// Accepts the characters HTTP allows in a field name (a token) and refuses an empty name.
bool validHeaderName(std::string_view n) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// Control characters other than tab are refused, because percent-decoding can produce a CR or LF
// that would end the header line early: "x%0D%0Ay" fails here. Bytes from 0x80 up and an empty
// value pass.
bool validHeaderValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// Unset or empty gives nothing silently; text that is not a whole non-negative number gives
// nothing with a warning that names the variable but not its value. Zero is returned, so callers
// that cannot use it must test for it.
std::optional<int64_t> parseCount(std::string_view name, const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  const std::string_view t = base::TrimSpace(*v);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character it cannot use, so the end pointer has to be compared
  // too: "5000ms" reads 5000, leaves "ms" and is refused. Overflow and a blank string show up in
  // ec.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) {
    log::Warn("telemetry: ignoring invalid environment value", {{"name", name}});
    return std::nullopt;
  }
  return n;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
  // terminated even when it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminator, so the string is built from the returned length. On failure the
  // path is empty, and callers have to cope with that.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Resource defaultResource() {
  Resource r;
  r.schemaURL = std::string(kSchemaURL);
  const std::string exe = executablePath();
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is taken; an
  // empty path gives an empty name instead of throwing.
  const std::string exeName = exe.substr(exe.rfind('/') + 1);
  // Literals are wrapped in std::string because, under the older std::variant conversion rules, a
  // bare const char* would be stored as a bool.
  r.attributes.emplace_back("telemetry.sdk.language", std::string("cpp"));
  r.attributes.emplace_back("telemetry.sdk.name", std::string("halyx"));
  r.attributes.emplace_back("telemetry.sdk.version", std::string(base::build::kVersion));
  if (auto h = hostName(); !h.empty()) r.attributes.emplace_back("host.name", h);
  r.attributes.emplace_back("os.type", std::string("linux"));
  // The cast selects the int64_t alternative of AttrValue exactly.
  r.attributes.emplace_back("process.pid", static_cast<int64_t>(::getpid()));
  if (!exe.empty()) {
    r.attributes.emplace_back("process.executable.name", exeName);
    r.attributes.emplace_back("process.executable.path", exe);
  }
  return r;
}

Resource envResource(const Env& env) {
  Resource r;
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& [k, v] : parseKeyValues(*attrs)) {
      r.attributes.emplace_back(std::move(k), std::move(v));
    }
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    // Merged over the list rather than appended, so OTEL_SERVICE_NAME replaces a service.name from
    // OTEL_RESOURCE_ATTRIBUTES instead of standing beside it.
    r = MergeResources(r, Resource{{{"service.name", *name}}, ""});
  }
  return r;
}

Resource attrsResource(const std::map<std::string, std::string>& attrs) {
  Resource r;
  for (const auto& [k, v] : attrs) r.attributes.emplace_back(k, v);
  return r;
}

std::shared_ptr<BatchSpanProcessor> buildExporter(boost::asio::io_context& ioc,
                                                  std::string_view name, std::string url,
                                                  const config::ExporterConfig& section,
                                                  const Resource& base, const ExporterEnv& env,
                                                  const std::shared_ptr<net::HttpClient>& client) {
  OTLPExporterOptions o;
  o.name = std::string(name);
  o.url = std::move(url);
  o.headers = env.headers;
  o.gzip = env.gzip;
  o.timeout = env.timeout;
  // The section's own attributes add to the gateway's; the service name stays the gateway's.
  Resource own = attrsResource(section.ResourceAttrs);
  // This has to precede the merge, in which the section's attributes win: a service.name left here
  // would replace the one in base.
  std::erase_if(own.attributes, [](const Attribute& a) { return a.first == "service.name"; });
  o.resource = MergeResources(base, own);
  return BatchSpanProcessor::New(ioc, std::make_shared<OTLPExporter>(std::move(o), client),
                                 env.batch);
}

}  // namespace

base::Result<std::string> ExporterURL(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri_reference(
      boost::urls::string_view(endpoint.data(), endpoint.size()));
  if (!parsed) {
    // A bare host:port has no scheme, so nothing names a host.
    if (endpoint.find("://") == std::string_view::npos) {
      return base::Fail("endpoint {} has no host", base::Quote(base::MaskURL(endpoint)));
    }
    return base::Fail("parse endpoint {}: {}", base::Quote(base::MaskURL(endpoint)),
                      parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) {
    return base::Fail("endpoint {} has no host", base::Quote(base::MaskURL(endpoint)));
  }
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string path(u.encoded_path());
  if (path.empty() || path == "/") path = "/v1/traces";
  std::string out = scheme == "http" ? "http://" : "https://";
  out += std::string(u.encoded_host_and_port());
  out += path;
  return out;
}

ExporterEnv ReadExporterEnv(const SetupOptions& options) {
  const Env env = envOf(options);
  ExporterEnv out;
  if (auto h = otlpVar(env, "HEADERS")) {
    for (auto& [k, v] : parseKeyValues(*h)) {
      // Header values often carry tokens: never logged, and never allowed to break the request.
      if (!validHeaderName(k) || !validHeaderValue(v)) {
        log::Warn("telemetry: ignoring invalid exporter header", {{"name", k}});
        continue;
      }
      out.headers.Set(k, std::move(v));
    }
  }
  if (auto c = otlpVar(env, "COMPRESSION")) {
    if (*c == "gzip") {
      out.gzip = true;
    } else if (*c != "none") {
      log::Warn("telemetry: ignoring unknown exporter compression", {{"compression", *c}});
    }
  }
  if (auto t = parseCount("OTEL_EXPORTER_OTLP_TIMEOUT", otlpVar(env, "TIMEOUT")); t && *t > 0) {
    out.timeout = std::chrono::milliseconds(*t);
  }
  if (auto f = otlpVar(env, "CERTIFICATE")) out.caFile = *f;
  if (auto f = otlpVar(env, "CLIENT_CERTIFICATE")) out.clientCertFile = *f;
  if (auto f = otlpVar(env, "CLIENT_KEY")) out.clientKeyFile = *f;
  // Zero is accepted for the delay, whereas the time-outs and sizes keep their defaults unless the
  // value is above 0.
  if (auto v = parseCount("OTEL_BSP_SCHEDULE_DELAY", env("OTEL_BSP_SCHEDULE_DELAY"))) {
    out.batch.scheduleDelay = std::chrono::milliseconds(*v);
  }
  if (auto v = parseCount("OTEL_BSP_EXPORT_TIMEOUT", env("OTEL_BSP_EXPORT_TIMEOUT")); v && *v > 0) {
    out.batch.exportTimeout = std::chrono::milliseconds(*v);
  }
  if (auto v = parseCount("OTEL_BSP_MAX_QUEUE_SIZE", env("OTEL_BSP_MAX_QUEUE_SIZE")); v && *v > 0) {
    out.batch.maxQueueSize = static_cast<size_t>(*v);
  }
  if (auto v = parseCount("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", env("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"));
      v && *v > 0) {
    out.batch.maxExportBatchSize = static_cast<size_t>(*v);
  }
  return out;
}

Resource BuildResource(const config::TelemetryConfig& cfg, const SetupOptions& options) {
  Resource program = defaultResource();
  // An empty name would hide both the environment's name and the default one.
  if (!cfg.Customer.ServiceName.empty()) {
    program = MergeResources(
        program, Resource{{{"service.name", cfg.Customer.ServiceName}}, std::string(kSchemaURL)});
  }
  // The program's attributes win over the environment's, so a service name "gw" in the file beats
  // OTEL_SERVICE_NAME "edge", and the detected host.name beats one from OTEL_RESOURCE_ATTRIBUTES.
  // Swapping the arguments would reverse that.
  Resource out = MergeResources(envResource(envOf(options)), program);
  // The default name only stands in when neither the file nor the environment gives one.
  if (std::none_of(out.attributes.begin(), out.attributes.end(),
                   [](const Attribute& a) { return a.first == "service.name"; })) {
    const std::string exe = executablePath();
    const std::string name = exe.substr(exe.rfind('/') + 1);
    out.attributes.emplace(out.attributes.begin(), "service.name",
                           "unknown_service:" + (name.empty() ? std::string("halyx") : name));
  }
  return out;
}

base::Result<std::shared_ptr<TracerProvider>> Setup(boost::asio::io_context& ioc,
                                                    const config::TelemetryConfig& cfg,
                                                    const SetupOptions& options) {
  // This order is also the order of the processors in the provider, and the index ties each
  // section to its entry in urls.
  const std::pair<std::string_view, const config::ExporterConfig*> sections[] = {
      {"customer", &cfg.Customer}, {"operator", &cfg.Operator}};
  // Every endpoint is checked before any exporter's task starts.
  std::string urls[2];
  for (size_t i = 0; i < 2; ++i) {
    const auto& [name, section] = sections[i];
    if (!section->Enabled) continue;
    auto url = ExporterURL(section->Endpoint);
    if (!url) return base::Fail(url.error().Wrap(std::string(name) + " exporter: %w"));
    urls[i] = std::move(*url);
  }
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  if (cfg.Customer.Enabled || cfg.Operator.Enabled) {
    const ExporterEnv env = ReadExporterEnv(options);
    const Resource resource = BuildResource(cfg, options);
    net::HttpClientOptions copts;
    copts.overall_timeout = env.timeout;
    copts.response_header_timeout = env.timeout;
    // The client's own connect limit can only be lowered here; an export time-out longer than it
    // leaves it as it is.
    copts.connect_timeout = std::min(copts.connect_timeout, env.timeout);
    copts.ca_file = env.caFile;
    copts.client_cert_file = env.clientCertFile;
    copts.client_key_file = env.clientKeyFile;
    copts.max_idle_connections = 4;
    // Both exporters use this one client, so the time-outs and TLS files from the environment
    // apply to customer and operator alike.
    auto client = std::make_shared<net::HttpClient>(copts);
    for (size_t i = 0; i < 2; ++i) {
      const auto& [name, section] = sections[i];
      if (!section->Enabled) continue;
      processors.push_back(buildExporter(ioc, name, urls[i], *section, resource, env, client));
    }
  }
  return std::make_shared<TracerProvider>(std::move(processors), options.now);
}

}  // namespace halyx::telemetry
