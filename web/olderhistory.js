// Older history of a conversation, a page at a time, as the user scrolls up to its start: one
// request per conversation at a time, and none once the server has nothing older. No DOM here: the
// tests run it under Node.
export class OlderHistory {
  #deps;
  #state = new Map(); // uid -> { loading, done }

  // { pageSize: messages per history page;
  //   oldest(uid) -> the oldest message held ({when, ...}) or null;
  //   fetch(uid, before) -> Promise of the history reply ({data}) before that time;
  //   merge(uid, messages) -> how many of them were new to the page;
  //   loaded(uid): a page came in; failed(error): a request failed }
  constructor(deps) {
    this.#deps = deps;
  }

  // The newest page of `uid` came with `count` messages: fewer than a page means none are older.
  newest(uid, count) {
    if (!this.#state.has(uid) && count < this.#deps.pageSize) {
      this.#state.set(uid, { loading: false, done: true });
    }
  }

  // Loads the page before the oldest message held, unless one is on its way or none is left.
  async load(uid) {
    const state = this.#state.get(uid) ?? { loading: false, done: false };
    this.#state.set(uid, state);
    if (state.loading || state.done) return;
    const oldest = this.#deps.oldest(uid);
    if (!oldest) {
      state.done = true;
      return;
    }
    state.loading = true;
    let arrived = false;
    try {
      // One second more than the oldest held: messages of that same second may not all be here.
      const reply = await this.#deps.fetch(uid, oldest.when + 1);
      const added = this.#deps.merge(uid, reply.data);
      state.done = added === 0 || reply.data.length < this.#deps.pageSize;
      arrived = true;
    } catch (error) {
      this.#deps.failed(error);
    } finally {
      state.loading = false;
    }
    // After `loading` is cleared: `loaded` may ask for the next page at once (a list that does not
    // fill the screen yet cannot be scrolled up to ask for it).
    if (arrived) this.#deps.loaded(uid);
  }
}
