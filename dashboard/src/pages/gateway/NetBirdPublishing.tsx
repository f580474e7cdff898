import { useState } from 'react';
import { errorText, type GatewayRoute } from '../../api';
import {
  adoptNetBirdService,
  getNetBirdServices,
  publishingOf,
  releaseNetBirdRoute,
  type NetBirdService,
} from '../../api/gateway-netbird';
import { ConfirmButton, Empty, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useLoad } from '../../lib/hooks';

const dot = (status: string): 'ok' | 'warn' | 'down' | 'idle' =>
  status === 'active' ? 'ok' : status === 'error' || status === 'unmapped' ? 'down' : status ? 'warn' : 'idle';

// Each route published through NetBird, with what NetBird says of its service.
function RouteExposure({ routes }: { routes: GatewayRoute[] }) {
  const published = publishingOf(routes).filter((r) => r.exposure === 'netbird' || r.exposure === 'both');
  if (published.length === 0) {
    return <p className="muted small">No route is published through NetBird.</p>;
  }
  return (
    <div className="table-wrap">
      <table className="netbird-exposure">
        <thead>
          <tr>
            <th>Route</th>
            <th>Exposure</th>
            <th>NetBird</th>
            <th>Through</th>
          </tr>
        </thead>
        <tbody>
          {published.map((r) => (
            <tr key={r.route_id} className="netbird-exposure-route">
              <td>{r.name || r.domain}</td>
              <td>{r.exposure === 'both' ? 'gateway and NetBird' : 'NetBird'}</td>
              <td>
                <StatusDot state={dot(r.state?.status ?? '')} label={r.state?.status || 'pending'} />{' '}
                {r.state?.status || 'pending'}
                {r.state?.listen_port ? ` · port ${r.state.listen_port}` : ''}
                {r.state?.error && <div className="muted small">{r.state.error}</div>}
              </td>
              <td>{r.state?.target?.label || r.state?.target?.id || '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ServiceRow({ s, onChanged }: { s: NetBirdService; onChanged: () => void }) {
  const [rename, setRename] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const act = async (work: () => Promise<void>) => {
    setError(null);
    try {
      await work();
      onChanged();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <tr className="netbird-service">
      <td>
        {s.domain}
        <div className="muted small">{s.name}</div>
      </td>
      <td>
        {s.mode}
        {s.listen_port ? ` · ${s.listen_port}` : ''}
      </td>
      <td>{s.targets.map((t) => t.label || `${t.host}:${t.port}`).join(', ') || '—'}</td>
      <td>
        <StatusDot state={dot(s.status)} label={s.status || 'unknown'} /> {s.status || '—'}
      </td>
      <td>
        {s.refused ? (
          <span title={s.reason}>refused · {s.reason}</span>
        ) : s.managed_elsewhere ? (
          'another cluster'
        ) : s.route_id ? (
          'this cluster'
        ) : s.managed ? (
          'keldra'
        ) : (
          'not managed'
        )}
        {error && <div className="error-box small">{error}</div>}
      </td>
      <td>
        {s.route_id ? (
          <ConfirmButton
            className="btn small"
            confirmLabel="Release (NetBird keeps it)"
            onConfirm={() => act(() => releaseNetBirdRoute(s.route_id ?? ''))}
          >
            Release
          </ConfirmButton>
        ) : !s.managed_elsewhere ? (
          <span className="netbird-adopt">
            <label className="small">
              <input type="checkbox" checked={rename} onChange={(e) => setRename(e.target.checked)} /> rename
            </label>{' '}
            <button type="button" className="btn small" onClick={() => act(() => adoptNetBirdService(s.id, rename))}>
              Adopt
            </button>
          </span>
        ) : null}
      </td>
    </tr>
  );
}

// The NetBird account's reverse-proxy services and how they relate to the routes.
export function NetBirdPublishing({ routes, onChanged }: { routes: GatewayRoute[]; onChanged: () => void }) {
  const services = useLoad((signal) => getNetBirdServices(signal), [routes]);
  const changed = () => {
    services.reload();
    onChanged();
  };
  return (
    <section className="panel gateway-netbird">
      <h2>NetBird publishing</h2>
      <RouteExposure routes={routes} />
      <h3>NetBird services</h3>
      {services.error ? (
        <ErrorBox error={services.error} onRetry={services.reload} />
      ) : !services.data ? (
        <Spinner />
      ) : !services.data.configured ? (
        <Empty title="No NetBird account connected">Connect one under Settings › Connectors to publish routes.</Empty>
      ) : services.data.services.length === 0 ? (
        <Notice>The NetBird account has no reverse-proxy services yet.</Notice>
      ) : (
        <div className="table-wrap">
          <table>
            <thead>
              <tr>
                <th>Domain</th>
                <th>Mode</th>
                <th>Targets</th>
                <th>Status</th>
                <th>Owner</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {services.data.services.map((s) => (
                <ServiceRow key={s.id} s={s} onChanged={changed} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
