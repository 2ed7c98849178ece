// Sends the newest value of a stream of calls (a drag's volume or scrub position) with at
// most one call in flight per key. A value that arrives while one is in flight waits; a
// newer one replaces it, so the last value given is always the last one sent. Without this,
// a drag queues dozens of back-end tasks that run in any order.

type Call = () => Promise<unknown>;

interface Slot {
  queued: Call | null;
}

export class LatestSender {
  private slots = new Map<string, Slot>();

  /** Sends `call` now when nothing of `key` is in flight, else after it, unless a newer call replaces it. */
  send(key: string, call: Call) {
    const slot = this.slots.get(key);
    if (slot) {
      slot.queued = call;
      return;
    }
    this.run(key, { queued: null }, call);
  }

  private run(key: string, slot: Slot, call: Call) {
    this.slots.set(key, slot);
    let done: Promise<unknown>;
    try {
      done = call();
    } catch (e) {
      done = Promise.reject(e);
    }
    done
      .catch(() => {
        // each call reports its own failure
      })
      .finally(() => {
        const next = slot.queued;
        slot.queued = null;
        if (next) this.run(key, slot, next);
        else this.slots.delete(key);
      });
  }
}
