import { useRef, useState } from 'react';

export function CopyField({ value, label = 'Invitation link' }: { value: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  return (
    <div className="copy-field">
      <input ref={input} readOnly value={value} onFocus={(e) => e.target.select()} aria-label={label} />
      <button
        type="button"
        className="btn small"
        onClick={async () => {
          try {
            await navigator.clipboard.writeText(value);
          } catch {
            // Without clipboard access (plain HTTP on another host) the text is selected for copying by hand.
            input.current?.select();
            document.execCommand?.('copy');
          }
          setCopied(true);
          setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? 'Copied' : 'Copy'}
      </button>
    </div>
  );
}
