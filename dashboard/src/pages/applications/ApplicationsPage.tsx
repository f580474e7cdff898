import { useState } from 'react';
import { hostApplications, proxyDiscovery, type Application, type DiscoveryReport, type RouteStatus } from '../../api/docker';
import { Empty, ErrorBox, Link, Notice, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { useLoad, useTitle } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { AppMark, PublicLink, UpdateBadges } from './AppBadges';

function RouteTable({ title, routes }: { title: string; routes: RouteStatus[] | null }) {
  if (!routes || routes.length === 0) return <p className="muted small">{title}: no routes found.</p>;
  return (
    <div className="table-wrap" tabIndex={0}>
      <table>
        <caption>{title}</caption>
        <thead>
          <tr>
            <th>Address</th>
            <th>Upstream</th>
            <th>Containers</th>
            <th>Attached</th>
          </tr>
        </thead>
        <tbody>
          {routes.map((r, i) => (
            <tr key={`${r.url}-${i}`}>
              <td>{r.url || r.host}</td>
              <td>{r.upstream_host ? `${r.upstream_host}${r.upstream_port ? `:${r.upstream_port}` : ''}` : '—'}</td>
              <td>{(r.matched_containers ?? []).join(', ') || '—'}</td>
              <td>{r.attached ? 'yes' : (r.reason ?? 'no')}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DiscoveryPanel() {
  const [open, setOpen] = useState(false);
  const report = useLoad<DiscoveryReport | null>((signal) => (open ? proxyDiscovery(signal) : Promise.resolve(null)), [open]);
  return (
    <section className="panel">
      <div className="panel-head">
        <h2>Proxy discovery</h2>
        <button type="button" className="btn small" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
          {open ? 'Hide' : 'Show where public addresses come from'}
        </button>
      </div>
      {open && report.error && <ErrorBox error={report.error} onRetry={report.reload} />}
      {open && report.loading && !report.data && <Spinner />}
      {open && report.data && (
        <>
          <p className="muted small">
            Proxy containers: {(report.data.proxy_candidates ?? []).join(', ') || 'none found'}. Directories read:{' '}
            {[...(report.data.dirs ?? []), ...(report.data.nginx_dirs ?? [])]
              .filter((d) => d.readable)
              .map((d) => `${d.path} (${d.yaml_files})`)
              .join(', ') || 'none'}
            .
          </p>
          <RouteTable title="Traefik routes" routes={report.data.routes} />
          <RouteTable title="nginx routes" routes={report.data.nginx_routes} />
        </>
      )}
    </section>
  );
}

// Said where the server's last collection on a machine could not reach its Docker daemon: the
// list below is then what was seen before, or nothing, and says nothing about what runs now.
export function DockerUnavailable({ fleet }: { fleet?: boolean }) {
  return (
    <Notice kind="warn">
      {fleet ? 'No machine could reach' : 'This machine could not reach'} Docker at its last collection, so the containers
      shown here may be out of date. The server reads Docker through <code>DOCKER_HOST</code>, by default the socket{' '}
      <code>/var/run/docker.sock</code>: check that the Docker daemon runs there and that the server may read the socket
      (in a container, mount it; as a service, add its user to the <code>docker</code> group).
    </Notice>
  );
}

export function AppCards({ apps, hostOf }: { apps: Application[]; hostOf: (a: Application) => number }) {
  return (
    <div className="app-list">
      {apps.map((a) => (
        <article key={`${hostOf(a)}/${a.project}`} className="app-card">
          <AppMark app={a} />
          <div className="app-main">
            <div className="title-with-dot">
              <StatusDot
                state={a.running_containers === a.total_containers ? 'ok' : a.running_containers > 0 ? 'warn' : 'down'}
                label={`${a.running_containers} of ${a.total_containers} running`}
              />
              <Link to={`/applications/${hostOf(a)}/${encodeURIComponent(a.project)}`}>
                <strong>{a.display_name || a.project}</strong>
              </Link>
              <UpdateBadges app={a} />
            </div>
            <div className="muted small">
              {a.is_singleton ? 'Single container' : `Stack ${a.project}: ${a.service_count} service${a.service_count === 1 ? '' : 's'}`} ·{' '}
              {a.running_containers}/{a.total_containers} running
            </div>
            <PublicLink url={a.public_url} />
          </div>
        </article>
      ))}
    </div>
  );
}

export function ApplicationsPage({ hostId }: { hostId: number }) {
  const { isAdmin } = useSession();
  useTitle('Containers');
  const apps = useLoad((signal) => hostApplications(hostId, signal), [hostId]);
  const list = apps.data?.applications ?? [];
  return (
    <>
      <PageHeader
        title="Applications"
        subtitle={apps.data ? `${list.length} application${list.length === 1 ? '' : 's'} on this machine` : undefined}
        actions={
          <Link to={`/machines/${hostId}/stats`} className="btn small">
            Machine statistics
          </Link>
        }
      />
      {apps.error && <ErrorBox error={apps.error} onRetry={apps.reload} />}
      {!apps.data && !apps.error && <Spinner />}
      {apps.data && !apps.data.docker_available && <DockerUnavailable />}
      {apps.data && apps.data.docker_available && list.length === 0 && (
        <Empty title="No containers">Docker answers on this machine, and it runs no containers.</Empty>
      )}
      {list.some((a) => a.updates_available > 0) && <Notice kind="warn">Some applications have newer images.</Notice>}
      <AppCards apps={list} hostOf={() => hostId} />
      {isAdmin && <DiscoveryPanel />}
    </>
  );
}
