import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ComposeView } from '../../api/docker';
import { ComposeSource } from './ApplicationPage';

const view = (over: Partial<ComposeView>): ComposeView => ({
  project: 'keldra',
  synthetic: '# Reconstructed from running container metadata',
  real_available: false,
  ...over,
});

describe('ComposeSource', () => {
  it.each([
    ['files read', view({ real_available: true, real: 'services: {}\n', config_files: ['/srv/keldra/docker-compose.yml'] }), ''],
    ['named files unreadable', view({ config_files: ['/srv/keldra/docker-compose.yml'] }), 'None of these compose files could be read: /srv/keldra/docker-compose.yml'],
    ['nothing read', view({}), 'no compose file was read'],
  ])('says what the server read: %s', (_, v, said) => {
    const html = renderToStaticMarkup(<ComposeSource view={v} />);
    if (said === '') expect(html).toBe('');
    else expect(html).toContain(said);
  });
});
