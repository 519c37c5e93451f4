// Fitting a meeting into the language model's context. Sizes come from the model's own
// tokenizer (the native llm_count_tokens); everything here is planning over those counts, so
// tests drive it with any counter and any replies.
//
// A prompt fits when the model can also write a whole reply after it (max_new_tokens). When
// the usual summary prompt fits, it is sent as it is; otherwise the transcript is cut into
// parts that each fit the same instructions, and their summaries are summarised again (in
// rounds, when even they do not fit together), the last round leaving room for the title
// prompt and a short title too where it can.
import type { ConversationResult } from '$lib/note/data/noteFiles';
import {
  excerptQuestionPrompt,
  partsSummaryPrompt,
  questionPrompt,
  summaryPrompt,
  summaryPromptFor,
  TITLE_PROMPT,
  type PartSummary,
} from './prompts';

export interface TokenCounts {
  tokens: number[];
  context: number;
  max_new_tokens: number;
}

/** Sizes of texts, each as a prompt of its own, with the model's limits. */
export type CountTokens = (texts: string[]) => Promise<TokenCounts>;

/** Texts longer than this are measured each time rather than remembered (whole prompts). */
export const REMEMBERED_TEXT_LENGTH = 20_000;

/**
 * A counter that measures each text once: a note's passages are measured for its summary and
 * again for every chat question, and on a meeting of hours that is most of a question's wait.
 * Counts belong to one model, so one of these serves one page.
 */
export function rememberingCounter(count: CountTokens): CountTokens {
  const known = new Map<string, number>();
  let limits: Omit<TokenCounts, 'tokens'> | null = null;
  return async (texts) => {
    const missing = [...new Set(texts.filter((t) => !known.has(t)))];
    const fresh = new Map<string, number>();
    if (missing.length > 0 || limits === null) {
      const got = await count(missing);
      limits = { context: got.context, max_new_tokens: got.max_new_tokens };
      missing.forEach((t, i) => {
        fresh.set(t, got.tokens[i]);
        if (t.length <= REMEMBERED_TEXT_LENGTH) known.set(t, got.tokens[i]);
      });
    }
    return { tokens: texts.map((t) => known.get(t) ?? fresh.get(t)!), ...limits };
  };
}

/** Room kept for the title's own reply after the title prompt. */
export const TITLE_REPLY_ROOM = 32;
/** Below this much room for transcript text in a part, summarising in parts makes no sense. */
export const MIN_PART_TOKENS = 64;

export const contextTooSmallText = (context: number) =>
  `The language model's context of ${context} tokens is too small to summarise this meeting.`;

/** A stretch of the transcript: a turn, or a piece of one; times in seconds (null: unknown). */
export interface Unit {
  text: string;
  start: number | null;
  end: number | null;
  pieces?: Unit[];
}

/** 0:05:09 for meetings of an hour or more, else 5:09. */
export function clock(seconds: number, long: boolean): string {
  const s = Math.max(0, Math.floor(seconds));
  const mm = String(Math.floor((s % 3600) / 60));
  const ss = String(s % 60).padStart(2, '0');
  return long ? `${Math.floor(s / 3600)}:${mm.padStart(2, '0')}:${ss}` : `${Math.floor(s / 60)}:${ss}`;
}

function meetingLength(units: Unit[]): number | null {
  let end: number | null = null;
  for (const u of units) if (u.end !== null) end = Math.max(end ?? 0, u.end);
  return end;
}

function span(units: Unit[]): { start: number | null; end: number | null } {
  return { start: units[0]?.start ?? null, end: units[units.length - 1]?.end ?? null };
}

