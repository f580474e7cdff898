import { useState } from 'react';
import {
  errorText,
  factoryResetCluster,
  leaveCluster,
  reattachNode,
  wipeClusterState,
  type ClusterStatus,
  type ReattachResult,
} from '../../api';
import { ConfirmButton, ErrorBox, Notice } from '../../components/ui';
import { formatDateTime } from '../../lib/format';
import { JoinClusterPanel } from './JoinClusterPanel';

// What this node can do about its own membership: see whether it is cut off, move to another
// consensus address, leave, or reset its consensus state. Each action asks for confirmation.
export function NodeOperations({ status, onChanged }: { status: ClusterStatus; onChanged: () => void }) {
  // Out of the membership says more than cut off: its fix is to be let back in.
  const alert = status.membership ?? status.isolation;
  const [addr, setAddr] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [moved, setMoved] = useState<ReattachResult | null>(null);

  async function run(action: () => Promise<string>) {
    setError(null);
    setMessage(null);
    try {
      setMessage(await action());
      onChanged();
    } catch (e) {
      setError(errorText(e));
    }
  }

  async function reattach() {
    await run(async () => {
      const r = await reattachNode(addr.trim());
      setMoved(r);
      if (r.state === 'running') return r.message ?? `The move to ${r.raft_addr} is still under way.`;
      return r.cluster_updated
        ? `This node now uses ${r.raft_addr}; the cluster recorded it.`
        : `This node now uses ${r.raft_addr}, but the cluster was not told: ${r.cluster_error ?? 'unknown reason'}`;
    });
  }

  return (
    <div className="node-operations">
      <h3>This node</h3>
      {alert ? (
        <div className={`node-alert ${alert.severity} cluster-isolation`} role="alert">
          <div className="node-alert-title">
            <strong>{alert.title}</strong>
            <span className="muted small">since {formatDateTime(alert.since)}</span>
          </div>
          <p>{alert.detail}</p>
          {alert.action && (
            <p>
              <strong>What to do:</strong> {alert.action}
            </p>
          )}
          {alert.fix === 'readvertise' && alert.fix_target && (
            <button type="button" className="btn small" onClick={() => setAddr(alert.fix_target ?? '')}>
              Use {alert.fix_target}
            </button>
          )}
        </div>
      ) : (
        <p className="muted small cluster-isolation-ok">This node hears its cluster.</p>
      )}
      {status.membership?.kind === 'raft_removed' && <JoinClusterPanel nodeId={status.node_id} onJoined={onChanged} />}
      {error && <ErrorBox error={error} />}
      {message && <Notice kind="ok">{message}</Notice>}
      {moved?.persist_error && <Notice kind="warn">The new address was not saved: {moved.persist_error}</Notice>}
      <div className="inline-form">
        <label>
          <span>New cluster address</span>
          <input
            aria-label="New cluster address"
            placeholder="this machine's address"
            value={addr}
            onChange={(e) => setAddr(e.target.value)}
          />
        </label>
        <ConfirmButton className="btn small" confirmLabel="Re-attach now" onConfirm={() => reattach()}>
          Re-attach
        </ConfirmButton>
      </div>
      <div className="row-actions node-operation-buttons">
        <ConfirmButton
          confirmLabel="Leave the cluster"
          onConfirm={() => run(async () => (await leaveCluster()).next)}
          title="The leader removes this node; it then runs on its own"
        >
          Leave cluster
        </ConfirmButton>
        <ConfirmButton
          confirmLabel="Wipe and start alone"
          onConfirm={() => run(async () => (await wipeClusterState()).next)}
          title="Deletes this node's consensus log and starts it alone, as a new cluster of its own under a new name"
        >
          Wipe state
        </ConfirmButton>
        <ConfirmButton
          confirmLabel="Reset to standalone"
          onConfirm={() => run(async () => (await factoryResetCluster()).next)}
          title="Stops the cluster layer, deletes its data and its settings"
        >
          Factory reset
        </ConfirmButton>
      </div>
    </div>
  );
}
