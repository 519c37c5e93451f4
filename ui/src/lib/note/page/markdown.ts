// Text from outside (a model's reply) goes into the editor as markdown only: any HTML in it
// must arrive as the characters it is made of, never as elements or script.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/** Escapes "<" and "&" outside code, so that marked reads no HTML and no entity in it. */
export function markdownWithoutHtml(text: string): string {
  const out: string[] = [];
  let fence: string | null = null;
  for (const line of text.split('\n')) {
    const opener = FENCE.exec(line)?.[1];
    if (fence !== null) {
      // Inside a fenced block everything is literal already.
      if (opener && opener[0] === fence[0] && opener.length >= fence.length && line.trim() === opener) fence = null;
      out.push(line);
      continue;
    }
    if (opener) {
      fence = opener;
      out.push(line);
      continue;
    }
    out.push(escapeOutsideCodeSpans(line));
  }
  return out.join('\n');
}

function escapeOutsideCodeSpans(line: string): string {
  let result = '';
  let i = 0;
  while (i < line.length) {
    if (line[i] === '`') {
      let run = 1;
      while (line[i + run] === '`') run++;
      const ticks = '`'.repeat(run);
      const close = line.indexOf(ticks, i + run);
      if (close !== -1 && line[close + run] !== '`') {
        result += line.slice(i, close + run);
        i = close + run;
        continue;
      }
      result += ticks;
      i += run;
      continue;
    }
    const c = line[i];
    result += c === '<' ? '&lt;' : c === '&' ? '&amp;' : c;
    i++;
  }
  return result;
}
