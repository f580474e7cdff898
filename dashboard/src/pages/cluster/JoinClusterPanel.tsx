import { useState, type FormEvent } from 'react';
import { Notice } from '../../components/ui';
import { joinErrorText, parseJoinInput } from '../setup/joinApi';
import { joinClusterAsAdmin } from './startClusterApi';

// A server that is set up joins a cluster here: one its cluster removed, or one reset to run on
// its own. The wizard's join is closed to it (it has accounts), so this is its way back. What it
// holds is replaced by the cluster's, which the administrator acknowledges first.
export function JoinClusterPanel({ nodeId, onJoined }: { nodeId?: string; onJoined: () => void }) {
  const [peer, setPeer] = useState('');
  const [token, setToken] = useState('');
  const [id, setId] = useState(nodeId ?? '');
  const [acknowledged, setAcknowledged] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [joined, setJoined] = useState<string | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    // The whole line "Add machine" shows may be pasted into the first field.
    const found = parseJoinInput(peer);
    const peerURL = found.peer_url ?? peer.trim();
    const secret = token.trim() || found.token || '';
    if (!peerURL || !secret) {
      setError('Give the URL of a node of the cluster and a join token (or paste the line "Add machine" shows there).');
      return;
    }
    setBusy(true);
    try {
      const answer = await joinClusterAsAdmin({ peer_url: peerURL, token: secret, node_id: id.trim() || undefined });
      setJoined(
        `This server joined cluster ${answer.cluster_id} as node ${answer.node_id}. Its accounts are now the cluster's: sign in again with an account of the cluster if asked.`,
      );
      onJoined();
    } catch (err) {
      setError(joinErrorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (joined) return <Notice kind="ok">{joined}</Notice>;
  return (
    <form onSubmit={submit} className="form join-cluster">
      <h3>Join a cluster</h3>
      <p className="muted small">
        On a node of the cluster, press Add machine and copy its URL and join token, or its whole line, here.
      </p>
      <label>
        <span>URL of a node of the cluster (or the line Add machine shows)</span>
        <input type="text" value={peer} aria-label="Cluster node URL" onChange={(e) => setPeer(e.target.value)} />
      </label>
      <label>
        <span>Join token</span>
        <input type="password" autoComplete="off" value={token} aria-label="Join token" onChange={(e) => setToken(e.target.value)} />
      </label>
      <label>
        <span>Node id (optional; made from the host name)</span>
        <input type="text" value={id} aria-label="Joining node id" onChange={(e) => setId(e.target.value)} />
      </label>
      <label className="check danger-check">
        <input type="checkbox" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} aria-label="Acknowledge that the cluster's data replaces this server's" />
        <span>I understand that the cluster's accounts, machines and settings replace what this server holds now.</span>
      </label>
      {error && (
        <div className="form-error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="btn primary" disabled={busy || !acknowledged}>
        {busy ? 'Joining…' : 'Join cluster'}
      </button>
    </form>
  );
}
