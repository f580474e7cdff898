import { getNetBirdPeer } from '../../api';
import { ErrorBox, StatusDot } from '../../components/ui';
import { useLoad } from '../../lib/hooks';

// The NetBird side of one machine on its detail page; nothing when the mesh knows nothing of it.
export function PeerStatePanel({ hostId }: { hostId: number }) {
  const state = useLoad((signal) => getNetBirdPeer(hostId, signal), [hostId]);
  if (state.error) return <ErrorBox error={state.error} onRetry={state.reload} />;
  const s = state.data;
  if (!s) return null;
  return (
    <section className="panel netbird-peer" id="netbird">
      <h2>NetBird</h2>
      {s.peer ? (
        <p>
          <StatusDot state={s.peer.connected ? 'ok' : 'down'} label={s.peer.connected ? 'Connected' : 'Disconnected'} />{' '}
          <strong>{s.peer.name}</strong> <code>{s.peer.ip}</code>
          {s.peer.version && <span className="muted small"> · NetBird {s.peer.version}</span>}
          {s.peer.dashboard_url && (
            <>
              {' '}
              <a href={s.peer.dashboard_url} target="_blank" rel="noreferrer noopener">
                In NetBird ↗
              </a>
            </>
          )}
        </p>
      ) : (
        <p className="muted">This machine has no mesh peer of its own.</p>
      )}
      {s.roles.length > 0 && (
        <p className="muted small">Routes for {s.roles.map((r) => `${r.network} (${r.kind})`).join(', ')}</p>
      )}
      {s.peers.length > (s.peer ? 1 : 0) && (
        <ul>
          {s.peers.map((p) => (
            <li key={p.id}>
              <StatusDot state={p.connected ? 'ok' : 'down'} label={p.connected ? 'Connected' : 'Disconnected'} /> {p.name}{' '}
              <code className="small">{p.ip}</code>
              <span className="muted small"> · {p.container ? `container ${p.container}` : p.where}</span>
            </li>
          ))}
        </ul>
      )}
      {s.services.length > 0 && (
        <p>
          Published:{' '}
          {s.services.map((svc, i) => (
            <span key={svc.url + i}>
              {i > 0 && ', '}
              {svc.url}
              {svc.health && !svc.health.ok && <span className="muted small"> (failing)</span>}
            </span>
          ))}
        </p>
      )}
      {s.problems.length > 0 && (
        <ul className="netbird-problems">
          {s.problems.map((p) => (
            <li key={p.id} className={`problem ${p.severity}`}>
              {p.title}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
