import { getBackupDetail, type PBSDetail } from '../../api';
import { Empty, ErrorBox, Meter, Notice, Spinner } from '../../components/ui';
import { formatAgo, formatBytes, formatPercent } from '../../lib/format';
import { useLoad } from '../../lib/hooks';

// Unix seconds as the dashboard shows times; 0 or absent is "never".
function when(seconds: number | undefined): string {
  return seconds ? formatAgo(new Date(seconds * 1000)) : 'never';
}

function taskState(status: string): 'ok' | 'running' | 'failed' {
  if (status === 'running') return 'running';
  return status === 'OK' ? 'ok' : 'failed';
}

export function BackupsView({ detail }: { detail: PBSDetail }) {
  const b = detail.backups;
  return (
    <>
      <div className="backup-summary">
        <div>
          <span className="muted small">Last good backup</span>
          <strong>{when(b.last_backup_at)}</strong>
        </div>
        <div>
          <span className="muted small">Running tasks</span>
          <strong>{b.running_tasks}</strong>
        </div>
        <div>
          <span className="muted small">Last failure</span>
          <strong>{when(b.last_error_at)}</strong>
        </div>
      </div>
      {b.last_error && (
        <Notice kind="warn">
          A task failed {when(b.last_error_at)}: <span className="backup-error">{b.last_error}</span>
        </Notice>
      )}
      <h3>Datastores</h3>
      {detail.datastores.length === 0 ? (
        <p className="muted">No datastore reported.</p>
      ) : (
        <ul className="datastores">
          {detail.datastores.map((d) => (
            <li key={d.store}>
              <div className="datastore-head">
                <strong>{d.store}</strong>
                <span className="muted small">
                  {d.total > 0
                    ? `${formatBytes(d.used)} of ${formatBytes(d.total)} (${formatPercent(d.usage_percent)}), ${formatBytes(d.avail)} free`
                    : 'size unknown'}
                </span>
              </div>
              <Meter value={d.total > 0 ? d.usage_percent : null} label={`${d.store} usage`} />
              {d.error && <div className="muted small connector-error">{d.error}</div>}
            </li>
          ))}
        </ul>
      )}
      <h3>Backup groups</h3>
      {detail.groups.length === 0 ? (
        <p className="muted">No backup group reported.</p>
      ) : (
        <div className="table-wrap" tabIndex={0}>
          <table className="data backup-groups">
            <thead>
              <tr>
                <th>Group</th>
                <th>Datastore</th>
                <th>Last backup</th>
                <th>Size</th>
                <th>Snapshots</th>
              </tr>
            </thead>
            <tbody>
              {detail.groups.map((g) => (
                <tr key={`${g.datastore}/${g.backup_type}/${g.backup_id}`}>
                  <td>
                    <strong>{g.name || `${g.backup_type}/${g.backup_id}`}</strong>
                    {g.name && <div className="muted small">{`${g.backup_type}/${g.backup_id}`}</div>}
                  </td>
                  <td>{g.datastore}</td>
                  <td>{when(g.last_backup)}</td>
                  <td>{g.last_size ? formatBytes(g.last_size) : '–'}</td>
                  <td>{g.count}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {b.recent_tasks.length > 0 && (
        <>
          <h3>Recent tasks</h3>
          <ul className="backup-tasks">
            {b.recent_tasks.map((t, i) => (
              <li key={`${t.start_time}-${i}`} className={taskState(t.status)}>
                <span className="task-kind">{t.type.replace('_', ' ')}</span>
                {t.id && <span className="muted small"> {t.id}</span>}
                <span className="small"> · {when(t.start_time)} · </span>
                <span className="task-status">{t.status}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
}

// The backups of one backup-server machine: datastores, groups, and how its tasks went.
export function BackupsPanel({ hostId }: { hostId: number }) {
  const detail = useLoad((signal) => getBackupDetail(hostId, signal), [hostId]);
  return (
    <section className="panel backups" id="backups">
      <h2>Backups</h2>
      {detail.error && <ErrorBox error={detail.error} onRetry={detail.reload} />}
      {!detail.data && !detail.error && <Spinner />}
      {detail.data &&
        (detail.data.updated_at.startsWith('0001-') ? (
          <Empty title="No backup detail yet">It appears after the first sync of this backup server.</Empty>
        ) : (
          <BackupsView detail={detail.data} />
        ))}
    </section>
  );
}
