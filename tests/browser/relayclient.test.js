// The page's side of the relay's HTTP routes against a small server on loopback that answers as
// the contract says (and as it must not): what the page makes of each answer.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { RelayClient, RelayCode, RelayRefused } from '../../web/transfer/relay.js';

const RELAY = '0123456789abcdef0123456789abcdef';
let server;
let client;
let answer; // (request, body) -> {type, body, headers}
const seen = [];

before(async () => {
  server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], body });
      const reply = answer(req, body);
      res.writeHead(reply.status ?? 200, { 'Content-Type': reply.type, ...reply.headers });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  client = new RelayClient((path, options) => fetch(base + path, options));
});

after(() => server.close());

const json = (value) => () => ({ type: 'application/json', body: JSON.stringify(value) });

test('whether the server relays: only a sound, enabled answer counts', async () => {
  const cases = [
    [json({ code: 0, enabled: true, chunkSize: 4194304, window: 4 }), { chunkSize: 4194304, window: 4 }],
    [json({ code: 0, enabled: false, chunkSize: 4194304, window: 4 }), null],
    [json({ code: 0, enabled: true, chunkSize: 0, window: 4 }), null],
    [json({ code: 0, enabled: true, chunkSize: 4194304, window: 0 }), null],
    [json({ code: 1 }), null],
    [() => ({ status: 404, type: 'text/html', body: 'нет' }), null],
    [() => ({ type: 'text/html', body: '<html>' }), null],
  ];
  for (const [reply, expected] of cases) {
    answer = reply;
    assert.deepEqual(await client.info(), expected, reply().body);
  }
});

test('opening: the form sent, the relay named, refusals with the server\'s words', async () => {
  answer = json({ code: 0, relay: RELAY });
  assert.equal(await client.open('boris', 'a'.repeat(32), 12345), RELAY);
  const sent = seen.at(-1);
  assert.equal(sent.method, 'POST');
  assert.deepEqual(Object.fromEntries(new URLSearchParams(sent.body.toString())), {
    type: 'open',
    target: 'boris',
    transfer: 'a'.repeat(32),
    size: '12345',
  });
  answer = json({ code: 0, relay: '../etc' });
  await assert.rejects(client.open('boris', 'a'.repeat(32), 1), /named no relay/);
  for (const code of [RelayCode.TOO_MANY, RelayCode.FULL, RelayCode.MALFORMED]) {
    answer = json({ code, message: `отказ ${code}` });
    await assert.rejects(client.open('boris', 'a'.repeat(32), 1), (error) => {
      assert.ok(error instanceof RelayRefused);
      assert.equal(error.code, code);
      assert.equal(error.message, `отказ ${code}`);
      return true;
    });
  }
});

test('chunks: uploaded as bytes with their number and mark, downloaded with the mark', async () => {
  answer = json({ code: 0 });
  const body = new Uint8Array([1, 2, 3, 250]);
  await client.upload(RELAY, 7, true, body);
  const sent = seen.at(-1);
  assert.equal(sent.url, `/relay?type=chunk&relay=${RELAY}&n=7&last=1`);
  assert.equal(sent.type, 'application/octet-stream');
  assert.deepEqual([...sent.body], [...body]);
  await client.upload(RELAY, 8, false, body);
  assert.equal(seen.at(-1).url, `/relay?type=chunk&relay=${RELAY}&n=8`);

  for (const last of [true, false]) {
    answer = () => ({
      type: 'application/octet-stream',
      body: Buffer.from([9, 8, 7]),
      headers: last ? { 'X-Relay-Last': '1' } : {},
    });
    const head = await client.download(RELAY, 3);
    assert.equal(seen.at(-1).url, `/relay?type=chunk&relay=${RELAY}&n=3`);
    assert.equal(head.last, last);
    assert.deepEqual([...new Uint8Array(await head.bytes)], [9, 8, 7]);
  }
  answer = json({ code: RelayCode.ENDED, message: 'Передача прервана' });
  await assert.rejects(client.download(RELAY, 4), { code: RelayCode.ENDED, message: 'Передача прервана' });
  await assert.rejects(client.upload(RELAY, 4, false, body), { code: RelayCode.ENDED });
});
