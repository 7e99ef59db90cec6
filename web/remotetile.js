// One other person on a call screen: their video, a placeholder with their initial and name while
// they send no picture, and the "microphone off" and "screen" marks. A two-person call uses one
// tile; a group call makes one per person.

export function initialOf(name) {
  return (/[\p{L}\p{N}]/u.exec(name)?.[0] ?? '?').toUpperCase();
}

export class RemoteTile {
  #el;
  #state = { mic: true, cam: true, screen: false };
  #hasVideo = false;
  #stream = null; // what setStream gave; the <video> shows part of it

  // root holds a <video>, a .face placeholder with .avatar and .face-name, and .mic-off and
  // .screen-mark marks.
  constructor(root) {
    const q = (selector) => root.querySelector(selector);
    this.#el = {
      root,
      video: q('video'),
      face: q('.face'),
      avatar: q('.face .avatar'),
      name: q('.face-name'),
      micOff: q('.mic-off'),
      screen: q('.screen-mark'),
    };
  }

  get video() {
    return this.#el.video;
  }

  setName(name) {
    this.#el.name.textContent = name;
    this.#el.avatar.textContent = initialOf(name);
  }

  setStream(stream) {
    this.#stream = stream;
    this.#show();
  }

  // The <video> gets the stream's sound and only the pictures that have begun to arrive: a video
  // track that never gets a frame (the other side has no camera) would keep the element from
  // starting, and the voice would never play.
  #show() {
    const stream = this.#stream;
    const video = this.#el.video;
    const tracks = stream
      ? [...stream.getAudioTracks(), ...stream.getVideoTracks().filter((track) => !track.muted)]
      : [];
    for (const track of stream?.getVideoTracks() ?? []) {
      if (!track.muted) continue;
      const arrived = () => {
        if (this.#stream === stream) this.#show();
      };
      track.addEventListener('unmute', arrived, { once: true });
    }
    const shown = video.srcObject?.getTracks() ?? [];
    if (tracks.length !== shown.length || tracks.some((track) => !shown.includes(track))) {
      video.srcObject = tracks.length ? new MediaStream(tracks) : null;
    }
    this.#hasVideo = tracks.some((track) => track.kind === 'video');
    if (tracks.length) video.play().catch(() => {});
    this.#render();
  }

  setState(state) {
    this.#state = state;
    this.#render();
  }

  reset() {
    this.#stream = null;
    this.#el.video.srcObject = null;
    this.#state = { mic: true, cam: true, screen: false };
    this.#hasVideo = false;
    this.#render();
  }

  #render() {
    const { mic, cam, screen } = this.#state;
    const picture = this.#hasVideo && (cam || screen);
    this.#el.face.hidden = picture;
    this.#el.video.classList.toggle('off', !picture);
    this.#el.micOff.hidden = mic;
    this.#el.screen.hidden = !screen;
    this.#el.root.dataset.picture = picture ? 'on' : 'off';
  }
}
