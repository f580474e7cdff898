import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import {
  activePhase,
  backupPlan,
  backupRuns,
  backupStatus,
  catalog,
  checkRestoreTo,
  deleteRepo,
  deleteSnapshot,
  imageTags,
  moves,
  projectSnapshots,
  repoStats,
  restoreTo,
  saveRepo,
  startBackup,
  startRestore,
  startUpdate,
  stopProject,
  testRepo,
  type BackupStatus,
  type Plan,
  type RepoForm,
  type RestoreToCheck,
  type Run,
  type ServiceState,
  type ServiceTarget,
  type Snapshot,
} from '../../api/appbackup';
import { errorText, sentence } from '../../api/client';
import { fleetApplications, type Application } from '../../api/docker';
import { DockerUnavailable } from '../applications/ApplicationsPage';
import { ConfirmButton, Empty, ErrorBox, Notice, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { formatBytes, formatDateTime } from '../../lib/format';
import { useInterval, useLoad, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';

const hostsEveryMs = 60_000;

// The way forward where no controller runs beside this server (a native install).
export const kNeedsStack =
  'Application backups need keldra\'s compose stack: its controller stops the containers and writes the files ' +
  'on the host, which a server installed on its own cannot do. Set the stack up as the README\'s section ' +
  '“Run it in Docker” describes, then open this page on that server.';

// Backups of the compose applications of every machine: where snapshots go, what a backup of
// an application takes, its jobs as they run, its snapshots, and moving it to this node.
export function AppBackupsPage() {
  useTitle('Backups');
  const status = useLoad((signal) => backupStatus(signal), []);
  const apps = useLoad((signal) => fleetApplications(signal), []);
  const [picked, setPicked] = useState<{ hostId: number; project: string } | null>(null);
  return (
    <>
      <PageHeader title="Backups" subtitle="Snapshots of compose applications with restic, restored here or on another node" />
      {status.error && <ErrorBox error={status.error} onRetry={status.reload} />}
      {!status.data && !status.error && <Spinner />}
      {status.data && <RepoSection status={status.data} onChanged={status.reload} />}
      <section className="panel appbackup-apps">
        <h2>Applications</h2>
        {apps.error && <ErrorBox error={apps.error} onRetry={apps.reload} />}
        {apps.data && !apps.data.docker_available && <DockerUnavailable fleet />}
        {apps.data && (apps.data.applications ?? []).length === 0 && (
          <Empty title="No applications">No machine reports compose applications to back up.</Empty>
        )}
        {apps.data && (apps.data.applications ?? []).length > 0 && (
          <AppList
            apps={apps.data.applications}
            picked={picked}
            onPick={(hostId, project) => setPicked({ hostId, project })}
          />
        )}
      </section>
      {picked && (
        <AppPanel
          key={`${picked.hostId}/${picked.project}`}
          hostId={picked.hostId}
          project={picked.project}
          configured={!!status.data?.repo_configured}
        />
      )}
      {status.data?.repo_configured && <MoveSection />}
    </>
  );
}

function RepoSection({ status, onChanged }: { status: BackupStatus; onChanged: () => void }) {
  const [editing, setEditing] = useState(!status.repo_configured);
  const stats = useLoad((signal) => (status.repo_configured ? repoStats(signal) : Promise.resolve(null)), [status]);
  const ready = status.repo_configured && !status.reason;
  return (
    <section className="panel appbackup-repo">
      <div className="panel-head">
        <h2>Repository</h2>
        {!editing && (
          <button type="button" className="btn small" onClick={() => setEditing(true)}>
            Change repository
          </button>
        )}
      </div>
      <p className="appbackup-readiness">
        <StatusDot state={ready ? 'ok' : 'warn'} label={ready ? 'Ready' : 'Not ready'} />{' '}
        {status.repo_configured
          ? `${status.repo?.backend ?? ''} repository${status.scope ? ` (${status.scope})` : ''}`
          : 'No repository configured'}
        {' · '}
        {status.controller_ready ? 'controller running' : 'no controller'}
        {' · '}
        {status.restic_installed ? resticLabel(status) : 'restic not installed'}
      </p>
      {status.reason && <Notice kind="warn">{sentence(status.reason)}</Notice>}
      {!status.controller_ready && <Notice>{kNeedsStack}</Notice>}
      {status.restic_problem && !status.reason?.includes(status.restic_problem) && (
        <Notice kind="warn">{sentence(status.restic_problem)}</Notice>
      )}
      {status.restic_source === 'path' && status.restic_reason && (
        <p className="muted small appbackup-restic-reason">{sentence(status.restic_reason)}</p>
      )}
      {status.mount_hint && <Notice>{status.mount_hint}</Notice>}
      {stats.data && (
        <p className="muted small appbackup-stats">
          {stats.data.snapshot_count} snapshot{stats.data.snapshot_count === 1 ? '' : 's'} · {formatBytes(stats.data.total_size)} stored
          {stats.data.compression_ratio > 0 && ` · compression ${stats.data.compression_ratio.toFixed(2)}×`}
        </p>
      )}
      {stats.error && <ErrorBox error={stats.error} />}
      {editing && (
        <RepoEditor
          suggested={status.suggested_path}
          configured={status.repo_configured}
          onDone={() => {
            setEditing(false);
            onChanged();
          }}
          onCancel={status.repo_configured ? () => setEditing(false) : undefined}
        />
      )}
    </section>
  );
}

// The repository request from the form's fields: blank fields left out (the server fills in
// its defaults), the port as a number, and only the fields of the chosen backend.
// Which restic runs, and why that one.
export function resticLabel(s: BackupStatus): string {
  const why =
    s.restic_source === 'path'
      ? ` from PATH (${s.restic_path ?? 'restic'})`
      : s.restic_source === 'named'
        ? ` named by KELDRA_RESTIC_BINARY (${s.restic_path ?? ''})`
        : s.restic_source === 'pinned'
          ? ' (pinned, under the data directory)'
          : '';
  return `restic ${s.restic_version ?? ''}${why}`;
}

export function repoBody(fields: Record<string, string>): RepoForm {
  const keep: Record<string, string[]> = {
    local: ['path'],
    sftp: ['host', 'port', 'user', 'remote_path', 'ssh_private_key'],
    s3: ['endpoint', 'bucket', 'prefix', 'region', 'access_key_id', 's3_secret_key'],
  };
  const backend = fields.backend || 'local';
  const out: Record<string, unknown> = { backend };
  // Secrets are sent exactly as typed: a blank inside or around one may belong to it.
  const secrets = ['password', 's3_secret_key', 'ssh_private_key'];
  for (const k of [...(keep[backend] ?? []), 'password']) {
    const raw = fields[k] ?? '';
    if (raw.trim() === '') continue;
    out[k] = k === 'port' ? Number(raw.trim()) : secrets.includes(k) ? raw : raw.trim();
  }
  return out as unknown as RepoForm;
}

// The services given a new tag, each moved to that tag of its own image repository.
export function updateTargets(services: ServiceState[], picked: Record<string, string>): ServiceTarget[] {
  return services
    .filter((s) => picked[s.service])
    .map((s) => ({ service: s.service, current_image: s.image, target_image: `${s.repo}:${picked[s.service]}` }));
}

function RepoEditor({
  suggested,
  configured,
  onDone,
  onCancel,
}: {
  suggested?: string;
  configured: boolean;
  onDone: () => void;
  onCancel?: () => void;
}) {
  const [f, setF] = useState<Record<string, string>>({ backend: 'local', path: suggested ?? '' });
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (k: string) => (e: { target: { value: string } }) => {
    setF((old) => ({ ...old, [k]: e.target.value }));
    setTested(null);
  };
  const form = () => repoBody(f);
  const act = async (what: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await what();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void act(async () => {
      await saveRepo(form());
      onDone();
    });
  };
  const field = (k: string, label: string, props: { type?: string; placeholder?: string } = {}) => (
    <label>
      {label}
      <input aria-label={label} value={f[k] ?? ''} onChange={set(k)} autoComplete="off" {...props} />
    </label>
  );
  return (
    <form className="connector-form appbackup-repo-form" onSubmit={submit} aria-label="Backup repository">
      <label>
        Where snapshots go
        <select aria-label="Repository kind" value={f.backend} onChange={set('backend')}>
          <option value="local">a directory on this node</option>
          <option value="sftp">SFTP server (every node)</option>
          <option value="s3">S3 bucket (every node)</option>
        </select>
      </label>
      {f.backend === 'local' && field('path', 'Directory', { placeholder: '/srv/backups' })}
      {f.backend === 'sftp' && (
        <>
          {field('host', 'Host')}
          {field('port', 'Port', { placeholder: '22' })}
          {field('user', 'User')}
          {field('remote_path', 'Remote path')}
          <label>
            Private key
            <textarea aria-label="Private key" value={f.ssh_private_key ?? ''} onChange={set('ssh_private_key')} rows={4} />
          </label>
        </>
      )}
      {f.backend === 's3' && (
        <>
          {field('endpoint', 'Endpoint', { placeholder: 'https://s3.example.com' })}
          {field('bucket', 'Bucket')}
          {field('prefix', 'Prefix')}
          {field('region', 'Region')}
          {field('access_key_id', 'Access key id')}
          {field('s3_secret_key', 'Secret key', { type: 'password' })}
        </>
      )}
      {field('password', 'Repository password', { type: 'password' })}
      {error && <ErrorBox error={error} />}
      {tested && <Notice kind="ok">{tested}</Notice>}
      <div className="row-actions">
        <button
          type="button"
          className="btn"
          disabled={busy}
          onClick={() =>
            void act(async () => {
              await testRepo(form());
              setTested('The repository answers and can be written.');
            })
          }
        >
          Test repository
        </button>
        <button type="submit" className="btn primary" disabled={busy}>
          Save repository
        </button>
        {onCancel && (
          <button type="button" className="btn ghost" onClick={onCancel}>
            Cancel
          </button>
        )}
        {configured && (
          <ConfirmButton confirmLabel="Remove" onConfirm={() => act(async () => (await deleteRepo(), onDone()))}>
            Remove repository
          </ConfirmButton>
        )}
      </div>
    </form>
  );
}

function AppList({
  apps,
  picked,
  onPick,
}: {
  apps: Application[];
  picked: { hostId: number; project: string } | null;
  onPick: (hostId: number, project: string) => void;
}) {
  const { hosts } = useHosts(hostsEveryMs);
  const machine = (hostId: number) =>
    hostId === 0 ? 'This machine' : hosts?.find((h) => h.id === hostId)?.name || `Machine ${hostId}`;
  return (
    <div className="table-wrap">
      <table className="data">
        <thead>
          <tr>
            <th>Application</th>
            <th>Machine</th>
            <th>Containers</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {apps.map((a) => {
            const hostId = a.host_id ?? 0;
            const on = picked?.hostId === hostId && picked.project === a.project;
            return (
              <tr key={`${hostId}/${a.project}`} className="appbackup-app">
                <td>{a.display_name || a.project}</td>
                <td>{machine(hostId)}</td>
                <td>
                  {a.running_containers}/{a.total_containers}
                </td>
                <td className="row-actions">
                  <button type="button" className={on ? 'btn small primary' : 'btn small'} onClick={() => onPick(hostId, a.project)}>
                    {on ? 'Shown' : 'Plan'}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// One application: what a backup takes, the jobs it can have, their runs and its snapshots.
function AppPanel({ hostId, project, configured }: { hostId: number; project: string; configured: boolean }) {
  const plan = useLoad((signal) => backupPlan(hostId, project, signal), [hostId, project]);
  const runs = useLoad((signal) => backupRuns(hostId, project, signal), [hostId, project]);
  // Without a repository there is nowhere to list snapshots from.
  const snaps = useLoad(
    (signal) => (configured ? projectSnapshots(project, signal) : Promise.resolve([])),
    [hostId, project, configured],
  );
  const [error, setError] = useState<string | null>(null);
  const busy = (runs.data ?? []).some((r) => activePhase(r.phase));
  // Runs follow the controller while a job is queued or running.
  useInterval(() => runs.reload(), busy ? 2000 : 10000);
  const [wasBusy, setWasBusy] = useState(false);
  useEffect(() => {
    if (wasBusy && !busy) snaps.reload();
    setWasBusy(busy);
  }, [busy]);
  const queue = async (what: () => Promise<Run>) => {
    setError(null);
    try {
      await what();
      runs.reload();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section className="panel appbackup-app-panel" aria-label={`Backups of ${project}`}>
      <h2>{project}</h2>
      {plan.error && <ErrorBox error={plan.error} onRetry={plan.reload} />}
      {!plan.data && !plan.error && <Spinner />}
      {plan.data && <PlanView plan={plan.data} />}
      {plan.data && !plan.data.blocked && (
        <div className="appbackup-actions">
          <ConfirmButton
            className="btn primary small"
            confirmLabel="Stop, snapshot and start"
            onConfirm={() => queue(() => startBackup(hostId, project))}
          >
            Back up
          </ConfirmButton>
          <UpdateForm plan={plan.data} onQueue={(targets) => queue(() => startUpdate(hostId, project, targets))} />
          <RestoreForm snapshots={snaps.data ?? []} onQueue={(id) => queue(() => startRestore(hostId, project, id))} />
          <ConfirmButton confirmLabel="Stop it here" onConfirm={() => queue(() => stopProject(project))}>
            Stop (after a move)
          </ConfirmButton>
        </div>
      )}
      {error && <ErrorBox error={error} />}
      <h3>Runs</h3>
      {runs.error && <ErrorBox error={runs.error} onRetry={runs.reload} />}
      {runs.data && runs.data.length === 0 && <p className="muted">No jobs yet.</p>}
      {runs.data && runs.data.length > 0 && <RunList runs={runs.data} />}
      <h3>Snapshots</h3>
      {snaps.error && <ErrorBox error={snaps.error} onRetry={snaps.reload} />}
      {snaps.data && snaps.data.length === 0 && <p className="muted">No snapshots of this application.</p>}
      {snaps.data && snaps.data.length > 0 && (
        <SnapshotList
          snapshots={snaps.data}
          action={(snap) => (
            <ConfirmButton
              confirmLabel="Forget it"
              onConfirm={async () => {
                try {
                  await deleteSnapshot(snap.id);
                } catch (e) {
                  setError(errorText(e));
                }
                snaps.reload();
              }}
            >
              Delete
            </ConfirmButton>
          )}
        />
      )}
    </section>
  );
}

export function PlanView({ plan }: { plan: Plan }) {
  return (
    <div className="appbackup-plan">
      {plan.blocked && <Notice kind="warn">{sentence(plan.blocked)}</Notice>}
      <p className="muted small">
        {plan.compose_files.length > 0 ? plan.compose_files.join(', ') : 'no compose file'} · {formatBytes(plan.total_size)} of data
      </p>
      <div className="table-wrap">
        <table className="data">
          <thead>
            <tr>
              <th>Data</th>
              <th>Kind</th>
              <th>Services</th>
              <th>Size</th>
            </tr>
          </thead>
          <tbody>
            {plan.paths.map((p) => (
              <tr key={p.source} className="appbackup-path">
                <td>
                  <code>{p.name || p.source}</code>
                </td>
                <td>{p.kind}</td>
                <td>{p.services.join(', ')}</td>
                <td>{p.size ? formatBytes(p.size) : '–'}</td>
              </tr>
            ))}
            {plan.paths.length === 0 && (
              <tr>
                <td colSpan={4} className="muted">
                  No data outside the containers: only the compose files are kept.
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function UpdateForm({ plan, onQueue }: { plan: Plan; onQueue: (targets: ServiceTarget[]) => Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [picked, setPicked] = useState<Record<string, string>>({});
  if (!open) {
    return (
      <button type="button" className="btn small" onClick={() => setOpen(true)}>
        Update…
      </button>
    );
  }
  const targets = updateTargets(plan.services, picked);
  return (
    <div className="appbackup-update">
      {plan.services.map((s) => (
        <TagPicker
          key={s.service}
          service={s.service}
          image={s.image}
          value={picked[s.service] ?? ''}
          onChange={(tag) => setPicked((old) => ({ ...old, [s.service]: tag }))}
        />
      ))}
      <ConfirmButton
        className="btn primary small"
        disabled={targets.length === 0}
        confirmLabel={`Snapshot, then update ${targets.length} service${targets.length === 1 ? '' : 's'}`}
        onConfirm={async () => {
          await onQueue(targets);
          setOpen(false);
        }}
      >
        Update
      </ConfirmButton>
      <button type="button" className="btn ghost small" onClick={() => setOpen(false)}>
        Cancel
      </button>
    </div>
  );
}

function TagPicker({
  service,
  image,
  value,
  onChange,
}: {
  service: string;
  image: string;
  value: string;
  onChange: (tag: string) => void;
}) {
  const tags = useLoad((signal) => imageTags(image, signal), [image]);
  return (
    <label className="appbackup-tag">
      {service} <span className="muted small">({image})</span>
      <select aria-label={`New tag for ${service}`} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">keep as it is</option>
        {(tags.data ?? []).map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
      {tags.error && <span className="muted small">{tags.error}</span>}
    </label>
  );
}

function RestoreForm({ snapshots, onQueue }: { snapshots: Snapshot[]; onQueue: (id: string) => Promise<void> }) {
  const [id, setId] = useState('');
  if (snapshots.length === 0) return null;
  return (
    <span className="appbackup-restore">
      <select aria-label="Snapshot to restore" value={id} onChange={(e) => setId(e.target.value)}>
        <option value="">pick a snapshot…</option>
        {snapshots.map((s) => (
          <option key={s.id} value={s.id}>
            {s.short_id} · {formatDateTime(s.time)}
          </option>
        ))}
      </select>
      <ConfirmButton disabled={!id} confirmLabel="Replace the data with this snapshot" onConfirm={() => onQueue(id)}>
        Restore
      </ConfirmButton>
    </span>
  );
}

const phaseDot = (phase: string) =>
  phase === 'succeeded' ? 'ok' : phase === 'failed' ? 'down' : phase === 'running' ? 'warn' : 'idle';

export function RunList({ runs }: { runs: Run[] }) {
  return (
    <ul className="appbackup-runs">
      {runs.map((r) => (
        <li key={r.job_id} className={`appbackup-run phase-${r.phase}`}>
          <div>
            <StatusDot state={phaseDot(r.phase)} label={r.phase} /> <strong>{r.kind.replace('_', ' ')}</strong>{' '}
            <span className="appbackup-phase">{r.phase}</span>{' '}
            <span className="muted small">
              {formatDateTime(r.started_at)}
              {r.snapshot_id && ` · snapshot ${r.snapshot_id.slice(0, 8)}`}
            </span>
          </div>
          {(r.message || r.error) && (
            <pre className="appbackup-log">{[r.message, r.error].filter(Boolean).join('\n')}</pre>
          )}
        </li>
      ))}
    </ul>
  );
}

// Snapshots with where and when they were taken; `action` adds a button to each row.
function SnapshotList({
  snapshots,
  withProject,
  action,
}: {
  snapshots: Snapshot[];
  withProject?: boolean;
  action: (s: Snapshot) => ReactNode;
}) {
  return (
    <div className="table-wrap">
      <table className="data">
        <thead>
          <tr>
            {withProject && <th>Application</th>}
            <th>Snapshot</th>
            <th>Taken</th>
            <th>Where</th>
            <th>Size</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {snapshots.map((s) => (
            <tr key={s.id} className="appbackup-snapshot">
              {withProject && <td>{s.project}</td>}
              <td>
                <code>{s.short_id}</code> {s.kind}
              </td>
              <td>{formatDateTime(s.time)}</td>
              <td>{[s.hostname, s.site].filter(Boolean).join(' · ')}</td>
              <td>{s.size ? formatBytes(s.size) : '–'}</td>
              <td className="row-actions">{action(s)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// Moving an application here: any snapshot of the repository, from any node, restored on this
// node; the old node's copy is stopped from that node's page.
function MoveSection() {
  const list = useLoad((signal) => catalog(signal), []);
  const log = useLoad((signal) => moves(signal), []);
  const [checking, setChecking] = useState<string | null>(null);
  return (
    <section className="panel appbackup-move">
      <div className="panel-head">
        <h2>Move to this node</h2>
        <button type="button" className="btn small" onClick={list.reload}>
          Reload snapshots
        </button>
      </div>
      {list.error && <ErrorBox error={list.error} onRetry={list.reload} />}
      {list.data && list.data.length === 0 && <p className="muted">The repository holds no snapshots yet.</p>}
      {list.data && list.data.length > 0 && (
        <SnapshotList
          snapshots={list.data}
          withProject
          action={(snap) => (
            <button type="button" className="btn small" onClick={() => setChecking(snap.id)}>
              Restore here…
            </button>
          )}
        />
      )}
      {checking && <RestoreHere key={checking} id={checking} onDone={() => (setChecking(null), log.reload())} />}
      <h3>Moves</h3>
      {log.error && <ErrorBox error={log.error} />}
      {log.data && log.data.length === 0 && <p className="muted">No application has moved yet.</p>}
      {log.data && log.data.length > 0 && (
        <ul className="appbackup-moves">
          {log.data.map((m) => (
            <li key={`${m.snapshot_id}/${m.at}`}>
              {m.project}: {m.from_host || '?'} → {m.to_host || '?'} <span className="muted small">{formatDateTime(m.at)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function RestoreHere({ id, onDone }: { id: string; onDone: () => void }) {
  const check = useLoad<RestoreToCheck>((signal) => checkRestoreTo(id, signal), [id]);
  const [queued, setQueued] = useState<Run | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="appbackup-restore-here">
      {check.error && <ErrorBox error={check.error} />}
      {!check.data && !check.error && <Spinner label="Checking the snapshot…" />}
      {check.data && !check.data.ready && (
        <Notice kind="warn">
          Cannot restore here: {check.data.problems.join('; ')}
        </Notice>
      )}
      {check.data?.ready && !queued && (
        <p>
          {check.data.same && <span className="muted">This snapshot was made on this node. </span>}
          <ConfirmButton
            className="btn primary small"
            confirmLabel={`Restore ${check.data.snapshot?.project ?? ''} on this node`}
            onConfirm={async () => {
              try {
                setQueued(await restoreTo(id));
              } catch (e) {
                setError(errorText(e));
              }
            }}
          >
            Restore here
          </ConfirmButton>
        </p>
      )}
      {queued && (
        <Notice kind="ok">
          Restore of {queued.project} queued on this node. Stop it on its old node from that node's Backups page.
        </Notice>
      )}
      {error && <ErrorBox error={error} />}
      <button type="button" className="btn ghost small" onClick={onDone}>
        Close
      </button>
    </div>
  );
}
