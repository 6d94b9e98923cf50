// The client metadata document. Oracle: what a document gives, written back as a document with
// the canonical member names, gives the same again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "oauth/cimd.h"

namespace {

using halyx::oauth::ClientMetadata;

// A field left out here would go unchecked by the round trip, so a new ClientMetadata field
// belongs both here and in write().
bool same(const ClientMetadata& a, const ClientMetadata& b) {
  return a.ClientID == b.ClientID && a.ClientName == b.ClientName && a.ClientURI == b.ClientURI &&
         a.LogoURI == b.LogoURI && a.TOSURI == b.TOSURI && a.PolicyURI == b.PolicyURI &&
         a.RedirectURIs == b.RedirectURIs && a.Scopes == b.Scopes;
}

// Every member is written even when its value is empty, as "" or [], so the parser must also
// accept those forms and read them back as the same empty values.
std::string write(const ClientMetadata& m) {
  halyx::base::json::Writer w;
  w.BeginObject();
  // The table holds pointers into m, so nothing is copied before the writer takes each value.
  const std::pair<const char*, const std::string*> strings[] = {
      {"client_id", &m.ClientID},  {"client_name", &m.ClientName}, {"client_uri", &m.ClientURI},
      {"logo_uri", &m.LogoURI},    {"tos_uri", &m.TOSURI},         {"policy_uri", &m.PolicyURI}};
  for (const auto& [name, value] : strings) w.Key(name).String(*value);
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"redirect_uris", &m.RedirectURIs}, {"scopes", &m.Scopes}};
  for (const auto& [name, values] : lists) {
    w.Key(name).BeginArray();
    for (const auto& v : *values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto md = halyx::oauth::ParseClientMetadata(text);
  // Refused input ends the run quietly, but once a document is accepted, a refusal of its
  // rewritten form counts as a failure too.
  if (!md) return 0;
  auto again = halyx::oauth::ParseClientMetadata(write(*md));
  if (!again || !same(*md, *again)) std::abort();
  return 0;
}
