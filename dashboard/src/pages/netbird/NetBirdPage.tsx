import { getNetBirdAccount, getNetBirdHealth, getNetBirdMesh, type NetBirdProblem, type ProbeResult } from '../../api';
import { Empty, ErrorBox, Link, Notice, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useLoad, useTitle } from '../../lib/hooks';
import { useSession } from '../../lib/session';
import { MeshMembership } from './MeshMembership';

const overallDot: Record<string, 'ok' | 'warn' | 'down'> = { ok: 'ok', degraded: 'warn', down: 'down' };
const stateDot: Record<string, 'ok' | 'warn' | 'down'> = { ok: 'ok', outdated: 'warn', relayed: 'warn', offline: 'down' };

function ResultCell({ r }: { r: ProbeResult }) {
  return (
    <>
      <StatusDot state={r.ok ? 'ok' : 'down'} label={r.ok ? 'Up' : 'Down'} /> {r.ok ? 'up' : r.error || 'down'}
      {r.latency_ms !== null && <span className="muted small"> · {r.latency_ms} ms</span>}
      {r.uptime_24h !== null && <span className="muted small"> · {r.uptime_24h.toFixed(1)} % today</span>}
    </>
  );
}

function Problems({ problems }: { problems: NetBirdProblem[] }) {
  if (problems.length === 0) return <Notice kind="ok">Nothing is wrong with NetBird.</Notice>;
  return (
    <ul className="netbird-problems">
      {problems.map((p) => (
        <li key={p.id} className={`problem ${p.severity}`}>
          <strong>{p.title}</strong>
          <div className="muted small">{p.detail}</div>
        </li>
      ))}
    </ul>
  );
}

function AccountSection() {
  const account = useLoad((signal) => getNetBirdAccount(signal), []);
  if (account.error) return <ErrorBox error={account.error} onRetry={account.reload} />;
  if (!account.data) return <Spinner />;
  const a = account.data;
  return (
    <section className="panel">
      <h2>Account</h2>
      <p className="muted">
        Status {a.status}
        {a.last_error ? ` · ${a.last_error}` : ''} · {a.peers.length} peer{a.peers.length === 1 ? '' : 's'}
      </p>
      <div className="table-wrap">
        <table className="data">
          <thead>
            <tr>
              <th>Peer</th>
              <th>Mesh IP</th>
              <th>Version</th>
              <th>Machine</th>
            </tr>
          </thead>
          <tbody>
            {a.peers.map((p) => (
              <tr key={p.id}>
                <td>
                  <StatusDot state={p.connected ? 'ok' : 'down'} label={p.connected ? 'Connected' : 'Disconnected'} /> {p.name}
                </td>
                <td>
                  <code>{p.ip}</code>
                </td>
                <td>{p.version}</td>
                <td>
                  {p.host_id !== null ? (
                    <Link to={`/machines/${p.host_id}/stats`}>machine {p.host_id}</Link>
                  ) : (
                    <span className="muted">not matched</span>
                  )}
                  {p.matched_by && <span className="muted small"> · by {p.matched_by}</span>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

export function NetBirdPage() {
  useTitle('NetBird');
  const { isAdmin } = useSession();
  const health = useLoad((signal) => getNetBirdHealth(signal), []);
  const mesh = useLoad((signal) => getNetBirdMesh(signal), []);

  if (health.error) return <ErrorBox error={health.error} onRetry={health.reload} />;
  if (!health.data) return <Spinner />;
  const h = health.data;
  if (!h.configured) {
    return (
      <>
        <PageHeader title="NetBird" />
        <Empty title="No NetBird account connected">
          {isAdmin ? (
            <>
              Connect one under <Link to="/admin">Administration</Link> to watch its peers, relays and services.
            </>
          ) : (
            'An administrator can connect the NetBird account.'
          )}
        </Empty>
        {isAdmin && <MeshMembership />}
      </>
    );
  }
  const checks = h.infra.flatMap((n) => n.checks.map((c) => ({ ...c, node: n.node })));
  return (
    <>
      <PageHeader
        title="NetBird"
        subtitle={
          <>
            <StatusDot state={overallDot[h.overall] ?? 'idle'} label={h.overall} /> {h.overall}
          </>
        }
      />
      <section className="panel">
        <h2>Problems</h2>
        <Problems problems={h.problems} />
      </section>
      <section className="panel">
        <h2>Infrastructure</h2>
        {checks.length === 0 ? (
          <p className="muted">No probe results yet.</p>
        ) : (
          <div className="table-wrap">
            <table className="data netbird-infra">
              <thead>
                <tr>
                  <th>Target</th>
                  <th>Endpoint</th>
                  <th>From</th>
                  <th>Result</th>
                </tr>
              </thead>
              <tbody>
                {checks.map((c) => (
                  <tr key={`${c.node}|${c.target}|${c.endpoint}`}>
                    <td>{c.target}</td>
                    <td>
                      <code>{c.endpoint}</code>
                    </td>
                    <td>{c.node}</td>
                    <td>
                      <ResultCell r={c.result} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {h.services.length > 0 && (
          <>
            <h3>Published services</h3>
            <ul className="netbird-services">
              {h.services.map((s) => (
                <li key={`${s.domain}|${s.url}|${s.mode}`}>
                  <strong>{s.url}</strong>{' '}
                  {s.results.length === 0 ? (
                    <span className="muted">not checked yet</span>
                  ) : (
                    <ResultCell r={s.results[0].result} />
                  )}
                  {s.results[0] && <span className="muted small"> · {formatAgo(s.results[0].result.checked_at)}</span>}
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
      <section className="panel">
        <h2>Mesh</h2>
        {mesh.error && <ErrorBox error={mesh.error} onRetry={mesh.reload} />}
        {!mesh.data && !mesh.error && <Spinner />}
        {mesh.data && (
          <>
            <p className="muted">
              {mesh.data.counts.peers_on_machines} peer{mesh.data.counts.peers_on_machines === 1 ? '' : 's'} on
              machines, {mesh.data.counts.account_peers_elsewhere} elsewhere in the account.
            </p>
            <div className="table-wrap">
              <table className="data netbird-mesh">
                <thead>
                  <tr>
                    <th>Machine</th>
                    <th>Peer</th>
                    <th>State</th>
                  </tr>
                </thead>
                <tbody>
                  {mesh.data.peers_on_machines.map((p) => (
                    <tr key={`${p.host_id}|${p.id}`}>
                      <td>
                        <Link to={`/machines/${p.host_id}/stats`}>{p.machine}</Link>
                      </td>
                      <td>
                        {p.name} <code className="small">{p.ip}</code>
                        {p.where !== 'machine' && <span className="muted small"> · {p.where}</span>}
                      </td>
                      <td>
                        <StatusDot state={stateDot[p.state] ?? 'idle'} label={p.state} /> {p.state}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {mesh.data.peers_on_machines.length === 0 && <p className="muted">No mesh peer was found on a machine.</p>}
          </>
        )}
      </section>
      {isAdmin && <MeshMembership />}
      {isAdmin && <AccountSection />}
    </>
  );
}
