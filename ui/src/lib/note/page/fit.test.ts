// Fitting a meeting into the model's context: cutting the transcript into parts, the rounds of
// summaries, and the prompt of a question on a long meeting, with a counter of our own.
import { describe, expect, it } from 'vitest';
import type { ConversationResult } from '$lib/note/data/noteFiles';
import {
  clock,
  packUnits,
  planSummary,
  questionPromptThatFits,
  REMEMBERED_TEXT_LENGTH,
  rememberingCounter,
  splitUnit,
  summarizeInParts,
  transcriptUnits,
  type CountTokens,
  type Part,
} from './fit';
import { questionPrompt, summaryPrompt, summaryPromptFor, TITLE_PROMPT } from './prompts';

/** A token a word (and one for each line break), 10 for the chat template. */
const counter =
  (context: number, maxNew: number): CountTokens =>
  async (texts) => ({
    tokens: texts.map((t) => 10 + (t.match(/\S+/g)?.length ?? 0) + (t.match(/\n/g)?.length ?? 0)),
    context,
    max_new_tokens: maxNew,
  });

const meeting = (n: number, words = 8): ConversationResult => {
  const turns = Array.from({ length: n }, (_, i) => ({
    speaker: i % 2 ? 'Remote' : 'User',
    start_time: i * 20,
    end_time: i * 20 + 15,
    text: [`t${i}`, ...Array.from({ length: words - 1 }, () => 'word')].join(' '),
    sentences: [],
  }));
  return { full_conversation: turns.map((t) => t.text).join(' '), turns };
};

describe('cutting a transcript', () => {
  it('clock: m:ss below an hour, h:mm:ss from one', () => {
    expect([clock(0, false), clock(69.9, false), clock(3599, false), clock(3725, true), clock(36000, true)]).toEqual([
      '0:00',
      '1:09',
      '59:59',
      '1:02:05',
      '10:00:00',
    ]);
  });

  it('units are the spoken turns, or the sentences of a transcript without turns', () => {
    const t = meeting(3);
    t.turns[1].text = '  ';
    expect(transcriptUnits(t).map((u) => [u.text.split(' ')[0], u.start])).toEqual([
      ['t0', 0],
      ['t2', 40],
    ]);
    expect(transcriptUnits({ turns: [], full_conversation: 'One. Two? Three' }).map((u) => u.text)).toEqual(['One.', 'Two?', 'Three']);
    expect(transcriptUnits(null)).toEqual([]);
  });

  it('a unit splits by its sentences when it has several, else by words, and joins back exactly', () => {
    const sentences = [0, 1, 2, 3].map((i) => ({ text: `S${i} a b.`, start: i * 10, end: i * 10 + 9 }));
    const turn = { text: sentences.map((s) => s.text).join(' '), start: 0, end: 39, pieces: sentences };
    const bySentence = splitUnit(turn, 2);
    expect(bySentence.map((u) => [u.text, u.start, u.end])).toEqual([
      ['S0 a b. S1 a b.', 0, 19],
      ['S2 a b. S3 a b.', 20, 39],
    ]);
    const words = { text: 'one two  three four five', start: 100, end: 110 };
    const byWord = splitUnit(words, 2);
    expect(byWord.map((u) => u.text).join(' ')).toBe(words.text);
    expect(byWord.map((u) => u.text)).toEqual(['one two  three', 'four five']);
    expect(byWord.map((u) => [u.start, u.end])).toEqual([
      [100, 106],
      [106, 110],
    ]);
    expect(splitUnit({ text: 'single', start: null, end: null }, 3)).toEqual([{ text: 'single', start: null, end: null }]);
  });

  it.each([
    ['all in one', [3, 3, 3], 20, [[0, 1, 2]]],
    ['a joint costs a token', [5, 5], 10, [[0], [1]]],
    ['greedy and in order', [4, 4, 4, 4, 4], 9, [[0, 1], [2, 3], [4]]],
    ['a unit larger than the budget stands alone', [2, 30, 2], 10, [[0], [1], [2]]],
  ])('packing: %s', (_, sizes, budget, groups) => {
    expect(packUnits(sizes, budget)).toEqual(groups);
  });
});

