import { useState } from 'react';
import { sentence } from '../../api/client';
import { application, composeView, containerLogs, type AppContainer, type ComposeView } from '../../api/docker';
import { ErrorBox, Link, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { useLoad, useTitle } from '../../lib/hooks';
import { AppMark, PublicLink, UpdateBadges } from './AppBadges';

function Ports({ c }: { c: AppContainer }) {
  const ports = c.ports ?? [];
  if (ports.length === 0) return <>—</>;
  return (
    <>
      {ports.map((p, i) => (
        <div key={i}>
          {p.public_port ? `${p.public_port}→` : ''}
          {p.private_port}/{p.type || 'tcp'} <PublicLink url={p.public_url} />
        </div>
      ))}
    </>
  );
}

// What the server read when it read no compose file: the files the containers name that it
// could not read, or that it read none, and when it reads them at all.
export function ComposeSource({ view }: { view: ComposeView }) {
  if (view.real_available) return null;
  const named = view.config_files ?? [];
  return (
    <p className="muted small compose-source">
      {named.length > 0
        ? `Reconstructed from the containers. None of these compose files could be read: ${named.join(', ')}`
        : 'Reconstructed from the containers: no compose file was read. Compose files are read only on the machine that runs the application, for an administrator.'}
    </p>
  );
}

function Compose({ hostId, project }: { hostId: number; project: string }) {
  const view = useLoad((signal) => composeView(hostId, project, signal), [hostId, project]);
  const [showReal, setShowReal] = useState(true);
  if (view.error) return <ErrorBox error={view.error} onRetry={view.reload} />;
  if (!view.data) return <Spinner />;
  const real = view.data.real_available && showReal;
  return (
    <>
      {view.data.real_available && (
        <div className="segmented" role="group" aria-label="Compose file">
          <button type="button" className={real ? 'active' : ''} onClick={() => setShowReal(true)}>
            Compose files
          </button>
          <button type="button" className={real ? '' : 'active'} onClick={() => setShowReal(false)}>
            Reconstructed
          </button>
        </div>
      )}
      <ComposeSource view={view.data} />
      <pre className="log-view" tabIndex={0} aria-label="Compose file">
        {real ? view.data.real : view.data.synthetic}
      </pre>
    </>
  );
}

function Logs({ hostId, project, containers }: { hostId: number; project: string; containers: AppContainer[] }) {
  const [container, setContainer] = useState('');
  const [tail, setTail] = useState(200);
  const logs = useLoad((signal) => containerLogs(hostId, project, container, tail, signal), [hostId, project, container, tail]);
  return (
    <>
      <div className="log-controls">
        <label>
          Container{' '}
          <select value={container} onChange={(e) => setContainer(e.target.value)}>
            <option value="">First running</option>
            {containers.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Lines{' '}
          <select value={tail} onChange={(e) => setTail(Number(e.target.value))}>
            {[100, 200, 1000, 5000].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn small" onClick={logs.reload}>
          Refresh
        </button>
      </div>
      {logs.error && <ErrorBox error={logs.error} onRetry={logs.reload} />}
      {!logs.data && !logs.error && <Spinner />}
      {logs.data && !logs.data.available && <p className="muted">{logs.data.reason ? sentence(logs.data.reason) : 'Logs are not available.'}</p>}
      {logs.data && logs.data.available && (
        <pre className="log-view" tabIndex={0} aria-label="Container logs">
          {logs.data.logs || 'No log lines.'}
        </pre>
      )}
    </>
  );
}

export function ApplicationPage({ hostId, project }: { hostId: number; project: string }) {
  const app = useLoad((signal) => application(hostId, project, signal), [hostId, project]);
  useTitle(app.data ? app.data.display_name || app.data.project : 'Application');
  if (app.error) {
    return (
      <>
        <PageHeader title={project} />
        <ErrorBox error={app.error} onRetry={app.reload} />
      </>
    );
  }
  if (!app.data) return <Spinner />;
  const a = app.data;
  return (
    <>
      <PageHeader
        title={
          <span className="title-with-dot">
            <AppMark app={a} /> {a.display_name || a.project} <UpdateBadges app={a} />
          </span>
        }
        subtitle={<PublicLink url={a.public_url} />}
        actions={
          <Link to={`/machines/${hostId}/containers`} className="btn small">
            All applications
          </Link>
        }
      />
      <section className="panel">
        <h2>Containers</h2>
        <div className="table-wrap" tabIndex={0}>
          <table className="data app-containers">
            <thead>
              <tr>
                <th>Name</th>
                <th>Image</th>
                <th>State</th>
                <th>Ports</th>
                <th>Update</th>
              </tr>
            </thead>
            <tbody>
              {a.containers.map((c) => (
                <tr key={c.id}>
                  <td>{c.name}</td>
                  <td>{c.image}</td>
                  <td>
                    <StatusDot state={c.state === 'running' ? 'ok' : 'down'} label={c.status || c.state} /> {c.status || c.state}
                  </td>
                  <td>
                    <Ports c={c} />
                  </td>
                  <td>{c.update_available ? (c.newer_version ?? 'newer image') : '—'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </section>
      <section className="panel">
        <h2>Compose</h2>
        <Compose hostId={hostId} project={project} />
      </section>
      <section className="panel">
        <h2>Logs</h2>
        <Logs hostId={hostId} project={project} containers={a.containers} />
      </section>
    </>
  );
}
