// The prompts sent whole as the `message` of llm_chat. Their line breaks and leading spaces
// are part of the text.
import type { ConversationResult } from '$lib/note/data/noteFiles';

const S12 = ' '.repeat(12);
const S6 = ' '.repeat(6);

export function summaryPrompt(transcript: ConversationResult | null): string {
  const text = transcript?.full_conversation || 'No transcription available';
  return [
    'Meeting Transcript:',
    `${S12}Full Transcription (User) & (Remote): ${text}`,
    `${S12}---`,
    `${S12}Using the above meeting transcript as context, generate a short summary with proper headings and points with markdown.`,
    `${S12}In case of no content, respond with "No content to summarize".`,
  ].join('\n');
}

export const TITLE_PROMPT = [
  'Based on the meeting summary generated, create a concise and descriptive title for the note.',
  `${S6}The title should be brief yet informative. Keep it under 30 characters. If no title can be generated, respond with "Untitled Meeting".`,
].join('\n');

export function questionPrompt(transcript: ConversationResult | null, question: string): string {
  const text = transcript?.full_conversation ?? 'No transcription';
  return ['Meeting Transcript:', `${S6}${text}`, `${S6}---`, `${S6}Question: ${question}`, '    '].join('\n');
}
