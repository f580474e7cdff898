import type { NetBirdBadge } from '../../api';
import { Link, StatusDot } from '../../components/ui';

const dots: Record<string, 'ok' | 'warn' | 'down'> = { ok: 'ok', outdated: 'warn', relayed: 'warn', offline: 'down' };

// A machine's mesh peer and its state, as a machine card shows it.
export function NetBirdState({ badge }: { badge: NetBirdBadge }) {
  return (
    <span className="netbird-badge">
      <StatusDot state={dots[badge.state] ?? 'idle'} label={`NetBird ${badge.state}`} />{' '}
      <Link to="/netbird">{badge.peer_name || 'peer'}</Link> <code className="small">{badge.ip}</code>{' '}
      <span className="muted small">{badge.state}</span>
    </span>
  );
}
