// The prompts sent whole as the `message` of llm_chat. Their line breaks and leading spaces
// are part of the text.
import type { ConversationResult } from '$lib/note/data/noteFiles';

const S12 = ' '.repeat(12);
const S6 = ' '.repeat(6);

/** The summary prompt around a transcript text (the whole meeting's, or one part's). */
export function summaryPromptFor(text: string): string {
  return [
    'Meeting Transcript:',
    `${S12}Full Transcription (User) & (Remote): ${text}`,
    `${S12}---`,
    `${S12}Using the above meeting transcript as context, generate a short summary with proper headings and points with markdown.`,
    `${S12}In case of no content, respond with "No content to summarize".`,
  ].join('\n');
}

export function summaryPrompt(transcript: ConversationResult | null): string {
  return summaryPromptFor(transcript?.full_conversation || 'No transcription available');
}

export const TITLE_PROMPT = [
  'Based on the meeting summary generated, create a concise and descriptive title for the note.',
  `${S6}The title should be brief yet informative. Keep it under 30 characters. If no title can be generated, respond with "Untitled Meeting".`,
].join('\n');

export function questionPrompt(transcript: ConversationResult | null, question: string): string {
  return questionPromptFor(transcript?.full_conversation ?? 'No transcription', question);
}

export function questionPromptFor(text: string, question: string): string {
  return ['Meeting Transcript:', `${S6}${text}`, `${S6}---`, `${S6}Question: ${question}`, '    '].join('\n');
}

/** One summarised stretch of a meeting: its summary and where it lies in the meeting. */
export interface PartSummary {
  summary: string;
  label: string;
}

/** The summary of a meeting too long for one prompt, made from the summaries of its parts. */
export function partsSummaryPrompt(parts: PartSummary[]): string {
  return [
    'Meeting Summaries:',
    ...parts.map((p) => `${S12}${p.label}: ${p.summary}`),
    `${S12}---`,
    `${S12}The above are summaries of consecutive parts of one meeting, in order. Using them as context, generate a short summary of the whole meeting with proper headings and points with markdown.`,
    `${S12}In case of no content, respond with "No content to summarize".`,
  ].join('\n');
}

/** A question on a meeting too long for one prompt: its summary and the passages that fit. */
export function excerptQuestionPrompt(summary: string, seen: string, passages: string[], question: string): string {
  return [
    'Meeting Summary:',
    `${S6}${summary || 'No summary'}`,
    `${S6}---`,
    `Meeting Transcript, in part: ${seen}`,
    ...passages.map((p) => `${S6}${p}`),
    `${S6}---`,
    `${S6}Question: ${question}`,
    '    ',
  ].join('\n');
}
