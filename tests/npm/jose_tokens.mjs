// Keys and tokens made by an independent JOSE implementation (jose), for the token verifier's
// tests. Reads a JSON request on standard input:
//   {"keys":   [{"kid", "alg", "publishAlg"?, "modulusLength"?, "publish"?}],
//    "tokens": [{"name", "key", "alg"?, "kid"?, "header"?, "claims"? | "raw"?}]}
// and writes {"jwks": {"keys": [...]}, "tokens": {"<name>": "<compact JWS>"}}.
// "kid": null leaves the kid out of a token's header; "raw" signs the given text as the payload.
import { generateKeyPairSync, createSecretKey, randomBytes, sign } from 'node:crypto';
import { CompactSign, SignJWT, exportJWK, generateKeyPair } from 'jose';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const req = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const keys = new Map();
const jwks = { keys: [] };
for (const k of req.keys) {
  let priv;
  let pub;
  if (k.alg.startsWith('HS')) {
    priv = createSecretKey(randomBytes(32));
    pub = priv;
  } else if (k.modulusLength && k.modulusLength < 2048) {
    // jose refuses to make short RSA keys; node's own generator does not.
    ({ privateKey: priv, publicKey: pub } = generateKeyPairSync('rsa', { modulusLength: k.modulusLength }));
  } else {
    const opts = { extractable: true };
    if (k.modulusLength) opts.modulusLength = k.modulusLength;
    if (k.alg === 'EdDSA') opts.crv = 'Ed25519';
    ({ privateKey: priv, publicKey: pub } = await generateKeyPair(k.alg, opts));
  }
  keys.set(k.kid, { priv, alg: k.alg, weak: Boolean(k.modulusLength && k.modulusLength < 2048) });
  if (k.publish === false) continue;
  const jwk = await exportJWK(pub);
  jwk.kid = k.kid;
  if (k.publishAlg) jwk.alg = k.alg;
  jwks.keys.push(jwk);
}

const tokens = {};
for (const t of req.tokens) {
  const key = keys.get(t.key);
  const header = { alg: t.alg ?? key.alg, ...(t.header ?? {}) };
  if (t.kid !== null) header.kid = t.kid ?? t.key;
  if (key.weak) {
    // jose will not sign with a short key either: PKCS #1 v1.5 by hand.
    const b64 = (x) => Buffer.from(x).toString('base64url');
    const input = `${b64(JSON.stringify(header))}.${b64(t.raw ?? JSON.stringify(t.claims))}`;
    tokens[t.name] = `${input}.${b64(sign('sha256', Buffer.from(input), key.priv))}`;
  } else if (t.raw !== undefined) {
    tokens[t.name] = await new CompactSign(new TextEncoder().encode(t.raw))
      .setProtectedHeader(header)
      .sign(key.priv);
  } else {
    tokens[t.name] = await new SignJWT(t.claims).setProtectedHeader(header).sign(key.priv);
  }
}
process.stdout.write(JSON.stringify({ jwks, tokens }));
