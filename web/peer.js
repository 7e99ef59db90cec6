// What every WebRTC connection of the pages does alike: a random ID for its signalling, a peer
// connection without STUN or TURN (peers on one LAN reach each other directly), and the wait for ICE
// candidates before the SDP goes out through the server.

// How long to wait for the browser to find its ICE candidates before the SDP goes out with those it
// has; later ones follow as separate messages. On a LAN without STUN this is usually instant.
export const GATHER_WAIT_MS = 2000;

export function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function lanPeerConnection() {
  return new RTCPeerConnection({ iceServers: [] });
}

// The local SDP with the candidates found so far, after at most GATHER_WAIT_MS.
export async function gatheredSdp(pc) {
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, GATHER_WAIT_MS);
      const check = () => {
        if (pc.iceGatheringState !== 'complete') return;
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', check);
        resolve();
      };
      pc.addEventListener('icegatheringstatechange', check);
    });
  }
  return pc.localDescription.sdp;
}

// Remote candidates that arrive before the remote description are kept until it is set.
export class CandidateQueue {
  #pending = [];

  add(pc, candidate) {
    if (pc?.remoteDescription) pc.addIceCandidate(candidate).catch(() => {});
    else this.#pending.push(candidate);
  }

  flush(pc) {
    for (const candidate of this.#pending.splice(0)) pc.addIceCandidate(candidate).catch(() => {});
  }
}
