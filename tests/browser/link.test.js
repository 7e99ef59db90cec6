// The peer link of web/rtc/link.js without a browser: a stand-in peer connection that records what
// the link asks of it and changes state when the test says so, on the test's own clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DISCONNECT_GRACE_MS,
  MAX_PENDING_CANDIDATES,
  MAX_RESTARTS,
  PeerLink,
  RESTART_WAIT_MS,
  SignalQueues,
} from '../../web/rtc/link.js';

class FakePeerConnection extends EventTarget {
  connectionState = 'new';
  signalingState = 'stable';
  iceGatheringState = 'new';
  remoteDescription = null;
  currentRemoteDescription = null;
  localDescription = null;
  added = [];
  offers = [];
  closed = false;

  async createOffer(options = {}) {
    this.offers.push(options);
    return { type: 'offer', sdp: `offer ${this.offers.length}${options.iceRestart ? ' restart' : ''}` };
  }
  async createAnswer() {
    return { type: 'answer', sdp: 'answer' };
  }
  gatheringAfterDescription = 'complete'; // or 'gathering', until the test calls gathered()
  async setLocalDescription(description) {
    this.localDescription = description;
    this.signalingState = description.type === 'offer' ? 'have-local-offer' : 'stable';
    this.iceGatheringState = this.gatheringAfterDescription;
  }
  async setRemoteDescription(description) {
    this.remoteDescription = description;
    this.currentRemoteDescription = description;
    this.signalingState = description.type === 'offer' ? 'have-remote-offer' : 'stable';
  }
  async addIceCandidate(candidate) {
    this.added.push(candidate);
  }
  getTransceivers() {
    return [];
  }
  close() {
    this.closed = true;
  }
  // What the browser would do: a local candidate, or a new connection state.
  found(candidate) {
    this.dispatchEvent(Object.assign(new Event('icecandidate'), { candidate }));
  }
  gathered() {
    this.iceGatheringState = 'complete';
    this.dispatchEvent(new Event('icegatheringstatechange'));
  }
  becomes(state) {
    this.connectionState = state;
    this.dispatchEvent(new Event('connectionstatechange'));
  }
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

function newLink(options = {}) {
  const pc = new FakePeerConnection();
  const seen = { candidates: [], restartOffers: [], giveUps: 0, connected: 0, interrupted: 0 };
  const link = new PeerLink({
    ...options,
    peerConnection: () => pc,
    on: {
      candidate: (c) => seen.candidates.push(c),
      restartOffer: (sdp) => seen.restartOffers.push(sdp),
      giveUp: () => (seen.giveUps += 1),
      connected: () => (seen.connected += 1),
      interrupted: () => (seen.interrupted += 1),
    },
  });
  return { link, pc, seen };
}

const candidate = (n) => ({ toJSON: () => ({ candidate: `c${n}`, sdpMid: '0' }) });

test('candidates of the other side wait for its description, a bounded number of them', async () => {
  const { link, pc } = newLink({ offers: false });
  for (let i = 0; i < MAX_PENDING_CANDIDATES + 20; i++) link.addCandidate({ candidate: `r${i}` });
  link.addCandidate('not an object');
  link.addCandidate(null);
  assert.equal(pc.added.length, 0);
  await link.answer('remote offer');
  assert.equal(pc.added.length, MAX_PENDING_CANDIDATES);
  assert.deepEqual(pc.added[0], { candidate: 'r0' });
  link.addCandidate({ candidate: 'late' });
  assert.deepEqual(pc.added.at(-1), { candidate: 'late' });
});

test('own candidates trickle only once the SDP that they follow has gone out', async () => {
  const { link, pc, seen } = newLink();
  pc.found(candidate(1)); // found while the offer is being made: it is in the SDP itself
  const sdp = await link.offer();
  assert.equal(sdp, 'offer 1');
  pc.found(candidate(2));
  pc.found(null); // the end of gathering is no candidate
  assert.deepEqual(seen.candidates, [{ candidate: 'c2', sdpMid: '0' }]);
  assert.equal(await link.accept('answer'), true);
  assert.equal(await link.accept('answer again'), false); // no offer waits for it
});

test('an offer lost on its way or left unanswered goes out again; its answers fit', async () => {
  const { link, pc, seen } = newLink();
  await link.offer();
  assert.equal(link.offerNumber, 1);
  await link.restartIce();
  assert.deepEqual(seen.restartOffers, [], 'by default a restart waits for the last answer');
  link.addCandidate({ candidate: 'of the answer to come' });
  await link.restartIce({ unanswered: true });
  assert.deepEqual(seen.restartOffers, ['offer 1'], 'the same offer again, nothing withdrawn');
  assert.equal(link.offerNumber, 2);
  assert.equal(await link.accept('answer to 3', 3), false, 'no offer 3 went out');
  // The answer to its first sending comes late: it fits; the one to the second finds it taken.
  assert.equal(await link.accept('answer to 1', 1), true);
  assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: 'answer to 1' });
  assert.deepEqual(pc.added, [{ candidate: 'of the answer to come' }]);
  assert.equal(await link.accept('answer to 2', 2), false);
  // Answered: a restart is a new offer with fresh ICE credentials, and answers to the ones before
  // it no longer fit.
  await link.restartIce({ unanswered: true });
  assert.deepEqual(seen.restartOffers, ['offer 1', 'offer 2 restart']);
  assert.equal(link.offerNumber, 3);
  assert.equal(await link.accept('answer to 2', 2), false);
  assert.equal(await link.accept('answer to 3', 3), true);
});

