import { useEffect, useState, type FormEvent } from 'react';
import { Logo } from '../../components/Logo';
import './setup.css';
import { ErrorBox, Notice, Spinner } from '../../components/ui';
import { ApiError, errorText, signIn } from '../../api';
import { useTitle } from '../../lib/hooks';
import { JoinClusterPanel } from './JoinClusterPanel';
import { navigate } from '../../lib/router';
import {
  completeSetup,
  maskSecrets,
  newSecret,
  previewEnv,
  setupConfig,
  setupStatus,
  testDatabase,
  type ConfigValues,
  type SetupStatus,
} from './setupApi';

type DbChoice = 'sqlite' | 'postgres';

function explain(e: unknown): string {
  if (e instanceof ApiError && e.code === 'setup_already_completed') {
    return 'This server is already set up. Sign in instead.';
  }
  if (e instanceof ApiError && e.message === 'Invalid request data') {
    return 'Enter a valid e-mail address and a password of at least 8 characters.';
  }
  return errorText(e);
}

// The first page a new installation shows: the administrator, the database, this machine's name,
// and the .env file that results.
export function SetupPage() {
  useTitle('Set up');
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [config, setConfig] = useState<ConfigValues | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [joining, setJoining] = useState(false);

  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [db, setDb] = useState<DbChoice>('sqlite');
  const [managed, setManaged] = useState(false);
  const [pg, setPg] = useState({ db_host: '', db_port: '5432', db_name: 'keldra', db_user: '', db_password: '', db_sslmode: 'disable' });
  const [hostname, setHostname] = useState('');
  const [ipv4, setIpv4] = useState('');
  const [secrets] = useState(() => ({ jwt_secret: newSecret(), refresh_secret: newSecret() }));

  const [preview, setPreview] = useState<string | null>(null);
  const [dbTest, setDbTest] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setLoadError(null);
    (async () => {
      const s = await setupStatus();
      if (!s.setup_needed) {
        navigate('/auth', { replace: true });
        return;
      }
      const c = await setupConfig();
      if (!live) return;
      setStatus(s);
      setConfig(c);
      setHostname(String(c.keldra_hostname || s.machine_hints.suggested_hostname || ''));
      setIpv4(String(c.keldra_ipv4 || ''));
    })().catch((e) => live && setLoadError(explain(e)));
    return () => {
      live = false;
    };
  }, [attempt]);

  function record(): ConfigValues {
    const base: ConfigValues = { ...(config ?? {}), ...secrets, keldra_hostname: hostname.trim(), keldra_ipv4: ipv4.trim() };
    if (db === 'sqlite') return { ...base, db_type: 'sqlite', db_managed: false, db_host: '' };
    return { ...base, db_type: 'postgres', db_managed: managed, ...(managed ? {} : pg) };
  }

  async function showPreview() {
    setError(null);
    try {
      setPreview(maskSecrets(await previewEnv(record())));
    } catch (e) {
      setError(explain(e));
    }
  }

  async function runDbTest() {
    setDbTest('Testing…');
    try {
      const r = await testDatabase(pg);
      setDbTest(r.ok ? 'Connected.' : `Failed: ${r.error ?? 'unknown error'}`);
    } catch (e) {
      setDbTest(`Failed: ${explain(e)}`);
    }
  }

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    if (password !== confirm) {
      setError('The two passwords differ.');
      return;
    }
    setBusy(true);
    try {
      const answer = await completeSetup(record(), email.trim(), password);
      if (answer.restart_pending) {
        setPending(answer.message);
        return;
      }
      await signIn(email.trim(), password);
      navigate('/', { replace: true });
    } catch (err) {
      setError(explain(err));
    } finally {
      setBusy(false);
    }
  }

  const pgField = (key: keyof typeof pg, label: string, type = 'text') => (
    <label key={key}>
      <span>{label}</span>
      <input
        type={type}
        value={pg[key]}
        autoComplete="off"
        aria-label={`Database ${label.toLowerCase()}`}
        onChange={(e) => setPg({ ...pg, [key]: e.target.value })}
      />
    </label>
  );

  return (
    <div className="auth-page">
      <div className="auth-card setup-card">
        <div className="auth-brand">
          <Logo size={44} />
          <span>Corvane</span>
        </div>
        <h1>Set up this server</h1>
        {loadError ? (
          <ErrorBox error={loadError} onRetry={() => setAttempt((a) => a + 1)} />
        ) : !status || !config ? (
          <Spinner />
        ) : pending ? (
          <>
            <Notice kind="ok">{pending}</Notice>
            <p className="muted">
              When the server is back on its new database, open this page again and finish the set-up there.
            </p>
            <button type="button" className="btn" onClick={() => window.location.reload()}>
              Reload
            </button>
          </>
        ) : (
          <>
          <JoinClusterPanel hints={status.machine_hints} onJoining={setJoining} />
          {!joining && (
          <form onSubmit={submit} className="form">
            <p className="muted">
              No account exists yet. The account made here administers this server; new token signing secrets are made
              in this browser and written to the server's <code>.env</code> file.
            </p>
            <fieldset>
              <legend>Administrator</legend>
              <label>
                <span>E-mail</span>
                <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
              </label>
              <label>
                <span>Password</span>
                <input type="password" autoComplete="new-password" required minLength={8} value={password} onChange={(e) => setPassword(e.target.value)} />
                <small className="muted">At least 8 characters, with a letter and a digit.</small>
              </label>
              <label>
                <span>Repeat the password</span>
                <input type="password" autoComplete="new-password" required minLength={8} value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </label>
            </fieldset>
            <fieldset>
              <legend>Database</legend>
              <label className="check">
                <input type="radio" name="db" checked={db === 'sqlite'} onChange={() => setDb('sqlite')} />
                <span>SQLite file on this machine (recommended for one machine)</span>
              </label>
              <label className="check">
                <input type="radio" name="db" checked={db === 'postgres'} onChange={() => setDb('postgres')} />
                <span>PostgreSQL</span>
              </label>
              {db === 'postgres' && (
                <>
                  {status.running_in_docker && !status.managed_externally && (
                    <label className="check">
                      <input type="checkbox" checked={managed} onChange={(e) => setManaged(e.target.checked)} />
                      <span>Run the database as a container of this stack</span>
                    </label>
                  )}
                  {!managed && (
                    <>
                      {pgField('db_host', 'Host')}
                      {pgField('db_port', 'Port')}
                      {pgField('db_name', 'Name')}
                      {pgField('db_user', 'User')}
                      {pgField('db_password', 'Password', 'password')}
                      {pgField('db_sslmode', 'TLS mode')}
                      <div className="inline-form">
                        <button type="button" className="btn small" onClick={runDbTest}>
                          Test connection
                        </button>
                        {dbTest && <span className="small">{dbTest}</span>}
                      </div>
                    </>
                  )}
                </>
              )}
            </fieldset>
            <fieldset>
              <legend>This machine</legend>
              <label>
                <span>Name in the machine list</span>
                <input type="text" value={hostname} onChange={(e) => setHostname(e.target.value)} aria-label="Machine name" />
              </label>
              <label>
                <span>IPv4 address (optional; detected: {status.machine_hints.suggested_ipv4 || 'none'})</span>
                <input type="text" value={ipv4} onChange={(e) => setIpv4(e.target.value)} aria-label="Pinned IPv4 address" />
              </label>
            </fieldset>
            <div className="inline-form">
              <button type="button" className="btn" onClick={showPreview}>
                Preview .env
              </button>
            </div>
            {preview && (
              <pre className="env-preview" aria-label=".env preview">
                {preview}
              </pre>
            )}
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
            <button type="submit" className="btn primary block" disabled={busy}>
              {busy ? 'One moment…' : 'Finish setup'}
            </button>
          </form>
          )}
          </>
        )}
      </div>
    </div>
  );
}
