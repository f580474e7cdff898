import { listConnectors, type Connector } from '../../api';
import type { Host } from '../../api/types';
import { Empty, ErrorBox, Link, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useLoad, useNow, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';
import { hostLabel, isOnline } from '../../lib/metrics';
import { useSession } from '../../lib/session';

const isBackupServer = (h: Host) => h.platform === 'proxmox-backup-server';

function HostRow({ host, guests, now }: { host: Host; guests?: number; now: Date }) {
  const online = isOnline(host.last_seen, now);
  return (
    <li className="infra-row">
      <StatusDot state={online ? 'ok' : 'down'} label={online ? 'Online' : 'Offline'} />
      <Link to={`/machines/${host.id}/stats`}>
        <strong>{hostLabel(host)}</strong>
      </Link>
      <span className="muted small">
        {[host.ipv4, guests !== undefined ? `${guests} guest${guests === 1 ? '' : 's'}` : '', online ? '' : `last seen ${formatAgo(host.last_seen, now)}`]
          .filter(Boolean)
          .join(' · ')}
      </span>
    </li>
  );
}

function ConnectorList({ connectors }: { connectors: Connector[] }) {
  return (
    <ul className="infra-list">
      {connectors.map((c) => (
        <li key={c.id} className="infra-row">
          <StatusDot
            state={!c.enabled ? 'idle' : c.last_error ? 'down' : 'ok'}
            label={!c.enabled ? 'Paused' : c.last_error ? 'Failing' : 'Working'}
          />
          <strong>{c.type === 'pbs' ? 'Backup server' : 'Proxmox VE'}</strong>
          <code className="small">{c.endpoint}</code>
          <span className="muted small">
            {!c.enabled ? 'paused' : `last synchronised ${formatAgo(c.last_sync_at)}`}
            {c.last_error ? ` · ${c.last_error}` : ''}
          </span>
        </li>
      ))}
    </ul>
  );
}

// Hypervisors and backup servers: the machines that connectors report, and (for administrators)
// the connectors themselves with the state of their last synchronisation.
export function InfrastructurePage() {
  const { isAdmin } = useSession();
  useTitle('Infrastructure');
  const hosts = useHosts(30_000);
  const now = useNow(5000);
  const connectors = useLoad((signal) => (isAdmin ? listConnectors(signal) : Promise.resolve(null)), [isAdmin]);
  const list = hosts.hosts ?? [];
  const hypervisors = list.filter((h) => h.host_type === 'hypervisor');
  const backups = list.filter(isBackupServer);
  const guestsOf = (h: Host) => list.filter((g) => g.parent_id === h.id).length;
  const nothing = hosts.hosts && hypervisors.length === 0 && backups.length === 0;
  return (
    <>
      <PageHeader
        title="Infrastructure"
        subtitle="Hypervisors and backup servers"
        actions={
          isAdmin && (
            <Link to="/admin/connectors" className="btn small">
              Connect a hypervisor or backup server
            </Link>
          )
        }
      />
      {hosts.error && <ErrorBox error={hosts.error} onRetry={hosts.reload} />}
      {!hosts.hosts && !hosts.error && <Spinner />}
      {nothing && (
        <Empty title="No hypervisors or backup servers yet">
          {isAdmin ? (
            <>
              Connect a Proxmox VE cluster or a Proxmox Backup Server under{' '}
              <Link to="/admin/connectors">Settings › Connectors</Link>; its nodes, guests and backups then appear here.
            </>
          ) : (
            'An administrator connects Proxmox VE clusters and backup servers; they then appear here.'
          )}
        </Empty>
      )}
      {hypervisors.length > 0 && (
        <section className="panel">
          <h2>Hypervisors</h2>
          <ul className="infra-list">
            {hypervisors.map((h) => (
              <HostRow key={h.id} host={h} guests={guestsOf(h)} now={now} />
            ))}
          </ul>
        </section>
      )}
      {backups.length > 0 && (
        <section className="panel">
          <h2>Backup servers</h2>
          <ul className="infra-list">
            {backups.map((h) => (
              <HostRow key={h.id} host={h} now={now} />
            ))}
          </ul>
        </section>
      )}
      {isAdmin && connectors.data && connectors.data.configured.length > 0 && (
        <section className="panel">
          <h2>Connectors</h2>
          <ConnectorList connectors={connectors.data.configured} />
        </section>
      )}
      {isAdmin && connectors.error && <ErrorBox error={connectors.error} onRetry={connectors.reload} />}
    </>
  );
}
