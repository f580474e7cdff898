import { fleetApplications, type Application } from '../../api/docker';
import { Empty, ErrorBox, Link, Notice, PageHeader, Spinner } from '../../components/ui';
import { useLoad, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';
import { hostLabel } from '../../lib/metrics';
import { AppCards, DockerUnavailable } from './ApplicationsPage';

// The applications of every machine, one group per machine, so that a stack is found without
// knowing where it runs.
export function FleetApplicationsPage() {
  useTitle('Applications');
  const apps = useLoad((signal) => fleetApplications(signal), []);
  const hosts = useHosts(60_000);
  const list = apps.data?.applications ?? [];
  const byHost = new Map<number, Application[]>();
  for (const a of list) {
    const id = a.host_id ?? 0;
    byHost.set(id, [...(byHost.get(id) ?? []), a]);
  }
  const nameOf = (id: number) => {
    const h = hosts.hosts?.find((x) => x.id === id);
    return h ? hostLabel(h) : `Machine ${id}`;
  };
  return (
    <>
      <PageHeader
        title="Applications"
        subtitle={
          apps.data
            ? `${list.length} application${list.length === 1 ? '' : 's'} on ${byHost.size} machine${byHost.size === 1 ? '' : 's'}`
            : undefined
        }
      />
      {apps.error && <ErrorBox error={apps.error} onRetry={apps.reload} />}
      {!apps.data && !apps.error && <Spinner />}
      {apps.data && !apps.data.docker_available && <DockerUnavailable fleet />}
      {apps.data && apps.data.docker_available && list.length === 0 && (
        <Empty title="No containers">Docker answers, and no machine runs containers.</Empty>
      )}
      {list.some((a) => a.updates_available > 0) && <Notice kind="warn">Some applications have newer images.</Notice>}
      {[...byHost.entries()].map(([id, group]) => (
        <section key={id} className="panel">
          <div className="panel-head">
            <h2>{nameOf(id)}</h2>
            <Link to={`/machines/${id}/containers`} className="btn ghost small">
              This machine's containers
            </Link>
          </div>
          <AppCards apps={group} hostOf={() => id} />
        </section>
      ))}
    </>
  );
}
