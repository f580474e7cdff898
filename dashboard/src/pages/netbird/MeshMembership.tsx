import { useState } from 'react';
import {
  cleanupMesh,
  errorText,
  getMeshNode,
  joinMesh,
  leaveMesh,
  sentence,
  updateMeshAgent,
  type MeshJoinState,
  type MeshRole,
} from '../../api';
import { ConfirmButton, ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useInterval, useLoad } from '../../lib/hooks';

const joinSteps = ['setup_key', 'agent', 'peer', 'router'];
const leaveSteps = ['router', 'peer', 'agent'];
const stepLabel: Record<string, string> = {
  setup_key: 'setup key and group',
  agent: 'agent',
  peer: 'peer registration',
  router: 'routing objects',
};

function running(j: MeshJoinState | null): boolean {
  return !!j && j.step !== '' && j.step !== 'done' && j.step !== 'failed';
}

// Where the running operation is: its steps, the current one marked.
function Progress({ join }: { join: MeshJoinState }) {
  const steps = join.op === 'leave' ? leaveSteps : joinSteps;
  const current = join.step === 'failed' ? join.failed_step : join.step;
  const at = join.step === 'done' ? steps.length : steps.indexOf(current);
  return (
    <ol className="mesh-steps">
      {steps.map((s, i) => (
        <li key={s} className={i < at ? 'done' : i === at ? (join.step === 'failed' ? 'failed' : 'current') : ''}>
          {stepLabel[s] ?? s}
        </li>
      ))}
    </ol>
  );
}

function JoinForm({ onDone }: { onDone: () => void }) {
  const [role, setRole] = useState<MeshRole>('client');
  const [network, setNetwork] = useState('');
  const [thisLan, setThisLan] = useState(true);
  const [error, setError] = useState<string | null>(null);
  return (
    <form className="mesh-join" onSubmit={(e) => e.preventDefault()}>
      <label>
        Role{' '}
        <select name="role" value={role} onChange={(e) => setRole(e.target.value as MeshRole)}>
          <option value="client">client — reach the mesh from this machine</option>
          <option value="router">router — serve this machine's LAN to the mesh</option>
          <option value="exit">exit node — route the mesh's internet traffic</option>
        </select>
      </label>
      {role === 'router' && (
        <>
          <label>
            Network id{' '}
            <input
              name="network_id"
              value={network}
              placeholder="empty: a network of this node's own"
              onChange={(e) => setNetwork(e.target.value)}
            />
          </label>
          <label>
            <input type="checkbox" checked={thisLan} onChange={(e) => setThisLan(e.target.checked)} /> Route this machine's
            LAN
          </label>
        </>
      )}
      {error && <ErrorBox error={error} />}
      <ConfirmButton
        className="btn small"
        confirmLabel={`Join as ${role}`}
        onConfirm={async () => {
          setError(null);
          try {
            await joinMesh({
              role,
              ...(role === 'router' && network.trim() ? { network_id: network.trim() } : {}),
              ...(role === 'router' && thisLan ? { resources: 'this-lan' } : {}),
            });
            onDone();
          } catch (e) {
            setError(errorText(e));
          }
        }}
      >
        Join the mesh
      </ConfirmButton>
    </form>
  );
}

// This node's membership of the NetBird mesh, for administrators.
export function MeshMembership() {
  const node = useLoad((signal) => getMeshNode(signal), []);
  const [error, setError] = useState<string | null>(null);
  const [drop, setDrop] = useState(false);
  const [version, setVersion] = useState('');
  const n = node.data;
  const busy = !!n && (running(n.join) || n.agent.update?.step === 'running');
  useInterval(node.reload, busy ? 2000 : null);

  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    }
    node.reload();
  };

  return (
    <section className="panel mesh-membership">
      <h2>This machine in the mesh</h2>
      {node.error && <ErrorBox error={node.error} onRetry={node.reload} />}
      {!n && !node.error && <Spinner />}
      {n && (
        <>
          <p className="muted">
            Agent runtime {n.agent.runtime ?? 'unknown'}
            {n.agent.netstack ? ' (user-space network stack)' : ''} · agent{' '}
            {n.agent.version ? <code>{n.agent.version}</code> : 'not running'}
            {n.agent.status && (
              <>
                {' '}
                · <StatusDot state={n.agent.status.management.connected ? 'ok' : 'down'} label="management" />{' '}
                {n.agent.status.management.connected ? 'connected' : 'not connected'}
              </>
            )}
          </p>
          {!n.agent.supported && <Notice kind="warn">{sentence(n.agent.reason)}</Notice>}
          {n.join && (
            <div className="mesh-state">
              <p>
                <strong>{n.join.op === 'leave' ? 'Leave' : `Join as ${n.join.role}`}</strong> · step{' '}
                <code className="mesh-step">{n.join.step}</code>
                {n.join.peer_name && <> · peer {n.join.peer_name}</>} · {formatAgo(n.join.updated_at)}
              </p>
              <Progress join={n.join} />
              {n.join.error && <Notice kind={n.join.step === 'failed' ? 'warn' : 'info'}>{n.join.error}</Notice>}
            </div>
          )}
          {n.agent.update && (
            <p className="muted small mesh-update">
              Agent update to {n.agent.update.version}: {n.agent.update.step}
              {n.agent.update.error ? ` — ${n.agent.update.error}` : ''}
            </p>
          )}
          {error && <ErrorBox error={error} />}
          {!busy && n.agent.supported && (!n.join || !n.managed) && n.join?.step !== 'failed' && (
            <JoinForm onDone={node.reload} />
          )}
          {!busy && n.join?.step === 'failed' && (
            <ConfirmButton confirmLabel="Clean up now" onConfirm={() => act(cleanupMesh)}>
              Clean up the failed {n.join.op}
            </ConfirmButton>
          )}
          {!busy && n.managed && n.join?.step !== 'failed' && (
            <div className="mesh-actions">
              <label>
                <input type="checkbox" checked={drop} onChange={(e) => setDrop(e.target.checked)} /> Forget the agent's
                NetBird identity
              </label>{' '}
              <ConfirmButton confirmLabel="Leave now" onConfirm={() => act(() => leaveMesh(drop))}>
                Leave the mesh
              </ConfirmButton>
              <span className="mesh-update-form">
                <input
                  name="agent_version"
                  value={version}
                  placeholder={n.agent.update_available || 'x.y.z (empty: the account’s target)'}
                  onChange={(e) => setVersion(e.target.value)}
                />{' '}
                <button type="button" className="btn small" onClick={() => act(() => updateMeshAgent(version.trim()))}>
                  Update the agent
                </button>
              </span>
            </div>
          )}
        </>
      )}
    </section>
  );
}