test('an answer is set after the devices open, and waits for its candidates or not', async () => {
  for (const gather of [true, false]) {
    const { link, pc, seen } = newLink({ offers: false });
    pc.gatheringAfterDescription = 'gathering';
    link.addCandidate({ candidate: 'early' });
    await link.receive('remote offer');
    assert.deepEqual(pc.added, [{ candidate: 'early' }], 'the offer lets waiting candidates in');
    let open;
    const after = new Promise((resolve) => (open = resolve));
    let sdp = null;
    const replied = link.reply({ after, gather }).then((answer) => (sdp = answer));
    await flush();
    assert.equal(pc.localDescription, null, 'nothing of this side before the devices are open');
    open();
    await flush();
    assert.equal(pc.localDescription?.type, 'answer');
    pc.found(candidate(1));
    assert.equal(sdp, gather ? null : 'answer', `gather ${gather}: answered before gathering ends`);
    pc.gathered();
    await replied;
    assert.equal(sdp, 'answer');
    pc.found(candidate(2));
    const trickled = seen.candidates.map((c) => c.candidate);
    assert.deepEqual(trickled, gather ? ['c2'] : ['c1', 'c2'], `gather ${gather}`);
  }
});

test('a dropped connection: a grace, then restarts by the offering side only, then given up', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  for (const offers of [true, false]) {
    const { link, pc, seen } = newLink({ offers });
    await link.offer();
    await link.accept('answer');
    pc.becomes('connected');
    assert.equal(seen.connected, 1);
    pc.becomes('disconnected');
    assert.equal(seen.interrupted, 1);
    t.mock.timers.tick(DISCONNECT_GRACE_MS - 1);
    await flush();
    assert.equal(seen.restartOffers.length, 0, 'nothing before the grace has passed');
    for (let round = 1; round <= MAX_RESTARTS; round++) {
      t.mock.timers.tick(round === 1 ? 1 : RESTART_WAIT_MS);
      await flush();
      await flush();
      assert.equal(seen.restartOffers.length, offers ? round : 0, `round ${round}`);
      if (offers) {
        assert.deepEqual(pc.offers.at(-1), { iceRestart: true });
        await link.accept('restart answer');
      }
      assert.equal(seen.giveUps, 0);
    }
    t.mock.timers.tick(RESTART_WAIT_MS);
    await flush();
    assert.equal(seen.giveUps, 1, offers ? 'offering side' : 'answering side');
    link.close();
    assert.equal(pc.closed, true);
  }
});

test('a connection that comes back ends the restarts and starts their count afresh', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { link, pc, seen } = newLink();
  await link.offer();
  await link.accept('answer');
  pc.becomes('connected');
  pc.becomes('failed'); // no grace for a failure
  await flush();
  await flush();
  assert.equal(seen.restartOffers.length, 1);
  // The answer to the restart is still on its way: a second offer must not take its place.
  await link.restartIce();
  assert.equal(seen.restartOffers.length, 1);
  await link.accept('restart answer');
  pc.becomes('connected');
  t.mock.timers.tick(10 * RESTART_WAIT_MS);
  await flush();
  assert.equal(seen.restartOffers.length, 1);
  assert.equal(seen.giveUps, 0);
});

test('a link that never came up, or that may not restart, is given up when it fails', async () => {
  const never = newLink();
  await never.link.offer();
  never.pc.becomes('failed');
  assert.equal(never.seen.giveUps, 1);
  assert.equal(never.seen.restartOffers.length, 0);

  const transfer = newLink({ restarts: false });
  await transfer.link.offer();
  await transfer.link.accept('answer');
  transfer.pc.becomes('connected');
  transfer.pc.becomes('disconnected'); // a blip may pass by itself
  assert.equal(transfer.seen.giveUps, 0);
  transfer.pc.becomes('failed');
  assert.equal(transfer.seen.giveUps, 1);
  assert.equal(transfer.seen.restartOffers.length, 0);
});

test('signalling to one person keeps its order; other people are not held up', async () => {
  const log = [];
  const gates = new Map();
  const queues = new SignalQueues((uid, type, text) => {
    log.push(`start ${uid} ${text}`);
    return new Promise((resolve, reject) => {
      gates.set(`${uid} ${text}`, (ok) => {
        log.push(`end ${uid} ${text}`);
        if (ok) resolve({ code: 0 });
        else reject(new Error('refused'));
      });
    });
  });
  const a1 = queues.send('anna', 1, 'first');
  const a2 = queues.send('anna', 5, 'second');
  const b1 = queues.send('boris', 1, 'other');
  await flush();
  assert.deepEqual(log, ['start anna first', 'start boris other']);
  gates.get('anna first')(false);
  await assert.rejects(a1);
  await flush();
  assert.equal(log.at(-1), 'start anna second', 'a failure does not stop the next message');
  gates.get('anna second')(true);
  gates.get('boris other')(true);
  assert.deepEqual(await a2, { code: 0 });
  assert.deepEqual(await b1, { code: 0 });
  await flush();
  assert.equal(queues.busyPeers, 0);
});
