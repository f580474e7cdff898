import { useState } from 'react';
import { ConfirmButton, Empty, ErrorBox, Link, Notice, PageHeader, Spinner, StatusDot } from '../components/ui';
import { decidePendingChange, errorText, listPendingChanges, removeHost } from '../api';
import { formatAgo, formatBytes, formatDateTime, formatDuration } from '../lib/format';
import { useLoad, useNow, useTitle } from '../lib/hooks';
import { useHosts } from '../lib/hosts';
import { hostLabel, isOnline, localHostId, osLabel, uptimeSeconds } from '../lib/metrics';
import { useSession } from '../lib/session';
import type { Host, HostPendingChange, NodeAlert, PendingFieldChange } from '../api/types';

function AlertPanel({ alert }: { alert: NodeAlert }) {
  return (
    <div className={`node-alert ${alert.severity}`} role="alert">
      <div className="node-alert-title">
        <strong>{alert.title}</strong>
        <span className="muted small">since {formatDateTime(alert.since)}</span>
      </div>
      {alert.detail && <p>{alert.detail}</p>}
      {alert.action && (
        <p>
          <strong>What to do:</strong> {alert.action}
        </p>
      )}
      {alert.fix && (
        <p className="muted small">
          Fix: {alert.fix}
          {alert.fix_target ? ` (${alert.fix_target})` : ''}
        </p>
      )}
      {alert.node_url && (
        <a href={alert.node_url} target="_blank" rel="noreferrer noopener">
          Open that node's dashboard ↗
        </a>
      )}
    </div>
  );
}

