import { useEffect, useRef, useState } from 'react';
import {
  ApiError,
  browserSupportsPasskeys,
  conditionalSignInAvailable,
  errorText,
  passkeyStatus,
  signInWithPasskey,
} from '../../api';
import type { User } from '../../api/types';

function explain(e: unknown): string | null {
  if (e instanceof DOMException) {
    if (e.name === 'AbortError') return null;
    if (e.name === 'NotAllowedError') return 'The passkey prompt was closed or timed out.';
  }
  if (e instanceof ApiError) {
    if (e.status === 429) return 'Too many attempts. Wait a minute, then try again.';
    return e.message.charAt(0).toUpperCase() + e.message.slice(1) + '.';
  }
  return errorText(e);
}

// "Sign in with a passkey" under the password form. Where the browser can, passkeys are also
// offered in the e-mail field's autofill while the page is open.
export function PasskeySignIn({ onSignedIn }: { onSignedIn: (u: User) => void }) {
  const [available, setAvailable] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const conditional = useRef<AbortController | null>(null);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;

  useEffect(() => {
    let live = true;
    if (!browserSupportsPasskeys()) return;
    passkeyStatus().then(
      async (status) => {
        if (!live || !status.available) return;
        setAvailable(true);
        if (!(await conditionalSignInAvailable()) || !live) return;
        const abort = new AbortController();
        conditional.current = abort;
        signInWithPasskey({ conditional: true, signal: abort.signal }).then(
          (user) => live && signedIn.current(user),
          (e) => {
            if (live && !abort.signal.aborted) setError(explain(e));
          },
        );
      },
      () => undefined,
    );
    return () => {
      live = false;
      conditional.current?.abort();
    };
  }, []);

  if (!available) return null;

  async function start() {
    conditional.current?.abort();
    conditional.current = null;
    setError(null);
    setBusy(true);
    try {
      signedIn.current(await signInWithPasskey());
    } catch (e) {
      setError(explain(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="passkey-signin">
      <div className="divider muted">or</div>
      <button type="button" className="btn block" disabled={busy} onClick={() => void start()}>
        {busy ? 'Waiting for the passkey…' : 'Sign in with a passkey'}
      </button>
      {error && (
        <div className="form-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
