// NetBird publishing: each gateway route's NetBird exposure and publishing state, the NetBird
// account's reverse-proxy services with adoption and release, and the target check.
import { api } from './client';
import { flag, list, nullable, num, or, read, shape, str } from './guards';

export interface NetBirdTargetView {
  type: string;
  id: string;
  label: string;
}

export interface RoutePublishing {
  route_id: string;
  name: string;
  domain: string;
  exposure: string;
  state: {
    service_id: string;
    name: string;
    status: string;
    error: string;
    listen_port: number;
    target: NetBirdTargetView | null;
  } | null;
}

export interface NetBirdServiceTarget {
  type: string;
  id: string;
  host: string;
  port: number;
  label: string;
}

export interface NetBirdService {
  id: string;
  name: string;
  domain: string;
  mode: string;
  listen_port: number;
  targets: NetBirdServiceTarget[];
  auth: string;
  enabled: boolean;
  status: string;
  managed: boolean;
  route_id: string | null;
  managed_elsewhere: boolean;
  refused: boolean;
  reason: string;
}

export interface NetBirdServices {
  services: NetBirdService[];
  configured: boolean;
}

const count = or(num, 0);
const bool = or(flag, false);
const readTarget = shape<NetBirdTargetView>({ type: str, id: str, label: str });

const readPublishing = shape<RoutePublishing>({
  route_id: str,
  name: str,
  domain: str,
  exposure: str,
  state: nullable(
    shape({
      service_id: str,
      name: str,
      status: str,
      error: str,
      listen_port: count,
      target: nullable(readTarget),
    }),
  ),
});

// What publishing says of the routes of the gateway overview (its answer carries each route's
// `exposure` and `netbird_state` beside the members the gateway page reads).
export function publishingOf(routes: readonly object[]): RoutePublishing[] {
  return routes.map((r) => {
    const o = r as Record<string, unknown>;
    return read('a route', readPublishing, { ...o, state: o.netbird_state ?? null });
  });
}

export async function getNetBirdServices(signal?: AbortSignal): Promise<NetBirdServices> {
  const answer = await api.get('/api/v1/gateway/netbird-services', { signal });
  return read(
    'the NetBird services',
    shape<NetBirdServices>({
      services: list(
        shape<NetBirdService>({
          id: str,
          name: str,
          domain: str,
          mode: str,
          listen_port: count,
          targets: list(shape<NetBirdServiceTarget>({ type: str, id: str, host: str, port: count, label: str })),
          auth: str,
          enabled: bool,
          status: str,
          managed: bool,
          route_id: nullable(str),
          managed_elsewhere: bool,
          refused: bool,
          reason: str,
        }),
      ),
      configured: bool,
    }),
    answer,
  );
}

export async function adoptNetBirdService(id: string, rename: boolean): Promise<void> {
  await api.post(`/api/v1/gateway/netbird-services/${encodeURIComponent(id)}/adopt`, { rename });
}

export async function releaseNetBirdRoute(routeId: string): Promise<void> {
  await api.post(`/api/v1/gateway/routes/${encodeURIComponent(routeId)}/netbird-release`, {});
}
