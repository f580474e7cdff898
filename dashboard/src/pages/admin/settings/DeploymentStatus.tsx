import { ErrorBox, Notice, Spinner } from '../../../components/ui';
import { useInterval, useLoad } from '../../../lib/hooks';
import { deployment } from './settingsApi';

// The compose stack as its deployment controller reports it: the whole stack's phase and each
// unit's, refreshed while a request waits for the controller.
export function DeploymentStatus() {
  const state = useLoad(() => deployment(), []);
  useInterval(state.reload, state.data?.waiting ? 3000 : null);
  if (state.error) return <ErrorBox error={state.error} onRetry={state.reload} />;
  const d = state.data;
  if (!d) return <Spinner />;
  if (d.managed_externally) {
    return (
      <Notice kind="warn">
        This deployment is managed externally: keldra does not change its compose stack. Apply changes through the orchestrator that runs it.
      </Notice>
    );
  }
  if (!d.in_container) {
    return <p className="muted">This server runs outside a container: changes go to its .env file and apply when you restart it.</p>;
  }
  return (
    <div className="deployment-status">
      {d.desired_error && <ErrorBox error={`The desired state cannot be read: ${d.desired_error}`} />}
      {d.controller_error && <ErrorBox error={`The controller status cannot be read: ${d.controller_error}`} />}
      {d.waiting && <Notice kind="info">Waiting for the controller to apply request {d.desired_generation}…</Notice>}
      {!d.controller ? (
        <p className="muted">The deployment controller has not reported yet.</p>
      ) : (
        <>
          <p>
            Stack: <strong className={`phase phase-${d.controller.phase}`}>{d.controller.phase}</strong>
            {d.controller.message && <> — {d.controller.message}</>}
            <span className="muted"> (generation {d.controller.generation})</span>
          </p>
          {d.units.length > 0 && (
            <div className="table-wrap" tabIndex={0}>
            <table className="data deployment-units">
              <thead>
                <tr>
                  <th>Unit</th>
                  <th>Phase</th>
                  <th>Message</th>
                </tr>
              </thead>
              <tbody>
                {d.units.map((u) => (
                  <tr key={u.unit}>
                    <td>{u.unit}</td>
                    <td className={`phase phase-${u.phase}`}>{u.phase}</td>
                    <td>
                      {u.message}
                      {u.error && <div className="deployment-error">{u.error}</div>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            </div>
          )}
        </>
      )}
    </div>
  );
}
