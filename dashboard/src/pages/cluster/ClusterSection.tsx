import { useCallback, useEffect, useState } from 'react';
import { errorText, getClusterStatus, removeClusterNode, type ClusterStatus } from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { useAddMachine } from './AddMachine';
import { NodeOperations } from './NodeOperations';
import { StartClusterPanel } from './StartClusterPanel';

// The cluster this server belongs to: its nodes with their roles, the leader, each node's
// health, the way to add a machine, and removal of a node.
export function ClusterSection() {
  const [status, setStatus] = useState<ClusterStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const add = useAddMachine();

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
      {status && !status.enabled && status.boot_error && (
        // The node still holds its cluster's identity: a new cluster here would split the fleet.
        <ErrorBox
          error={`This server belongs to a cluster, but its cluster layer did not start: ${status.boot_error}. Mend the cause and restart the server; it rejoins its cluster then.`}
          onRetry={load}
        />
      )}
      {status && !status.enabled && !status.boot_error && (
        <>
          <Notice>This server runs on its own: the cluster layer is off.</Notice>
          <StartClusterPanel onStarted={load} />
        </>
      )}
      {status?.enabled && (
        <>
          <p className="muted small">
            Cluster <strong>{status.cluster_id}</strong>, this node <strong>{status.node_id}</strong> ({status.state}),{' '}
            {inStep(status)}.
          </p>
          <div className="table-wrap" tabIndex={0}>
            <table className="data cluster-nodes">
              <thead>
                <tr>
                  <th>Node</th>
                  <th>Role</th>
                  <th>Cluster address</th>
                  <th>Dashboard</th>
                  <th>
                    <span className="visually-hidden">Actions</span>
                  </th>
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
          <div className="inline-form cluster-add">{add.button}</div>
          {add.panel}
          <NodeOperations status={status} onChanged={load} />
        </>
      )}
    </section>
  );
}

// Whether this node has taken in every change the cluster agreed on, in a user's words.
export function inStep(s: Pick<ClusterStatus, 'applied_index' | 'commit_index'>): string {
  const behind = s.commit_index - s.applied_index;
  if (behind <= 0) return 'in step with the cluster';
  return `catching up with the cluster (${behind} ${behind === 1 ? 'change' : 'changes'} to go)`;
}
