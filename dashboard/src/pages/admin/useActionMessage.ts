import { useState } from 'react';
import { errorText } from '../../api';

export type ActionMessage = { kind: 'ok' | 'warn'; text: string };

// The notice of an admin list's row actions: an action clears the last notice, shows its own
// outcome and reloads the list either way.
export function useActionMessage(reload: () => void) {
  const [message, setMessage] = useState<ActionMessage | null>(null);

  async function act(fn: () => Promise<unknown>, ok: string) {
    setMessage(null);
    try {
      await fn();
      setMessage({ kind: 'ok', text: ok });
    } catch (e) {
      setMessage({ kind: 'warn', text: errorText(e) });
    }
    reload();
  }

  return { message, setMessage, act };
}
