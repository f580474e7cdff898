import { useCallback, useEffect, useState } from 'react';
import { errorText, getClusterStatus, removeClusterNode, type ClusterPeer, type ClusterStatus } from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { formatDateTime } from '../../lib/format';
import { useAddMachine } from './AddMachine';
import { JoinClusterPanel } from './JoinClusterPanel';
import { NodeOperations } from './NodeOperations';
import { StartClusterPanel } from './StartClusterPanel';

// The cluster this server belongs to: its nodes with their roles, the leader, whether each node
// answers and the release it runs, the way to add a machine, and removal of a node.
export function ClusterSection() {
  const [status, setStatus] = useState<ClusterStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A failed removal stays until dismissed: the next refresh must not take it away unread.
  const [removeError, setRemoveError] = useState<string | null>(null);
  // The last status request failed: what the page shows is older, and says no more of leaders.
  const [stale, setStale] = useState(false);
  const add = useAddMachine();

  const load = useCallback(() => {
    getClusterStatus().then(
      (s) => {
        setStatus(s);
        setStale(false);
        setError(null);
      },
      (e) => {
        setStale(true);
        setError(errorText(e));
      },
    );
  }, []);

  useEffect(() => {
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  }, [load]);

  async function remove(id: string) {
    setRemoveError(null);
    try {
      await removeClusterNode(id);
      load();
    } catch (e) {
      setRemoveError(errorText(e));
    }
  }

  const urlOf = (id: string) => status?.peer_urls.find((p) => p.node_id === id)?.url ?? '';
  return (
    <section className="panel" id="cluster">
      <h2>Cluster</h2>
      {error && <ErrorBox error={error} onRetry={load} />}
      {removeError && <ErrorBox error={removeError} onDismiss={() => setRemoveError(null)} />}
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
          <JoinClusterPanel onJoined={load} />
        </>
      )}
      {status?.enabled && (
        <>
          <p className="muted small">
            Cluster <strong>{status.cluster_id}</strong>, this node <strong>{status.node_id}</strong> (
            {stateWords(status, stale)}), {aboutStep(status, stale)}.
          </p>
          {status.peers.some((p) => p.answering === false) && (
            <Notice kind="warn">
              {silentLine(status.peers)} Restart or upgrade no other node until it answers again: the cluster works
              only while most of its voters answer.
            </Notice>
          )}
          <div className="table-wrap" tabIndex={0}>
            <table className="data cluster-nodes">
              <thead>
                <tr>
                  <th>Node</th>
                  <th>Role</th>
                  <th>Answers</th>
                  <th>Version</th>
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
                        state={p.answering === undefined ? 'idle' : p.answering ? 'ok' : 'down'}
                        label={answersWord(p)}
                      />{' '}
                      {p.id}
                    </td>
                    <td>{p.id === status.leader_id && leads(status, stale) ? 'leader' : p.suffrage}</td>
                    <td className="cluster-answers">
                      {answersWord(p)}
                      {p.since && (
                        <span className="muted small" title={p.since}>
                          {' '}
                          since {formatDateTime(p.since)}
                        </span>
                      )}
                    </td>
                    <td className="cluster-version">{p.version || <span className="muted">—</span>}</td>
                    <td>
                      <code>{p.addr}</code>
                    </td>
                    <td>{urlOf(p.id) ? <a href={urlOf(p.id)}>{urlOf(p.id)}</a> : <span className="muted">—</span>}</td>
                    <td>
                      {p.id !== status.node_id && p.id === status.leader_id && (
                        // The cluster refuses it: a leader is not removed from another node.
                        <span className="muted small cluster-leader-note">
                          Leads the cluster: not removed from here. Leave cluster on its own page hands the lead on first.
                        </span>
                      )}
                      {p.id !== status.node_id && p.id !== status.leader_id && (
                        <RemoveButton id={p.id} blocked={removeBlocked(status.peers, p.id)} onRemove={remove} />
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

// Remove, greyed with the reason while the cluster would refuse it.
function RemoveButton({ id, blocked, onRemove }: { id: string; blocked: string | null; onRemove: (id: string) => Promise<void> }) {
  return (
    <>
      <ConfirmButton onConfirm={() => onRemove(id)} confirmLabel={`Remove ${id}`} disabled={blocked !== null} title={blocked ?? undefined}>
        Remove
      </ConfirmButton>
      {blocked && <span className="muted small cluster-remove-blocked"> {blocked}</span>}
    </>
  );
}

// Whether a member answers the leader, in a user's words; "unknown" while nobody can tell.
export function answersWord(p: Pick<ClusterPeer, 'answering'>): string {
  if (p.answering === undefined) return 'unknown';
  return p.answering ? 'yes' : 'no';
}

// The members that do not answer, named with the moment each was last heard.
export function silentLine(peers: ClusterPeer[]): string {
  const silent = peers.filter((p) => p.answering === false);
  const named = silent.map((p) => (p.since ? `${p.id} (since ${formatDateTime(p.since)})` : p.id)).join(', ');
  return silent.length === 1 ? `Node ${named} does not answer.` : `Nodes ${named} do not answer.`;
}

// Whether this node has taken in every change the cluster agreed on, in a user's words.
export function inStep(s: Pick<ClusterStatus, 'applied_index' | 'commit_index'> & { membership?: ClusterStatus['membership'] }): string {
  // Whatever it has applied, a node the cluster does not count in is in step with nothing.
  if (s.membership?.kind === 'raft_removed') return 'no longer in the cluster';
  if (s.membership) return 'left out of the configuration its leader holds';
  const behind = s.commit_index - s.applied_index;
  if (behind <= 0) return 'in step with the cluster';
  return `catching up with the cluster (${behind} ${behind === 1 ? 'change' : 'changes'} to go)`;
}

// Why removing the member would leave the cluster without a leader, in a user's words; null when
// it would not. Without it, the others lead and commit only with a majority of their voters, so
// the cluster refuses a removal while too many of them do not answer.
export function removeBlocked(peers: ClusterPeer[], id: string): string | null {
  const removed = peers.find((p) => p.id === id);
  if (!removed || removed.suffrage !== 'voter') return null;
  const others = peers.filter((p) => p.suffrage === 'voter' && p.id !== id);
  const silent = others.filter((p) => p.answering === false).map((p) => p.id);
  if (others.length - silent.length > others.length / 2) return null;
  const one = silent.length === 1;
  return `Not now: without ${id} the cluster needs most of its other voters, and ${silent.join(', ')} ${one ? 'does' : 'do'} not answer. Bring ${one ? 'it' : 'them'} back, or remove ${one ? 'it' : 'them'} first.`;
}

// Whether the node the status names as leader leads now: the status was read, and most of the
// voters answer it (a leader that hears too few of them cannot commit, and steps down).
export function leads(s: Pick<ClusterStatus, 'leader_id' | 'peers'>, stale = false): boolean {
  if (stale || !s.leader_id) return false;
  const voters = s.peers.filter((p) => p.suffrage === 'voter');
  if (voters.every((p) => p.answering === undefined)) return true;
  return voters.filter((p) => p.answering !== false).length > voters.length / 2;
}

// This node's part in the cluster, in a user's words: never "leader" while the cluster has none.
export function stateWords(s: Pick<ClusterStatus, 'state' | 'node_id' | 'leader_id' | 'peers'>, stale = false): string {
  if (stale) return 'state unknown: its status did not answer';
  const leading = s.state.toLowerCase() === 'leader';
  if (leading && s.leader_id === s.node_id && leads(s)) return s.state;
  if (leading) return 'no leader: too few voters answer';
  if (!s.leader_id) return `${s.state}, no leader now`;
  return s.state;
}

// How far this node has come, unless nothing can be said of it: no status, or no leader.
function aboutStep(s: ClusterStatus, stale: boolean): string {
  if (stale) return 'as of its last answer';
  if (!s.membership && !leads(s)) return 'waiting for a leader to commit changes';
  return inStep(s);
}
