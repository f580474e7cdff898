import { describe, expect, it } from 'vitest';
import { joinCommand } from './ClusterSection';

describe('joinCommand', () => {
  it('posts the token, this server and the new node Raft address as one JSON body', () => {
    const cmd = joinCommand('https://a.example:8443', 'ab'.repeat(32));
    const body = cmd.slice(cmd.indexOf("-d '") + 4, -1);
    expect(JSON.parse(body)).toEqual({
      peer_url: 'https://a.example:8443',
      token: 'ab'.repeat(32),
      advertise_addr: 'NEW-NODE-IP:7000',
    });
    expect(cmd).toContain('/api/v1/setup/join-raft-cluster');
  });
});
