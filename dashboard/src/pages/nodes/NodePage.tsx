import { getClusterStatus, type ClusterStatus } from '../../api';
import type { Host } from '../../api/types';
import { Empty, ErrorBox, Link, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useLoad, useNow, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';
import { hostLabel, isOnline, localHostId, osLabel } from '../../lib/metrics';
import { useSession } from '../../lib/session';
import { AlertPanel } from '../machines/MachineCard';

// The cluster member that runs on `host`: this server for its own row, otherwise the member
// whose dashboard address the machine reports.
export function nodeOf(host: Host, status: ClusterStatus): string | null {
  if (!status.enabled) return null;
  if (host.id === localHostId) return status.node_id || null;
  const url = (host.dashboard_url ?? '').replace(/\/+$/, '');
  if (!url) return null;
  return status.peer_urls.find((p) => p.url.replace(/\/+$/, '') === url)?.node_id ?? null;
}

function roleOf(id: string, status: ClusterStatus): string {
  if (id === status.leader_id) return 'leader';
  const p = status.peers.find((x) => x.id === id);
  return p ? (p.suffrage === 'voter' ? 'voting member' : `${p.suffrage} member`) : 'not a member any more';
}

function NodeFacts({ host, status }: { host: Host; status: ClusterStatus }) {
  const id = nodeOf(host, status);
  if (!id) {
    // Nodes are told apart from other machines by the dashboard address a machine reports.
    let why = 'This server runs on its own; start a cluster under Cluster to add nodes.';
    if (status.enabled) {
      why = host.dashboard_url
        ? `No node of this cluster answers at this machine's dashboard address (${host.dashboard_url}).`
        : 'This machine has reported no dashboard address, so no node of the cluster is known to run on it.';
    }
    return <p className="muted">{why}</p>;
  }
  const peer = status.peers.find((p) => p.id === id);
  return (
    <dl className="facts">
      <div className="fact">
        <dt>Node</dt>
        <dd>{id}</dd>
      </div>
      <div className="fact">
        <dt>Role</dt>
        <dd>{roleOf(id, status)}</dd>
      </div>
      <div className="fact">
        <dt>Cluster</dt>
        <dd>{status.cluster_id}</dd>
      </div>
      {peer && (
        <div className="fact">
          <dt>Cluster address</dt>
          <dd>
            <code>{peer.addr}</code>
          </dd>
        </div>
      )}
    </dl>
  );
}

// One machine seen as a member of the cluster: its state, its role, and the way to its own
// dashboard.
export function NodePage({ hostId }: { hostId: number }) {
  const { isAdmin } = useSession();
  const hosts = useHosts(30_000);
  const now = useNow(5000);
  const host = hosts.hosts?.find((h) => h.id === hostId);
  const status = useLoad<ClusterStatus | null>(() => (isAdmin ? getClusterStatus() : Promise.resolve(null)), [isAdmin]);
  useTitle(host ? hostLabel(host) : 'Node');

  if (!hosts.hosts) {
    return (
      <>
        <PageHeader title="Node" />
        {hosts.error ? <ErrorBox error={hosts.error} onRetry={hosts.reload} /> : <Spinner />}
      </>
    );
  }
  if (!host) {
    return (
      <>
        <PageHeader title="Node" />
        <Empty title="No such machine">
          Machine {hostId} is not in the fleet (it may have been removed). <Link to="/machines">All machines</Link>
        </Empty>
      </>
    );
  }
  const online = isOnline(host.last_seen, now);
  return (
    <>
      <PageHeader
        title={
          <span className="title-with-dot">
            <StatusDot state={online ? 'ok' : 'down'} label={online ? 'Online' : 'Offline'} />
            {hostLabel(host)}
          </span>
        }
        subtitle={[osLabel(host), host.ipv4, online ? 'online' : `last seen ${formatAgo(host.last_seen, now)}`]
          .filter(Boolean)
          .join(' · ')}
        actions={
          <>
            <Link to={`/machines/${host.id}/stats`} className="btn small">
              Charts
            </Link>
            <Link to={`/machines/${host.id}/containers`} className="btn ghost small">
              Containers
            </Link>
            {host.dashboard_url && host.id !== localHostId && (
              <a className="btn ghost small" href={host.dashboard_url} target="_blank" rel="noreferrer noopener">
                Open this node's dashboard ↗
              </a>
            )}
          </>
        }
      />
      {host.node_alert && <AlertPanel alert={host.node_alert} />}
      <section className="panel">
        <h2>In the cluster</h2>
        {!isAdmin && <p className="muted">The cluster's membership is shown to administrators.</p>}
        {status.error && <ErrorBox error={status.error} onRetry={status.reload} />}
        {isAdmin && !status.data && !status.error && <Spinner />}
        {status.data && <NodeFacts host={host} status={status.data} />}
      </section>
    </>
  );
}
