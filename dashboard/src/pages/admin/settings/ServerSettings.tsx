import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { errorText } from '../../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner } from '../../../components/ui';
import './settings.css';
import { DeploymentStatus } from './DeploymentStatus';
import { useLoad } from '../../../lib/hooks';
import {
  deployment,
  deployWebhook,
  redeploy,
  restartText,
  saveServer,
  savePorts,
  savePrometheus,
  serverConfig,
  setAutoUpdate,
  setDeployWebhook,
  setReleaseChannel,
  switchDatabase,
  testDatabase,
  updateNow,
  versionInfo,
  type Deployment,
  type RestartInfo,
  type UpdateInfo,
} from './settingsApi';

// One save of a settings form: its outcome stays under the form until the next save.
function useSave() {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  async function run(fn: () => Promise<string>) {
    setBusy(true);
    setResult(null);
    try {
      setResult({ ok: true, text: await fn() });
    } catch (e) {
      setResult({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  }
  const outcome = result && (result.ok ? <Notice kind="ok">{result.text}</Notice> : <ErrorBox error={result.text} />);
  return { busy, run, outcome };
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="settings-group">
      <h3>{title}</h3>
      {children}
    </div>
  );
}

function GeneralForm({ cfg }: { cfg: { gin_mode: string; debug: string; keldra_hostname: string; keldra_ipv4: string; addr: string; addr_set_by_stack: boolean } }) {
  const [ginMode, setGinMode] = useState(cfg.gin_mode);
  const [debug, setDebug] = useState(cfg.debug === 'true');
  const [hostname, setHostname] = useState(cfg.keldra_hostname);
  const [ipv4, setIpv4] = useState(cfg.keldra_ipv4);
  const [addr, setAddr] = useState(cfg.addr);
  const save = useSave();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // In a stack the stack file sets the listen address: the form leaves it out.
    save.run(async () => restartText(await saveServer({ gin_mode: ginMode, debug, hostname, ipv4, ...(cfg.addr_set_by_stack ? {} : { addr }) })));
  };
  return (
    <form className="form settings-form" onSubmit={submit}>
      <label>
        <span>Run mode</span>
        <select value={ginMode} onChange={(e) => setGinMode(e.target.value)} aria-label="Run mode">
          <option value="release">release</option>
          <option value="debug">debug</option>
        </select>
      </label>
      <label className="check">
        <input type="checkbox" checked={debug} onChange={(e) => setDebug(e.target.checked)} />
        <span>Debug logging</span>
      </label>
      <label>
        <span>Machine name</span>
        <input value={hostname} onChange={(e) => setHostname(e.target.value)} aria-label="Machine name" />
      </label>
      <label>
        <span>Pinned IPv4 address</span>
        <input value={ipv4} onChange={(e) => setIpv4(e.target.value)} aria-label="Pinned IPv4 address" />
      </label>
      {cfg.addr_set_by_stack ? (
        <p className="muted small settings-addr-stack">
          Listen address: {cfg.addr}, set by the compose stack's file. The machine's port for the dashboard is the HTTP port under Ports.
        </p>
      ) : (
        <label>
          <span>Listen address</span>
          <input value={addr} onChange={(e) => setAddr(e.target.value)} aria-label="Listen address" />
        </label>
      )}
      <button type="submit" className="btn primary small" disabled={save.busy}>
        Save server settings
      </button>
      {save.outcome}
    </form>
  );
}

function PortsForm({ addr, httpPort, raftPort }: { addr: string; httpPort: string; raftPort: string }) {
  // The port the dashboard is reached on now (in a stack, the machine's), kept unless changed.
  const [http, setHttp] = useState(httpPort || addr.slice(addr.lastIndexOf(':') + 1));
  const [raft, setRaft] = useState('');
  const save = useSave();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.run(async () => restartText(await savePorts(http, raft)));
  };
  return (
    <form className="inline-form" onSubmit={submit}>
      <input value={http} onChange={(e) => setHttp(e.target.value)} aria-label="HTTP port" placeholder="HTTP port" />
      <input value={raft} onChange={(e) => setRaft(e.target.value)} aria-label="Cluster port" placeholder={raftPort ? `Cluster port (${raftPort}, unchanged)` : 'Cluster port (unchanged)'} />
      <button type="submit" className="btn small" disabled={save.busy}>
        Save ports
      </button>
      {save.outcome}
    </form>
  );
}

