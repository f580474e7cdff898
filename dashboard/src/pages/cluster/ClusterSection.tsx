import { useCallback, useEffect, useState } from 'react';
import { createJoinToken, errorText, getClusterStatus, removeClusterNode, type ClusterStatus, type JoinToken } from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { CopyField } from '../admin/CopyField';
import { NodeOperations } from './NodeOperations';
import { StartClusterPanel } from './StartClusterPanel';

// The URL a new server joins through: the one this node names (https when it serves TLS), else the
// address this page was opened at.
export function joinURL(token: JoinToken, origin: string): string {
  return token.peer_url || origin;
}

// What a new server is told to run: it joins this cluster through its own setup endpoint, at
// the address its peers will reach its Raft port on.
export function joinCommand(origin: string, token: string): string {
  const body = JSON.stringify({ peer_url: origin, token, advertise_addr: 'NEW-NODE-IP:7000' });
  // Sent to the new server's own loopback address: the token never crosses the network in the
  // clear, and the new server checks this node against the authority the token names.
  return `curl -X POST http://127.0.0.1:8080/api/v1/setup/join-raft-cluster -H 'Content-Type: application/json' -d '${body}'`;
}

// The cluster this server belongs to: its nodes with their roles, the leader, each node's
// health, join tokens for the next node, and removal of a node.
export function ClusterSection() {
  const [status, setStatus] = useState<ClusterStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [token, setToken] = useState<JoinToken | null>(null);
  const [ttl, setTtl] = useState(60);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    getClusterStatus().then(
      (s) => {
        setStatus(s);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, []);

  useEffect(() => {
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, [load]);

  async function issue() {
    setBusy(true);
    try {
      setToken(await createJoinToken(ttl));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  async function remove(id: string) {
    try {
      await removeClusterNode(id);
      load();
    } catch (e) {
      setError(errorText(e));
    }
  }

  const urlOf = (id: string) => status?.peer_urls.find((p) => p.node_id === id)?.url ?? '';
  return (
    <section className="panel" id="cluster">
      <h2>Cluster</h2>
      {error && <ErrorBox error={error} onRetry={load} />}
      {!status && !error && <Spinner />}
      {status && !status.enabled && (
        <>
          <Notice>
            This server runs on its own: the cluster layer is off.
            {status.boot_error && <> It failed to start: {status.boot_error}</>}
          </Notice>
          <StartClusterPanel onStarted={load} />
        </>
      )}
      {status?.enabled && (
        <>
          <p className="muted small">
            Cluster <strong>{status.cluster_id}</strong>, this node <strong>{status.node_id}</strong> ({status.state}),
            applied {status.applied_index} of {status.commit_index}.
          </p>
          <div className="table-wrap">
            <table className="data cluster-nodes">
              <thead>
                <tr>
                  <th>Node</th>
                  <th>Role</th>
                  <th>Raft address</th>
                  <th>Dashboard</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {status.peers.map((p) => (
                  <tr key={p.id}>
                    <td>
                      <StatusDot
                        state={p.id === status.leader_id ? 'ok' : p.suffrage === 'voter' ? 'ok' : 'idle'}
                        label={p.id === status.leader_id ? 'leader' : p.suffrage}
                      />{' '}
                      {p.id}
                    </td>
                    <td>{p.id === status.leader_id ? 'leader' : p.suffrage}</td>
                    <td>
                      <code>{p.addr}</code>
                    </td>
                    <td>{urlOf(p.id) ? <a href={urlOf(p.id)}>{urlOf(p.id)}</a> : <span className="muted">—</span>}</td>
                    <td>
                      {p.id !== status.node_id && (
                        <ConfirmButton onConfirm={() => remove(p.id)} confirmLabel={`Remove ${p.id}`}>
                          Remove
                        </ConfirmButton>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div className="inline-form">
            <label>
              <span>Token valid for (minutes)</span>
              <input
                type="number"
                min={1}
                max={10080}
                aria-label="Token lifetime in minutes"
                value={ttl}
                onChange={(e) => setTtl(Number(e.target.value) || 60)}
              />
            </label>
            <button type="button" className="btn primary" disabled={busy} onClick={() => void issue()}>
              {busy ? 'Creating…' : 'Create join token'}
            </button>
          </div>
          <NodeOperations status={status} onChanged={load} />
          {token && (
            <div className="join-token">
              <p className="small">
                Run this on the new server (fresh, no accounts yet), with NEW-NODE-IP its address, before{' '}
                {new Date(token.expires_at).toLocaleString()}. The token works once.
              </p>
              <CopyField label="Cluster node URL" value={joinURL(token, window.location.origin)} />
              <CopyField label="Join token" value={token.token} />
              {token.ca_cert_hash && (
                <p className="small muted">Certificate authority: {token.ca_cert_hash} (the token carries it).</p>
              )}
              <CopyField label="Join command" value={joinCommand(joinURL(token, window.location.origin), token.token)} />
            </div>
          )}
        </>
      )}
    </section>
  );
}
