// A worker that reads the files a page sends over the data channel and computes their SHA-256 on
// the way, so that each byte is read from the file once and hashing never holds up the page's own
// thread (about 15 ms per MiB in JavaScript). The blocks it reads are handed to the page, which only
// sends them.
//
// Messages in: {op: "file", file} (read it after the files before it), {op: "more"} (the page took a
// block: room for one more). Messages out: {block} (an ArrayBuffer, given away) for every block of
// the file in order, then {sha256} once it is read, or {error}.
import { Sha256 } from '../sha256.js';

const READ_BYTES = 1024 * 1024;
// Blocks read ahead of the page, so that the channel never waits for the disk or the hash.
const AHEAD = 4;

let queue = Promise.resolve();
let room = AHEAD;
let wake = null;

async function read(file) {
  const sha = new Sha256();
  for (let offset = 0; offset < file.size; ) {
    while (room === 0) await new Promise((resolve) => (wake = resolve));
    room -= 1;
    const block = await file.slice(offset, offset + READ_BYTES).arrayBuffer();
    if (block.byteLength === 0) throw new Error('the file became shorter');
    sha.update(block);
    offset += block.byteLength;
    self.postMessage({ block }, [block]);
  }
  return sha.hex();
}

self.onmessage = ({ data }) => {
  if (data.op === 'more') {
    room += 1;
    const resume = wake;
    wake = null;
    resume?.();
  } else if (data.op === 'file') {
    queue = queue.then(async () => {
      try {
        self.postMessage({ sha256: await read(data.file) });
      } catch (error) {
        self.postMessage({ error: String(error?.message ?? error) });
      }
    });
  }
};