/** The transcript as turns (with their sentences as pieces), or as sentences of its full text. */
export function transcriptUnits(transcript: ConversationResult | null): Unit[] {
  const turns = (transcript?.turns ?? []).filter((t) => typeof t.text === 'string' && t.text.trim() !== '');
  if (turns.length > 0) {
    return turns.map((t) => ({
      text: t.text,
      start: t.start_time,
      end: t.end_time,
      pieces: (t.sentences ?? [])
        .filter((s) => typeof s.text === 'string' && s.text.trim() !== '')
        .map((s) => ({
          text: s.text,
          start: typeof s.start_time === 'number' ? s.start_time : t.start_time,
          end: typeof s.end_time === 'number' ? s.end_time : t.end_time,
        })),
    }));
  }
  const full = transcript?.full_conversation ?? '';
  return full
    .split(/(?<=[.!?])\s+/)
    .filter((s) => s.trim() !== '')
    .map((text) => ({ text, start: null, end: null }));
}

/** Splits a unit into about n pieces: by its sentences when it has several, else by words. */
export function splitUnit(unit: Unit, n: number): Unit[] {
  const pieces = unit.pieces ?? [];
  if (pieces.length > 1) {
    const per = Math.ceil(pieces.length / Math.min(n, pieces.length));
    const out: Unit[] = [];
    for (let i = 0; i < pieces.length; i += per) {
      const group = pieces.slice(i, i + per);
      out.push({ text: group.map((p) => p.text).join(' '), ...span(group), pieces: group.length > 1 ? group : undefined });
    }
    return out;
  }
  const words = unit.text.split(/(\s+)/).reduce<string[]>((acc, w, i) => {
    // Keeps each word with the white space before it, so the pieces join back exactly.
    if (i % 2 === 0) acc.push((acc.pop() ?? '') + w);
    else acc.push(w);
    return acc;
  }, []);
  const count = Math.min(Math.max(2, n), words.length);
  if (count < 2) return [unit];
  const per = Math.ceil(words.length / count);
  const out: Unit[] = [];
  for (let i = 0; i < words.length; i += per) {
    const at = (k: number) =>
      unit.start === null || unit.end === null ? null : unit.start + ((unit.end - unit.start) * k) / words.length;
    out.push({ text: words.slice(i, i + per).join('').trim(), start: at(i), end: at(Math.min(words.length, i + per)) });
  }
  return out.filter((u) => u.text !== '');
}

/**
 * Each unit's size in tokens (its count as a prompt less that of an empty prompt), after
 * splitting every unit larger than `budget` until all fit.
 */
export async function measureUnits(units: Unit[], budget: number, count: CountTokens): Promise<{ units: Unit[]; sizes: number[] }> {
  let current = units;
  for (let round = 0; ; round++) {
    const { tokens } = await count([...current.map((u) => u.text), '']);
    const empty = tokens[current.length];
    const sizes = current.map((_, i) => Math.max(1, tokens[i] - empty));
    if (sizes.every((s) => s <= budget) || round >= 8) return { units: current, sizes };
    current = current.flatMap((u, i) => (sizes[i] <= budget ? [u] : splitUnit(u, Math.ceil(sizes[i] / (budget * 0.8)))));
  }
}

/** Consecutive units grouped so that each group's size (with a token per joint) stays within budget. */
export function packUnits(sizes: number[], budget: number): number[][] {
  const groups: number[][] = [];
  let group: number[] = [];
  let used = 0;
  sizes.forEach((size, i) => {
    if (group.length > 0 && used + 1 + size > budget) {
      groups.push(group);
      group = [];
      used = 0;
    }
    used += (group.length > 0 ? 1 : 0) + size;
    group.push(i);
  });
  if (group.length > 0) groups.push(group);
  return groups;
}

export interface Part {
  text: string;
  start: number | null;
  end: number | null;
}

export type SummaryPlan = { kind: 'whole'; prompt: string } | { kind: 'parts'; parts: Part[]; limits: Limits };

export interface Limits {
  context: number;
  maxNew: number;
  /** The title prompt's size: what the summary the title follows must leave room for. */
  title: number;
}

const fitsAlone = (n: number, l: Limits) => n + l.maxNew < l.context;
const fitsBeforeTitle = (n: number, l: Limits) => n + l.maxNew + l.title + TITLE_REPLY_ROOM < l.context;

function partLabel(i: number, n: number, part: Part, long: boolean): string {
  const where = part.start !== null && part.end !== null ? ` (${clock(part.start, long)} to ${clock(part.end, long)})` : '';
  return `Part ${i + 1} of ${n}${where}`;
}