describe('planning the summary', () => {
  it('a prompt that fits with room for the reply and the title is sent exactly as the page has always sent it', async () => {
    const t = meeting(100);
    const plan = await planSummary(t, counter(4096, 512));
    expect(plan).toEqual({ kind: 'whole', prompt: summaryPrompt(t) });
  });

  it('one that does not is cut into parts that fit, together the whole transcript in order', async () => {
    const t = meeting(1000);
    const count = counter(4096, 512);
    const plan = await planSummary(t, count);
    if (plan.kind !== 'parts') throw new Error('expected parts');
    expect(plan.parts.length).toBeGreaterThan(2);
    expect(plan.parts.map((p) => p.text).join(' ')).toBe(t.full_conversation);
    const { tokens } = await count(plan.parts.map((p) => summaryPromptFor(p.text)));
    for (const n of tokens) expect(n + 512).toBeLessThan(4096);
    expect(plan.parts[0].start).toBe(0);
    expect(plan.parts[plan.parts.length - 1].end).toBe(999 * 20 + 15);
  });

  it('a turn larger than a part is cut inside itself', async () => {
    const t = meeting(3, 5000);
    const plan = await planSummary(t, counter(4096, 512));
    if (plan.kind !== 'parts') throw new Error('expected parts');
    expect(plan.parts.map((p) => p.text).join(' ')).toBe(t.full_conversation);
    expect(plan.parts.length).toBeGreaterThanOrEqual(4);
  });

  it('a prompt that fits alone, though not with the title after it, is still the usual single prompt', async () => {
    // ~3,500 tokens: fits a reply of 512 in 4,096, but not the title after it.
    const t = meeting(440);
    const { tokens } = await counter(4096, 512)([summaryPrompt(t), TITLE_PROMPT]);
    expect(tokens[0] + 512).toBeLessThan(4096);
    expect(tokens[0] + 512 + tokens[1] + 32).toBeGreaterThan(4096);
    expect(await planSummary(t, counter(4096, 512))).toEqual({ kind: 'whole', prompt: summaryPrompt(t) });
  });
});

describe('summarising in parts', () => {
  const run = async (parts: Part[], context: number, maxNew: number, reply: (prompt: string) => string) => {
    const asked: string[] = [];
    const progress: string[] = [];
    const summary = await summarizeInParts(
      parts,
      { context, maxNew, title: 60 },
      {
        count: counter(context, maxNew),
        askAfresh: async (p) => (asked.push(p), reply(p)),
        progress: (text) => progress.push(text),
      },
    );
    return { summary, asked, progress };
  };
  const parts = (n: number): Part[] => Array.from({ length: n }, (_, i) => ({ text: `p${i}`, start: i * 1800, end: i * 1800 + 1799 }));

  it('each part, then all their summaries, labelled with where they lie', async () => {
    let n = 0;
    const { summary, asked, progress } = await run(parts(3), 4096, 512, (p) => (p.startsWith('Meeting Summaries') ? 'WHOLE' : ` S${++n} `));
    expect(summary).toBe('WHOLE');
    expect(asked.slice(0, 3)).toEqual([0, 1, 2].map((i) => summaryPromptFor(`p${i}`)));
    expect(asked[3]).toContain('Part 1 of 3 (0:00:00 to 0:29:59): S1\n');
    expect(asked[3]).toContain('Part 3 of 3 (1:00:00 to 1:29:59): S3\n');
    expect(progress).toEqual(['Summarising part 1 of 3', 'Summarising part 2 of 3', 'Summarising part 3 of 3', 'Summarising the 3 parts together']);
  });

  it('summaries too many for one prompt are summarised in rounds until one prompt holds them', async () => {
    // Each summary is 300 words: four fit a prompt of 2,048 less a reply of 512, nine do not.
    const long = Array.from({ length: 300 }, () => 'w').join(' ');
    const { summary, asked } = await run(parts(9), 2048, 512, () => long);
    expect(summary).toBe(long);
    const rounds = asked.filter((p) => p.startsWith('Meeting Summaries'));
    expect(rounds).toHaveLength(3);
    expect(rounds[2]).toContain('Part 1 of 3 (0:00:00 to 1:59:59): w w');
    expect(rounds[2]).toContain('Part 2 of 3 (2:00:00 to 3:59:59): w w');
    expect(rounds[2]).toContain('Part 3 of 3 (4:00:00 to 4:29:59): w w');
    const { tokens } = await counter(2048, 512)(asked);
    for (const n of tokens) expect(n + 512).toBeLessThan(2048);
  });

  it('summaries that fit together only without the title after them are summarised once, as the last request', async () => {
    const reply = (p: string) => (p.startsWith('Meeting Summaries') ? 'WHOLE' : Array.from({ length: 200 }, () => 'w').join(' '));
    const roomy = await run(parts(3), 100_000, 512, reply);
    const { tokens } = await counter(100_000, 512)([roomy.asked[3]]);
    // Room for the reply, none for the title prompt (60) and its reply after it.
    const tight = await run(parts(3), tokens[0] + 512 + 50, 512, reply);
    expect(tight.summary).toBe('WHOLE');
    expect(tight.asked).toEqual(roomy.asked);
    expect(tight.progress.at(-1)).toBe('Summarising the 3 parts together');
  });

  it('a context that cannot hold two summaries says so instead of looping', async () => {
    const long = Array.from({ length: 400 }, () => 'w').join(' ');
    await expect(run(parts(4), 1300, 500, () => long)).rejects.toThrow("The language model's context of 1300 tokens is too small");
  });
});