function Fact({ label, value }: { label: string; value: React.ReactNode }) {
  if (value === undefined || value === null || value === '') return null;
  return (
    <div className="fact">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

function MachineCard({
  host,
  parent,
  now,
  onRemoved,
}: {
  host: Host;
  parent?: Host;
  now: Date;
  onRemoved: () => void;
}) {
  const { isAdmin } = useSession();
  const [error, setError] = useState<string | null>(null);
  const online = isOnline(host.last_seen, now);
  // A machine that stopped reporting may have rebooted or be down; its boot time says nothing now.
  const up = online ? uptimeSeconds(host.boot_time, now) : null;
  const virt = [host.virtualization_system, host.virtualization_role].filter(Boolean).join(' ');
  const kind = [host.host_type, host.guest_status].filter(Boolean).join(', ');

  async function remove() {
    setError(null);
    try {
      await removeHost(host.id);
      onRemoved();
    } catch (e) {
      setError(errorText(e));
    }
  }

  return (
    <article className={`machine ${online ? '' : 'offline'}`}>
      <header>
        <StatusDot state={online ? 'ok' : 'down'} label={online ? 'Online' : 'Offline'} />
        <div className="host-title">
          <span className="host-name">{hostLabel(host)}</span>
          <span className="muted small">
            {online ? 'online' : `offline · last seen ${formatAgo(host.last_seen, now)}`}
            {host.id === localHostId ? ' · this server' : ''}
            {host.origin_cluster ? ` · cluster ${host.origin_cluster}` : ''}
          </span>
        </div>
        <div className="machine-actions">
          <Link to={`/machines/${host.id}/stats`} className="btn small">
            Charts
          </Link>
          {host.dashboard_url && host.id !== localHostId && (
            <a className="btn ghost small" href={host.dashboard_url} target="_blank" rel="noreferrer noopener">
              Its node ↗
            </a>
          )}
          {isAdmin && host.id !== localHostId && (
            <ConfirmButton onConfirm={remove} confirmLabel="Remove with its data">
              Remove
            </ConfirmButton>
          )}
        </div>
      </header>
      {error && <ErrorBox error={error} />}
      {host.node_alert && <AlertPanel alert={host.node_alert} />}
      <dl className="facts">
        <Fact label="Address" value={host.ipv4} />
        <Fact label="MAC" value={<code>{host.mac_address}</code>} />
        <Fact label="System" value={osLabel(host)} />
        <Fact label="Kernel" value={host.kernel_version} />
        <Fact
          label="Processor"
          value={[host.cpu_model, host.cpu_cores ? `${host.cpu_cores} cores` : ''].filter(Boolean).join(' · ')}
        />
        <Fact label="Memory" value={host.memory_total ? formatBytes(host.memory_total) : ''} />
        <Fact label="Disk" value={host.disk_total ? formatBytes(host.disk_total) : ''} />
        <Fact label="Virtualisation" value={virt} />
        <Fact label="Kind" value={kind} />
        <Fact label="Reported by" value={host.source || 'agent'} />
        <Fact label="Runs on" value={parent ? hostLabel(parent) : host.parent_mac} />
        <Fact label="Uptime" value={up ? formatDuration(up) : ''} />
        <Fact label="Booted" value={host.boot_time > 0 ? formatDateTime(new Date(host.boot_time * 1000).toISOString()) : ''} />
        <Fact label="Registered" value={formatDateTime(host.created_at)} />
      </dl>
    </article>
  );
}

const fieldNames: Record<string, string> = { mac_address: 'MAC address', name: 'Name' };

export function ChangedFields({ changes }: { changes: PendingFieldChange[] | null }) {
  if (!changes?.length) return <p className="muted small">The server holds no readable list of the changed fields.</p>;
  return (
    <table className="changes">
      <tbody>
        {changes.map((f) => (
          <tr key={f.field}>
            <th>{fieldNames[f.field] ?? f.field}</th>
            <td>
              <code>{f.old || '–'}</code>
            </td>
            <td aria-hidden="true">→</td>
            <td>
              <code>{f.new || '–'}</code>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function PendingChanges() {
  const changes = useLoad(listPendingChanges, []);
  const [message, setMessage] = useState<{ kind: 'ok' | 'warn'; text: string } | null>(null);

  async function decide(c: HostPendingChange, verdict: 'approve' | 'reject') {
    setMessage(null);
    try {
      await decidePendingChange(c.change_id, verdict);
      setMessage({
        kind: 'ok',
        text: `${verdict === 'approve' ? 'Applied' : 'Rejected'} the change for ${c.host_name || c.host_mac}.`,
      });
    } catch (e) {
      setMessage({ kind: 'warn', text: errorText(e) });
    }
    changes.reload();
  }

  const list = changes.data ?? [];
  return (
    <section className="panel">
      <h2>Identity changes waiting for review</h2>
      <p className="muted small">
        A connector reported a new name or MAC address for a machine it has known for a while. Nothing changes until
        you approve.
      </p>
      {message && <Notice kind={message.kind}>{message.text}</Notice>}
      {changes.error && <ErrorBox error={changes.error} onRetry={changes.reload} />}
      {!changes.data && !changes.error && <Spinner />}
      {changes.data && list.length === 0 && <p className="muted">Nothing to review.</p>}
      {list.map((c) => (
        <div key={c.change_id} className="pending">
          <div className="pending-head">
            <strong>{c.host_name || c.host_mac}</strong>
            <span className="muted small">
              from {c.source} · {formatDateTime(c.created_at)}
              {c.status === 'rejected' ? ' · rejected before' : ''}
            </span>
          </div>
          <ChangedFields changes={c.changes} />
          <div className="row-actions">
            <button type="button" className="btn primary small" onClick={() => void decide(c, 'approve')}>
              Approve
            </button>
            {c.status !== 'rejected' && (
              <button type="button" className="btn small" onClick={() => void decide(c, 'reject')}>
                Reject
              </button>
            )}
          </div>
        </div>
      ))}
    </section>
  );
}

export function MachinesPage() {
  const { isAdmin } = useSession();
  const hosts = useHosts(30_000);
  const now = useNow(5000);
  useTitle('Machines');

  const list = hosts.hosts ?? [];
  const byId = new Map(list.map((h) => [h.id, h]));
  const alerts = list.filter((h) => h.node_alert);

  return (
    <>
      <PageHeader
        title="Machines"
        subtitle={hosts.hosts ? `${list.length} machine${list.length === 1 ? '' : 's'} registered` : undefined}
      />
      {alerts.length > 0 && (
        <Notice kind="warn">
          {alerts.length} machine{alerts.length === 1 ? ' reports' : 's report'} a problem:{' '}
          {alerts.map((h) => hostLabel(h)).join(', ')}.
        </Notice>
      )}
      {isAdmin && <PendingChanges />}
      {hosts.error && <ErrorBox error={hosts.error} onRetry={hosts.reload} />}
      {!hosts.hosts && !hosts.error && <Spinner />}
      {hosts.hosts && list.length === 0 && <Empty title="No machines yet" />}
      <div className="machine-list">
        {list.map((h) => (
          <MachineCard
            key={h.id}
            host={h}
            parent={h.parent_id ? byId.get(h.parent_id) : undefined}
            now={now}
            onRemoved={hosts.refresh}
          />
        ))}
      </div>
    </>
  );
}
