import { useEffect, useRef } from 'react';
import type { LogLine } from './logLines';

export function LogView({ lines, empty, follow }: { lines: LogLine[]; empty: boolean; follow: boolean }) {
  const box = useRef<HTMLPreElement>(null);

  // Keep the newest line in view while following, unless the reader scrolled up.
  useEffect(() => {
    const el = box.current;
    if (el && follow) el.scrollTop = el.scrollHeight;
  }, [lines, follow]);

  return (
    <pre className="log-view" ref={box} tabIndex={0} aria-label="Server log">
      {lines.length === 0 ? (
        <span className="muted">{empty ? 'The log is empty.' : 'No line matches.'}</span>
      ) : (
        lines.map((l, i) => (
          <div key={i} className={`log-line ${l.level}`}>
            {l.text}
          </div>
        ))
      )}
    </pre>
  );
}
