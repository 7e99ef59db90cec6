// The rules of a group call that do not touch the page: who makes the offer in a pair, how many may
// take part, how much video each connection may carry, how the grid is laid out and who is speaking.
// Kept apart from the call's modules so that they can be checked without a browser.

// Everyone in the call connects to everyone else, so each person sends their video this many minus
// one times; six keeps that within what a laptop encodes and a LAN carries.
export const GROUP_MAX_PARTICIPANTS = 6;

// In every pair exactly one side makes the offer, so two offers never cross: the one whose user ID
// sorts first. Both sides compare the same two strings the same way.
export function makesOffer(myUid, otherUid) {
  return myUid < otherUid;
}

// How many more people may be invited to a call that has `inCall` participants (oneself included)
// and `invited` invitations still ringing.
export function freeSeats(inCall, invited) {
  return Math.max(0, GROUP_MAX_PARTICIPANTS - inCall - invited);
}

// The text shown when a choice of people does not fit into the call; null when it fits.
export function refusalFor(wanted, inCall, invited) {
  const free = freeSeats(inCall, invited);
  if (wanted <= free) return null;
  const max = GROUP_MAX_PARTICIPANTS;
  if (free === 0) return `В групповом звонке может быть не больше ${max} человек: мест больше нет`;
  return `В групповом звонке может быть не больше ${max} человек: можно пригласить ещё ${free}`;
}

// The limits of one connection's video, from the number of other people one sends it to. The
// whole upload stays near 2.5 Mbit/s, and each copy is encoded separately, so with more people each
// copy gets smaller and slower: five copies of a half-size picture at 15 frames a second cost a
// laptop about what one full-size copy does.
export function videoLimits(peers) {
  if (peers <= 1) return { maxBitrate: 1_500_000, maxFramerate: 30, scaleResolutionDownBy: 1 };
  if (peers === 2) return { maxBitrate: 1_000_000, maxFramerate: 30, scaleResolutionDownBy: 1 };
  if (peers === 3) return { maxBitrate: 700_000, maxFramerate: 24, scaleResolutionDownBy: 1.5 };
  return { maxBitrate: 450_000, maxFramerate: 15, scaleResolutionDownBy: 2 };
}

// Columns of the grid for `tiles` pictures; a narrow (portrait) screen stacks them more.
export function gridColumns(tiles, narrow) {
  if (narrow) return tiles <= 2 ? 1 : 2;
  if (tiles <= 1) return 1;
  if (tiles <= 4) return 2;
  return 3;
}

// The mean level (0 to 1, root mean square) of the audio between two readings of its running
// totals {energy, duration} (totalAudioEnergy and totalSamplesDuration of the statistics); 0
// without an earlier reading or without audio in between.
export function meanLevel(before, after) {
  if (!before || !after) return 0;
  const duration = after.duration - before.duration;
  const energy = after.energy - before.energy;
  return duration > 0 && energy > 0 ? Math.sqrt(energy / duration) : 0;
}

// Below this audio level (0 to 1) nobody counts as speaking: breathing and room noise.
export const SPEAKING_LEVEL = 0.03;

// The one who speaks: the loudest of `levels` (Map id -> level) above the threshold, or else the
// previous speaker as long as it spoke within `holdMs`, so the mark does not flicker between words.
export function chooseSpeaker(levels, previous, now, holdMs = 1500) {
  let loudest = null;
  let best = SPEAKING_LEVEL;
  for (const [id, level] of levels) {
    if (level >= best) {
      best = level;
      loudest = id;
    }
  }
  if (loudest !== null) return { id: loudest, since: now };
  if (previous && levels.has(previous.id) && now - previous.since < holdMs) return previous;
  return null;
}

// The UIDs of a list that someone else sent: only non-empty strings; nothing when it is no list.
export function uidsIn(list) {
  return Array.isArray(list) ? list.filter((uid) => typeof uid === 'string' && uid !== '') : [];
}
