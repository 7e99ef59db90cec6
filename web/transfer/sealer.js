// A worker that seals and opens the chunks of relayed files (seal.js), so that the AES-GCM of
// megabytes at a time runs beside the page's own thread instead of on it. The page's side is
// SealerWorker in seal.js.
//
// Messages in: {id, op: "seal" | "unseal", key: CryptoKey, where, data: ArrayBuffer (transferred)}.
// Messages out: {id, data: ArrayBuffer (transferred)} or {id, error}.
import { seal, unseal } from './seal.js';

const ops = { seal, unseal };

self.onmessage = async ({ data: { id, op, key, where, data } }) => {
  let out;
  try {
    out = await ops[op](key, where, data);
  } catch (error) {
    self.postMessage({ id, error: String(error?.message ?? error) });
    return;
  } finally {
    // WebCrypto worked on a copy: the chunk's memory goes now instead of at some later collection.
    data.transfer?.(0);
  }
  self.postMessage({ id, data: out.buffer }, [out.buffer]);
};
