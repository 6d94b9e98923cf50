// Preloaded with `node --import` into a peer server that offers no bind-address option (the
// reference server calls listen(PORT) and so binds every interface): every TCP listen goes to
// 127.0.0.1, and the address it got is reported on stderr as "peer listening <host>:<port>".
import net from "node:net";

const loopback = "127.0.0.1";
const originalListen = net.Server.prototype.listen;

net.Server.prototype.listen = function listenOnLoopback(...args) {
  const [first] = args;
  if (typeof first === "number" || (typeof first === "string" && /^\d+$/.test(first))) {
    if (typeof args[1] === "string") args[1] = loopback;
    else args.splice(1, 0, loopback);
  } else if (first !== null && typeof first === "object" && first.path === undefined) {
    args[0] = { ...first, host: loopback };
  }
  this.once("listening", () => {
    const addr = this.address();
    if (addr !== null && typeof addr === "object") {
      process.stderr.write(`peer listening ${addr.address}:${addr.port}\n`);
    }
  });
  return originalListen.apply(this, args);
};
