import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { application, composeView, containerLogs, hostApplications, proxyDiscovery } from './docker';

const app = {
  project: 'shop/ä',
  host_id: 2,
  display_name: 'Shop',
  is_singleton: false,
  total_containers: 1,
  running_containers: 1,
  service_count: 1,
  containers: [{ id: 'abc', name: 'shop-web-1', image: 'x:1', state: 'running', status: 'Up', ports: null, created: '2026-01-01T00:00:00Z' }],
  stats: {},
  ports: null,
  updates_available: 1,
  patches_available: 0,
  major_updates_available: 0,
  public_url: 'https://shop.example.com',
};

describe('docker requests', () => {
  let paths: string[];
  let answer: unknown;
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

  it('asks the routes of the server, with the project as one path segment', async () => {
    answer = { applications: [app], docker_available: true };
    expect((await hostApplications(2)).applications[0].public_url).toBe('https://shop.example.com');
    answer = { application: app };
    expect((await application(2, 'shop/ä')).containers[0].ports).toBeNull();
    answer = { project: 'shop/ä', synthetic: 'name: shop', real_available: false };
    expect((await composeView(2, 'shop/ä')).real).toBeUndefined();
    answer = { available: false, logs: '', reason: 'gone', container: 'abc' };
    expect((await containerLogs(2, 'shop/ä', '', 200)).reason).toBe('gone');
    answer = { default_dirs: ['/etc/traefik/dynamic'], nginx_default_dirs: [], dirs: null, routes: null, nginx_dirs: null, nginx_routes: null };
    expect((await proxyDiscovery()).routes ?? []).toEqual([]);
    expect(paths).toEqual([
      '/api/v1/applications?host_id=2',
      '/api/v1/applications/shop%2F%C3%A4?host_id=2',
      '/api/v1/applications/shop%2F%C3%A4/compose?host_id=2',
      '/api/v1/applications/shop%2F%C3%A4/logs?host_id=2&tail=200',
      '/api/v1/docker/traefik-discovery',
    ]);
  });

  it('names the member that does not fit', async () => {
    answer = { applications: [{ ...app, total_containers: 'many' }], docker_available: true };
    await expect(hostApplications(1)).rejects.toThrow(/total_containers/);
  });
});
