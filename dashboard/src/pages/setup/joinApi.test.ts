import { describe, expect, it } from 'vitest';
import { ApiError } from '../../api/client';
import { hostPortOf, inSync, joinErrorText } from './joinApi';

describe('the wizard join helpers', () => {
  it('finds the address to check in a node URL', () => {
    const cases: [string, string][] = [
      ['http://10.0.0.5:8080/', '10.0.0.5:8080'],
      [' https://node.example ', 'node.example:443'],
      ['http://node.example/setup', 'node.example:80'],
      ['10.0.0.5:8080', ''],
      ['ftp://node.example', ''],
      ['', ''],
    ];
    for (const [url, want] of cases) expect(hostPortOf(url), url).toBe(want);
  });

  it('shows the member refusal the server passes on', () => {
    const refused = new ApiError(502, 'peer returned 401 Unauthorized', 'peer_rejected', {
      error: 'peer returned 401 Unauthorized',
      detail: '{"error":"unknown join token"}',
    });
    expect(joinErrorText(refused)).toBe('peer returned 401 Unauthorized ({"error":"unknown join token"})');
    expect(joinErrorText(new ApiError(400, 'peer_url is required', 'validation_error', {}))).toBe('peer_url is required');
  });

  it('counts a node in sync only once it has applied what the cluster committed', () => {
    const base = { enabled: true, applied_index: 5, commit_index: 5, last_index: 5 };
    expect(inSync(base)).toBe(true);
    expect(inSync({ ...base, applied_index: 4 })).toBe(false);
    expect(inSync({ ...base, applied_index: 0, commit_index: 0 })).toBe(false);
    expect(inSync({ ...base, enabled: false })).toBe(false);
  });
});
