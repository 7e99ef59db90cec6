// The read mark of the conversation in view: once the page is seen, the server hears the newest
// message from the contact that is now read. One request at a time; a message that comes while it
// is on its way is marked by the next one, and a failed request is tried again by the next call.
// No DOM here: the tests run it under Node.
export class ReadMarks {
  #openUid; // () -> the contact whose conversation is in view, or null
  #visible; // () -> whether the page is seen
  #newestFrom; // uid -> the newest message from that contact held ({id, ...}), or null
  #markRead; // (uid, id) -> Promise of the request
  #sent = new Map(); // uid -> id of the newest message marked read
  #reading = null; // the request on its way

  constructor({ openUid, visible, newestFrom, markRead }) {
    this.#openUid = openUid;
    this.#visible = visible;
    this.#newestFrom = newestFrom;
    this.#markRead = markRead;
  }

  // Marks the conversation in view read up to its newest message, if that is news to the server.
  // Returns the request on its way, if any.
  send() {
    const peer = this.#openUid();
    if (!peer || !this.#visible() || this.#reading) return this.#reading;
    const newest = this.#newestFrom(peer);
    if (!newest || this.#sent.get(peer) === newest.id) return null;
    this.#sent.set(peer, newest.id);
    this.#reading = this.#markRead(peer, newest.id)
      .catch(() => this.#sent.delete(peer))
      .finally(() => {
        this.#reading = null;
        if (this.#newestFrom(peer) !== newest) this.send();
      });
    return this.#reading;
  }
}
