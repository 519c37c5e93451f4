import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dashboardGroups, findLiveNote, firstName, membersLabel, noteAttendees, oneAtATime, processingScanner } from './dashboard';

const n = (slug: string, datetime: string) => ({ slug, datetime, json_data: null });
const shape = (groups: [string, { slug: string }[]][]) => groups.map(([l, ns]) => [l, ns.map((x) => x.slug)]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2025, 5, 15, 12, 0, 0));
});
afterEach(() => vi.useRealTimers());

describe('live note and day groups', () => {
  const notes = [n('a', '2025-06-15 09:00:00'), n('b', '2025-06-14 09:00:00'), n('c', '2025-06-14 10:00:00')];

  it.each([
    { active: null, live: undefined, groups: [['Today', ['a']], ['Yesterday', ['c', 'b']]] },
    { active: 'a', live: 'a', groups: [['Yesterday', ['c', 'b']]] },
    { active: 'b', live: 'b', groups: [['Today', ['a']], ['Yesterday', ['c']]] },
    { active: 'gone', live: undefined, groups: [['Today', ['a']], ['Yesterday', ['c', 'b']]] },
  ])('active $active', ({ active, live, groups }) => {
    const found = findLiveNote(notes, active);
    expect(found?.slug).toBe(live);
    expect(shape(dashboardGroups(notes, found))).toEqual(groups);
  });

  it('a live note that was the only note leaves no group', () => {
    const only = [n('a', '2025-06-15 09:00:00')];
    expect(dashboardGroups(only, findLiveNote(only, 'a'))).toEqual([]);
  });
});

describe('card and header values', () => {
  it.each([
    [null, 'User'],
    [{}, 'User'],
    [{ user_metadata: { full_name: null } }, 'User'],
    [{ user_metadata: { full_name: '' } }, 'User'],
    [{ user_metadata: { full_name: ' Ann Lee' } }, 'User'],
    [{ user_metadata: { full_name: 'Ann' } }, 'Ann'],
    [{ user_metadata: { full_name: 'Ann Maria Lee' } }, 'Ann'],
  ])('greets %j as %s', (user, name) => {
    expect(firstName(user)).toBe(name);
  });

  it.each([
    [null, null, '1 Member'],
    ['', null, '1 Member'],
    ['{"id":"e","eventData":{}}', null, '1 Member'],
    ['{"id":"e"}', null, '1 Member'],
    ['{"eventData":{"attendees":[]}}', 0, '0 Members'],
    ['{"eventData":{"attendees":[{},{},{}]}}', 3, '3 Members'],
    ['{"eventData":{"attendees":"x"}}', null, '1 Member'],
    ['not json {', null, '1 Member'],
    ['null', null, '1 Member'],
  ])('json_data %j: attendees %j, %s', (json, count, label) => {
    const a = noteAttendees(json);
    expect(a === null ? null : a.length).toBe(count);
    expect(membersLabel(a)).toBe(label);
  });
});

describe('oneAtATime', () => {
  it('ignores presses while a call is pending, and takes them again afterwards', async () => {
    vi.useRealTimers();
    let release!: () => void;
    const fn = vi.fn(() => new Promise<void>((r) => (release = r)));
    const press = oneAtATime(fn);
    const first = press();
    void press();
    void press();
    expect(fn).toHaveBeenCalledTimes(1);
    release();
    await first;
    void press();
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it('takes presses again after a failed call', async () => {
    vi.useRealTimers();
    const fn = vi.fn().mockRejectedValueOnce(new Error('x')).mockResolvedValue(1);
    const press = oneAtATime(fn);
    await expect(press()).rejects.toThrow('x');
    await press();
    expect(fn).toHaveBeenCalledTimes(2);
  });
});

describe('the look at the recordings behind the badges', () => {
  // Each look reads 'fail' (the folder cannot be read) or the slugs it finds; the cards' badges after each.
  it.each([
    { name: 'a look that works', looks: [['b']], badges: [['Completed', 'Not processed']], logged: 0 },
    { name: 'a first look that fails: every card "Completed"', looks: ['fail'], badges: [['Completed', 'Completed']], logged: 1 },
    {
      name: 'a look that fails after one that worked: the notes it found',
      looks: [['b'], 'fail', 'fail'],
      badges: [['Completed', 'Not processed'], ['Completed', 'Not processed'], ['Completed', 'Not processed']],
      logged: 1,
    },
    {
      name: 'failing again after one that worked: logged again',
      looks: ['fail', 'fail', [], 'fail'],
      badges: [['Completed', 'Completed'], ['Completed', 'Completed'], ['Completed', 'Completed'], ['Completed', 'Completed']],
      logged: 2,
    },
  ])('$name', async ({ looks, badges, logged }) => {
    vi.useRealTimers();
    const log = vi.fn();
    let at = 0;
    const scan = processingScanner(async () => {
      const look = looks[at++];
      if (look === 'fail') throw new Error('read_dir failed');
      return new Set(look);
    }, log);
    const seen: string[][] = [];
    for (let i = 0; i < looks.length; i++) {
      const { covered, unprocessed } = await scan(new Set(['a', 'b']));
      seen.push(['a', 'b'].map((slug) => (!covered.has(slug) ? '-' : unprocessed.has(slug) ? 'Not processed' : 'Completed')));
    }
    expect(seen).toEqual(badges);
    expect(log).toHaveBeenCalledTimes(logged);
  });

  it('keeps a newer look over an older one that answers last', async () => {
    vi.useRealTimers();
    let answerOld!: (found: Set<string>) => void;
    const reads = [new Promise<Set<string>>((r) => (answerOld = r)), Promise.resolve(new Set(['b'])), Promise.reject(new Error('x'))];
    const scan = processingScanner(() => reads.shift()!, () => {});
    const old = scan(new Set(['a', 'b']));
    expect([...(await scan(new Set(['a', 'b']))).unprocessed]).toEqual(['b']);
    answerOld(new Set(['a']));
    await old;
    expect([...(await scan(new Set(['a', 'b']))).unprocessed]).toEqual(['b']);
  });
});
