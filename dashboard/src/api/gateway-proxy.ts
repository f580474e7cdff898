// The proxy behind the gateway, as the gateway node sees it: the deployment controller's word on
// the Traefik unit, Traefik's health, its recent log lines and the certificate store.
import { api } from './client';
import { flag, nullable, num, optional, or, read, shape, str } from './guards';

export interface ProxyUnit {
  generation: number;
  phase: string;
  message: string;
  error: string;
  updated_at: string;
}

export interface ProxyView {
  is_gateway_node: boolean;
  mode: string;
  last_error: string;
  // Absent where this node does not run the proxy (another node, external mode, no controller).
  traefik_healthy: boolean | undefined;
  traefik_detail: string;
  controller: ProxyUnit | null;
  acme_enabled: boolean;
  acme_email: string;
}

const bool = or(flag, false);
const generation = or(num, 0);

const readView = shape({
  config: shape({ acme_enabled: bool, acme_email: str }),
  status: shape({
    is_gateway_node: bool,
    mode: str,
    last_error: str,
    traefik_healthy: optional(flag),
    traefik_detail: str,
    controller: nullable(
      shape<ProxyUnit>({ generation, phase: str, message: str, error: str, updated_at: str }),
    ),
  }),
});

export async function getProxyView(signal?: AbortSignal): Promise<ProxyView> {
  const { config, status } = read('the gateway', readView, await api.get('/api/v1/gateway', { signal }));
  return {
    is_gateway_node: status.is_gateway_node,
    mode: status.mode,
    last_error: status.last_error,
    traefik_healthy: status.traefik_healthy,
    traefik_detail: status.traefik_detail,
    controller: status.controller,
    acme_enabled: config.acme_enabled,
    acme_email: config.acme_email,
  };
}

// Whether a sealed copy of the gateway node's certificate store has reached this node.
export async function getCertsReplicated(signal?: AbortSignal): Promise<boolean> {
  const answer = await api.get('/api/v1/gateway/preflight', { signal });
  return read('the gateway preflight', shape({ certs_replicated: bool }), answer).certs_replicated;
}

// The log answers 200 with an `error` beside what could be read.
export async function getProxyLog(tail: number, signal?: AbortSignal): Promise<{ logs: string; error: string }> {
  const answer = await api.get(`/api/v1/gateway/logs?tail=${tail}`, { signal });
  return read('the Traefik log', shape({ logs: str, error: str }), answer);
}
