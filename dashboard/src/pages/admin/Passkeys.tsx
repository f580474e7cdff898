import { useEffect, useState, type FormEvent } from 'react';
import {
  browserSupportsPasskeys,
  deletePasskey,
  errorText,
  listPasskeys,
  passkeyStatus,
  registerPasskey,
  type Passkey,
  type PasskeyStatus,
} from '../../api';
import { ConfirmButton, Notice, Spinner } from '../../components/ui';
import { formatDateTime } from '../../lib/format';

function explain(e: unknown): string {
  if (e instanceof DOMException) {
    if (e.name === 'InvalidStateError') return 'This device already holds a passkey for your account.';
    if (e.name === 'NotAllowedError') return 'The passkey prompt was closed or timed out.';
  }
  return errorText(e);
}

// The signed-in user's passkeys: add one on this device under a name, see them, remove them.
export function Passkeys() {
  const [status, setStatus] = useState<PasskeyStatus | null>(null);
  const [keys, setKeys] = useState<Passkey[] | null>(null);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function reload() {
    try {
      setKeys(await listPasskeys());
    } catch (e) {
      setResult({ kind: 'warn', text: errorText(e) });
      setKeys([]);
    }
  }

  useEffect(() => {
    passkeyStatus().then(setStatus, (e) => setStatus({ available: false, reason: errorText(e) }));
    void reload();
  }, []);

  async function add(e: FormEvent) {
    e.preventDefault();
    setResult(null);
    setBusy(true);
    try {
      const added = await registerPasskey(name.trim());
      setName('');
      setResult({ kind: 'ok', text: `Passkey “${added.name}” added.` });
      await reload();
    } catch (err) {
      setResult({ kind: 'warn', text: explain(err) });
    } finally {
      setBusy(false);
    }
  }

  async function remove(key: Passkey) {
    setResult(null);
    try {
      await deletePasskey(key.credential_id);
      setResult({ kind: 'ok', text: `Passkey “${key.name}” removed.` });
    } catch (err) {
      setResult({ kind: 'warn', text: errorText(err) });
    }
    await reload();
  }

  const usable = status?.available && browserSupportsPasskeys();

  return (
    <section className="panel" id="passkeys">
      <h2>Passkeys</h2>
      <p className="muted">Sign in without a password, with this device's screen lock or a security key.</p>
      {keys === null ? (
        <Spinner />
      ) : keys.length === 0 ? (
        <p className="muted">No passkeys yet.</p>
      ) : (
        <div className="table-wrap" tabIndex={0}>
        <table className="data" aria-label="Your passkeys">
          <thead>
            <tr>
              <th>Name</th>
              <th>Site</th>
              <th>Added</th>
              <th>Last used</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {keys.map((k) => (
              <tr key={k.credential_id}>
                <td>{k.name}</td>
                <td>{k.rp_id}</td>
                <td>{formatDateTime(k.created_at)}</td>
                <td>{formatDateTime(k.last_used_at)}</td>
                <td>
                  <ConfirmButton onConfirm={() => remove(k)} confirmLabel="Remove">
                    Remove
                  </ConfirmButton>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      )}
      {status && !status.available && (
        <Notice kind="warn">Passkeys are not available here: {status.reason}</Notice>
      )}
      {status?.available && !browserSupportsPasskeys() && (
        <Notice kind="warn">This browser offers passkeys only over HTTPS or on localhost.</Notice>
      )}
      {usable && (
        <form className="form narrow" onSubmit={add}>
          <label>
            <span>Name of the new passkey</span>
            <input
              type="text"
              maxLength={128}
              placeholder="Passkey of today's date"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <button type="submit" className="btn primary" disabled={busy}>
            {busy ? 'Waiting for the device…' : 'Add a passkey'}
          </button>
        </form>
      )}
      {result && <Notice kind={result.kind}>{result.text}</Notice>}
    </section>
  );
}
