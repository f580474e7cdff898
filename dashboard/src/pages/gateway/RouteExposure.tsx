import type { ExposureFields } from '../../api/gateway-exposure';
import './route-exposure.css';

// The exposure choice of an http route and, when NetBird publishes it, the NetBird options. The
// password and PIN fields start empty: what is stored is never shown, only that it exists.
export function RouteExposureFields({ value, onChange }: { value: ExposureFields; onChange: (f: ExposureFields) => void }) {
  const set =
    (k: keyof ExposureFields) =>
    (e: { target: { value: string; checked?: boolean; type?: string } }) =>
      onChange({ ...value, [k]: e.target.type === 'checkbox' ? Boolean(e.target.checked) : e.target.value });
  const f = value;
  return (
    <fieldset className="gateway-exposure">
      <legend>Exposure</legend>
      <label>
        Published by
        <select aria-label="Exposure" value={f.exposure} onChange={set('exposure')}>
          <option value="gateway">the gateway only</option>
          <option value="netbird">NetBird's reverse proxy only</option>
          <option value="both">both</option>
        </select>
      </label>
      {f.exposure !== 'gateway' && (
        <>
          <label>
            NetBird mode
            <select aria-label="NetBird mode" value={f.mode} onChange={set('mode')}>
              <option value="http">http</option>
              <option value="tcp">tcp — the whole port</option>
            </select>
          </label>
          <label>
            Sign-in
            <select aria-label="NetBird auth" value={f.auth} onChange={set('auth')}>
              <option value="none">none</option>
              <option value="sso">SSO</option>
              <option value="password">password</option>
              <option value="pin">PIN</option>
            </select>
          </label>
          {f.auth === 'sso' && (
            <label>
              SSO groups
              <input aria-label="SSO groups" value={f.sso_groups} onChange={set('sso_groups')} placeholder="ops, dev" />
            </label>
          )}
          {f.auth === 'password' && (
            <label>
              Password
              <input
                aria-label="NetBird password"
                type="password"
                autoComplete="new-password"
                value={f.password}
                onChange={set('password')}
                placeholder={f.has_password ? 'stored — leave empty to keep it' : ''}
              />
            </label>
          )}
          {f.auth === 'pin' && (
            <label>
              PIN
              <input
                aria-label="NetBird PIN"
                type="password"
                inputMode="numeric"
                autoComplete="new-password"
                value={f.pin}
                onChange={set('pin')}
                placeholder={f.has_pin ? 'stored — leave empty to keep it' : '4 to 12 digits'}
              />
            </label>
          )}
          <label>
            CrowdSec
            <select aria-label="CrowdSec" value={f.crowdsec} onChange={set('crowdsec')}>
              <option value="enforce">enforce</option>
              <option value="off">off</option>
            </select>
          </label>
          <label>
            Proxy cluster
            <input aria-label="Proxy cluster" value={f.proxy_cluster} onChange={set('proxy_cluster')} placeholder="the account's default" />
          </label>
          <label>
            Publish instead
            <select aria-label="NetBird target type" value={f.target_type} onChange={set('target_type')}>
              <option value="">the target found for the route</option>
              <option value="subnet">a subnet resource</option>
              <option value="host">a host resource</option>
              <option value="peer">a peer</option>
            </select>
          </label>
          {f.target_type !== '' && (
            <label>
              NetBird object id
              <input aria-label="NetBird target id" value={f.target_id} onChange={set('target_id')} />
            </label>
          )}
          <label className="check">
            <input type="checkbox" aria-label="Pass Host header" checked={f.pass_host_header} onChange={set('pass_host_header')} />
            Pass the client's Host header upstream
          </label>
        </>
      )}
    </fieldset>
  );
}
