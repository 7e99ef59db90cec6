// The server's relay for the bytes of a file, spoken over HTTPS: whether the server offers it,
// opening and closing one relay per file, and its chunks, uploaded by the sender and downloaded by
// the recipient. The chunks are ciphertext (seal.js); the server never holds a key. No DOM here.

// Codes of the relay's refusals (besides 1, the session is gone).
export const RelayCode = Object.freeze({
  OFF: 10,
  TOO_MANY: 11,
  FULL: 12,
  ENDED: 13,
  MALFORMED: 14,
});

const RELAY_ID = /^[0-9a-f]{32}$/;

// The server refused, or said the relay is gone; `message` is the server's own text.
export class RelayRefused extends Error {
  constructor(code, message) {
    super(message || `Сервер отказал в передаче (код ${code})`);
    this.code = code;
  }
}

// What both sides show when a relay ends under way: the server's own words after ours.
export function relayBroke(error) {
  return `Передача через сервер прервалась: ${error.message}`;
}

export function isRelayId(text) {
  return typeof text === 'string' && RELAY_ID.test(text);
}

function checkedReply(reply) {
  if (reply?.code === 0) return reply;
  if (reply?.code === 1) throw new RelayRefused(1, 'Сеанс завершён: войдите снова');
  throw new RelayRefused(reply?.code, typeof reply?.message === 'string' ? reply.message : '');
}

export class RelayClient {
  #fetch;

  // fetchFn: the browser's fetch, or a stand-in with its form.
  constructor(fetchFn = (...args) => fetch(...args)) {
    this.#fetch = fetchFn;
  }

  async #json(path, options) {
    const res = await this.#fetch(path, { credentials: 'same-origin', cache: 'no-store', ...options });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return checkedReply(await res.json());
  }

  // {chunkSize, window} when the server relays files, else null (also when it cannot be asked).
  async info() {
    try {
      const reply = await this.#json('/relay?type=info');
      const { enabled, chunkSize, window } = reply;
      const sane = Number.isSafeInteger(chunkSize) && chunkSize > 0 && Number.isSafeInteger(window);
      return enabled === true && sane && window > 0 ? { chunkSize, window } : null;
    } catch {
      return null;
    }
  }

  // The new relay's id; throws RelayRefused.
  async open(target, transfer, size) {
    const form = new URLSearchParams({ type: 'open', target, transfer, size: String(size) });
    const { relay } = await this.#json('/relay', { method: 'POST', body: form });
    if (!isRelayId(relay)) throw new Error('the server named no relay');
    return relay;
  }

  close(relay) {
    const form = new URLSearchParams({ type: 'close', relay });
    return this.#json('/relay', { method: 'POST', body: form, keepalive: true });
  }

  upload(relay, n, last, body, signal) {
    const path = `/relay?type=chunk&relay=${relay}&n=${n}${last ? '&last=1' : ''}`;
    return this.#json(path, {
      method: 'POST',
      // As a Blob the browser streams the bytes itself: an ArrayBuffer body of a few megabytes is
      // fed to the connection from the page's own thread, which then stalls for seconds.
      body: new Blob([body]),
      headers: { 'Content-Type': 'application/octet-stream' },
      signal,
    });
  }

  // Resolves once the server answers with chunk n (the bytes may still be on their way):
  // {last, bytes: a promise of the chunk's bytes}. Throws RelayRefused.
  async download(relay, n, signal) {
    const path = `/relay?type=chunk&relay=${relay}&n=${n}`;
    const res = await this.#fetch(path, { credentials: 'same-origin', cache: 'no-store', signal });
    if (!res.ok) throw new Error(`relay chunk ${n}: HTTP ${res.status}`);
    if ((res.headers.get('Content-Type') ?? '').startsWith('application/json')) {
      checkedReply(await res.json());
      throw new Error('the server sent no chunk');
    }
    const bytes = res.arrayBuffer();
    bytes.catch(() => {}); // a body nobody waits for any more
    return { last: res.headers.get('X-Relay-Last') === '1', bytes };
  }
}