function PrometheusForm({ enabled: e0, auth: a0, tokenSet }: { enabled: boolean; auth: boolean; tokenSet: boolean }) {
  const [enabled, setEnabled] = useState(e0);
  const [auth, setAuth] = useState(a0);
  const [token, setToken] = useState('');
  const save = useSave();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.run(async () => restartText(await savePrometheus(enabled, auth, token.trim() || undefined)));
  };
  return (
    <form className="form settings-form" onSubmit={submit}>
      <label className="check">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        <span>Serve Prometheus metrics at /api/v1/metrics</span>
      </label>
      <label className="check">
        <input type="checkbox" checked={auth} disabled={!enabled} onChange={(e) => setAuth(e.target.checked)} />
        <span>Require a bearer token</span>
      </label>
      {enabled && auth && (
        <label>
          <span>{tokenSet ? 'New token (empty keeps the current one)' : 'Token'}</span>
          <input type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} aria-label="Prometheus token" />
        </label>
      )}
      <button type="submit" className="btn small" disabled={save.busy}>
        Save Prometheus settings
      </button>
      {save.outcome}
    </form>
  );
}

function UpdatesForm() {
  const webhook = useLoad(() => deployWebhook(), []);
  const status = useLoad(() => versionInfo(true), []);
  // Restarting is offered only where something can do it: the deployment controller or a deploy
  // webhook; a server started by hand or by systemd is restarted by whoever started it.
  const where = useLoad(() => deployment(), []);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [url, setUrl] = useState('');
  const [channel, setChannel] = useState<string | null>(null);
  const [following, setFollowing] = useState<string | null>(null);
  const save = useSave();
  const install = useSave();
  const shown = info ?? status.data ?? null;
  const apply = (next: UpdateInfo) => {
    setInfo(next);
    return next;
  };
  if (status.error && !shown) return <ErrorBox error={status.error} onRetry={status.reload} />;
  if (!shown) return <Spinner label="Asking the release source…" />;
  const updateHeld = updateNowBlocked(shown);
  // Nothing is installed here, by hand or by itself: the box says so rather than keep a tick.
  const nothingInstalls = !!(shown.package_upgrade || shown.install_refusal || shown.no_release_key);
  const restartHeld = where.data ? restartBlocked(where.data, shown) : null;
  return (
    <div className="form settings-form update-section">
      <dl className="update-status">
        <dt>Running</dt>
        <dd className="update-current">{shown.current}</dd>
        <dt>Latest</dt>
        <dd className="update-latest">
          {shown.latest ?? (shown.check_failed_at ? 'unknown: the last check failed' : shown.checked_at ? 'unknown' : 'not asked yet')}
        </dd>
        <dt>Deployment</dt>
        <dd className="update-deployment">
          {shown.deployment}
          {shown.managed_externally ? ' (managed externally)' : ''}
          {shown.systemd_unit ? ` under systemd (unit ${shown.systemd_unit})` : ''}
        </dd>
        <dt>Checked</dt>
        <dd className="update-checked">{checkedText(shown)}</dd>
      </dl>
      {shown.check_failed_at && (
        <div className="update-check-failed">
          <Notice kind="warn">
            The last check, at {new Date(shown.check_failed_at).toLocaleString()}, failed: {shown.check_error}
          </Notice>
        </div>
      )}
      <p className="update-offer">
        {updateOffer(shown)}
      </p>
      {shown.package_upgrade && (
        <div className="update-through-package">
          <Notice kind="info">
            This installation is upgraded through its package: systemd runs it as a user that may not replace its executable, and its unit installs no staged release. Make the newer package with <code>./scripts/package</code> and install it by its name: <code>{shown.package_upgrade}</code>
          </Notice>
        </div>
      )}
      {shown.no_release_key && (
        <div className="update-no-release-key">
          <Notice kind="warn">Update now and automatic updates install nothing here: {shown.no_release_key}.</Notice>
        </div>
      )}
      {shown.install_refusal && (
        <div className="update-install-refusal">
          <Notice kind="warn">Update now and automatic updates leave the release alone here: {shown.install_refusal}.</Notice>
        </div>
      )}
      <label className="check">
        <input
          type="checkbox"
          checked={shown.auto_update && !nothingInstalls}
          disabled={save.busy || nothingInstalls}
          aria-label="Install new releases automatically"
          onChange={(e) => {
            const on = e.target.checked;
            save.run(async () => {
              const next = apply(await setAutoUpdate(on));
              const said = `Automatic updates are ${next.auto_update ? 'on' : 'off'}.`;
              if (!next.update_running) return said;
              // Turning them on began installing the release that waits: followed as "Update now" is.
              setFollowing(`${said} Installing ${next.latest ?? 'the latest release'}…`);
              try {
                const back = await followRestart(next.current);
                if (!back) return `${said} The server has not restarted on another release within ten minutes; reload this page once it has.`;
                apply(await backWithLatest(back));
                return back.current === next.current ? said : `${said} The server came back on ${back.current}.`;
              } finally {
                setFollowing(null);
              }
            });
          }}
        />
        Install new releases automatically
      </label>
      <div className="inline-form">
        <select value={channel ?? shown.channel} onChange={(e) => setChannel(e.target.value)} aria-label="Release channel">
          <option value="stable">stable</option>
          <option value="beta">beta</option>
        </select>
        <button type="button" className="btn small" disabled={save.busy} onClick={() => save.run(async () => `Following the ${apply(await setReleaseChannel(channel ?? shown.channel)).channel} channel.`)}>
          Save channel
        </button>
      </div>
      <div className="inline-form">
        <input
          type="url"
          value={url}
          placeholder={webhook.data ? `configured: ${webhook.data}` : 'https://orchestrator/api/deploy/…'}
          onChange={(e) => setUrl(e.target.value)}
          aria-label="Deploy webhook URL"
        />
        <button type="button" className="btn small" disabled={save.busy} onClick={() => save.run(async () => {
          const next = apply(await setDeployWebhook(url.trim()));
          setUrl('');
          webhook.reload();
          where.reload();
          return next.deploy_webhook_configured ? 'Deploy webhook saved.' : 'Deploy webhook cleared.';
        })}>
          Save webhook
        </button>
      </div>
      {save.outcome}
      <div className="inline-form">
        <button type="button" className="btn small" disabled={install.busy || updateHeld !== null} title={updateHeld ?? undefined} onClick={() => install.run(async () => {
          // Pressed without a known release, the server asks the source first: whatever that
          // found, or why it failed, shows above either way.
          const offered = shown.update_available;
          let message: string;
          let running = false;
          try {
            const answer = await updateNow();
            message = answer.message;
            running = !!answer.running;
          } catch (e) {
            setInfo(null);
            status.reload();
            throw e;
          }
          if (!offered && !running) {
            setInfo(null);
            status.reload();
            return message;
          }
          // An offered release restarts the server (or recreates its stack): the section waits
          // for it to come back and shows the release it came back on.
          setFollowing(message);
          try {
            const back = await followRestart(shown.current);
            if (!back) return `${message} The server has not restarted on another release within ten minutes; reload this page once it has.`;
            apply(await backWithLatest(back));
            if (back.update_error && back.current === shown.current) return `The release was not installed: ${back.update_error}`;
            return back.current === shown.current
              ? `The server came back on ${back.current}: the release was not installed (its log says why).`
              : `The server came back on ${back.current}.`;
          } finally {
            setFollowing(null);
          }
        })}>
          Update now
        </button>
        <button type="button" className="btn small" disabled={install.busy || restartHeld !== null} title={restartHeld ?? undefined} onClick={() => install.run(async () => restartText(await redeploy()))}>
          Restart / redeploy
        </button>
      </div>
      {(updateHeld || restartHeld) && (
        <ul className="muted update-held">
          {updateHeld && <li className="update-held-update">{updateHeld}</li>}
          {restartHeld && <li className="update-held-restart">{restartHeld}</li>}
        </ul>
      )}
      {(install.busy || (save.busy && following)) && (
        <Spinner label={following ? `${following} Waiting for the server to come back…` : `Installing ${shown.latest ?? 'the latest release'}… this can take a few minutes.`} />
      )}
      {install.outcome}
    </div>
  );
}