describe('a question on a long meeting', () => {
  it('goes as it always has when it fits', async () => {
    const t = meeting(50);
    expect(await questionPromptThatFits(t, '# S', 'why?', counter(4096, 512))).toBe(questionPrompt(t, 'why?'));
  });

  it('otherwise carries the summary and the passages that fit, the asked-about and the latest first, in time order', async () => {
    const t = meeting(2000);
    t.turns[700].text = 'The warehouse budget is nine thousand.';
    const prompt = await questionPromptThatFits(t, '# Summary', 'What about the warehouse budget?', counter(4096, 512));
    const { tokens } = await counter(4096, 512)([prompt]);
    expect(tokens[0] + 512).toBeLessThan(4096);
    expect(prompt.startsWith('Meeting Summary:\n      # Summary\n      ---\nMeeting Transcript, in part: the meeting lasted 11:06:35 and only these stretches of its transcript fit here: 3:53:20 to 3:53:35, ')).toBe(true);
    expect(prompt).toContain('[3:53:20] The warehouse budget is nine thousand.');
    expect(prompt).toContain(`[11:06:20] t1999 word`);
    expect(prompt.indexOf('[3:53:20]')).toBeLessThan(prompt.indexOf('[11:06:20]'));
    expect(prompt).not.toContain('[0:00:00]');
  });
});

describe('a counter that remembers', () => {
  it('measures a long meeting\'s passages once for its summary and every question, and answers as the model would', async () => {
    const t = meeting(2000);
    const sent: string[][] = [];
    const model = counter(4096, 512);
    const count = rememberingCounter(async (texts) => {
      sent.push(texts);
      return model(texts);
    });
    await planSummary(t, count);
    const summaryCalls = sent.length;
    expect(sent.some((texts) => texts.length > 2000)).toBe(true);
    const first = await questionPromptThatFits(t, '# S', 'What about the budget?', count);
    const second = await questionPromptThatFits(t, '# S', 'Who starts on Monday?', count);
    // The passages are not sent again; the prompts come out as with the plain counter.
    for (const texts of sent.slice(summaryCalls)) expect(texts.length).toBeLessThan(3);
    expect(first).toBe(await questionPromptThatFits(t, '# S', 'What about the budget?', model));
    expect(second).toBe(await questionPromptThatFits(t, '# S', 'Who starts on Monday?', model));
    // Repeated texts and whole prompts, too long to keep, are still answered in order.
    const long = 'word '.repeat(REMEMBERED_TEXT_LENGTH);
    expect(await count(['a b', long, 'a b', ''])).toEqual(await model(['a b', long, 'a b', '']));
    expect(sent.at(-1)!.map((t) => t.length)).toEqual([3, long.length]);
    await count(['a b', long]);
    expect(sent.at(-1)!.map((t) => t.length)).toEqual([long.length]);
  });
});
