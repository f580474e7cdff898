// Importing proxy configuration into the gateway: a Traefik dynamic file or a native import
// document, previewed by a dry run and then applied. The server checks the whole document before
// it writes anything, so a refused request leaves every route as it was.
import { api } from './client';
import { flag, list, num, or, read, shape, str } from './guards';

export interface ImportRouteOutcome {
  index: number;
  label: string;
  // "created", "updated", "failed", or "skipped" when another request was refused.
  action: string;
  route_id: string;
  error: string;
}

export interface ImportOutcome {
  format: string;
  dry_run: boolean;
  ok: boolean;
  error: string;
  warnings: string[];
  config: string;
  routes: ImportRouteOutcome[];
  created: number;
  updated: number;
  failed: number;
}

const count = or(num, 0);

const readOutcome = shape<ImportOutcome>({
  format: str,
  dry_run: or(flag, false),
  ok: or(flag, false),
  error: str,
  warnings: list(str),
  config: str,
  routes: list(shape<ImportRouteOutcome>({ index: count, label: str, action: str, route_id: str, error: str })),
  created: count,
  updated: count,
  failed: count,
});

export async function importGatewayConfig(yaml: string, dryRun: boolean): Promise<ImportOutcome> {
  const answer = await api.post('/api/v1/gateway/import', { yaml, dry_run: dryRun });
  return read('the import result', readOutcome, answer);
}
