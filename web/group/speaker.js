// Who speaks in a group call: every few hundred milliseconds the audio level of each participant
// (one's own included) is read from the connections' statistics, and the tile of whoever speaks is
// outlined.
import { chooseSpeaker, meanLevel } from './rules.js';

const LEVELS_EVERY_MS = 300;

// The running totals of audio energy and duration of `track` in `pc`'s statistics of `type`
// ("inbound-rtp" for what arrives, "media-source" for one's own microphone); null if none.
async function audioTotals(pc, track, type) {
  const stats = await pc.getStats(track).catch(() => null);
  let totals = null;
  stats?.forEach((report) => {
    if (report.type === type && report.kind === 'audio' && report.totalSamplesDuration > 0) {
      totals = { pc, energy: report.totalAudioEnergy ?? 0, duration: report.totalSamplesDuration };
    }
  });
  return totals;
}

// Watches `call` until the returned function is called. myUid: () -> one's own UID; selfTile: the
// element of one's own tile; current: () -> whether `call` is still the page's call.
export function watchSpeaker(call, { myUid, selfTile, current }) {
  const timer = setInterval(() => measureLevels(call, myUid(), selfTile, current), LEVELS_EVERY_MS);
  return () => clearInterval(timer);
}

// Each level is the mean over the time since the last measurement, from the running totals of
// audio energy in the statistics: a single packet's level, read now and then, would miss most
// short sounds and catch the pauses between words.
async function measureLevels(call, me, selfTile, current) {
  const reads = [];
  let ownRead = !call.media?.state.mic || !call.media.audioTrack;
  for (const peer of call.peers.values()) {
    if (!peer.pc || peer.state !== 'connected') continue;
    const received = peer.pc.getReceivers().find((r) => r.track.kind === 'audio')?.track;
    if (received) {
      reads.push(audioTotals(peer.pc, received, 'inbound-rtp').then((t) => [peer, t]));
    }
    if (ownRead) continue;
    // One's own, as the microphone's source reports it to any of the connections.
    const sent = call.media.audioTrack;
    if (!peer.pc.getSenders().some((sender) => sender.track === sent)) continue;
    ownRead = true;
    reads.push(audioTotals(peer.pc, sent, 'media-source').then((t) => [call, t]));
  }
  const levels = new Map([[me, 0]]);
  for (const [holder, totals] of await Promise.all(reads)) {
    // Totals of another connection (a new one, or another one reporting) start afresh.
    const before = holder.audioTotals?.pc === totals?.pc ? holder.audioTotals : null;
    const level = meanLevel(before, totals);
    holder.audioTotals = totals;
    if (holder === call) levels.set(me, level);
    else levels.set(holder.uid, holder.mic ? level : 0);
  }
  if (!current()) return;
  call.speaker = chooseSpeaker(levels, call.speaker, Date.now());
  const speaking = call.speaker?.id;
  selfTile.classList.toggle('speaking', speaking === me);
  for (const peer of call.peers.values()) {
    peer.tile.root.classList.toggle('speaking', speaking === peer.uid);
  }
}
