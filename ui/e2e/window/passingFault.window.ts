// Faults that may pass, on a note page: a meeting whose system-audio recording is not there for
// the moment, or whose speech model is cut short, stays "Not processed", its page says why and
// offers Try again, which processes it once the fault is gone; a chat answer the model cannot
// give says why beside "Error generating response.", which alone is saved.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, readFileSync, renameSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { endSession, INSERT_NOTE_SQL, loadAfresh, notesDb, startSession, viewButton, type Session } from './benchSession';
import type { Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let session: Session | undefined;
let desktop: Desktop;
let win: WebDriver;

const shots = process.env.HARKWELL_WINDOW_SHOTS;
const shot = (name: string) => desktop.keepScreenshot(shots, name);

beforeAll(async () => {
  session = await startSession();
  ({ desktop, win } = session);
}, 240_000);

afterAll(() => endSession(session));

/** Speech as the recorder writes it: 48 kHz mono 32-bit float. */
function recording(path: string, text: string): void {
  const spoken = join(desktop.root, 'spoken.wav');
  execFileSync('espeak-ng', ['-w', spoken, text]);
  execFileSync('sox', [spoken, '-t', 'wav', '-e', 'floating-point', '-b', '32', '-r', '48000', '-c', '1', path]);
}

describe('a fault that may pass', () => {
  it('leaves the meeting "Not processed" with the reason and Try again, which processes it once the fault is gone; a failed answer says why without saving it', async () => {
    const datetime = '2025-02-03 10:00:00';
    const slug = createHash('sha256').update(datetime).digest('hex');
    const data = (...p: string[]) => join(desktop.localData, ...p);
    const mic = data('audio-recordings', `mic-${slug}.wav`);
    const sys = data('audio-recordings', `sys-${slug}.wav`);
    recording(mic, 'Good morning everyone. The budget review moves to Thursday.');
    recording(`${sys}.away`, 'Thank you, that sounds right to me.');
    for (const name of [`${slug}_note.md`, `${slug}_summary.md`, `${slug}_chat.json`]) writeFileSync(data('notes', name), '');
    const sql = await notesDb(win);
    await sql('execute', INSERT_NOTE_SQL, ['Budget review', datetime, 'default', slug, null]);
    await loadAfresh(win, '/private/dashboard');
    await win.seeText('Not processed', 30_000);

    const view = await waitFor('the note card', () => win.findXPath(viewButton('Budget review')), 30_000);
    await win.click(view);
    const notice = await waitFor('the reason on the page', () => win.find('[data-testid="processing-failure"]'), 120_000);
    shot('passing-fault-notice');
    expect(await win.text(notice)).toContain(`System audio file not found: ${sys}`);
    expect(readFileSync(data('notes', `${slug}_summary.md`), 'utf8')).toBe('');
    expect(existsSync(mic)).toBe(true);

    renameSync(`${sys}.away`, sys);
    const tryAgain = () => waitFor('Try again', () => win.findXPath(`//*[@data-testid="processing-failure"]//button[normalize-space()="Try again"]`));
    // A speech model cut short transcribes no chunk: that too leaves the meeting as it was.
    const speech = data('models', 'parakeet', 'model.onnx');
    copyFileSync(speech, `${speech}.whole`);
    try {
      truncateSync(speech, Math.floor(statSync(speech).size / 2));
      await win.click(await tryAgain());
      const reason = async () => {
        const shown = await win.find('[data-testid="processing-failure"]');
        return shown ? await win.text(shown) : '';
      };
      await waitFor('the model\'s reason on the page', async () => (await reason()).includes(`Load model from ${speech} failed`), 120_000, 250);
      shot('passing-fault-speech-model');
      expect(readFileSync(data('notes', `${slug}_summary.md`), 'utf8')).toBe('');
      expect(existsSync(mic) && existsSync(sys)).toBe(true);
    } finally {
      renameSync(`${speech}.whole`, speech);
    }
    await win.click(await tryAgain());
    await waitFor('the summary on disk', () => readFileSync(data('notes', `${slug}_summary.md`), 'utf8') !== '', 180_000, 500);
    await waitFor('the notice gone', async () => !(await win.find('[data-testid="processing-failure"]')), 30_000);
    shot('passing-fault-processed');
    await waitFor('the split recordings removed', () => !existsSync(mic) && !existsSync(sys), 30_000);

    const model = data('models', 'qwen', 'model.onnx');
    renameSync(model, `${model}.away`);
    const ask = async (question: string) => {
      const input = await waitFor('the chat input', () => win.find('[data-testid="chat-input"] textarea'));
      await win.click(input);
      await win.type(input, question);
      await win.click((await win.find('button[aria-label="Send"]'))!);
    };
    try {
      await ask(' Who starts on Monday?');
      const reason = await waitFor('the reason beside the message', () => win.find('[data-testid="chat-error-reason"]'), 60_000);
      expect(await win.text(reason)).toMatch(/^The language model could not be loaded \(.+\)\.$/);
      shot('chat-error-reason');
    } finally {
      renameSync(`${model}.away`, model);
    }
    const chatFile = data('notes', `${slug}_chat.json`);
    expect(readFileSync(chatFile, 'utf8')).toBe('');
    await ask('When is the review?');
    await waitFor('the chat saved', () => readFileSync(chatFile, 'utf8') !== '', 60_000, 250);
    const chat = JSON.parse(readFileSync(chatFile, 'utf8')) as { role: string; text: string }[];
    expect(chat.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant']);
    expect(chat[1]).toEqual({ id: expect.any(String), role: 'assistant', text: 'Error generating response.', createdAt: expect.any(Number) });
  });
});