function DatabaseForm({ current }: { current: string }) {
  const [type, setType] = useState(current === 'postgres' ? 'sqlite' : 'postgres');
  const [parts, setParts] = useState({ host: '', port: '5432', name: 'keldra', user: '', password: '', sslmode: 'disable' });
  const [sqlitePath, setSqlitePath] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [tested, setTested] = useState<string | null>(null);
  const save = useSave();
  useEffect(() => setTested(null), [parts]);
  const field = (key: keyof typeof parts, label: string, kind = 'text') => (
    <label key={key}>
      <span>{label}</span>
      <input type={kind} autoComplete="off" value={parts[key]} aria-label={`PostgreSQL ${label.toLowerCase()}`} onChange={(e) => setParts({ ...parts, [key]: e.target.value })} />
    </label>
  );
  async function doSwitch() {
    await save.run(async () => {
      const r: RestartInfo = await switchDatabase({
        db_type: type,
        db_managed: false,
        db_host: parts.host,
        db_port: parts.port,
        db_name: parts.name,
        db_user: parts.user,
        db_password: parts.password,
        db_sslmode: parts.sslmode,
        db_sqlite_path: sqlitePath,
        acknowledge_data_loss: acknowledged,
      });
      return `Switch to ${r.db_mode} prepared; accounts and settings move with it. ${restartText(r)}`;
    });
  }
  return (
    <div className="form settings-form">
      <p className="muted small">
        The server runs on <strong>{current}</strong>. Accounts, tokens and the cluster configuration are carried to the
        new database at the next start; the old database is kept as it is.
      </p>
      <label>
        <span>Switch to</span>
        <select value={type} onChange={(e) => setType(e.target.value)} aria-label="Database type">
          <option value="postgres">PostgreSQL</option>
          <option value="sqlite">SQLite</option>
        </select>
      </label>
      {type === 'postgres' ? (
        <>
          {field('host', 'Host')}
          {field('port', 'Port')}
          {field('name', 'Name')}
          {field('user', 'User')}
          {field('password', 'Password', 'password')}
          {field('sslmode', 'TLS mode')}
          <div className="inline-form">
            <button type="button" className="btn small" onClick={async () => {
              setTested('Testing…');
              try {
                const r = await testDatabase({ Host: parts.host, Port: parts.port, Name: parts.name, User: parts.user, Password: parts.password, SSLMode: parts.sslmode });
                setTested(r.ok ? 'Connected.' : `Failed: ${r.error ?? 'unknown error'}`);
              } catch (e) {
                setTested(`Failed: ${errorText(e)}`);
              }
            }}>
              Test connection
            </button>
            {tested && <span className="small">{tested}</span>}
          </div>
        </>
      ) : (
        <label>
          <span>SQLite file (empty: stats.db in the data directory)</span>
          <input value={sqlitePath} onChange={(e) => setSqlitePath(e.target.value)} aria-label="SQLite file" />
        </label>
      )}
      <label className="check danger-check">
        <input type="checkbox" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} aria-label="Acknowledge metric history loss" />
        <span>I understand that the metric history is not carried over and starts empty on the new database.</span>
      </label>
      <div>
        <ConfirmButton onConfirm={doSwitch} disabled={!acknowledged || save.busy} confirmLabel="Switch the database">
          Switch database…
        </ConfirmButton>
      </div>
      {save.outcome}
    </div>
  );
}

