import { describe, expect, it } from 'vitest';
import { joinCommand, joinURL } from './joinLine';

describe('joinURL', () => {
  it('prefers the https URL the node names over the address the page was opened at', () => {
    const token = { token: 't', expires_at: '', cluster_id: 'c' };
    expect(joinURL({ ...token, peer_url: 'https://10.0.0.1:8080' }, 'http://10.0.0.1:8080')).toBe('https://10.0.0.1:8080');
    expect(joinURL(token, 'https://a.example:8443')).toBe('https://a.example:8443');
  });
});

describe('joinCommand', () => {
  it('posts the token and this server as one JSON body, runnable as it stands', () => {
    const cmd = joinCommand('https://a.example:8443', 'ab'.repeat(32));
    const body = cmd.slice(cmd.indexOf("-d '") + 4, -1);
    expect(JSON.parse(body)).toEqual({
      peer_url: 'https://a.example:8443',
      token: 'ab'.repeat(32),
    });
    expect(cmd).toContain('http://127.0.0.1:8080/api/v1/setup/join-raft-cluster');
    // The server answers the shell in a sentence only when asked for text.
    expect(cmd).toContain("-H 'Accept: text/plain'");
  });
});
