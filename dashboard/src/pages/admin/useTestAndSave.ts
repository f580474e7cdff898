import { useState } from 'react';
import { errorText } from '../../api';

export type Step = 'test' | 'add';

// The state of a connector form that tests a connection before saving it: which step runs, its
// error and the preview it brought back.
export function useTestAndSave<P>() {
  const [busy, setBusy] = useState<Step | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [preview, setPreview] = useState<P | null>(null);

  async function run(step: Step, fn: () => Promise<P | null>) {
    setBusy(step);
    setError(null);
    setPreview(null);
    try {
      const p = await fn();
      if (p) setPreview(p);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  return { busy, error, preview, run };
}
