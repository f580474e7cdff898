// Application backup: the repository, each application's plan, its jobs (backup, update,
// restore, stop, restore onto this node), their runs, the snapshots and the moves between nodes.
import { api, query } from './client';
import { flag, list, measure, num, optional, read, shape, str, text } from './guards';

export interface RepoView {
  backend: string;
  [key: string]: unknown;
}

export interface BackupStatus {
  repo_configured: boolean;
  repo?: RepoView;
  controller_ready: boolean;
  restic_installed: boolean;
  restic_version?: string;
  restic_path?: string;
  restic_source?: string; // 'named' (KELDRA_RESTIC_BINARY), 'pinned' (bin/restic) or 'path'
  restic_reason?: string; // why that one, in words
  restic_problem?: string;
  scope?: string;
  suggested_path?: string;
  mount_pending?: boolean;
  self_mount_required?: boolean;
  mount_hint?: string;
  reason?: string;
}

// What the repository form sends: the backend's settings and its secrets at the top level.
export interface RepoForm {
  backend: 'local' | 'sftp' | 's3';
  path?: string;
  host?: string;
  port?: number;
  user?: string;
  remote_path?: string;
  endpoint?: string;
  bucket?: string;
  prefix?: string;
  region?: string;
  access_key_id?: string;
  password?: string;
  s3_secret_key?: string;
  ssh_private_key?: string;
}

export interface BackupPath {
  kind: string;
  name?: string;
  source: string;
  services: string[];
  size?: number;
}

export interface ServiceState {
  service: string;
  image: string;
  repo: string;
  tag: string;
  containers: string[];
  update_available: boolean;
}

export interface Plan {
  project: string;
  host_id: number;
  local: boolean;
  compose_files: string[];
  project_dir: string;
  paths: BackupPath[];
  services: ServiceState[];
  total_size: number;
  blocked?: string;
}

export type RunKind = 'backup' | 'update' | 'restore' | 'stop' | 'restore_to';

export interface Run {
  id: number;
  job_id: string;
  host_id: number;
  project: string;
  kind: string;
  phase: string;
  snapshot_id?: string;
  message?: string;
  error?: string;
  started_at: string;
  finished_at: string;
}

export interface Snapshot {
  id: string;
  short_id: string;
  time: string;
  hostname: string;
  project: string;
  kind: string;
  tags: string[];
  site?: string;
  size?: number;
  size_added?: number;
}

export interface RepoStats {
  total_size: number;
  uncompressed_size: number;
  compression_ratio: number;
  snapshot_count: number;
}

export interface RestoreToCheck {
  ready: boolean;
  snapshot?: Snapshot;
  problems: string[];
  same?: boolean;
}

export interface AppMove {
  project: string;
  from_site: string;
  from_host: string;
  to_site: string;
  to_host: string;
  snapshot_id: string;
  at: string;
}

export interface ServiceTarget {
  service: string;
  current_image: string;
  target_image: string;
}

const strings = list(text);

const readStatus = shape<BackupStatus>({
  repo_configured: flag,
  repo: optional(shape<RepoView>({ backend: str })),
  controller_ready: flag,
  restic_installed: flag,
  restic_version: optional(text),
  restic_path: optional(text),
  restic_source: optional(text),
  restic_reason: optional(text),
  restic_problem: optional(text),
  scope: optional(text),
  suggested_path: optional(text),
  mount_pending: optional(flag),
  self_mount_required: optional(flag),
  mount_hint: optional(text),
  reason: optional(text),
});

const readPlan = shape<Plan>({
  project: text,
  host_id: num,
  local: flag,
  compose_files: strings,
  project_dir: str,
  paths: list(shape<BackupPath>({ kind: str, name: optional(text), source: str, services: strings, size: measure })),
  services: list(
    shape<ServiceState>({
      service: str,
      image: str,
      repo: str,
      tag: str,
      containers: strings,
      update_available: flag,
    }),
  ),
  total_size: measure,
  blocked: optional(text),
});

const readRun = shape<Run>({
  id: num,
  job_id: text,
  host_id: num,
  project: str,
  kind: str,
  phase: str,
  snapshot_id: optional(text),
  message: optional(text),
  error: optional(text),
  started_at: str,
  finished_at: str,
});

