// A transfer's connection (rtc/link.js) and its one data channel: opened the same way on both
// sides, messages on it, and closed after what is queued on it has gone out. A transfer's link is
// not restarted: a transfer that loses its connection fails, and the files are offered again.
import { PeerLink } from '../rtc/link.js';
import { BUFFER_LOW } from './send.js';

const CLOSE_WAIT_MS = 3000; // for the last messages on the channel to get through before it closes

// Sets t.link, t.pc and t.dc. on: { candidate(candidate), giveUp(), open(), text(string),
// chunk(ArrayBuffer), drained(), closed() }.
export function connect(t, on) {
  t.link = new PeerLink({
    offers: !t.outgoing,
    restarts: false,
    on: { candidate: on.candidate, giveUp: on.giveUp },
  });
  t.pc = t.link.pc;
  // Both sides open the same channel by its number, so neither waits for the other to announce it.
  const dc = t.pc.createDataChannel('files', { negotiated: true, id: 0, ordered: true });
  dc.binaryType = 'arraybuffer';
  dc.bufferedAmountLowThreshold = BUFFER_LOW;
  t.dc = dc;
  dc.onopen = on.open;
  dc.onmessage = (event) => {
    if (typeof event.data === 'string') on.text(event.data);
    else on.chunk(event.data);
  };
  dc.onbufferedamountlow = on.drained;
  dc.onclose = on.closed;
}

// A message on the channel, if it is still open.
export function tell(t, message) {
  if (t.dc?.readyState !== 'open') return;
  try {
    t.dc.send(JSON.stringify(message));
  } catch {
    // Closing meanwhile: the close itself ends the transfer on both sides.
  }
}

// Closes the channel after what is queued on it has gone out, then the connection.
export function hangUp(t) {
  const { link, dc } = t;
  if (!link) return;
  if (dc?.readyState !== 'open') {
    link.close();
    return;
  }
  const timer = setTimeout(() => link.close(), CLOSE_WAIT_MS);
  dc.addEventListener('close', () => {
    clearTimeout(timer);
    link.close();
  });
  dc.close();
}
