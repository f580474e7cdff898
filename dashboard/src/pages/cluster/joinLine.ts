import type { JoinToken } from '../../api';

// The URL a new server joins through: the one this node names (https when it serves TLS), else the
// address this page was opened at.
export function joinURL(token: JoinToken, origin: string): string {
  return token.peer_url || origin;
}

// What a new server is told to run: it joins this cluster through its own setup endpoint. It
// names no address of its own: the new server takes the one its setup wizard would suggest, so
// that the line runs as it is copied.
export function joinCommand(origin: string, token: string): string {
  const body = JSON.stringify({ peer_url: origin, token });
  // Sent to the new server's own loopback address: the token never crosses the network in the
  // clear, and the new server checks this node against the authority the token names. It answers
  // a shell in a sentence (Accept), not in the JSON the wizard reads.
  return `curl -X POST http://127.0.0.1:8080/api/v1/setup/join-raft-cluster -H 'Content-Type: application/json' -H 'Accept: text/plain' -d '${body}'`;
}
