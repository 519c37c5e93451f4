// The transcript tab of a finished note of many turns: only the cards near the view are in
// the page, yet a reader who walks it down to the end and back up meets every turn once, in
// order, with its speaker's label and its times.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { follow, installModels, loadApp, seedNotes, shellSession, signIn, slugOf } from '../shell/session';
import { transcriptOf } from '../window/longMeeting';
import { expectedCards, WALK_TRANSCRIPT, type Walk } from './transcriptWalk';

const session = shellSession();

describe('transcript tab', () => {
  it('shows every turn of a long meeting in order, at the end and back at the start', async () => {
    await signIn(session.browser.page);
    installModels(session.localData);
    const page = await loadApp(session, '/private/dashboard');
    const slug = slugOf(42);
    const transcript = transcriptOf(400, 2 * 3600) as { turns: { speaker: string; text: string; start_time: number; end_time: number }[] };
    const file = (...p: string[]) => join(session.localData, ...p);
    for (const dir of ['transcriptions', 'notes', 'audio-recordings']) mkdirSync(file(dir), { recursive: true });
    writeFileSync(file('transcriptions', `${slug}.json`), JSON.stringify(transcript));
    writeFileSync(file('notes', `${slug}_summary.md`), '## Summary\n- a long meeting');
    writeFileSync(file('notes', `${slug}_note.md`), '<p>Notes</p>');
    writeFileSync(file('notes', `${slug}_chat.json`), '');
    await seedNotes(page, [{ title: 'Long meeting', datetime: '2025-01-01 09:00:00', slug }]);

    await follow(page, `/private/note?slug=${slug}`);
    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.locator('[data-testid="transcript"] [data-turn]').first().waitFor({ timeout: 20_000 });
    const walk = (await page.evaluate(WALK_TRANSCRIPT)) as Walk;

    const expected = expectedCards(transcript.turns);
    expect(expected[0]).toBe(`U You | ${transcript.turns[0].text} | 0:00 - 0:16 (16.2s)`);
    expect(expected[1]).toMatch(/^R Remote \| .+ \| 0:18 - 0:34 \(16\.2s\)$/);
    expect(walk.down).toEqual(expected);
    expect(walk.up).toEqual([...expected].reverse());
    expect(walk.endInView).toBe(true);
    expect(walk.startInView).toBe(true);
  }, 120_000);
});
