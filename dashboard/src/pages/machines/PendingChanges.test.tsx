import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ChangedFields } from './PendingChanges';

describe('ChangedFields', () => {
  it('lists each changed field with its old and new value', () => {
    const html = renderToStaticMarkup(
      <ChangedFields
        changes={[
          { field: 'name', old: 'web-vm', new: 'web-vm-2' },
          { field: 'mac_address', old: '', new: 'aa:bb:cc:dd:ee:02' },
        ]}
      />,
    );
    expect(html).toContain('<th>Name</th>');
    expect(html).toContain('<code>web-vm-2</code>');
    expect(html).toContain('<th>MAC address</th>');
    expect(html).toContain('<code>–</code>');
  });

  // The server answers `changes: null` for a row whose stored list cannot be read.
  it.each([[null], [[]]])('says so when the server sends no list (%j)', (changes) => {
    const html = renderToStaticMarkup(<ChangedFields changes={changes} />);
    expect(html).not.toContain('<table');
    expect(html).toContain('no readable list');
  });
});
