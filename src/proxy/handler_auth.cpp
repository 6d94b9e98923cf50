// Who the caller is, decided from the headers before any body byte is read. One credential in the
// configured header goes to the key store or, when shaped like a JWT, to the token verifier; a
// refusal is answered with 401 (403 for a token short of a required scope) and a challenge pointing
// at the metadata document.
#include <string>
#include <utility>
#include <vector>

#include "auth/key_store.h"
#include "base/log.h"
#include "oauth/cimd.h"
#include "oauth/verifier.h"
#include "proxy/authn.h"
#include "proxy/handler_impl.h"
#include "telemetry/tracer.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (class-specific
// operator new/delete of awaitable_frame_base) in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halyx::proxy {

using boost::asio::awaitable;

namespace {

void acceptToken(authInfo& ai, oauth::Identity id) {
  ai.oauthClientID = id.ClientID;
  std::string scopes;
  for (const auto& s : id.Scopes) {
    if (!scopes.empty()) scopes += ' ';
    scopes += s;
  }
  ai.scopes = std::move(scopes);
  ai.principal = std::move(id.Principal);
  ai.identity = policy::Identity{std::move(id.Subject), std::move(id.ClientID),
                                 std::move(id.Scopes), std::move(id.Groups)};
}

// Key callers carry their key's scopes, so scope rules and the audit line judge them as they
// judge token callers; subject, client and groups stay empty (a key is no OAuth subject).
void acceptKey(authInfo& ai, std::string id, const std::vector<std::string>& keyScopes) {
  std::string scopes;
  for (const auto& s : keyScopes) {
    if (!scopes.empty()) scopes += ' ';
    scopes += s;
  }
  ai.scopes = std::move(scopes);
  ai.identity = policy::Identity{{}, {}, keyScopes, {}};
  ai.keyID = std::move(id);
}

}  // namespace

// The client's display name from its metadata document, when its ID is such a document's URL.
// A failed fetch never fails authentication.
awaitable<void> Handler::Impl::nameClient(authInfo& ai) const {
  if (!ai.oauthClientID.starts_with("https://")) co_return;
  auto fetcher = cimd.load();
  if (!fetcher) co_return;
  std::string url = ai.oauthClientID;
  auto md = co_await fetcher->Fetch(std::move(url));
  if (!md) {
    base::log::Debug("cimd fetch failed", {{"client_id", ai.oauthClientID}, {"err", md.error()}});
    co_return;
  }
  ai.oauthClientName = std::move(md->ClientName);
}

awaitable<Outcome> Handler::Impl::authenticate(Exchange& x) const {
  const auto& store = x.keyStore;
  const auto& verifier = x.verifier;
  if (!store && !verifier) co_return Outcome::kContinue;

  std::string_view result;
  const auto cred = extractAuthHeader(x.req.Header().Get(authHeaderName), authScheme);
  if (!cred) {
    result = kAuthMissing;
  } else if (verifier && looksLikeJWT(*cred)) {
    std::string token(*cred);
    auto id = co_await verifier->Verify(std::move(token));
    if (id) {
      result = kAuthOK;
      acceptToken(x.auth, std::move(*id));
      co_await nameClient(x.auth);
    } else {
      result = oauthErrToResult(id.error());
    }
  } else if (store) {
    std::string presented(*cred);
    auto id = co_await store->Verify(std::move(presented), x.clientKey());
    if (id) {
      result = kAuthOK;
      const std::vector<std::string>& scopes = store->ScopesOf(*id);
      acceptKey(x.auth, std::move(*id), scopes);
    } else {
      result = authResultFromErr(id.error());
    }
  } else {
    // Only a verifier is loaded and this credential is no token it can take.
    result = kAuthInvalid;
  }
  x.auth.result = result;
  if (result == kAuthOK) co_return Outcome::kContinue;

  {
    const auto parent = clientSpan(x.req);
    std::unique_ptr<telemetry::Span> authSpan =
        tracer->Start("mcp.auth", parent ? &*parent : nullptr);
    authSpan->SetString("mcp.auth.result", result);
  }
  if (result == kAuthInsufficientScope) {
    x.challenge = buildWWWAuthenticate(metadataURL, result, verifier->config().RequiredScopes);
    co_return Outcome::kInsufficientScope;
  }
  // No verdict on the credential: the caller is to come back, not to get another one.
  if (result == kAuthBusy) co_return Outcome::kAuthBusy;
  x.challenge = buildWWWAuthenticate(metadataURL, result);
  co_return Outcome::kUnauthorized;
}

}  // namespace halyx::proxy
