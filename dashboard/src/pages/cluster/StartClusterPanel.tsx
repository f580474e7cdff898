import { useEffect, useState, type FormEvent } from 'react';
import { errorText } from '../../api';
import { Notice, Spinner } from '../../components/ui';
import { joinErrorText } from '../setup/joinApi';
import { advertiseHints, preferredURL, startCluster, type AdvertiseHints } from './startClusterApi';

// A standalone server becomes the first node and leader of a new cluster; the addresses it
// proposes come from this machine and from the URL this page was opened at.
export function StartClusterPanel({ onStarted }: { onStarted: () => void }) {
  const [hints, setHints] = useState<AdvertiseHints | null>(null);
  const [hintError, setHintError] = useState<string | null>(null);
  const [nodeId, setNodeId] = useState('');
  const [advertise, setAdvertise] = useState('');
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [started, setStarted] = useState<string | null>(null);

  useEffect(() => {
    advertiseHints(window.location.origin).then(
      (h) => {
        setHints(h);
        setAdvertise(h.raft_addr);
        setUrl(preferredURL(h));
      },
      (e) => setHintError(errorText(e)),
    );
  }, []);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const answer = await startCluster({
        node_id: nodeId.trim() || undefined,
        advertise_addr: advertise.trim() || undefined,
        advertise_url: url.trim() || undefined,
      });
      setStarted(`${answer.message} Cluster ${answer.cluster_id}, node ${answer.node_id} at ${answer.advertise_addr}.`);
      onStarted();
    } catch (err) {
      setError(joinErrorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (started) return <Notice kind="ok">{started}</Notice>;
  return (
    <form onSubmit={submit} className="form start-cluster">
      <h3>Start a cluster on this server</h3>
      {hintError && <Notice kind="warn">The address hints are not available: {hintError}</Notice>}
      {!hints && !hintError && <Spinner />}
      {hints && hints.candidates.length > 0 && (
        <ul className="small advertise-candidates" aria-label="Dashboard addresses">
          {hints.candidates.map((c) => (
            <li key={c.url}>
              <code>{c.url}</code> {c.reachable ? 'answers' : `does not answer${c.error ? `: ${c.error}` : ''}`}
            </li>
          ))}
        </ul>
      )}
      <label>
        <span>Cluster address the other nodes reach this server at (host:port)</span>
        <input type="text" value={advertise} aria-label="Advertise address" onChange={(e) => setAdvertise(e.target.value)} />
      </label>
      <label>
        <span>Dashboard URL of this server for the other nodes (optional)</span>
        <input type="url" value={url} aria-label="Advertise URL" onChange={(e) => setUrl(e.target.value)} />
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
      <button type="submit" className="btn primary" disabled={busy}>
        {busy ? 'Starting…' : 'Start cluster'}
      </button>
    </form>
  );
}
