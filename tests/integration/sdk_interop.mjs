// Interoperability with the official MCP TypeScript SDK: its Client over Streamable HTTP talks to
// the reference server ("server-everything") once directly and once through `halyx serve`, and
// both runs must agree (tool list, results, progress notifications relayed from event streams).
// The gateway's audit log must hold a record for each call. A second gateway requires an OAuth
// bearer token: the client connects with a token signed by jose (its key set served here), and
// is refused without it with the gateway's challenge.
//
// Environment: HALYX_BINARY (the halyx executable; required unless DIRECT_ONLY=1, which only
// exercises the peers and is meant for working on this test).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const kDeadlineMs = 60_000;
const kStartupMs = 15_000;
const kStopMs = 15_000;
const kLongRunSteps = 3;
const kLongRunSeconds = 1.5;

const directOnly = process.env.DIRECT_ONLY === "1";
const children = [];
let tempDir = "";

function log(line) {
  process.stdout.write(`${line}\n`);
}

// A child process whose output is kept for the failure report.
function startChild(name, file, args, env) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const entry = { name, child, output: "", exited: null };
  entry.exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", (err) => {
      entry.output += `spawn error: ${err.message}\n`;
      resolve({ code: null, signal: null, error: err });
    });
  });
  child.stdout.on("data", (d) => { entry.output += d; });
  child.stderr.on("data", (d) => { entry.output += d; });
  children.push(entry);
  return entry;
}

