// A reader's walk through a note's transcript tab, run in the page: a view at a time
// down to the end, then back up to the start. Only the cards near the view are in the page,
// so each card is recorded when it first shows: "initials label | text | times".
import { formatSeconds, oneDecimal } from '../../src/lib/note/page/format';

export interface Walk {
  /** Every card met on the way down, in the order met. */
  down: string[];
  /** The same on the way up, in the order met (the last turn first). */
  up: string[];
  /** The last card sat at the bottom of the view at the end, and the first at the top at the start. */
  endInView: boolean;
  startInView: boolean;
}

/** An expression that walks the transcript and gives a Walk. */
export const WALK_TRANSCRIPT = `(async () => {
  const list = document.querySelector('[data-testid="transcript"]');
  const frames = async (n) => { for (let i = 0; i < n; ++i) await new Promise((r) => requestAnimationFrame(r)); };
  const text = (el) => (el ? el.textContent.replace(/\\s+/g, ' ').trim() : '');
  const cards = () => [...list.querySelectorAll('[data-turn]')].map((c) =>
    [text(c.querySelector('span.rounded-full')) + ' ' + text(c.querySelector('span.font-medium')), text(c.querySelector('p')), text(c.querySelector('.text-neutral-400'))].join(' | '));
  const walk = async (by, done) => {
    const met = [];
    const seen = new Set();
    const collect = (list) => { for (const c of list) if (!seen.has(c)) { seen.add(c); met.push(c); } };
    for (let guard = 0; guard < 100000; ++guard) {
      await frames(2);
      collect(by > 0 ? cards() : cards().reverse());
      if (done()) break;
      list.scrollTop += by;
    }
    await frames(3);
    collect(by > 0 ? cards() : cards().reverse());
    return met;
  };
  const inView = (card) => { if (!card) return false; const a = card.getBoundingClientRect(); const b = list.getBoundingClientRect(); return a.top >= b.top - 1 && a.bottom <= b.bottom + 1; };
  list.scrollTop = 0;
  const step = Math.max(100, list.clientHeight);
  const down = await walk(step, () => list.scrollTop + list.clientHeight >= list.scrollHeight - 1);
  const all = list.querySelectorAll('[data-turn]');
  const endInView = inView(all[all.length - 1]);
  const up = await walk(-step, () => list.scrollTop <= 0);
  const startInView = inView(list.querySelector('[data-turn]'));
  return { down, up, endInView, startInView };
})()`;

/** The cards a transcript's turns should show, first turn first. */
export function expectedCards(turns: { speaker: string; text: string; start_time: number; end_time: number }[]): string[] {
  return turns.map((t) => {
    const user = t.speaker === 'User';
    const initials = t.speaker.split(' ').map((p) => p.charAt(0)).join('').toUpperCase().slice(0, 2);
    const times = `${formatSeconds(t.start_time)} - ${formatSeconds(t.end_time)} (${oneDecimal(t.end_time - t.start_time)}s)`;
    return `${initials} ${user ? 'You' : 'Remote'} | ${t.text.replace(/\s+/g, ' ').trim()} | ${times}`;
  });
}
