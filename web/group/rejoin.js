// What a reloaded page needs to return to the group call it was in: the call's id and who was in
// it, kept in the tab's session storage for a short while.
import { uidsIn } from './rules.js';

// A page that reloads during a call offers to return to it if the call was seen this recently.
const REJOIN_WINDOW_MS = 120000;
const KEY = 'tilara.groupCall';

export class RejoinRecord {
  #storage;

  constructor(storage = globalThis.sessionStorage) {
    this.#storage = storage;
  }

  // Keeps what a reloaded page needs to come back to `call`: its id and whom to contact.
  remember(call) {
    if (call.state === 'active') this.save(call.id, returnTo(call));
    else if (call.state === 'rejoin') this.save(call.id, call.members);
  }

  save(id, members) {
    this.#storage.setItem(KEY, JSON.stringify({ id, members, at: Date.now() }));
  }

  forget() {
    this.#storage.removeItem(KEY);
  }

  // The call this tab was in a moment ago, {id, members}, or null; a record too old is removed.
  load() {
    let saved = null;
    try {
      saved = JSON.parse(this.#storage.getItem(KEY));
    } catch {
      // A damaged record offers nothing.
    }
    if (typeof saved?.id !== 'string' || !Array.isArray(saved.members)) return null;
    if (!(Date.now() - saved.at <= REJOIN_WINDOW_MS)) {
      this.forget();
      return null;
    }
    return { id: saved.id, members: uidsIn(saved.members) };
  }
}

// Whom to contact on coming back to `call`: those in it now and those met in it who did not leave.
export function returnTo(call) {
  return [...new Set([...call.peers.keys(), ...call.known])];
}
