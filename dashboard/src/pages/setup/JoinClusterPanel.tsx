import { useEffect, useState, type FormEvent } from 'react';
import { Notice } from '../../components/ui';
import { navigate } from '../../lib/router';
import { setupStatus, type MachineHints } from './setupApi';
import {
  checkReachable,
  hostPortOf,
  inSync,
  joinCluster,
  joinErrorText,
  parseJoinInput,
  raftProgress,
  type RaftProgress,
} from './joinApi';

// Instead of an administrator of its own, a fresh server can join a running cluster: a node's
// URL and a join token from that cluster's Cluster section. The cluster's accounts arrive by
// replication, and then this page sends the browser to the sign-in page.
// onJoining says whether the join is what the user is doing (the panel opened, or the join
// under way): the set-up form then steps aside, so that one primary action stands on the page.
export function JoinClusterPanel({ hints, onJoining }: { hints: MachineHints; onJoining?: (joining: boolean) => void }) {
  const port = hints.suggested_raft_port || '7000';
  const [peerUrl, setPeerUrl] = useState('');
  const [token, setToken] = useState('');
  const [nodeId, setNodeId] = useState('');
  const [advertise, setAdvertise] = useState(hints.suggested_ipv4 ? `${hints.suggested_ipv4}:${port}` : '');
  const [check, setCheck] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [joined, setJoined] = useState<string | null>(null);
  const [progress, setProgress] = useState<RaftProgress | null>(null);

  useEffect(() => {
    if (!joined) return;
    const timer = setInterval(() => {
      raftProgress().then(setProgress, () => {});
      // The first replicated account ends set-up mode.
      setupStatus().then((s) => !s.setup_needed && navigate('/auth?joined=1', { replace: true }), () => {});
    }, 2000);
    return () => clearInterval(timer);
  }, [joined]);

  async function runCheck() {
    const addr = hostPortOf(peerUrl);
    if (!addr) {
      setCheck('Enter the node URL as http://host:port or https://host:port.');
      return;
    }
    setCheck('Checking…');
    try {
      const r = await checkReachable(addr);
      setCheck(r.reachable ? `${addr} answers.` : `${addr} does not answer: ${r.error ?? 'unknown error'}`);
    } catch (e) {
      setCheck(joinErrorText(e));
    }
  }

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const answer = await joinCluster({
        peer_url: peerUrl.trim(),
        token: token.trim(),
        node_id: nodeId.trim() || undefined,
        advertise_addr: advertise.trim() || undefined,
      });
      setJoined(answer.message);
    } catch (err) {
      setError(joinErrorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (joined) {
    return (
      <div className="join-cluster">
        <Notice kind="ok">{joined}</Notice>
        <p className="muted small" aria-label="Replication progress">
          {progress
            ? inSync(progress)
              ? "This server holds everything the cluster has; its accounts arrive next."
              : `Copying what the cluster holds: ${progress.applied_index} of ${progress.commit_index} changes.`
            : 'Waiting for the cluster to send what it holds…'}
        </p>
      </div>
    );
  }
  return (
    <details className="join-cluster" onToggle={(e) => onJoining?.((e.target as HTMLDetailsElement).open)}>
      <summary>Join an existing cluster instead</summary>
      <form onSubmit={submit} className="form">
        <p className="muted small">
          On a node of the cluster, press <strong>Add machine</strong> (Overview or Machines) and copy its two fields here,
          or paste its whole line into the first field. The token carries the fingerprint of the cluster's certificate
          authority: this server checks the node against it before it sends anything. This server takes over the
          cluster's accounts and settings.
        </p>
        <label>
          <span>Cluster node URL</span>
          <input
            type="text"
            inputMode="url"
            required
            value={peerUrl}
            placeholder="https://10.0.0.2:8080"
            aria-label="Cluster node URL"
            onChange={(e) => {
              // The whole line from "Add machine" names the URL and the token: both fields fill.
              const found = parseJoinInput(e.target.value);
              if (found.peer_url && found.token) {
                setPeerUrl(found.peer_url);
                setToken(found.token);
              } else {
                setPeerUrl(e.target.value);
              }
            }}
          />
        </label>
        <div className="inline-form">
          <button type="button" className="btn small" onClick={() => void runCheck()}>
            Check the address
          </button>
          {check && <span className="small">{check}</span>}
        </div>
        <label>
          <span>Join token</span>
          <input type="text" required autoComplete="off" value={token} aria-label="Join token" onChange={(e) => setToken(e.target.value)} />
        </label>
        <label>
          <span>Cluster address the other nodes reach this server at (host:port)</span>
          <input type="text" value={advertise} placeholder={`10.0.0.3:${port}`} aria-label="Advertise address" onChange={(e) => setAdvertise(e.target.value)} />
        </label>
        <label>
          <span>Node id (optional; made from the host name)</span>
          <input type="text" value={nodeId} aria-label="Node id" onChange={(e) => setNodeId(e.target.value)} />
        </label>
        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        <button type="submit" className="btn primary block" disabled={busy}>
          {busy ? 'Joining…' : 'Join the cluster'}
        </button>
      </form>
    </details>
  );
}