/** The usual prompt when it fits, else the parts of the transcript that each fit. */
export async function planSummary(transcript: ConversationResult | null, count: CountTokens): Promise<SummaryPlan> {
  const whole = summaryPrompt(transcript);
  const first = await count([whole, TITLE_PROMPT, summaryPromptFor('')]);
  const limits: Limits = { context: first.context, maxNew: first.max_new_tokens, title: first.tokens[1] };
  if (fitsAlone(first.tokens[0], limits)) return { kind: 'whole', prompt: whole };
  const budget = limits.context - limits.maxNew - 1 - first.tokens[2];
  if (budget < MIN_PART_TOKENS) throw new Error(contextTooSmallText(limits.context));
  const { units, sizes } = await measureUnits(transcriptUnits(transcript), budget, count);
  let groups = packUnits(sizes, budget).map((g) => g.map((i) => units[i]));
  // The sum of the pieces is close to the count of the whole; the whole is what is checked.
  for (let round = 0; round < 8; round++) {
    const prompts = groups.map((g) => summaryPromptFor(g.map((u) => u.text).join(' ')));
    const { tokens } = await count(prompts);
    const over = tokens.map((n) => !fitsAlone(n, limits));
    if (!over.includes(true)) break;
    groups = groups.flatMap((g, i) => {
      if (!over[i]) return [g];
      if (g.length > 1) return [g.slice(0, Math.ceil(g.length / 2)), g.slice(Math.ceil(g.length / 2))];
      return splitUnit(g[0], 2).map((u) => [u]);
    });
  }
  // One part is the whole transcript, which is asked about as usual.
  if (groups.length === 1) return { kind: 'whole', prompt: whole };
  const parts = groups.map((g) => ({ text: g.map((u) => u.text).join(' '), ...span(g) }));
  return { kind: 'parts', parts, limits };
}

export interface SummaryModel {
  count: CountTokens;
  /** Asks one prompt in a conversation of its own; answers the whole reply. */
  askAfresh(prompt: string): Promise<string>;
  progress(text: string): void;
}

/**
 * The summary of a meeting too long for one prompt: each part summarised with the usual
 * instructions, then the summaries together, as the last request before the title.
 */
export async function summarizeInParts(parts: Part[], limits: Limits, model: SummaryModel): Promise<string> {
  const long = (parts[parts.length - 1]?.end ?? 0) >= 3600;
  let items: (PartSummary & Part)[] = [];
  for (const [i, part] of parts.entries()) {
    model.progress(`Summarising part ${i + 1} of ${parts.length}`);
    const summary = await model.askAfresh(summaryPromptFor(part.text));
    items.push({ ...part, summary: summary.trim(), label: partLabel(i, parts.length, part, long) });
  }
  for (;;) {
    model.progress(`Summarising the ${items.length} parts together`);
    const final = partsSummaryPrompt(items);
    const { tokens } = await model.count([final, ...items.map((it) => partsSummaryPrompt([it])), partsSummaryPrompt([])]);
    if (fitsBeforeTitle(tokens[0], limits)) return model.askAfresh(final);
    const empty = tokens[tokens.length - 1];
    const sizes = items.map((_, i) => Math.max(1, tokens[i + 1] - empty));
    const groups = packUnits(sizes, limits.context - limits.maxNew - 1 - empty);
    // Together they fit, only not with the title after them: this is the last request.
    if (groups.length === 1) return model.askAfresh(final);
    if (groups.length >= items.length) throw new Error(contextTooSmallText(limits.context));
    const next: (PartSummary & Part)[] = [];
    for (const [k, g] of groups.entries()) {
      const members = g.map((i) => items[i]);
      model.progress(`Summarising the parts together: ${k + 1} of ${groups.length}`);
      const summary = g.length === 1 ? members[0].summary : (await model.askAfresh(partsSummaryPrompt(members))).trim();
      const where = span(members);
      next.push({ ...where, text: '', summary, label: partLabel(k, groups.length, { text: '', ...where }, long) });
    }
    items = next;
  }
}

