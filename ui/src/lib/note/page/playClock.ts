// The time the player shows while its element plays.
//
// The desktop engine's element can hold its time still for many seconds while its sound is out:
// its output's clock waits for the sound to catch up (see warmUp), which a Play during the warm-up
// meets when the element plays on. Shown as the element says, the player's clock then stands
// still while the recording is heard. So while the element plays and its time stands still, the
// shown time runs on at its rate from where it stood; once the element's time moves again it is
// followed as soon as it has caught up with what was shown (the shown time does not step back
// while the element plays on). An element without data ahead (a buffering stall) has its sound
// stopped with its time: then nothing runs on, and the stand-still counts from when data came.

/** Milliseconds the element's time may stand still while it plays before the shown time runs on without it. */
export const STILL_MS = 500;

export class PlayClock {
  /** The element's time as last seen, and when it last moved. */
  #last = 0;
  #movedAt = 0;
  /** While the element's time stands still: the shown time's start, its moment and rate. */
  #runOn: { time: number; at: number; rate: number } | null = null;
  /** Once the element's time moves again behind the shown time: the shown time, held until it is passed. */
  #held: number | null = null;

  /** The element starts playing, or was sought: its time is shown as it is from `now` on. */
  restart(time: number, now: number): number {
    this.#last = time;
    this.#movedAt = now;
    this.#runOn = null;
    this.#held = null;
    return time;
  }

  /**
   * What to show at `now` for the playing element's `time`, at `rate`, at most `end`; `ahead`:
   * whether the element has data ahead of its time (else its sound waits too).
   */
  playing(time: number, rate: number, now: number, end = Infinity, ahead = true): number {
    const moved = time !== this.#last;
    if (moved || !ahead) {
      this.#last = time;
      this.#movedAt = now;
    }
    if (this.#held !== null) {
      if (time < this.#held) return this.#held;
      this.#held = null;
    }
    if (!ahead) {
      // What was run on before the stall is held, not taken back.
      const shown = this.#runOn === null ? time : Math.min(end, this.#shownBy(this.#runOn, now));
      this.#runOn = null;
      if (time >= shown) return time;
      this.#held = shown;
      return shown;
    }
    if (this.#runOn === null) {
      if (moved || now - this.#movedAt < STILL_MS) return time;
      // Standing still since it last moved (or began to play): its sound went on meanwhile.
      this.#runOn = { time, at: this.#movedAt, rate };
    }
    const run = this.#runOn;
    if (rate !== run.rate) {
      this.#runOn = { time: this.#shownBy(run, now), at: now, rate };
    }
    const shown = Math.min(end, this.#shownBy(this.#runOn, now));
    if (time >= shown) {
      this.#runOn = null;
      return time;
    }
    if (moved) {
      this.#runOn = null;
      this.#held = shown;
    }
    return shown;
  }

  #shownBy(run: { time: number; at: number; rate: number }, now: number): number {
    return run.time + ((now - run.at) / 1000) * run.rate;
  }
}
