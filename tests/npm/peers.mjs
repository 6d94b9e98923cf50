// The npm peers of the interoperability tests, resolved from this folder so that test scripts
// elsewhere in the tree can import them with a relative path.
import { fileURLToPath } from "node:url";

export { Client } from "@modelcontextprotocol/sdk/client/index.js";
export { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
export { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
export { CreateMessageRequestSchema, ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";
// An independent JOSE implementation, for bearer tokens the gateway must accept.
export { SignJWT, exportJWK, generateKeyPair } from "jose";

// The reference server's launcher ("streamableHttp" as its argument selects that transport).
export const everythingServerEntry = fileURLToPath(
  import.meta.resolve("@modelcontextprotocol/server-everything/dist/index.js"));

// For `node --import`: keeps a peer that binds every interface on 127.0.0.1.
export const bindLoopbackPreload = new URL("./bind_loopback.mjs", import.meta.url).href;
