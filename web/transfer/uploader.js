// A worker that puts one file into the server's relay: it reads the file's chunks, seals them and
// uploads them (relayfile.js), so that no chunk passes the page's own thread. Its fetches carry the
// page's cookies like the page's own. The page starts one worker per file and ends it with the file.
//
// Message in: {file, relay, key (CryptoKey), where, chunkSize, window, flip (a chunk number whose
// sealed bytes a test changes, or undefined)}. Messages out: {sent: bytes} for every chunk the
// server holds, then {done: true}, or {failed: {kind: "refused" | "network" | "other", code,
// message}}.
import { RelayClient, RelayRefused } from './relay.js';
import { uploadFile } from './relayfile.js';

function failure(error) {
  const message = String(error?.message ?? error);
  if (error instanceof RelayRefused) return { kind: 'refused', code: error.code, message };
  // fetch fails with a TypeError when the network does.
  return { kind: error instanceof TypeError ? 'network' : 'other', message };
}

self.onmessage = async ({ data }) => {
  const { flip, ...job } = data;
  const tamper = (n, body) => {
    if (n === flip) body[body.length >> 1] ^= 0x10;
  };
  const hooks = flip === undefined ? {} : { tamper };
  try {
    await uploadFile({
      ...job,
      client: new RelayClient(),
      sent: (bytes) => self.postMessage({ sent: bytes }),
      hooks,
    });
    self.postMessage({ done: true });
  } catch (error) {
    self.postMessage({ failed: failure(error) });
  }
};