// The server's own settings: each change is written to its .env file and applies at the restart
// the answer names.
export function ServerSettings() {
  const cfg = useLoad(() => serverConfig(), []);
  return (
    <section className="panel" id="settings">
      <h2>Server settings</h2>
      {cfg.error ? (
        <ErrorBox error={cfg.error} onRetry={cfg.reload} />
      ) : !cfg.data ? (
        <Spinner />
      ) : (
        <>
          <Group title="Stack">
            <DeploymentStatus />
          </Group>
          <Group title="Server">
            <GeneralForm cfg={cfg.data} />
          </Group>
          <Group title="Ports">
            <PortsForm addr={cfg.data.addr} httpPort={cfg.data.http_port} raftPort={cfg.data.raft_port} />
          </Group>
          <Group title="Prometheus">
            <PrometheusForm enabled={cfg.data.prometheus_enabled === 'true'} auth={cfg.data.prometheus_auth === 'true'} tokenSet={cfg.data.prometheus_token_set} />
          </Group>
          <Group title="Updates">
            <UpdatesForm />
          </Group>
          <Group title="Database">
            <DatabaseForm current={cfg.data.db_type} />
          </Group>
        </>
      )}
    </section>
  );
}

// What the release source said, and nothing it did not: without an answer (never asked, or no
// latest release named) the server cannot claim to run the latest one.
export function updateOffer(u: Pick<UpdateInfo, 'update_available' | 'latest' | 'checked_at' | 'check_failed_at'>): string {
  if (u.update_available) return `An update is available: ${u.latest}.`;
  if (u.check_failed_at) return 'The release source could not be reached: whether a newer release exists is unknown.';
  if (!u.checked_at) return 'The release source has not been asked yet.';
  if (!u.latest) return 'The release source named no release of this channel.';
  return 'This server runs the latest release of its channel.';
}

