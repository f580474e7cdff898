import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getProxyLog, getProxyView } from './gateway-proxy';

describe('the gateway proxy view', () => {
  let answer: unknown;
  let paths: string[];
  beforeEach(() => {
    paths = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (input: RequestInfo | URL) => {
        paths.push(String(input));
        return Response.json(answer);
      }),
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it('tells a node without a health report from one whose proxy is down', async () => {
    const config = { enabled: true, mode: 'managed', node_mac: 'aa', acme_enabled: true, acme_email: 'ops@example.com' };
    answer = { config, routes: [], status: { is_gateway_node: false, route_count: 0 }, capabilities: {} };
    const elsewhere = await getProxyView();
    expect(elsewhere.traefik_healthy).toBeUndefined();
    expect(elsewhere.controller).toBeNull();
    expect(elsewhere.acme_email).toBe('ops@example.com');

    answer = {
      config,
      routes: [],
      status: {
        is_gateway_node: true,
        mode: 'managed',
        route_count: 1,
        traefik_healthy: false,
        controller: { generation: 4, phase: 'error', error: 'port 443 in use' },
      },
      capabilities: {},
    };
    const down = await getProxyView();
    expect(down.traefik_healthy).toBe(false);
    expect(down.controller).toMatchObject({ generation: 4, phase: 'error', error: 'port 443 in use', message: '' });
  });

  it('reads the log with the reason the server gives instead of lines', async () => {
    answer = { logs: '', error: 'external mode: Traefik is operated outside keldra; check its own logs' };
    expect((await getProxyLog(100)).error).toMatch(/external mode/);
    expect(paths).toEqual(['/api/v1/gateway/logs?tail=100']);
  });
});
