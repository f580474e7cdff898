// Connecting the NetBird account, for administrators.
import { api } from './client';
import { list, measure, read, shape, str } from './guards';
import type { Connector } from './connectors';

export interface NetBirdForm {
  endpoint: string;
  secret: string;
  signal?: string;
  stun?: string;
  relays?: string[];
}

export interface NetBirdMatchedHost {
  host_id: number;
  host_name: string;
  peer_name: string;
  by: string;
}

export interface NetBirdPreview {
  peers: number;
  peers_online: number;
  networks: number;
  groups: number;
  reverse_proxy_services: number;
  matched_hosts: NetBirdMatchedHost[];
}

const readPreview = shape<NetBirdPreview>({
  peers: measure,
  peers_online: measure,
  networks: measure,
  groups: measure,
  reverse_proxy_services: measure,
  matched_hosts: list(
    shape<NetBirdMatchedHost>({ host_id: measure, host_name: str, peer_name: str, by: str }),
  ),
});

export async function testNetBird(form: NetBirdForm): Promise<NetBirdPreview> {
  return read('the NetBird test', shape({ preview: readPreview }), await api.post('/api/v1/connectors/netbird/test', form))
    .preview;
}

// Answers the saved row's fingerprint and the preview; the row itself shows in the list.
export async function createNetBird(form: NetBirdForm): Promise<{ connector: Pick<Connector, 'fingerprint'>; preview: NetBirdPreview }> {
  return read(
    'the NetBird connector',
    shape({ connector: shape<Pick<Connector, 'fingerprint'>>({ fingerprint: str }), preview: readPreview }),
    await api.post('/api/v1/connectors/netbird', form),
  );
}
