import { describe, expect, it } from 'vitest';
import { questionPrompt, summaryPrompt, TITLE_PROMPT } from './prompts';
import { float32ToBytes, formatSeconds, initials, nextRate, oneDecimal, participantsOf, playerTime } from './format';
import type { ConversationResult } from '$lib/note/data/noteFiles';

const t = (full_conversation?: string) => ({ turns: [], full_conversation }) as ConversationResult;
const sp = (n: number) => ' '.repeat(n);

describe('prompts', () => {
  it('summary: five lines, twelve-space indents, the transcript or its stand-in', () => {
    const tail =
      `\n${sp(12)}---` +
      `\n${sp(12)}Using the above meeting transcript as context, generate a short summary with proper headings and points with markdown.` +
      `\n${sp(12)}In case of no content, respond with "No content to summarize".`;
    expect(summaryPrompt(t('Hi there.\nBye.'))).toBe(
      `Meeting Transcript:\n${sp(12)}Full Transcription (User) & (Remote): Hi there.\nBye.` + tail,
    );
    for (const none of [null, t(''), t(undefined)]) {
      expect(summaryPrompt(none)).toBe(
        `Meeting Transcript:\n${sp(12)}Full Transcription (User) & (Remote): No transcription available` + tail,
      );
    }
    expect(summaryPrompt(t('')).length - 'No transcription available'.length).toBe(292);
  });

  it('title: two lines, 233 characters', () => {
    expect(TITLE_PROMPT).toBe(
      'Based on the meeting summary generated, create a concise and descriptive title for the note.\n' +
        `${sp(6)}The title should be brief yet informative. Keep it under 30 characters. If no title can be generated, respond with "Untitled Meeting".`,
    );
    expect(TITLE_PROMPT).toHaveLength(233);
  });

  it.each([
    [t('We agreed.'), ' why? ', `${sp(6)}We agreed.`, ' why? '],
    [null, 'q', `${sp(6)}No transcription`, 'q'],
    [t(undefined), 'q', `${sp(6)}No transcription`, 'q'],
    [t(''), 'q', sp(6), 'q'],
  ])('question over %j asks %j', (transcript, question, line2, asked) => {
    expect(questionPrompt(transcript, question)).toBe(
      `Meeting Transcript:\n${line2}\n${sp(6)}---\n${sp(6)}Question: ${asked}\n${sp(4)}`,
    );
  });
});

describe('formatters', () => {
  it.each([
    [[], []],
    [[1.0], [0, 0, 128, 63]],
    [[-0.5], [0, 0, 0, 191]],
    [[0.0, 1.0], [0, 0, 0, 0, 0, 0, 128, 63]],
  ])('float32ToBytes(%j) = %j', (samples, bytes) => {
    expect([...float32ToBytes(new Float32Array(samples))]).toEqual(bytes);
  });

  it.each([
    [0, '0:00'],
    [59.99, '0:59'],
    [61.5, '1:01'],
    [3725, '62:05'],
  ])('formatSeconds(%s) = %s', (s, text) => expect(formatSeconds(s)).toBe(text));

  it.each([
    ['User', 'U'],
    ['Remote', 'R'],
    ['ann lee', 'AL'],
    ['a b c', 'AB'],
    ['  x', 'X'],
  ])('initials(%j) = %s', (name, text) => expect(initials(name)).toBe(text));

  it.each([
    [15.25 - 12, '3.3'],
    [7.4, '7.4'],
    [1.15, '1.2'],
    [0.04, '0.0'],
    [2, '2.0'],
  ])('oneDecimal(%s) = %s', (v, text) => expect(oneDecimal(v)).toBe(text));

  it.each([
    [null, null],
    ['', null],
    ['not json', null],
    ['{"eventData":{}}', null],
    ['{"eventData":{"attendees":[]}}', []],
    ['{"eventData":{"attendees":[{"email":"a@b.c"}]}}', [{ email: 'a@b.c' }]],
  ])('participants of %j', (json, list) => expect(participantsOf(json)).toEqual(list));

  it('player times and rates', () => {
    expect([0, NaN, 5, 65.9].map(playerTime)).toEqual(['00:00', '00:00', '0:05', '1:05']);
    const rates = [1];
    for (let i = 0; i < 5; i++) rates.push(nextRate(rates.at(-1)!));
    expect(rates).toEqual([1, 1.25, 1.5, 2, 0.75, 1]);
  });
});
