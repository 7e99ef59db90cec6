// The tile of one other person in a group call's grid.
import { RemoteTile } from '../remotetile.js';

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// One other person in the grid, or someone still being rung: their video, the placeholder and marks
// of a two-person call's tile, and a caption with the name and the state of the connection.
export class PeerTile {
  constructor(name) {
    this.root = element('div', 'tile group-tile');
    const video = element('video', 'remote-video');
    video.autoplay = true;
    video.playsInline = true;
    const face = element('div', 'face');
    face.append(element('span', 'avatar'), element('span', 'face-name'));
    const marks = element('p', 'marks');
    marks.append(
      element('span', 'mark mic-off', 'Микрофон выключен'),
      element('span', 'mark screen-mark', 'Показывает экран'),
    );
    const caption = element('p', 'tile-caption');
    this.label = element('span', 'tile-state');
    caption.append(element('span', 'tile-name', name), this.label);
    this.root.append(video, face, marks, caption);
    this.view = new RemoteTile(this.root);
    this.view.setName(name);
    this.view.reset();
  }

  setState(state, text = '') {
    this.root.dataset.state = state;
    this.label.textContent = text;
  }
}
