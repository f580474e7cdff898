import { useCallback, useEffect, useState } from 'react';
import {
  errorText,
  getBridgeSettings,
  getBridgeState,
  getFederationStatus,
  listUsers,
  parseSeeds,
  saveBridgeSettings,
  whenText,
  type BridgeState,
  type FederationStatus,
  type ReceivingNode,
} from '../../api';
import type { User } from '../../api/types';
import { ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useInterval } from '../../lib/hooks';

const roleText: Record<string, string> = {
  standalone: 'This cluster is not part of a federation.',
  spoke: 'This cluster is a site: it ships its records to its hub and pulls the shared ones back.',
  hub: 'This cluster is a hub: its sites ship their records here.',
  pair: 'This cluster and its partner ship their records to each other.',
};

// The federation: this cluster's role, the hub's sites or the site's hub, the last shipment and
// pull with their errors, and the bridge settings.
export function FederationSection() {
  const [status, setStatus] = useState<FederationStatus | null>(null);
  const [bridge, setBridge] = useState<BridgeState | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(() => {
    Promise.all([getFederationStatus(), getBridgeState()]).then(
      ([s, b]) => {
        setStatus(s);
        setBridge(b);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, []);

  useEffect(load, [load]);
  useInterval(load, 5000);

  return (
    <section className="panel federation" id="federation">
      <h2>Federation</h2>
      {error && <ErrorBox error={error} onRetry={load} />}
      {!status && !error && <Spinner />}
      {status && (
        <>
          <p className="muted small federation-role">
            <strong>{status.role}</strong> — {roleText[status.role] ?? ''} Site id <code>{status.site_id}</code>.
            {status.global_head > 0 && <> Global log at {status.global_head}.</>}
          </p>
          {status.sites.length > 0 && (
            <p className="small">
              Sites: {status.sites.map((s) => <code key={s}>{s} </code>)}
            </p>
          )}
          {status.receivers.length > 0 && <ReceiversTable nodes={status.receivers} />}
          {status.hub_sites.length > 0 && (
            <p className="small">
              Trusted hubs: {status.hub_sites.map((s) => <code key={s}>{s} </code>)}
            </p>
          )}
          {status.pull && (
            <p className="small federation-pull">
              <StatusDot state={status.pull.last_err ? 'warn' : 'ok'} label="pull" /> Last pull {whenText(status.pull.last_at)},
              {' '}{status.pull.pulled} entries pulled, cursor {status.pull.cursor}.
              {status.pull.last_err && <span className="form-error"> {status.pull.last_err}</span>}
            </p>
          )}
          {bridge?.sender && (
            <p className="small federation-ship">
              <StatusDot state={bridge.sender.last_ship_err ? 'warn' : 'ok'} label="shipping" /> Last shipment{' '}
              {whenText(bridge.sender.last_ship_at)}, {bridge.sender.shipped_total} entries shipped,{' '}
              {bridge.sender.pending} waiting.
              {bridge.sender.last_ship_err && <span className="form-error"> {bridge.sender.last_ship_err}</span>}
            </p>
          )}
          {bridge && bridge.samples.length > 0 && (
            <div className="table-wrap" tabIndex={0}>
              <table className="data bridge-peers">
                <thead>
                  <tr>
                    <th>Other cluster's node</th>
                    <th>Cluster</th>
                    <th>Round trip</th>
                  </tr>
                </thead>
                <tbody>
                  {bridge.samples.map((s) => (
                    <tr key={s.url}>
                      <td>
                        <StatusDot state={s.healthy ? 'ok' : 'down'} label={s.healthy ? 'healthy' : s.last_err || 'unknown'} />{' '}
                        {s.url}
                      </td>
                      <td>{s.cluster_id || '—'}</td>
                      <td>{s.rtt > 0 ? `${(s.rtt / 1e6).toFixed(1)} ms` : '—'}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <BridgeForm onSaved={load} />
        </>
      )}
    </section>
  );
}

// This cluster's nodes and which of them receive: only the leader takes the sites' shipments,
// and a node that does not receive cannot take over when it leads.
function ReceiversTable({ nodes }: { nodes: ReceivingNode[] }) {
  return (
    <div className="table-wrap" tabIndex={0}>
      <table className="data bridge-receivers">
        <thead>
          <tr>
            <th>This cluster's node</th>
            <th>Receives</th>
            <th>Leads</th>
          </tr>
        </thead>
        <tbody>
          {nodes.map((n) => (
            <tr key={n.node_id}>
              <td>
                <StatusDot
                  state={!n.reachable ? 'down' : n.receiving ? 'ok' : 'warn'}
                  label={!n.reachable ? 'unreachable' : n.receiving ? 'receiving' : 'not receiving'}
                />{' '}
                <code>{n.node_id}</code>
              </td>
              <td>{!n.reachable ? 'unknown' : n.receiving ? 'yes' : 'no'}</td>
              <td>{n.leader ? 'yes — takes the shipments now' : 'no'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface BridgeChoice {
  mode: string;
  seeds: string[];
}

// Pulling a hub's shared records brings its accounts: an account here with the e-mail of one
// there takes the hub's password, and its sessions end. That is asked about each time the
// settings newly point this cluster at a hub (another one, or none before).
export function replacesAccounts(saved: BridgeChoice | null, next: BridgeChoice): boolean {
  const pulls = (m: string) => m === 'push' || m === 'both';
  if (!pulls(next.mode) || next.seeds.length === 0) return false;
  if (!saved || !pulls(saved.mode)) return true;
  return next.seeds.some((u) => !saved.seeds.includes(u));
}

function AccountsAtRisk({ users, onConfirm, onCancel }: { users: User[] | null; onConfirm: () => void; onCancel: () => void }) {
  return (
    <div className="notice warn federation-confirm" role="alertdialog" aria-label="Accounts the hub replaces">
      <p>
        <strong>The hub's accounts take over.</strong> Every account below that also exists at the hub (the same e-mail)
        gets the hub's password, and its sessions here end: its owner signs in again with the hub's password.
      </p>
      {users === null ? (
        <Spinner label="Listing this cluster's accounts…" />
      ) : (
        <ul className="federation-accounts">
          {users.map((u) => (
            <li key={u.id}>
              <code>{u.email}</code> {u.role === 'ADMIN' ? '(administrator)' : ''}
            </li>
          ))}
        </ul>
      )}
      <div className="row-actions">
        <button type="button" className="btn danger small" onClick={onConfirm} disabled={users === null}>
          Switch the bridge on
        </button>
        <button type="button" className="btn ghost small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// The bridge settings. The secret comes back masked; left as shown, the one in force stays.
function BridgeForm({ onSaved }: { onSaved: () => void }) {
  const [saved, setSaved] = useState<BridgeChoice | null>(null);
  const [asking, setAsking] = useState<User[] | null | false>(false);
  const [mode, setMode] = useState('push');
  const [secret, setSecret] = useState('');
  const [seeds, setSeeds] = useState('');
  const [advertise, setAdvertise] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    getBridgeSettings().then(
      (s) => {
        setMode(s.mode || 'both');
        setSaved({ mode: s.mode || 'both', seeds: s.remote_seeds });
        setSecret(s.shared_secret);
        setSeeds(s.remote_seeds.join('\n'));
        setAdvertise(s.advertise_url);
      },
      () => undefined,
    );
  }, []);

  function submit(e: React.FormEvent) {
    e.preventDefault();
    if (!replacesAccounts(saved, { mode, seeds: parseSeeds(seeds) })) return void save();
    setError(null);
    setMessage(null);
    setAsking(null);
    listUsers(0, 500).then(
      (page) => setAsking(page.users),
      (err) => {
        setAsking(false);
        setError(`Could not list this cluster's accounts, so the bridge was left as it is: ${errorText(err)}`);
      },
    );
  }

  async function save() {
    setAsking(false);
    setBusy(true);
    setMessage(null);
    try {
      const remote = parseSeeds(seeds);
      await saveBridgeSettings({ mode, shared_secret: secret, remote_seeds: remote, advertise_url: advertise });
      setSaved({ mode, seeds: remote });
      setError(null);
      setMessage('Saved; the bridge runs with these settings now.');
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form className="form narrow bridge-form" onSubmit={submit}>
      <label>
        <span>Mode</span>
        <select value={mode} onChange={(e) => setMode(e.target.value)} aria-label="Bridge mode">
          <option value="push">site (ships to a hub)</option>
          <option value="receive">hub (receives from sites)</option>
          <option value="both">pair (both ways)</option>
        </select>
      </label>
      <label>
        <span>Shared secret</span>
        <input type="password" autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} aria-label="Bridge secret" />
      </label>
      <label>
        <span>Other cluster's URLs (one per line)</span>
        <textarea value={seeds} onChange={(e) => setSeeds(e.target.value)} rows={2} aria-label="Bridge seed URLs" />
      </label>
      <label>
        <span>This node's public URL (optional)</span>
        <input type="url" value={advertise} onChange={(e) => setAdvertise(e.target.value)} aria-label="Advertised URL" />
      </label>
      {error && <ErrorBox error={error} />}
      {message && <Notice kind="ok">{message}</Notice>}
      {asking !== false && <AccountsAtRisk users={asking} onConfirm={() => void save()} onCancel={() => setAsking(false)} />}
      <button type="submit" className="btn primary" disabled={busy || asking !== false}>
        {busy ? 'Saving…' : 'Save bridge settings'}
      </button>
    </form>
  );
}
