import { useState, type FormEvent } from 'react';
import { changeOwnPassword, errorText } from '../../api';
import { Notice } from '../../components/ui';
import { useSession } from '../../lib/session';

export function OwnAccount() {
  const { user, signOut } = useSession();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setResult(null);
    if (next !== repeat) {
      setResult({ kind: 'warn', text: 'The two new passwords differ.' });
      return;
    }
    setBusy(true);
    try {
      const message = await changeOwnPassword(current, next);
      setResult({ kind: 'ok', text: message });
      setCurrent('');
      setNext('');
      setRepeat('');
    } catch (err) {
      setResult({ kind: 'warn', text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" id="account">
      <h2>Your account</h2>
      <dl className="facts">
        <div className="fact">
          <dt>E-mail</dt>
          <dd>{user.email}</dd>
        </div>
        <div className="fact">
          <dt>Role</dt>
          <dd>{user.role === 'ADMIN' ? 'Administrator' : 'User'}</dd>
        </div>
      </dl>
      <form className="form narrow" onSubmit={submit}>
        <h3>Change your password</h3>
        {/* Lets password managers file the new password under the right account. */}
        <input type="email" autoComplete="username" value={user.email} readOnly hidden />
        <label>
          <span>Current password</span>
          <input type="password" autoComplete="current-password" required value={current} onChange={(e) => setCurrent(e.target.value)} />
        </label>
        <label>
          <span>New password</span>
          <input type="password" autoComplete="new-password" required minLength={8} value={next} onChange={(e) => setNext(e.target.value)} />
          <small className="muted">At least 8 characters, with a letter and a digit.</small>
        </label>
        <label>
          <span>Repeat the new password</span>
          <input type="password" autoComplete="new-password" required minLength={8} value={repeat} onChange={(e) => setRepeat(e.target.value)} />
        </label>
        {result && (
          <Notice kind={result.kind}>
            {result.text}{' '}
            {result.kind === 'ok' && (
              <button type="button" className="linklike" onClick={() => void signOut()}>
                Sign in again now
              </button>
            )}
          </Notice>
        )}
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Saving…' : 'Change password'}
        </button>
      </form>
    </section>
  );
}
