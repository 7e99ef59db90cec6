// Leaving a group call: what the others hear. No page is needed, so this runs under Node.
import { GroupKind } from '../protocol.js';

// What the others of the active `call` hear when this page leaves it: the people in the call that
// it leaves (`away`: the page only reloads and may come back) and the people still being rung,
// whose invitation is withdrawn. [uid, kind, fields] each.
export function farewells(call, away) {
  const told = [];
  for (const peer of call.peers.values()) {
    if (peer.state !== 'away') told.push([peer.uid, GroupKind.LEAVE, { sid: call.sid, away }]);
  }
  for (const uid of call.invited.keys()) told.push([uid, GroupKind.CANCEL, {}]);
  return told;
}