// When the release source was last asked: the failed check's time where the last one failed, so
// that this line and the failure's notice tell the same story.
export function checkedText(u: Pick<UpdateInfo, 'checked_at' | 'check_failed_at'>): string {
  const at = (t: string) => new Date(t).toLocaleString();
  if (u.check_failed_at) {
    const since = u.checked_at ? `; the last success at ${at(u.checked_at)}` : '';
    return `${at(u.check_failed_at)} (failed${since})`;
  }
  return u.checked_at ? at(u.checked_at) : 'not yet';
}

// Polls the running release after "Update now" until the server has been away and answers again,
// or answers with another release, or says its installation failed; null once `deadline_ms`
// passed without any. The installation itself may take minutes (a slow mirror), and the restart
// follows it.
export async function followRestart(
  before: string,
  ask: () => Promise<UpdateInfo> = () => versionInfo(false),
  wait: (ms: number) => Promise<void> = (ms) => new Promise((done) => setTimeout(done, ms)),
  deadline_ms = 600_000,
  every_ms = 2_000,
): Promise<UpdateInfo | null> {
  let away = false;
  for (let spent = 0; spent <= deadline_ms; spent += every_ms) {
    try {
      const now = await ask();
      if (away || now.current !== before) return now;
      if (!now.update_running && now.update_error) return now;
    } catch {
      away = true;
    }
    await wait(every_ms);
  }
  return null;
}

// The release sources asked again once the server is back: a restarted server has not asked
// them yet, and "Latest" would say so for a minute.
async function backWithLatest(back: UpdateInfo): Promise<UpdateInfo> {
  try {
    return await versionInfo(true);
  } catch {
    return back;
  }
}

// Why "Update now" is greyed, or null while it can be pressed. Only a check that succeeded and
// named nothing newer holds it back: before any check, or after a failed one, pressing it asks
// the release source first.
export function updateNowBlocked(u: Pick<UpdateInfo, 'update_available' | 'latest' | 'checked_at' | 'check_failed_at' | 'package_upgrade' | 'install_refusal' | 'no_release_key'>): string | null {
  if (u.package_upgrade) return `Update now is unavailable: this installation is upgraded through its package (${u.package_upgrade}).`;
  if (u.no_release_key) return 'Update now is unavailable: no release key is configured, so no release can be verified (see above).';
  if (u.install_refusal) return 'Update now is unavailable: the unit\'s install step trusts another release key (see above).';
  if (u.update_available || !u.checked_at || u.check_failed_at) return null;
  if (!u.latest) return 'Update now is unavailable: the release source named no release of this channel.';
  return `Update now is unavailable: this server runs ${u.latest}, the latest release of its channel.`;
}

// Why "Restart / redeploy" is greyed, or null while something can restart the server: nothing
// here can restart a server that systemd, an outside orchestrator without a deploy webhook, or a
// shell started.
export function restartBlocked(
  where: Pick<Deployment, 'apply_mode' | 'managed_externally'>,
  u: Pick<UpdateInfo, 'systemd_unit'>,
): string | null {
  if (where.apply_mode !== 'manual') return null;
  const why = 'Restart / redeploy is unavailable:';
  if (where.managed_externally) {
    return `${why} an outside orchestrator runs this deployment and no deploy webhook is saved; redeploy it there, or save its deploy webhook above.`;
  }
  if (u.systemd_unit) {
    return `${why} systemd runs this server as the unit ${u.systemd_unit}; run "systemctl restart ${u.systemd_unit}" to apply saved settings.`;
  }
  return `${why} this server was started by hand, without a deployment controller or a deploy webhook; restart it the way it was started to apply saved settings.`;
}
