import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { createJoinToken, errorText, getClusterStatus, type ClusterStatus, type JoinToken } from '../../api';
import type { Host } from '../../api/types';
import { ErrorBox, Link, Notice, Spinner } from '../../components/ui';
import { useInterval } from '../../lib/hooks';
import { hostList } from '../../lib/hosts';
import { hostLabel } from '../../lib/metrics';
import { CopyField } from '../admin/CopyField';
import { nodeOf } from '../nodes/NodePage';
import { joinCommand, joinURL } from './joinLine';

const tokenMinutes = 60;

// The nodes that are in `now` and were not in `before`.
export function newNodes(before: string[], now: ClusterStatus): string[] {
  return now.peers.map((p) => p.id).filter((id) => !before.includes(id));
}

// The machines of the nodes that joined: a row that was not there when the panel opened, and a
// machine that was in the cluster before, whose figures land on its old row (found by the
// dashboard address of its node), once they are newer than what that row held then.
export function joinedMachines(
  hosts: Host[],
  seenBefore: Map<number, string>,
  joined: string[],
  status: ClusterStatus | null,
): Host[] {
  return hosts.filter((h) => {
    const seen = seenBefore.get(h.id);
    if (seen === undefined) return true;
    const node = status ? nodeOf(h, status) : null;
    return node !== null && joined.includes(node) && Date.parse(h.last_seen) > Date.parse(seen);
  });
}

type Step =
  | { kind: 'loading' }
  | { kind: 'alone'; status: ClusterStatus }
  | { kind: 'ready'; token: JoinToken; before: string[]; joined: string[]; seenBefore: Map<number, string> }
  | { kind: 'failed'; error: string };

// "Add machine": one token for the next node, the two things the new machine's wizard asks for,
// the one line that does the same from its shell, and the new node once it has joined.
function AddMachinePanel({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState<Step>({ kind: 'loading' });
  const [attempt, setAttempt] = useState(0);
  const [status, setStatus] = useState<ClusterStatus | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    setStep({ kind: 'loading' });
    (async () => {
      const status = await getClusterStatus();
      if (!status.enabled) return setStep({ kind: 'alone', status });
      const token = await createJoinToken(tokenMinutes);
      await hostList.refresh();
      const seenBefore = new Map((hostList.get().hosts ?? []).map((h): [number, string] => [h.id, h.last_seen]));
      if (live.current) setStep({ kind: 'ready', token, before: status.peers.map((p) => p.id), joined: [], seenBefore });
    })().catch((e) => live.current && setStep({ kind: 'failed', error: errorText(e) }));
    return () => {
      live.current = false;
    };
  }, [attempt]);

  const machines = useSyncExternalStore(hostList.subscribe, hostList.get).hosts ?? [];
  const newMachines = step.kind === 'ready' ? joinedMachines(machines, step.seenBefore, step.joined, status) : [];
  useInterval(
    () => {
      if (step.kind !== 'ready') return;
      getClusterStatus().then((s) => {
        if (!live.current) return;
        setStatus(s);
        const joined = newNodes(step.before, s);
        if (joined.length !== step.joined.length) setStep({ ...step, joined });
      }, () => {});
      // The new machine's own row follows its first figures.
      if (step.joined.length > 0) void hostList.refresh();
    },
    // Until both the node and its machine are seen: the overview may list the machine first.
    step.kind === 'ready' && (step.joined.length === 0 || newMachines.length === 0) ? 3000 : null,
  );

  return (
    <section className="panel add-machine" aria-label="Add machine">
      <div className="panel-head">
        <h2>Add a machine</h2>
        <button type="button" className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      {step.kind === 'loading' && <Spinner label="Creating a join token…" />}
      {step.kind === 'failed' && <ErrorBox error={step.error} onRetry={() => setAttempt((a) => a + 1)} />}
      {step.kind === 'alone' && (
        <Notice>
          This server runs on its own. Start a cluster under <Link to="/admin/cluster">Cluster</Link> first; machines then
          join it here.
          {step.status.boot_error && <> The cluster failed to start: {step.status.boot_error}</>}
        </Notice>
      )}
      {step.kind === 'ready' && (
        <>
          <ol className="steps">
            <li>
              On the new machine, as root, install the package made on this one (<code>./scripts/package</code> in its
              checkout prints its name; copy it over): <code>apt install ./keldra_*.deb</code>. Open the URL of its log
              (<code>journalctl -u keldra</code>): its setup wizard appears.
            </li>
            <li>
              Choose <strong>Join an existing cluster instead</strong> and paste these two fields (or the line below into
              the first one):
              <CopyField label="Cluster node URL" value={joinURL(step.token, window.location.origin)} />
              <CopyField label="Join token" value={step.token.token} />
            </li>
            <li>
              Or run this one line on the new machine instead of the wizard:
              <CopyField label="Join command" value={joinCommand(joinURL(step.token, window.location.origin), step.token.token)} />
            </li>
          </ol>
          <p className="muted small">
            The token works once, until {new Date(step.token.expires_at).toLocaleString()}. The new machine checks this
            cluster's certificate authority against the token before it sends anything.
          </p>
          {step.joined.length === 0 && <Spinner label="Waiting for the new machine to join…" />}
          {step.joined.length > 0 && (
            <Notice kind="ok">
              <span className="add-machine-joined">
                Node {step.joined.join(', ')} joined the cluster.{' '}
                {newMachines.length === 0
                  ? 'Waiting for its first figures…'
                  : newMachines.map((h, i) => (
                      <span key={h.id}>
                        {i > 0 && ', '}
                        <Link to={`/machines/${h.id}/stats`}>{hostLabel(h)}</Link>
                      </span>
                    ))}
                {newMachines.length > 0 && ' is in the fleet.'}
              </span>{' '}
              <button type="button" className="linklike" onClick={() => setAttempt((a) => a + 1)}>
                Add another machine
              </button>
            </Notice>
          )}
        </>
      )}
    </section>
  );
}

// The button for a page's header and the panel it opens, drawn where the page puts them.
export function useAddMachine(): { button: ReactNode; panel: ReactNode } {
  const [open, setOpen] = useState(false);
  return {
    button: (
      <button type="button" className="btn primary small" onClick={() => setOpen(true)} disabled={open}>
        Add machine
      </button>
    ),
    panel: open ? <AddMachinePanel onClose={() => setOpen(false)} /> : null,
  };
}
