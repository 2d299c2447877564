// A TCP relay in front of a test server that holds every chunk for half a round trip each way, as
// a slow link would, and records each flight: what one connection sends before it waits for an
// answer, from the moment it reaches the relay to the moment the answer's first bytes are handed on.
import { connect, createServer } from "node:net";

/**
 * The length of the longest chain of flights in which each flight was sent only after the one
 * before it was answered: the link round trips a sequence of work waited for, whichever
 * connections carried it. Flights that overlap (sent side by side) do not add up.
 */
export function sequentialRoundTrips(flights) {
  const done = flights.filter((f) => f.answeredAt !== undefined).sort((a, b) => a.sentAt - b.sentAt);
  const depth = [];
  let longest = 0;
  for (let i = 0; i < done.length; i++) {
    let before = 0;
    for (let j = 0; j < i; j++) if (done[j].answeredAt <= done[i].sentAt) before = Math.max(before, depth[j]);
    depth[i] = before + 1;
    longest = Math.max(longest, depth[i]);
  }
  return longest;
}

/** Starts a relay on a free loopback port to target host:port with the given round trip. */
export function startRelay({ host = "127.0.0.1", port, roundTripMs }) {
  const half = roundTripMs / 2;
  const flights = [];
  const sockets = new Set();
  let connections = 0;
  const server = createServer((client) => {
    const id = ++connections;
    const upstream = connect(Number(port), host);
    sockets.add(client);
    sockets.add(upstream);
    // The flight this connection has sent and not yet had answered.
    let open;
    const later = (fn) => setTimeout(fn, half);
    client.on("data", (chunk) => {
      if (!open) {
        open = { connection: id, sentAt: performance.now(), bytes: 0 };
        flights.push(open);
      }
      open.bytes += chunk.length;
      later(() => upstream.write(chunk));
    });
    upstream.on("data", (chunk) => {
      later(() => {
        if (open) {
          open.answeredAt = performance.now();
          open = undefined;
        }
        client.write(chunk);
      });
    });
    const close = () => {
      later(() => {
        client.destroy();
        upstream.destroy();
        sockets.delete(client);
        sockets.delete(upstream);
      });
    };
    client.on("end", close);
    upstream.on("end", close);
    client.on("error", close);
    upstream.on("error", close);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      resolve({
        port: server.address().port,
        /** The flights recorded since the mark was taken (or since the start). */
        since: (mark = 0) => flights.slice(mark),
        mark: () => flights.length,
        stop: () =>
          new Promise((done) => {
            for (const socket of sockets) socket.destroy();
            server.close(() => done());
          }),
      });
    });
  });
}
