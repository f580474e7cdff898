import { describe, expect, it } from 'vitest';
import { ApiError } from '../../api/client';
import { joinCommand } from '../cluster/joinLine';
import { hostPortOf, inSync, joinErrorText, parseJoinInput } from './joinApi';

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
    // The member's JSON answer becomes its sentence; nothing of the JSON is shown.
    expect(joinErrorText(refused)).toBe('Peer returned 401 Unauthorized. Unknown join token.');
    expect(joinErrorText(new ApiError(400, 'peer_url is required', 'validation_error', {}))).toBe('Peer_url is required.');
    expect(joinErrorText(new ApiError(502, 'the token was not sent', 'x', { detail: 'the token was not sent' }))).toBe(
      'The token was not sent.',
    );
    // The leader's own refusal, passed on with its code: its reason, both releases named.
    const newer = new ApiError(409, 'the cluster runs v1.0.0, this machine v1.1.0: update the cluster\'s nodes (a) to v1.1.0 first', 'mixed_versions', {
      code: 'mixed_versions',
      error: 'the cluster runs v1.0.0, this machine v1.1.0: update the cluster\'s nodes (a) to v1.1.0 first',
      cluster_version: 'v1.0.0',
      version: 'v1.1.0',
    });
    expect(joinErrorText(newer)).toBe('The cluster runs v1.0.0, this machine v1.1.0: update the cluster\'s nodes (a) to v1.1.0 first.');
  });

  it('takes the URL and the token from the line Add machine shows, or either on its own', () => {
    const token = 'ab'.repeat(32) + '.' + 'cd'.repeat(32);
    const cases: [string, { peer_url?: string; token?: string }][] = [
      [joinCommand('https://10.0.0.1:8080', token), { peer_url: 'https://10.0.0.1:8080', token }],
      [`  ${joinCommand('https://a.example:8443', token)}\n`, { peer_url: 'https://a.example:8443', token }],
      [JSON.stringify({ peer_url: 'https://b:8080', token: 't' }), { peer_url: 'https://b:8080', token: 't' }],
      ['https://10.0.0.1:8080', { peer_url: 'https://10.0.0.1:8080' }],
      ["curl -d '{not json}'", {}],
      ['just words', {}],
    ];
    for (const [text, want] of cases) expect(parseJoinInput(text), text).toEqual(want);
  });

  it('counts a node in sync only once it has applied what the cluster committed', () => {
    const base = { enabled: true, applied_index: 5, commit_index: 5, last_index: 5 };
    expect(inSync(base)).toBe(true);
    expect(inSync({ ...base, applied_index: 4 })).toBe(false);
    expect(inSync({ ...base, applied_index: 0, commit_index: 0 })).toBe(false);
    expect(inSync({ ...base, enabled: false })).toBe(false);
  });
});
