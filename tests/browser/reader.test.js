// The sending side's reading worker, run under Node with a stand-in for the worker's global scope:
// every byte of a file comes out once, in order, in blocks of at most 1 MiB, followed by the file's
// SHA-256; it reads no further ahead than the page lets it; a file that shrinks is an error.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';

const MiB = 1024 * 1024;
const AHEAD = 4; // blocks the worker may read before the page takes one

// A fresh copy of the worker: `send(message)` is the page posting to it, `heard` what it posted,
// `until(n)` waits for n messages.
async function startWorker() {
  const heard = [];
  let waiters = [];
  const scope = {
    postMessage(message, transfer) {
      for (const buffer of transfer ?? []) assert.ok(buffer === message.block, 'only the block is given away');
      heard.push(message);
      waiters = waiters.filter((w) => !w());
    },
  };
  globalThis.self = scope;
  await import(`../../web/transfer/reader.js?copy=${crypto.randomUUID()}`);
  const until = (count) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`only ${heard.length} of ${count} messages`)), 10000);
      const check = () => heard.length >= count && (clearTimeout(timer), resolve(), true);
      if (!check()) waiters.push(check);
    });
  return { heard, until, send: (data) => scope.onmessage({ data }) };
}

// Reads one file the way the page does (one "more" per block taken): its blocks and digest.
async function readAll(worker, file) {
  worker.send({ op: 'file', file });
  const blocks = [];
  for (;;) {
    await worker.until(1);
    const message = worker.heard.shift();
    if (!message.block) return { blocks, ...message };
    blocks.push(new Uint8Array(message.block));
    worker.send({ op: 'more' });
  }
}

test('every byte once, in order, then the SHA-256, for sizes around the block', async () => {
  const worker = await startWorker();
  for (const size of [0, 1, MiB - 1, MiB, MiB + 1, 5 * MiB + 12345]) {
    const bytes = crypto.randomBytes(size);
    const { blocks, sha256, error } = await readAll(worker, new Blob([bytes]));
    assert.equal(error, undefined, `${size}`);
    assert.ok(blocks.every((b) => b.length > 0 && b.length <= MiB), `${size}: block sizes`);
    assert.equal(blocks.length, Math.ceil(size / MiB), `${size}: blocks`);
    assert.ok(Buffer.concat(blocks).equals(bytes), `${size}: bytes`);
    assert.equal(sha256, crypto.createHash('sha256').update(bytes).digest('hex'), `${size}: SHA-256`);
  }
});

test('reads only a few blocks ahead of the page', async () => {
  const worker = await startWorker();
  const bytes = crypto.randomBytes(10 * MiB);
  worker.send({ op: 'file', file: new Blob([bytes]) });
  await worker.until(AHEAD);
  await new Promise((resolve) => setTimeout(resolve, 100)); // time for any block too many
  assert.equal(worker.heard.length, AHEAD);
  worker.send({ op: 'more' });
  await worker.until(AHEAD + 1);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(worker.heard.length, AHEAD + 1);
  for (let i = 0; i < 10 - AHEAD - 1; i++) worker.send({ op: 'more' });
  await worker.until(11);
  assert.ok(Buffer.concat(worker.heard.slice(0, 10).map((m) => new Uint8Array(m.block))).equals(bytes));
  assert.equal(worker.heard[10].sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
});

test('files given one after another come out one after another', async () => {
  const worker = await startWorker();
  const files = [crypto.randomBytes(MiB + 7), crypto.randomBytes(0), crypto.randomBytes(100)];
  for (const bytes of files) worker.send({ op: 'file', file: new Blob([bytes]) });
  for (const bytes of files) {
    const blocks = [];
    let message;
    for (;;) {
      await worker.until(1);
      message = worker.heard.shift();
      if (!message.block) break;
      blocks.push(new Uint8Array(message.block));
      worker.send({ op: 'more' });
    }
    assert.ok(Buffer.concat(blocks).equals(bytes));
    assert.equal(message.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
  }
});

test('a file that became shorter than it said is an error, not a digest', async () => {
  const worker = await startWorker();
  const real = new Blob([crypto.randomBytes(MiB + 10)]);
  // What a file changed on disk after it was chosen looks like: its reads end early.
  const shrunk = { size: 3 * MiB, slice: (start, end) => real.slice(start, end) };
  const { blocks, sha256, error } = await readAll(worker, shrunk);
  assert.equal(blocks.length, 2);
  assert.equal(sha256, undefined);
  assert.match(error, /shorter/);
});