function isRunning(entry) {
  return entry.child.exitCode === null && entry.child.signalCode === null;
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Waits for the peer's "peer listening host:port" line (see tests/npm/bind_loopback.mjs).
async function waitPeerAddress(entry) {
  const started = Date.now();
  for (;;) {
    const m = /peer listening ([^\s:]+):(\d+)/.exec(entry.output);
    if (m) return { host: m[1], port: Number(m[2]) };
    if (!isRunning(entry)) throw new Error(`${entry.name} exited before listening`);
    if (Date.now() - started > kStartupMs) throw new Error(`${entry.name} did not listen in time`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function waitHealthy(entry, baseURL) {
  const started = Date.now();
  for (;;) {
    if (!isRunning(entry)) throw new Error(`${entry.name} exited during start-up`);
    try {
      const res = await fetch(`${baseURL}/healthz`, { signal: AbortSignal.timeout(1000) });
      await res.body?.cancel();
      if (res.status === 200) return;
    } catch {
      // not accepting yet
    }
    if (Date.now() - started > kStartupMs) throw new Error(`${entry.name} not healthy in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One client session against an MCP endpoint; returns what both runs must agree on. The client
// answers the server's sampling and elicitation requests, which reach it inside a tool call's
// event stream and go back as JSON-RPC responses of their own.
async function runSession(peers, endpoint, transportOptions = undefined) {
  const client = new peers.Client(
    { name: "halyx-interop", version: "1.0.0" },
    { capabilities: { sampling: {}, elicitation: {} } });
  const asked = [];
  client.setRequestHandler(peers.CreateMessageRequestSchema, async (req) => {
    asked.push(req.method);
    return {
      role: "assistant",
      content: { type: "text", text: `sampled: ${req.params.messages[0].content.text}` },
      model: "interop-model",
      stopReason: "endTurn",
    };
  });
  client.setRequestHandler(peers.ElicitRequestSchema, async (req) => {
    asked.push(req.method);
    return { action: "accept", content: { name: "Ada Lovelace", check: true } };
  });
  const transport = new peers.StreamableHTTPClientTransport(new URL(endpoint), transportOptions);
  // Failures of the optional standalone stream (GET) are reported here, not thrown.
  const transportErrors = [];
  client.onerror = (err) => transportErrors.push(String(err));
  try {
    await client.connect(transport);
    const serverVersion = client.getServerVersion();
    const serverCapabilities = client.getServerCapabilities();
    const { tools } = await client.listTools();
    const echo = await client.callTool({ name: "echo", arguments: { message: "héllo <&> gateway" } });
    const sum = await client.callTool({ name: "get-sum", arguments: { a: 19, b: 23 } });
    const progress = [];
    let firstProgressAt = 0;
    const longRun = await client.callTool(
      { name: "trigger-long-running-operation", arguments: { duration: kLongRunSeconds, steps: kLongRunSteps } },
      undefined,
      {
        onprogress: (p) => {
          firstProgressAt ||= performance.now();
          progress.push({ progress: p.progress, total: p.total });
        },
      });
    const progressLeadMs = performance.now() - firstProgressAt;
    const sampling = await client.callTool(
      { name: "trigger-sampling-request", arguments: { prompt: "say hi", maxTokens: 10 } });
    const elicitation = await client.callTool({ name: "trigger-elicitation-request", arguments: {} });
    const sessionId = transport.sessionId;
    const errorsBeforeEnd = [...transportErrors];
    await transport.terminateSession();
    return {
      serverVersion, serverCapabilities, tools, echo, sum, longRun, progress, progressLeadMs, sessionId,
      sampling, elicitation, asked, transportErrors: errorsBeforeEnd,
    };
  } finally {
    await client.close().catch(() => {});
  }
}

// The SDK's stdio client spawns `halyx stdio`, which relays to the gateway over HTTP.
async function runStdioSession(peers, binary, gatewayBase) {
  // The same capabilities as the HTTP sessions: the server lists tools by what the client offers.
  const client = new peers.Client(
    { name: "halyx-stdio-interop", version: "1.0.0" },
    { capabilities: { sampling: {}, elicitation: {} } });
  let stderr = "";
  const transport = new peers.StdioClientTransport({
    command: binary, args: ["stdio", "--upstream", gatewayBase], env: process.env, stderr: "pipe",
  });
  transport.stderr?.on("data", (d) => { stderr += d; });
  try {
    await client.connect(transport);
    const serverVersion = client.getServerVersion();
    const { tools } = await client.listTools();
    const echo = await client.callTool({ name: "echo", arguments: { message: "héllo <&> gateway" } });
    const sum = await client.callTool({ name: "get-sum", arguments: { a: 19, b: 23 } });
    const progress = [];
    const longRun = await client.callTool(
      { name: "trigger-long-running-operation", arguments: { duration: kLongRunSeconds, steps: kLongRunSteps } },
      undefined,
      { onprogress: (p) => progress.push({ progress: p.progress, total: p.total }) });
    return { serverVersion, tools, echo, sum, longRun, progress };
  } finally {
    await client.close().catch(() => {});
    assert.doesNotMatch(stderr, /AddressSanitizer|LeakSanitizer|runtime error:/, "bridge sanitizer report");
  }
}

function checkSession(label, got) {
  assert.equal(got.serverVersion?.name, "mcp-servers/everything", `${label}: server name`);
  assert.ok(got.tools.length > 0, `${label}: no tools listed`);
  for (const name of ["echo", "get-sum", "trigger-long-running-operation"]) {
    assert.ok(got.tools.some((t) => t.name === name), `${label}: tool ${name} not listed`);
  }
  assert.deepEqual(got.echo.content, [{ type: "text", text: "Echo: héllo <&> gateway" }], `${label}: echo`);
  assert.deepEqual(got.sum.content, [{ type: "text", text: "The sum of 19 and 23 is 42." }], `${label}: sum`);
  assert.equal(got.longRun.isError, undefined, `${label}: long-running operation failed`);
  const expected = Array.from({ length: kLongRunSteps }, (_, i) => ({ progress: i + 1, total: kLongRunSteps }));
  assert.deepEqual(got.progress, expected, `${label}: progress notifications`);
  // Frames must arrive as they are sent, not when the stream ends: the first progress step comes
  // (steps - 1) step durations before the result.
  const minLeadMs = (kLongRunSeconds * 1000 / kLongRunSteps) * (kLongRunSteps - 1) / 2;
  assert.ok(got.progressLeadMs >= minLeadMs,
    `${label}: first progress only ${got.progressLeadMs.toFixed(0)} ms before the result (want >= ${minLeadMs} ms)`);
  assert.ok(got.sessionId, `${label}: no session ID reached the client`);
  assert.deepEqual(got.asked, ["sampling/createMessage", "elicitation/create"], `${label}: server requests`);
  assert.equal(got.sampling.isError, undefined, `${label}: sampling tool failed`);
  assert.match(got.sampling.content[0].text, /sampled: .*say hi/, `${label}: sampling result`);
  assert.match(got.elicitation.content.map((c) => c.text).join("\n"), /Name: Ada Lovelace/,
    `${label}: elicitation result`);
  assert.deepEqual(got.transportErrors, [], `${label}: transport errors`);
}

function checkAudit(lines, sessionId) {
  const records = lines.map((l) => JSON.parse(l));
  const find = (method, tool) =>
    records.filter((r) => r.method === method && (r.tool_name ?? "") === tool);
  for (const [method, tool] of [
    ["initialize", ""],
    ["notifications/initialized", ""],
    ["tools/list", ""],
    ["tools/call", "echo"],
    ["tools/call", "get-sum"],
    ["tools/call", "trigger-long-running-operation"],
    ["tools/call", "trigger-sampling-request"],
    ["tools/call", "trigger-elicitation-request"],
  ]) {
    const found = find(method, tool);
    assert.equal(found.length, 1, `audit: expected one record for ${method} ${tool}, got ${found.length}`);
    const [r] = found;
    assert.equal(r.action, "allow", `audit: action of ${method} ${tool}`);
    assert.equal(r.error_kind, undefined, `audit: error kind of ${method} ${tool}`);
    assert.equal(r.principal, "ip:127.0.0.1", `audit: principal of ${method} ${tool}`);
    // The client has no session before the initialize reply.
    assert.equal(r.session_id, method === "initialize" ? undefined : sessionId,
      `audit: session of ${method} ${tool}`);
  }
  // The client's two answers, forwarded unjudged.
  const answers = records.filter((r) => r.method === "response");
  assert.equal(answers.length, 2, `audit: expected two client responses, got ${answers.length}`);
  for (const r of answers) {
    assert.equal(r.action, "forward_response", "audit: action of a client response");
    assert.equal(r.session_id, sessionId, "audit: session of a client response");
  }
  // Allowed frames of a relayed stream have no records of their own.
  assert.equal(records.filter((r) => r.direction === "server_to_client").length, 0, "audit: frame records");
}

function gatewayConfig(listenPort, upstreamURL, auditPath, extra = []) {
  // JSON strings are valid YAML double-quoted scalars.
  const q = JSON.stringify;
  return [
    ...extra,
    `listen: ${q(`127.0.0.1:${listenPort}`)}`,
    "upstreams:",
    `  - name: everything`,
    `    url: ${q(upstreamURL)}`,
    "default_upstream: everything",
    "audit:",
    `  path: ${q(auditPath)}`,
    "policy:",
    "  default_action: allow",
    "shutdown:",
    "  grace: 5s",
    "",
  ].join("\n");
}

async function stopGateway(entry) {
  entry.child.kill("SIGTERM");
  const { code, signal } = await withTimeout(entry.exited, kStopMs, "gateway stop");
  assert.equal(signal, null, `gateway ended by signal ${signal}`);
  assert.equal(code, 0, "gateway exit status after SIGTERM");
  assert.doesNotMatch(entry.output, /AddressSanitizer|LeakSanitizer|runtime error:/, "sanitizer report");
}

async function main() {
  let peers;
  try {
    peers = await import("../npm/peers.mjs");
  } catch (err) {
    throw new Error(`npm peers not installed (run scripts/bootstrap): ${err.message}`);
  }
  const binary = process.env.HALYX_BINARY;
  if (!directOnly && !binary) throw new Error("HALYX_BINARY is not set");

  tempDir = await mkdtemp(path.join(os.tmpdir(), "halyx-sdk-interop-"));

  const server = startChild("server-everything", process.execPath,
    ["--import", peers.bindLoopbackPreload, peers.everythingServerEntry, "streamableHttp"],
    { ...process.env, PORT: "0" });
  const addr = await waitPeerAddress(server);
  assert.equal(addr.host, "127.0.0.1", "reference server bound beyond loopback");
  const serverBase = `http://127.0.0.1:${addr.port}`;
  log(`ok - reference server on ${serverBase}`);

  const direct = await runSession(peers, `${serverBase}/mcp`);
  checkSession("direct", direct);
  log(`ok - direct session: ${direct.tools.length} tools, ${direct.progress.length} progress notifications, first ${direct.progressLeadMs.toFixed(0)} ms before the result`);
  if (directOnly) return;

  const port = await freePort();
  const auditPath = path.join(tempDir, "audit.log");
  const configPath = path.join(tempDir, "halyx.yaml");
  // The gateway appends "/mcp" to the base URL, which is the reference server's endpoint.
  await writeFile(configPath, gatewayConfig(port, serverBase, auditPath));
  const gateway = startChild("halyx", binary, ["serve", "--config", configPath], process.env);
  const gatewayBase = `http://127.0.0.1:${port}`;
  await waitHealthy(gateway, gatewayBase);
  log(`ok - gateway on ${gatewayBase}`);

  const viaGateway = await runSession(peers, `${gatewayBase}/mcp`);
  checkSession("gateway", viaGateway);
  assert.deepEqual(viaGateway.tools, direct.tools, "tool lists differ");
  for (const key of ["serverVersion", "serverCapabilities", "echo", "sum", "longRun", "progress",
    "sampling", "elicitation", "asked"]) {
    assert.deepEqual(viaGateway[key], direct[key], `${key} differs between direct and gateway`);
  }
  log(`ok - gateway session matches the direct one (first progress ${viaGateway.progressLeadMs.toFixed(0)} ms before the result)`);

  await stopGateway(gateway);
  log("ok - gateway stopped cleanly");

  const lines = (await readFile(auditPath, "utf8")).split("\n").filter((l) => l !== "");
  checkAudit(lines, viaGateway.sessionId);
  log(`ok - audit log: ${lines.length} records`);

  await stdioBridgeGateway(peers, binary, serverBase, direct);
  await bearerTokenGateway(peers, binary, serverBase, direct);
}

// A gateway of its own, so that its audit log stays out of the checks above.
async function stdioBridgeGateway(peers, binary, serverBase, direct) {
  const port = await freePort();
  const configPath = path.join(tempDir, "halyx-stdio.yaml");
  await writeFile(configPath, gatewayConfig(port, serverBase, path.join(tempDir, "audit-stdio.log")));
  const gateway = startChild("halyx-stdio", binary, ["serve", "--config", configPath], process.env);
  const gatewayBase = `http://127.0.0.1:${port}`;
  await waitHealthy(gateway, gatewayBase);
  const viaBridge = await runStdioSession(peers, binary, gatewayBase);
  assert.deepEqual(viaBridge.tools, direct.tools, "tool lists differ through the stdio bridge");
  for (const key of ["serverVersion", "echo", "sum", "longRun"]) {
    assert.deepEqual(viaBridge[key], direct[key], `${key} differs between direct and stdio bridge`);
  }
  // The SDK's client dispatches notifications a microtask later than responses, so a last progress
  // notification that arrives in the same read as the result is dropped by the client itself.
  const expected = direct.progress.slice(0, viaBridge.progress.length);
  assert.deepEqual(viaBridge.progress, expected, "progress through the stdio bridge");
  assert.ok(viaBridge.progress.length >= kLongRunSteps - 1, "progress through the stdio bridge: too few");
  log(`ok - stdio bridge session matches the direct one (${viaBridge.progress.length} progress notifications)`);
  await stopGateway(gateway);
}

// The issuer's key set on loopback, as an authorization server would publish it.
async function startKeySetServer(jwks) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(jwks));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return server;
}

async function bearerTokenGateway(peers, binary, serverBase, direct) {
  const issuer = "https://idp.example";
  const { privateKey, publicKey } = await peers.generateKeyPair("RS256");
  const jwk = { ...(await peers.exportJWK(publicKey)), kid: "interop", alg: "RS256", use: "sig" };
  const keySet = await startKeySetServer({ keys: [jwk] });
  try {
    const token = await new peers.SignJWT({ scope: "mcp:tools", client_id: "sdk-interop" })
      .setProtectedHeader({ alg: "RS256", kid: "interop", typ: "JWT" })
      .setIssuer(issuer)
      .setAudience("halyx")
      .setSubject("sdk-user")
      .setIssuedAt()
      .setExpirationTime("10m")
      .sign(privateKey);

    const port = await freePort();
    const auditPath = path.join(tempDir, "audit-oauth.log");
    const configPath = path.join(tempDir, "halyx-oauth.yaml");
    const q = JSON.stringify;
    await writeFile(configPath, gatewayConfig(port, serverBase, auditPath, [
      "auth:",
      "  enabled: true",
      "  oauth:",
      "    enabled: true",
      `    issuer: ${q(issuer)}`,
      "    audience: halyx",
      `    jwks_url: ${q(`http://127.0.0.1:${keySet.address().port}/jwks`)}`,
      "    required_scopes: [\"mcp:tools\"]",
    ]));
    const gateway = startChild("halyx-oauth", binary, ["serve", "--config", configPath], process.env);
    const gatewayBase = `http://127.0.0.1:${port}`;
    await waitHealthy(gateway, gatewayBase);
    log(`ok - gateway requiring bearer tokens on ${gatewayBase}`);

    // Without the token the SDK client is refused, and the reply carries the challenge.
    let refusal = null;
    try {
      await runSession(peers, `${gatewayBase}/mcp`);
    } catch (err) {
      refusal = err;
    }
    assert.ok(refusal, "the SDK client connected without a token");
    assert.match(String(refusal.message ?? refusal), /401|[Uu]nauthorized/, "refusal without a token");
    const refused = await fetch(`${gatewayBase}/mcp`, {
      method: "POST",
      headers: { "content-type": "application/json", accept: "application/json, text/event-stream" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
    });
    assert.equal(refused.status, 401, "status without a token");
    assert.equal(refused.headers.get("www-authenticate"),
      `Bearer realm="halyx", resource_metadata="${gatewayBase}/.well-known/oauth-protected-resource/mcp"`,
      "challenge without a token");
    assert.equal(await refused.text(), '{"jsonrpc":"2.0","error":{"code":-32005,"message":"unauthorized"}}');
    const metadata = await fetch(`${gatewayBase}/.well-known/oauth-protected-resource/mcp`);
    assert.equal(metadata.status, 200, "metadata document");
    assert.deepEqual((await metadata.json()).authorization_servers, [issuer], "metadata: issuer");
    log("ok - refused without a token, with the challenge");

    const withToken = await runSession(peers, `${gatewayBase}/mcp`,
      { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
    checkSession("gateway with token", withToken);
    for (const key of ["serverVersion", "echo", "sum", "longRun", "progress"]) {
      assert.deepEqual(withToken[key], direct[key], `${key} differs between direct and token gateway`);
    }
    log("ok - session with the bearer token matches the direct one");

    await stopGateway(gateway);
    const records = (await readFile(auditPath, "utf8")).split("\n").filter((l) => l !== "")
      .map((l) => JSON.parse(l));
    const calls = records.filter((r) => r.method === "tools/call");
    // echo, get-sum, the long-running operation, sampling and elicitation.
    assert.equal(calls.length, 5, "audit: tool calls with the token");
    for (const r of calls) {
      assert.equal(r.auth_result, "ok", "audit: auth_result of a call");
      assert.equal(r.principal, "oauth:sub:sdk-user", "audit: principal of a call");
      assert.equal(r.oauth_client_id, "sdk-interop", "audit: client of a call");
      assert.equal(r.scopes, "mcp:tools", "audit: scopes of a call");
    }
    assert.ok(records.some((r) => r.action === "reject" && r.auth_result === "missing"),
      "audit: the refusal without a token");
    log(`ok - audit log of the token gateway: ${records.length} records`);
  } finally {
    keySet.close();
  }
}

async function cleanup() {
  for (const entry of children) {
    if (isRunning(entry)) entry.child.kill("SIGKILL");
  }
  await Promise.all(children.map((e) => withTimeout(e.exited, 5000, `${e.name} kill`).catch(() => {})));
  if (tempDir) await rm(tempDir, { recursive: true, force: true });
}

function report(err) {
  process.stderr.write(`FAIL: ${err?.stack ?? err}\n`);
  for (const entry of children) {
    process.stderr.write(`--- output of ${entry.name} ---\n${entry.output}\n`);
  }
}

let finished = false;
async function finish(err) {
  if (finished) return;
  finished = true;
  if (err) report(err);
  await cleanup();
  process.exit(err ? 1 : 0);
}

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.once(sig, () => finish(new Error(`interrupted by ${sig}`)));
}
const deadline = setTimeout(() => finish(new Error(`test exceeded ${kDeadlineMs} ms`)), kDeadlineMs);
main().then(() => { clearTimeout(deadline); return finish(null); },
  (err) => { clearTimeout(deadline); return finish(err); });
