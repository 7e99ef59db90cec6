// The server's clock as this page estimates it, and the times of messages as they are shown. The
// server stamps messages with its own local wall-clock seconds; this device's clock may be off by
// minutes, so the offset between the two is asked for now and then. No DOM here: the tests run it
// under Node.
const PROBE_EVERY_MS = 60000;

export class ServerClock {
  #now; // () -> this device's clock in milliseconds
  #offset = NaN; // server clock minus this device's clock, in seconds
  #probed = -Infinity; // when the offset was last asked for, on this device's clock

  constructor({ now = () => Date.now() } = {}) {
    this.#now = now;
  }

  // The server's clock, in the units of a message's "when" (NaN until the first probe).
  now() {
    return Math.floor(this.#now() / 1000 + this.#offset);
  }

  // Asks `server` for the offset when the last answer is older than a minute.
  async probe(server) {
    if (this.#now() - this.#probed <= PROBE_EVERY_MS) return;
    this.#offset = await server.clockOffset();
    this.#probed = this.#now();
  }

  // A message's time: the hour alone on the server's today, with the day and month before it on
  // any other day. Shown without a time zone, as the server's wall clock gives it.
  format(when) {
    const pad = (n) => String(n).padStart(2, '0');
    const date = new Date(when * 1000);
    const time = `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}`;
    const sameDay = Math.floor(when / 86400) === Math.floor(this.now() / 86400);
    return sameDay ? time : `${pad(date.getUTCDate())}.${pad(date.getUTCMonth() + 1)} ${time}`;
  }
}
