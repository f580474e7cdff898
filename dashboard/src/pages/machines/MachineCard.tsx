import { useState } from 'react';
import { errorText, removeHost, type NetBirdBadge } from '../../api';
import type { Host, NodeAlert } from '../../api/types';
import { ConfirmButton, ErrorBox, Link, StatusDot } from '../../components/ui';
import { coresText, formatAgo, formatBytes, formatDateTime, formatDuration } from '../../lib/format';
import { hostLabel, isOnline, localHostId, osLabel, uptimeSeconds } from '../../lib/metrics';
import { useSession } from '../../lib/session';
import { NetBirdState } from '../netbird/NetBirdState';

export function AlertPanel({ alert }: { alert: NodeAlert }) {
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

// What a hypervisor connector calls its machines, in words.
const kindWords: Record<string, string> = { hypervisor: 'hypervisor', vm: 'virtual machine', lxc: 'container' };

function Fact({ label, value }: { label: string; value: React.ReactNode }) {
  if (value === undefined || value === null || value === '') return null;
  return (
    <div className="fact">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function MachineCard({
  host,
  parent,
  now,
  onRemoved,
  netbird,
}: {
  host: Host;
  parent?: Host;
  now: Date;
  onRemoved: () => void;
  netbird?: NetBirdBadge;
}) {
  const { isAdmin } = useSession();
  const [error, setError] = useState<string | null>(null);
  const online = isOnline(host.last_seen, now);
  // A machine that stopped reporting may have rebooted or be down; its boot time says nothing now.
  const up = online ? uptimeSeconds(host.boot_time, now) : null;
  const virt = [host.virtualization_system, host.virtualization_role].filter(Boolean).join(' ');
  const kind = [host.host_type && (kindWords[host.host_type] ?? host.host_type), host.guest_status]
    .filter(Boolean)
    .join(', ');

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
          <Link to={`/machines/${host.id}/containers`} className="btn ghost small">
            Containers
          </Link>
          {(host.dashboard_url || host.id === localHostId) && (
            <Link to={`/nodes/${host.id}`} className="btn ghost small" title="This machine as a node of the cluster">
              Node
            </Link>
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
        {netbird && <Fact label="NetBird" value={<NetBirdState badge={netbird} />} />}
        <Fact label="MAC" value={<code>{host.mac_address}</code>} />
        <Fact label="System" value={osLabel(host)} />
        <Fact label="Kernel" value={host.kernel_version} />
        <Fact
          label="Processor"
          value={[host.cpu_model, host.cpu_cores ? coresText(host.cpu_cores) : ''].filter(Boolean).join(' · ')}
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
