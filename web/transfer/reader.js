// A worker that computes the SHA-256 of the files a page sends, so that hashing never holds up
// the page's own thread (about 15 ms per MiB in JavaScript). It reads each file itself, beside the
// page that reads it to send it.
//
// Messages in: {index, file}, handled one after another. Messages out: {index, sha256} or
// {index, error}.
import { Sha256 } from '../sha256.js';

const READ_BYTES = 4 * 1024 * 1024;

let queue = Promise.resolve();

async function hash(file) {
  const sha = new Sha256();
  for (let offset = 0; offset < file.size; ) {
    const block = new Uint8Array(await file.slice(offset, offset + READ_BYTES).arrayBuffer());
    if (block.length === 0) throw new Error('the file became shorter');
    sha.update(block);
    offset += block.length;
  }
  return sha.hex();
}

self.onmessage = ({ data: { index, file } }) => {
  queue = queue.then(async () => {
    try {
      self.postMessage({ index, sha256: await hash(file) });
    } catch (error) {
      self.postMessage({ index, error: String(error?.message ?? error) });
    }
  });
};
