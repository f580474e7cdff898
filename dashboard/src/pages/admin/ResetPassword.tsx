import { useState } from 'react';
import { errorText, resetPassword } from '../../api';
import type { User } from '../../api/types';

export function ResetPassword({ user, onDone }: { user: User; onDone: (msg: string) => void }) {
  const [open, setOpen] = useState(false);
  const [pw, setPw] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!open) {
    return (
      <button type="button" className="btn small" onClick={() => setOpen(true)}>
        Reset password
      </button>
    );
  }
  return (
    <form
      className="inline-form"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setError(null);
        try {
          await resetPassword(user.id, pw);
          setOpen(false);
          setPw('');
          onDone(`New password set for ${user.email}.`);
        } catch (err) {
          setError(errorText(err));
        } finally {
          setBusy(false);
        }
      }}
    >
      <input
        type="password"
        autoComplete="new-password"
        placeholder="New password"
        aria-label={`New password for ${user.email}`}
        minLength={8}
        required
        value={pw}
        onChange={(e) => setPw(e.target.value)}
        autoFocus
      />
      <button type="submit" className="btn primary small" disabled={busy}>
        Set
      </button>
      <button type="button" className="btn ghost small" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {error && <span className="form-error">{error}</span>}
    </form>
  );
}
