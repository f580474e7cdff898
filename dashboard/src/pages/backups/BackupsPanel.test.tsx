import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { PBSDetail } from '../../api';
import { BackupsView } from './BackupsPanel';

const detail = (over: Partial<PBSDetail>): PBSDetail => ({
  host_id: 2,
  datastores: [],
  groups: [],
  backups: { running_tasks: 0, recent_tasks: [] },
  updated_at: '2026-12-14T10:00:00Z',
  ...over,
});

describe('BackupsView', () => {
  it('shows a datastore of 0 bytes without a usage figure', () => {
    const html = renderToStaticMarkup(
      <BackupsView
        detail={detail({
          datastores: [
            { store: 'main', total: 1000, used: 250, avail: 750, usage_percent: 25 },
            { store: 'new', total: 0, used: 0, avail: 0, usage_percent: 0, error: 'not mounted' },
          ],
        })}
      />,
    );
    expect(html).toContain('aria-valuenow="25"');
    expect(html).toContain('size unknown');
    expect(html).toContain('not mounted');
    expect(html).not.toContain('NaN');
  });

  it('puts a failed task up front and marks each task by its state', () => {
    const html = renderToStaticMarkup(
      <BackupsView
        detail={detail({
          backups: {
            last_error_at: 900,
            last_error: 'ERROR: backup write data failed',
            running_tasks: 1,
            recent_tasks: [
              { type: 'backup', start_time: 1100, status: 'running' },
              { type: 'garbage_collection', id: 'main', start_time: 1000, status: 'OK' },
              { type: 'verify', start_time: 900, status: 'some new state' },
            ],
          },
        })}
      />,
    );
    expect(html).toContain('class="notice warn"');
    expect(html).toContain('ERROR: backup write data failed');
    expect(html).toContain('<li class="running">');
    expect(html).toContain('<li class="ok">');
    expect(html).toContain('<li class="failed">');
    expect(html).toContain('garbage collection');
  });

  it('names a group after its newest snapshot, else by type and id', () => {
    const html = renderToStaticMarkup(
      <BackupsView
        detail={detail({
          groups: [
            { datastore: 'main', backup_type: 'vm', backup_id: '100', name: 'web', last_backup: 5, last_size: 2048, count: 3 },
            { datastore: 'main', backup_type: 'ct', backup_id: '101', count: 1 },
          ],
        })}
      />,
    );
    expect(html).toContain('<strong>web</strong>');
    expect(html).toContain('<strong>ct/101</strong>');
  });
});
