// Proxmox Backup Server connectors and the backup detail of a backup-server machine.
import { api } from './client';
import { list, measure, optional, read, shape, str, text } from './guards';
import { readOne, readPreview, type Connector, type ConnectorPreview, type ProxmoxForm } from './connectors';

export interface PBSDatastore {
  store: string;
  total: number;
  used: number;
  avail: number;
  usage_percent: number;
  error?: string;
}

export interface PBSGroup {
  datastore: string;
  backup_type: string;
  backup_id: string;
  name?: string;
  last_backup?: number;
  last_size?: number;
  count: number;
}

export interface PBSTask {
  type: string;
  id?: string;
  start_time: number;
  status: string;
}

export interface PBSBackups {
  last_backup_at?: number;
  last_error_at?: number;
  last_error?: string;
  running_tasks: number;
  recent_tasks: PBSTask[];
}

export interface PBSDetail {
  host_id: number;
  datastores: PBSDatastore[];
  groups: PBSGroup[];
  backups: PBSBackups;
  updated_at: string;
}

const readDetail = shape<PBSDetail>({
  host_id: measure,
  datastores: list(
    shape<PBSDatastore>({
      store: str,
      total: measure,
      used: measure,
      avail: measure,
      usage_percent: measure,
      error: optional(text),
    }),
  ),
  groups: list(
    shape<PBSGroup>({
      datastore: str,
      backup_type: str,
      backup_id: str,
      name: optional(text),
      last_backup: optional(measure),
      last_size: optional(measure),
      count: measure,
    }),
  ),
  backups: shape<PBSBackups>({
    last_backup_at: optional(measure),
    last_error_at: optional(measure),
    last_error: optional(text),
    running_tasks: measure,
    recent_tasks: list(shape<PBSTask>({ type: str, id: optional(text), start_time: measure, status: str })),
  }),
  updated_at: str,
});

export async function getBackupDetail(hostId: number, signal?: AbortSignal): Promise<PBSDetail> {
  return read('the backup detail', readDetail, await api.get(`/api/v1/pbs?host_id=${hostId}`, { signal }));
}

export async function testBackupServer(form: ProxmoxForm): Promise<ConnectorPreview> {
  return read('the connection test', readPreview, await api.post('/api/v1/connectors/pbs/test', form)).preview;
}

export async function createBackupServer(form: ProxmoxForm): Promise<Connector> {
  return read('the new connector', readOne, await api.post('/api/v1/connectors/pbs', form)).connector;
}
