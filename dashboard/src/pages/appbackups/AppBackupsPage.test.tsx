import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Plan, Run } from '../../api/appbackup';
import { PlanView, RunList, repoBody, updateTargets } from './AppBackupsPage';

describe('the repository form', () => {
  it("sends only the chosen backend's fields, the port as a number and secrets as typed", () => {
    const cases: [Record<string, string>, Record<string, unknown>][] = [
      [
        { backend: 'local', path: ' /srv/backups ', host: 'left.over', password: ' pass word ' },
        { backend: 'local', path: '/srv/backups', password: ' pass word ' },
      ],
      [
        { backend: 'sftp', host: 'nas', port: '2222', user: 'bk', remote_path: '', ssh_private_key: 'KEY\n', path: '/x' },
        { backend: 'sftp', host: 'nas', port: 2222, user: 'bk', ssh_private_key: 'KEY\n' },
      ],
      [
        { backend: 's3', endpoint: 'https://s3.test', bucket: 'b', s3_secret_key: 'sec', password: '   ' },
        { backend: 's3', endpoint: 'https://s3.test', bucket: 'b', s3_secret_key: 'sec' },
      ],
    ];
    for (const [fields, want] of cases) expect(repoBody(fields)).toEqual(want);
  });
});

describe('the update dialog', () => {
  it('moves each picked service to the tag of its own repository and leaves the others', () => {
    const service = (name: string, image: string, repo: string) => ({
      service: name,
      image,
      repo,
      tag: '',
      containers: [],
      update_available: false,
    });
    const targets = updateTargets(
      [service('web', 'registry.local:5000/shop/web:1.2', 'registry.local:5000/shop/web'), service('db', 'postgres:15', 'postgres')],
      { web: '1.3' },
    );
    expect(targets).toEqual([
      { service: 'web', current_image: 'registry.local:5000/shop/web:1.2', target_image: 'registry.local:5000/shop/web:1.3' },
    ]);
  });
});

describe('a plan and its runs', () => {
  it("shows why the system will not act, and each run's phase with its progress and error", () => {
    const plan: Plan = {
      project: 'shop',
      host_id: 2,
      local: false,
      compose_files: ['/srv/shop/compose.yml'],
      project_dir: '/srv/shop',
      paths: [{ kind: 'volume', name: 'shop_data', source: '/var/lib/docker/volumes/shop_data/_data', services: ['db', 'web'], size: 2048 }],
      services: [],
      total_size: 2048,
      blocked: 'this application runs on another node; open that node’s dashboard to act on it',
    };
    const html = renderToStaticMarkup(<PlanView plan={plan} />);
    expect(html).toContain('class="notice warn"');
    expect(html).toContain('runs on another node');
    expect(html).toContain('<code>shop_data</code>');
    expect(html).toContain('db, web');

    const run = (over: Partial<Run>): Run => ({
      id: 1,
      job_id: 'a1',
      host_id: 1,
      project: 'shop',
      kind: 'backup',
      phase: 'queued',
      started_at: '2026-12-15T10:00:00Z',
      finished_at: '0001-01-01T00:00:00Z',
      ...over,
    });
    const runs = renderToStaticMarkup(
      <RunList
        runs={[
          run({ job_id: 'a3', kind: 'restore_to', phase: 'running', message: 'restore unpacking snapshot 1a2b3c4d' }),
          run({ job_id: 'a2', phase: 'failed', message: 'snapshot saving', error: 'helper container failed: disk full' }),
          run({ job_id: 'a1', phase: 'succeeded', snapshot_id: '1a2b3c4d5e6f' }),
        ]}
      />,
    );
    expect(runs).toContain('phase-running');
    expect(runs).toContain('restore to');
    expect(runs).toContain('restore unpacking snapshot 1a2b3c4d');
    expect(runs).toContain('snapshot saving\nhelper container failed: disk full');
    expect(runs).toContain('snapshot 1a2b3c4d');
    expect(runs).toContain('status-dot down');
  });
});