/** "The meeting lasted …; only these stretches … fit here: a to b, c to d." */
function seenText(all: Unit[], picked: Unit[], length: number | null, long: boolean): string {
  const runs: Unit[][] = [];
  for (const u of picked) {
    const last = runs[runs.length - 1];
    if (last && all.indexOf(last[last.length - 1]) + 1 === all.indexOf(u)) last.push(u);
    else runs.push([u]);
  }
  const timed = runs.filter((r) => r[0].start !== null && r[r.length - 1].end !== null);
  const ranges = timed.map((r) => `${clock(r[0].start!, long)} to ${clock(r[r.length - 1].end!, long)}`);
  const total = length !== null ? `the meeting lasted ${clock(length, long)} and ` : '';
  return ranges.length > 0
    ? `${total}only these stretches of its transcript fit here: ${ranges.join(', ')}.`
    : `${total}only some passages of its transcript fit here.`;
}

const wordsOf = (text: string) => text.toLowerCase().match(/[\p{L}\p{N}]{3,}/gu) ?? [];

/**
 * The prompt of a chat question: the usual one when it fits, else the meeting's summary
 * with the passages that fit, those sharing the question's words first, then the latest ones;
 * the model is told which stretches of the meeting it sees.
 */
export async function questionPromptThatFits(
  transcript: ConversationResult | null,
  summary: string,
  question: string,
  count: CountTokens,
): Promise<string> {
  const whole = questionPrompt(transcript, question);
  const first = await count([whole]);
  const context = first.context;
  const maxNew = first.max_new_tokens;
  if (first.tokens[0] + maxNew < context) return whole;

  const units = transcriptUnits(transcript);
  const length = meetingLength(units);
  const long = (length ?? 0) >= 3600;
  const bare = (s: string) => excerptQuestionPrompt(s, seenText(units, units.slice(0, 1), length, long), [], question);
  const skeleton = await count([bare(summary), bare('')]);
  // A summary too large to leave room for passages is left out.
  const useSummary = skeleton.tokens[0] + maxNew + MIN_PART_TOKENS < context ? summary : '';
  // Room for the passages, less a little for the longer list of stretches.
  const budget = context - maxNew - 1 - skeleton.tokens[useSummary ? 0 : 1] - 32;
  if (budget < 1) throw new Error(contextTooSmallText(context));
  const { units: pieces, sizes } = await measureUnits(units, budget, count);

  const asked = new Set(wordsOf(question).filter((w) => !COMMON.has(w)));
  const score = (u: Unit) => {
    const seen = new Set(wordsOf(u.text));
    let n = 0;
    for (const w of asked) if (seen.has(w)) n++;
    return n;
  };
  const order = pieces.map((u, i) => ({ i, s: score(u) })).sort((a, b) => b.s - a.s || b.i - a.i);
  // Each passage also costs its time stamp and line start.
  const cost = (i: number) => sizes[i] + 8;
  let chosen: number[] = [];
  let used = 0;
  for (const { i } of order) {
    if (used + cost(i) > budget) continue;
    used += cost(i);
    chosen.push(i);
  }
  const passage = (u: Unit) => (u.start !== null ? `[${clock(u.start, long)}] ${u.text}` : u.text);
  for (;;) {
    chosen.sort((a, b) => a - b);
    const picked = chosen.map((i) => pieces[i]);
    const prompt = excerptQuestionPrompt(useSummary, seenText(pieces, picked, length, long), picked.map(passage), question);
    const { tokens } = await count([prompt]);
    if (tokens[0] + maxNew < context || chosen.length === 0) return prompt;
    // Over after all: the least wanted passage goes.
    const drop = [...order].reverse().find((o) => chosen.includes(o.i))!.i;
    chosen = chosen.filter((i) => i !== drop);
  }
}

/** Words too common to tell passages apart. */
const COMMON = new Set(
  'the and for are was were that this with what whats what\'s when where which who why how about from have has had you your our their they them there then than into onto over under also just only very can could would should will shall did does done meeting meetings'.split(
    ' ',
  ),
);
