// The invitations that this page sends for the group call in progress: ringing each person with a
// tile of their own until they answer, decline or the ring times out, within the call's size.
import { GroupKind, RING_TIMEOUT_S } from '../protocol.js';
import { refusalFor } from './rules.js';
import { PeerTile } from './tile.js';

export class OutgoingInvitations {
  #myUid; // () -> own UID
  #nameOf; // uid -> display name
  #notify; // text -> shows a short notice
  // { current(call), send(uid, kind, callId, fields), members(call), render(call),
  //   checkAlone(call) } of the session (session.js).
  #session;

  constructor({ myUid, nameOf, notify, session }) {
    this.#myUid = myUid;
    this.#nameOf = nameOf;
    this.#notify = notify;
    this.#session = session;
  }

  // Rings each of `uids` on behalf of `call`; refused beyond six people. `extra`: more fields of
  // the invitation.
  invite(call, uids, extra = {}) {
    if (call?.state !== 'active') return;
    const session = this.#session;
    const fresh = uids.filter(
      (uid) => uid !== this.#myUid() && !call.peers.has(uid) && !call.invited.has(uid),
    );
    const refusal = refusalFor(fresh.length, call.peers.size + 1, call.invited.size);
    if (refusal) {
      this.#notify(refusal);
      return;
    }
    for (const uid of fresh) {
      const tile = new PeerTile(this.#nameOf(uid));
      tile.setState('invited', 'Вызов…');
      const timer = setTimeout(() => {
        if (!session.current(call) || !call.invited.has(uid)) return;
        this.withdraw(call, uid);
        this.#notify(`Нет ответа: ${this.#nameOf(uid)}`);
        session.checkAlone(call);
      }, RING_TIMEOUT_S * 1000);
      call.invited.set(uid, { tile, timer });
      session.send(uid, GroupKind.INVITE, call.id, { members: session.members(call), ...extra });
    }
    session.render(call);
  }

  // `uid` declined the invitation (or was busy).
  declined(call, uid, reason) {
    if (call.state !== 'active' || !call.invited.has(uid)) return;
    this.withdraw(call, uid);
    const name = this.#nameOf(uid);
    if (reason === 'busy') this.#notify(`${name}: занят другим звонком`);
    else if (reason === 'declined') this.#notify(`${name}: приглашение отклонено`);
    this.#session.checkAlone(call);
  }

  // Stops ringing `uid`, without telling them.
  withdraw(call, uid) {
    const invitation = call.invited.get(uid);
    if (!invitation) return;
    clearTimeout(invitation.timer);
    invitation.tile.root.remove();
    call.invited.delete(uid);
    this.#session.render(call);
  }
}
