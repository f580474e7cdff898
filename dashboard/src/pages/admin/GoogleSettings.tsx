import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { errorText, getGoogleConfig, saveGoogleConfig, type GoogleConfig } from '../../api';
import { ErrorBox, Notice, Spinner } from '../../components/ui';

// A secret the server keeps and never shows again: empty keeps the stored one.
function SecretField({
  label,
  stored,
  value,
  onChange,
  children,
}: {
  label: string;
  stored: boolean;
  value: string;
  onChange: (v: string) => void;
  children?: ReactNode;
}) {
  return (
    <label>
      <span>{label}</span>
      <input
        type="password"
        aria-label={label}
        autoComplete="off"
        placeholder={stored ? 'stored — leave empty to keep' : ''}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {children}
    </label>
  );
}

// The two Google OAuth clients: the web client (sign-in by redirect) and the device client
// (sign-in with a code). Secrets are write-only: the server keeps them sealed and only says
// whether one is stored; leaving the field empty keeps the stored one.
export function GoogleSettings() {
  const [config, setConfig] = useState<GoogleConfig | null>(null);
  const [webId, setWebId] = useState('');
  const [webSecret, setWebSecret] = useState('');
  const [deviceId, setDeviceId] = useState('');
  const [deviceSecret, setDeviceSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  function show(c: GoogleConfig) {
    setConfig(c);
    setWebId(c.client_id);
    setDeviceId(c.device_client_id);
    setWebSecret('');
    setDeviceSecret('');
  }

  useEffect(() => {
    getGoogleConfig().then(show, (e) => setError(errorText(e)));
  }, []);

  async function save(change: Parameters<typeof saveGoogleConfig>[0]) {
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      show(await saveGoogleConfig(change));
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    void save({
      client_id: webId.trim(),
      client_secret: webSecret,
      device_client_id: deviceId.trim(),
      device_client_secret: deviceSecret,
    });
  }

  const redirectUri = config ? `${window.location.origin}${config.redirect_path}` : '';
  return (
    <section className="panel" id="google">
      <h2>Google sign-in</h2>
      <p className="muted small">
        People whose address already has an account here can sign in with Google. Nobody gets an account this way: invite
        them first.
      </p>
      {!config && !error && <Spinner />}
      {config && (
        <form className="form" onSubmit={submit}>
          <label>
            <span>Web client id</span>
            <input aria-label="Web client id" value={webId} onChange={(e) => setWebId(e.target.value)} />
          </label>
          <SecretField label="Web client secret" stored={config.has_client_secret} value={webSecret} onChange={setWebSecret}>
            <small className="muted">
              Authorised redirect URI: <code>{redirectUri}</code>
              {!config.redirect_available && ' — Google only returns to https addresses with a name, or to localhost.'}
            </small>
          </SecretField>
          <label>
            <span>Device client id</span>
            <input aria-label="Device client id" value={deviceId} onChange={(e) => setDeviceId(e.target.value)} />
          </label>
          <SecretField
            label="Device client secret"
            stored={config.has_device_client_secret}
            value={deviceSecret}
            onChange={setDeviceSecret}
          />
          <div className="inline-form">
            <button type="submit" className="btn primary" disabled={busy}>
              {busy ? 'Saving…' : 'Save Google settings'}
            </button>
            {(config.client_id || config.device_client_id) && (
              <button type="button" className="btn" disabled={busy} onClick={() => void save({ clear: true })}>
                Turn Google sign-in off
              </button>
            )}
          </div>
        </form>
      )}
      {saved && <Notice kind="ok">Saved. Every node of the cluster offers the same sign-in.</Notice>}
      {error && <ErrorBox error={error} />}
    </section>
  );
}
