// Which log lines the viewer shows: each line's level is guessed from its words, since the log
// arrives as plain text.

export type Level = 'all' | 'warn' | 'error';

export interface LogLine {
  text: string;
  level: 'error' | 'warn' | '';
}

const errorWord = /\b(error|err|fatal|critical|crit)\b/i;
const warnWord = /\b(warn|warning)\b/i;

export function lineLevel(line: string): LogLine['level'] {
  if (errorWord.test(line)) return 'error';
  if (warnWord.test(line)) return 'warn';
  return '';
}

// The lines that contain `filter` (any case) and are at least as grave as `level`.
export function logLines(log: string, filter: string, level: Level): LogLine[] {
  const all = log ? log.split('\n') : [];
  const q = filter.trim().toLowerCase();
  return all
    .map((text) => ({ text, level: lineLevel(text) }))
    .filter(
      (l) =>
        (!q || l.text.toLowerCase().includes(q)) &&
        (level === 'all' || l.level === 'error' || (level === 'warn' && l.level === 'warn')),
    );
}