const readSnapshot = shape<Snapshot>({
  id: text,
  short_id: str,
  time: str,
  hostname: str,
  project: str,
  kind: str,
  tags: strings,
  site: optional(text),
  size: measure,
  size_added: measure,
});

const base = '/api/v1/app-backup';
const appPath = (project: string) => `${base}/${encodeURIComponent(project)}`;

export async function backupStatus(signal?: AbortSignal) {
  return read('the backup status', readStatus, await api.get(`${base}/status`, { signal }));
}

export async function saveRepo(form: RepoForm) {
  return read('the backup status', readStatus, await api.request(`${base}/repo`, { method: 'PUT', body: form }));
}

export async function testRepo(form: RepoForm) {
  await api.post(`${base}/repo/test`, form);
}

export async function deleteRepo() {
  await api.del(`${base}/repo`);
}

export async function repoStats(signal?: AbortSignal) {
  return read(
    'the repository statistics',
    shape<RepoStats>({ total_size: num, uncompressed_size: num, compression_ratio: num, snapshot_count: num }),
    await api.get(`${base}/repo/stats`, { signal }),
  );
}

export async function backupPlan(hostId: number, project: string, signal?: AbortSignal) {
  return read('the backup plan', readPlan, await api.get(`${appPath(project)}/plan${query({ host_id: hostId })}`, { signal }));
}

export async function imageTags(image: string, signal?: AbortSignal) {
  const body = await api.get(`${base}/versions${query({ image })}`, { signal });
  return read('the image tags', shape<{ tags: string[] }>({ tags: strings }), body).tags;
}

export async function backupRuns(hostId: number, project: string, signal?: AbortSignal) {
  const body = await api.get(`${appPath(project)}/runs${query({ host_id: hostId, limit: 20 })}`, { signal });
  return read('the runs', shape<{ runs: Run[] }>({ runs: list(readRun) }), body).runs;
}

export async function projectSnapshots(project: string, signal?: AbortSignal) {
  const body = await api.get(`${appPath(project)}/snapshots`, { signal });
  return read('the snapshots', shape<{ snapshots: Snapshot[] }>({ snapshots: list(readSnapshot) }), body).snapshots;
}

export async function catalog(signal?: AbortSignal) {
  const body = await api.get(`${base}/catalog`, { signal });
  return read('the snapshot catalog', shape<{ snapshots: Snapshot[] }>({ snapshots: list(readSnapshot) }), body).snapshots;
}

export async function moves(signal?: AbortSignal) {
  const body = await api.get(`${base}/moves`, { signal });
  const readMove = shape<AppMove>({
    project: str,
    from_site: str,
    from_host: str,
    to_site: str,
    to_host: str,
    snapshot_id: str,
    at: str,
  });
  return read('the moves', shape<{ moves: AppMove[] }>({ moves: list(readMove) }), body).moves;
}

const run = (body: unknown) => read('the queued job', readRun, body);

export async function startBackup(hostId: number, project: string) {
  return run(await api.post(`${appPath(project)}/backup${query({ host_id: hostId })}`));
}

export async function startUpdate(hostId: number, project: string, targets: ServiceTarget[]) {
  return run(await api.post(`${appPath(project)}/update${query({ host_id: hostId })}`, { targets }));
}

export async function startRestore(hostId: number, project: string, snapshotId: string) {
  return run(await api.post(`${appPath(project)}/restore${query({ host_id: hostId })}`, { snapshot_id: snapshotId }));
}

export async function stopProject(project: string) {
  return run(await api.post(`${appPath(project)}/stop`));
}

export async function deleteSnapshot(id: string) {
  await api.del(`${base}/snapshots/${encodeURIComponent(id)}`);
}

export async function checkRestoreTo(snapshotId: string, signal?: AbortSignal) {
  const body = await api.get(`${base}/restore-to/check${query({ snapshot_id: snapshotId })}`, { signal });
  return read(
    'the restore check',
    shape<RestoreToCheck>({ ready: flag, snapshot: optional(readSnapshot), problems: strings, same: optional(flag) }),
    body,
  );
}

export async function restoreTo(snapshotId: string) {
  return run(await api.post(`${base}/restore-to`, { snapshot_id: snapshotId }));
}

export const activePhase = (phase: string) => phase === 'queued' || phase === 'running';
