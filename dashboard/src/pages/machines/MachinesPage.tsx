import { Empty, ErrorBox, Notice, PageHeader, Spinner } from '../../components/ui';
import { getNetBirdBadges } from '../../api';
import { useLoad, useNow, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';
import { hostLabel } from '../../lib/metrics';
import { useSession } from '../../lib/session';
import { useAddMachine } from '../cluster/AddMachine';
import { MachineCard } from './MachineCard';
import { PendingChanges } from './PendingChanges';

export function MachinesPage() {
  const { isAdmin } = useSession();
  const add = useAddMachine();
  const hosts = useHosts(30_000);
  const now = useNow(5000);
  // The NetBird badges are an extra: without them (no account, or an error) the cards show none.
  const badges = useLoad((signal) => getNetBirdBadges(signal), [hosts.hosts?.length]);
  useTitle('Machines');

  const list = hosts.hosts ?? [];
  const byId = new Map(list.map((h) => [h.id, h]));
  const alerts = list.filter((h) => h.node_alert);

  return (
    <>
      <PageHeader
        title="Machines"
        subtitle={hosts.hosts ? `${list.length} machine${list.length === 1 ? '' : 's'} registered` : undefined}
        actions={isAdmin && add.button}
      />
      {isAdmin && add.panel}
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
            netbird={badges.data?.get(h.id)}
            onRemoved={hosts.refresh}
          />
        ))}
      </div>
    </>
  );
}
