import { useState, type FormEvent } from 'react';
import { createInvitation, errorText } from '../../api';
import { ErrorBox } from '../../components/ui';
import { CopyField } from './CopyField';

export function Invitations() {
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [made, setMade] = useState<{ email: string; link: string }[]>([]);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const link = await createInvitation(email.trim());
      setMade((m) => [{ email: email.trim().toLowerCase(), link }, ...m]);
      setEmail('');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" id="invitations">
      <h2>Invitations</h2>
      <p className="muted small">
        Invite someone by e-mail address and send them the link. The link works once, does not expire, and only on
        this server.
      </p>
      <form className="inline-form" onSubmit={submit}>
        <input
          type="email"
          required
          placeholder="name@example.com"
          aria-label="E-mail address to invite"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? 'Creating…' : 'Create invitation'}
        </button>
      </form>
      {error && <ErrorBox error={error} />}
      {made.map((m) => (
        <div key={m.link} className="invite">
          <span className="small">
            Link for <strong>{m.email}</strong>
          </span>
          <CopyField value={m.link} />
        </div>
      ))}
    </section>
  );
}
