import {
  createProxmox,
  deleteConnector,
  listConnectors,
  setConnectorEnabled,
  syncConnector,
  testProxmox,
  type Connector,
  type ConnectorPreview,
} from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useLoad } from '../../lib/hooks';
import { formatAgo } from '../../lib/format';
import { AddNetBird } from './NetBirdConnector';
import { TokenConnectorForm, type TokenFormText } from './TokenConnectorForm';
import { useActionMessage } from './useActionMessage';
import { AddBackupServer } from './AddBackupServer';
import { PhotoSettings } from './PhotoSettings';

function statusState(c: Connector): 'ok' | 'warn' | 'down' | 'idle' {
  if (!c.enabled || c.status === 'disabled') return 'idle';
  if (c.status === 'ok') return 'ok';
  if (c.status === 'pending' || c.status === 'stale') return 'warn';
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

const proxmoxText: TokenFormText = {
  className: 'connector-form',
  label: 'Add a Proxmox VE connector',
  title: 'Add a Proxmox VE hypervisor or cluster',
  endpointPlaceholder: 'https://pve.example.lan:8006',
  tokenPlaceholder: 'monitor@pve!keldra',
  certificate: 'Accept any certificate from this hypervisor (only for a self-signed one you trust)',
  hint: 'The token needs the PVEAuditor role on path /. Its secret is stored sealed and never shown again.',
  testButton: 'Test connection',
  addButton: 'Add connector',
};

function AddProxmox({ suggested, onAdded }: { suggested?: string; onAdded: () => void }) {
  return (
    <TokenConnectorForm
      text={proxmoxText}
      suggested={suggested}
      test={testProxmox}
      create={createProxmox}
      preview={(p) => <Preview p={p} />}
      onAdded={onAdded}
    />
  );
}

export function Connectors() {
  const list = useLoad((signal) => listConnectors(signal), []);
  const { message, setMessage, act } = useActionMessage(list.reload);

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
        <div className="table-wrap" tabIndex={0}>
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
                    {c.status === 'stale' && (
                      <div className="muted small connector-stale">
                        Last reported by {c.poller_node}, which has not been heard from for over two minutes
                        {c.polled_by ? `; ${c.polled_by} takes over` : ''}.
                      </div>
                    )}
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
