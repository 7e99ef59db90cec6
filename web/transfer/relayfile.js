// One file through the server's relay (relay.js): the sender reads, encrypts (seal.js) and uploads
// its chunks with a few in flight; the recipient downloads them in order, also a few at a time,
// and opens each before it goes on. No DOM here.
import { RelayCode } from './relay.js';
import { seal, unseal } from './seal.js';

// When all relays together hold the server's memory bound, a chunk is refused (code 12) and not
// kept: it goes again once the recipients have taken some, for a while shorter than the time the
// server lets the recipient wait for it.
const FULL_RETRY_MS = 500;
const FULL_RETRIES = 60;

function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    const abort = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', abort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', abort, { once: true });
  });
}

// How many chunks a file of `size` bytes takes (an empty file goes as one empty chunk).
export function chunkCount(size, chunkSize) {
  return Math.max(1, Math.ceil(size / chunkSize));
}

// A chunk that fails to open, a file longer or shorter than offered: the file is refused.
export class RelayCheckFailed extends Error {}

// Hooks that only tests turn on: tamper(n, bytes) may change an encrypted chunk before it leaves.
const noHooks = Object.freeze({});

// Uploads `file` (a Blob) as chunks of `chunkSize` bytes, `window` at a time. `where`: {transfer,
// index}. sent(bytes) hears of each chunk the server holds. Resolves once the server holds them
// all; throws RelayRefused, a network error, or an AbortError after `signal` fires.
export async function uploadFile({
  client,
  relay,
  key,
  where,
  file,
  chunkSize,
  window,
  signal,
  sent = () => {},
  hooks = noHooks,
}) {
  const chunks = chunkCount(file.size, chunkSize);
  let next = 0;
  const one = async (n) => {
    const start = n * chunkSize;
    const plain = new Uint8Array(await file.slice(start, start + chunkSize).arrayBuffer());
    if (plain.length !== Math.min(chunkSize, file.size - start)) throw new Error('the file changed');
    signal?.throwIfAborted();
    const last = n === chunks - 1;
    const body = await seal(key, { ...where, n, last }, plain);
    hooks.tamper?.(n, body);
    for (let tries = 1; ; tries += 1) {
      try {
        await client.upload(relay, n, last, body, signal);
        break;
      } catch (error) {
        if (error?.code !== RelayCode.FULL || tries >= FULL_RETRIES) throw error;
        await pause(FULL_RETRY_MS, signal);
      }
    }
    sent(plain.length);
  };
  const lane = async () => {
    while (next < chunks) await one(next++);
  };
  const lanes = Array.from({ length: Math.min(window, chunks) }, lane);
  // One failed lane ends the file: the others stop with the abort that follows.
  await Promise.all(lanes);
}

// Downloads the `chunks` chunks of a file of `size` bytes, asks for the next chunk only after the
// server has begun to answer the one before (asking for chunk n lets the server free the chunks
// before it), keeps at most `depth` chunks in flight, and hands each opened chunk to
// deliver(bytes), which resolves when there is room for more. Throws RelayCheckFailed when a chunk
// does not open or the sizes disagree, RelayRefused, a network error, or an AbortError.
export async function downloadFile({
  client,
  relay,
  key,
  where,
  size,
  chunks,
  depth,
  signal,
  deliver,
}) {
  if (!Number.isSafeInteger(chunks) || chunks < 1) throw new RelayCheckFailed('bad chunk count');
  const heads = [];
  let arrived = 0;
  let delivered = 0;
  const more = () => {
    const n = heads.length;
    if (n >= chunks || n !== arrived || n - delivered >= depth) return;
    const head = client.download(relay, n, signal);
    heads.push(head);
    head.then(
      () => {
        arrived += 1;
        more();
      },
      () => {},
    );
  };
  more();
  let received = 0;
  for (let n = 0; n < chunks; n += 1) {
    const head = await heads[n];
    // Let each chunk's ciphertext go once it is opened: a kept answer would hold the whole file.
    heads[n] = null;
    const last = n === chunks - 1;
    let plain;
    try {
      plain = await unseal(key, { ...where, n, last }, await head.bytes);
    } catch (error) {
      if (error?.name === 'AbortError') throw error;
      throw new RelayCheckFailed(`chunk ${n} does not open`);
    }
    if (head.last !== last) throw new RelayCheckFailed(`chunk ${n}: the server's last mark differs`);
    received += plain.length;
    if (received > size || (last && received !== size)) {
      throw new RelayCheckFailed('the file is not the size offered');
    }
    delivered = n + 1;
    more();
    await deliver(plain);
    signal?.throwIfAborted();
  }
}
