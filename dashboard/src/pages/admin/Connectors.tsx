import { useState, type FormEvent } from 'react';
import {
  createProxmox,
  deleteConnector,
  errorText,
  listConnectors,
  setConnectorEnabled,
  syncConnector,
  testProxmox,
  type Connector,
  type ConnectorPreview,
  type ProxmoxForm,
} from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useLoad } from '../../lib/hooks';
import { formatAgo } from '../../lib/format';
import { AddNetBird } from './NetBirdConnector';
import { useTestAndSave } from './useTestAndSave';
import { AddBackupServer } from './AddBackupServer';
import { PhotoSettings } from './PhotoSettings';

const emptyForm: ProxmoxForm = { endpoint: '', token_id: '', secret: '', skip_tls_verify: false };

function statusState(c: Connector): 'ok' | 'warn' | 'down' | 'idle' {
  if (!c.enabled || c.status === 'disabled') return 'idle';
  if (c.status === 'ok') return 'ok';
  if (c.status === 'pending') return 'warn';
  return 'down';
}

// A sync time of the epoch means the connector has never synced.
function lastSync(c: Connector): string {
  const t = Date.parse(c.last_sync_at);
  return Number.isFinite(t) && t > 0 ? formatAgo(c.last_sync_at) : 'never';
}

function Preview({ p }: { p: ConnectorPreview }) {
  return (
    <Notice kind="ok">
      Reached <strong>{p.cluster_name}</strong> (Proxmox VE {p.version}): {p.nodes.length} node
      {p.nodes.length === 1 ? '' : 's'} ({p.nodes.join(', ')}), {p.guest_count} guest{p.guest_count === 1 ? '' : 's'},{' '}
      {p.matched_hosts} already known here.
    </Notice>
  );
}

function AddProxmox({ suggested, onAdded }: { suggested?: string; onAdded: () => void }) {
  const [form, setForm] = useState<ProxmoxForm>({ ...emptyForm, endpoint: suggested ?? '' });
  const { busy, error, preview, run: step } = useTestAndSave<ConnectorPreview>();

  function run(what: 'test' | 'add') {
    return step(what, async () => {
      if (what === 'test') return testProxmox(form);
      await createProxmox(form);
      setForm(emptyForm);
      onAdded();
      return null;
    });
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    void run('add');
  }

  const set = (k: keyof ProxmoxForm) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm({ ...form, [k]: k === 'skip_tls_verify' ? e.target.checked : e.target.value });
  return (
    <form className="connector-form" onSubmit={submit} aria-label="Add a Proxmox VE connector">
      <h3>Add a Proxmox VE hypervisor or cluster</h3>
      <label>
        API address
        <input required placeholder="https://pve.example.lan:8006" value={form.endpoint} onChange={set('endpoint')} />
      </label>
      <label>
        API token id
        <input required placeholder="monitor@pve!keldra" value={form.token_id} onChange={set('token_id')} />
      </label>
      <label>
        Token secret
        <input required type="password" autoComplete="off" value={form.secret} onChange={set('secret')} />
      </label>
      <label className="check">
        <input type="checkbox" checked={form.skip_tls_verify} onChange={set('skip_tls_verify')} />
        Accept any certificate from this hypervisor (only for a self-signed one you trust)
      </label>
      <p className="muted small">
        The token needs the PVEAuditor role on path /. Its secret is stored sealed and never shown again.
      </p>
      <div className="row-actions">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void run('test')}>
          {busy === 'test' ? 'Testing…' : 'Test connection'}
        </button>
        <button type="submit" className="btn primary" disabled={busy !== null}>
          {busy === 'add' ? 'Adding…' : 'Add connector'}
        </button>
      </div>
      {preview && <Preview p={preview} />}
      {error && <ErrorBox error={error} />}
    </form>
  );
}

export function Connectors() {
  const list = useLoad((signal) => listConnectors(signal), []);
  const [message, setMessage] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function act(fn: () => Promise<unknown>, ok: string) {
    setMessage(null);
    try {
      await fn();
      setMessage({ kind: 'ok', text: ok });
    } catch (e) {
      setMessage({ kind: 'warn', text: errorText(e) });
    }
    list.reload();
  }

  const configured = list.data?.configured ?? [];
  const hint = list.data?.discovered.find((h) => h.type === 'proxmox');
  return (
    <section className="panel" id="connectors">
      <h2>Connectors</h2>
      <p className="muted small">
        Hypervisor nodes, virtual machines and containers of a connected Proxmox VE appear among the machines, with
        their host and their CPU, memory, disk and network.
      </p>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      {list.error && <ErrorBox error={list.error} onRetry={list.reload} />}
      {!list.data && !list.error && <Spinner />}
      {hint && (
        <Notice>
          This server seems to run as a Proxmox {hint.guest_kind === 'lxc' ? 'container' : 'virtual machine'}
          {hint.vmid_hint ? ` (id ${hint.vmid_hint})` : ''}; its hypervisor may answer at{' '}
          {hint.suggested_endpoint ?? 'its default gateway'}.
        </Notice>
      )}
      {configured.length > 0 && (
        <div className="table-wrap">
          <table className="data connectors">
            <thead>
              <tr>
                <th>System</th>
                <th>Status</th>
                <th>Last sync</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {configured.map((c) => (
                <tr key={c.id}>
                  <td>
                    <strong>{c.fingerprint}</strong>
                    <div className="muted small">
                      {c.type} · {c.endpoint}
                      {c.polled_by ? ` · polled by ${c.polled_by}` : ''}
                    </div>
                  </td>
                  <td>
                    <StatusDot state={statusState(c)} label={c.status} /> {c.status}
                    {c.last_error && <div className="muted small connector-error">{c.last_error}</div>}
                  </td>
                  <td className="small">{lastSync(c)}</td>
                  <td className="row-actions">
                    <button
                      type="button"
                      className="btn small"
                      onClick={() =>
                        void act(
                          () => setConnectorEnabled(c.id, !c.enabled),
                          `${c.fingerprint} is ${c.enabled ? 'disabled' : 'enabled'}.`,
                        )
                      }
                    >
                      {c.enabled ? 'Disable' : 'Enable'}
                    </button>
                    <button
                      type="button"
                      className="btn small"
                      disabled={!c.enabled}
                      onClick={() => void act(() => syncConnector(c.id), `Sync of ${c.fingerprint} requested.`)}
                    >
                      Sync now
                    </button>
                    <ConfirmButton
                      confirmLabel="Delete, keep its machines"
                      onConfirm={() => act(() => deleteConnector(c.id, false), `Deleted ${c.fingerprint}.`)}
                    >
                      Delete
                    </ConfirmButton>
                    <ConfirmButton
                      confirmLabel="Delete with its machines"
                      onConfirm={() =>
                        act(() => deleteConnector(c.id, true), `Deleted ${c.fingerprint} and the machines only it reported.`)
                      }
                    >
                      Delete with machines
                    </ConfirmButton>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {list.data && <PhotoSettings configured={configured.find((c) => c.type === 'pexels')} onSaved={list.reload} />}
      {list.data && <AddBackupServer onAdded={() => { setMessage({ kind: 'ok', text: 'Backup server added; it appears among the machines after the first sync.' }); list.reload(); }} />}
      {list.data && <AddProxmox suggested={hint?.suggested_endpoint} onAdded={() => { setMessage({ kind: 'ok', text: 'Connector added; its machines appear after the first sync.' }); list.reload(); }} />}
      {list.data && <AddNetBird onAdded={list.reload} />}
    </section>
  );
}
