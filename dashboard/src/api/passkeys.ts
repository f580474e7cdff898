// Passkeys: the server's WebAuthn ceremonies, and the browser's side of them. Byte values
// travel as unpadded base64url in both directions.
import { api } from './client';
import { flag, list, num, optional, read, shape, str, text } from './guards';
import { readUser } from './auth';
import type { User } from './types';

export interface Passkey {
  id: number;
  credential_id: string;
  name: string;
  rp_id: string;
  created_at: string;
  last_used_at: string;
}

export interface PasskeyStatus {
  available: boolean;
  rp_id?: string;
  reason?: string;
}

const readPasskey = shape<Passkey>({
  id: num,
  credential_id: text,
  name: str,
  rp_id: str,
  created_at: str,
  last_used_at: str,
});
const readStatus = shape<PasskeyStatus>({ available: flag, rp_id: optional(text), reason: optional(text) });
const readList = shape<{ passkeys: Passkey[] }>({ passkeys: list(readPasskey) });
const readAdded = shape<{ passkey: Passkey }>({ passkey: readPasskey });
const readSignedIn = shape<{ data: { user: User } }>({ data: shape<{ user: User }>({ user: readUser }) });

interface Begun {
  session: string;
  options: { publicKey: Record<string, unknown> };
}

export function toBase64url(bytes: ArrayBuffer): string {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64url(text: string): ArrayBuffer {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(b64 + '==='.slice((b64.length + 3) % 4));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

type Descriptor = { type: string; id: string; transports?: string[] };

function creationOptions(pk: Record<string, unknown>): PublicKeyCredentialCreationOptions {
  const user = pk.user as { id: string; name: string; displayName: string };
  return {
    ...(pk as unknown as PublicKeyCredentialCreationOptions),
    challenge: fromBase64url(pk.challenge as string),
    user: { ...user, id: fromBase64url(user.id) },
    excludeCredentials: ((pk.excludeCredentials as Descriptor[] | undefined) ?? []).map((d) => ({
      ...d,
      type: 'public-key',
      id: fromBase64url(d.id),
      transports: d.transports as AuthenticatorTransport[] | undefined,
    })),
  };
}

// The PublicKeyCredential as JSON, with the ceremony's own response members.
function credentialJSON(cred: PublicKeyCredential, response: Record<string, unknown>) {
  return {
    id: cred.id,
    rawId: toBase64url(cred.rawId),
    type: cred.type,
    response,
    clientExtensionResults: cred.getClientExtensionResults(),
  };
}

function requestOptions(pk: Record<string, unknown>): PublicKeyCredentialRequestOptions {
  return { ...(pk as unknown as PublicKeyCredentialRequestOptions), challenge: fromBase64url(pk.challenge as string) };
}

// The browser offers passkeys only to pages in a secure context (HTTPS, or localhost).
export function browserSupportsPasskeys(): boolean {
  return typeof window !== 'undefined' && window.isSecureContext && typeof window.PublicKeyCredential === 'function';
}

// Whether the browser can offer passkeys in the e-mail field's autofill.
export async function conditionalSignInAvailable(): Promise<boolean> {
  if (!browserSupportsPasskeys()) return false;
  const check = (PublicKeyCredential as unknown as { isConditionalMediationAvailable?: () => Promise<boolean> })
    .isConditionalMediationAvailable;
  return check ? check().catch(() => false) : false;
}

export async function passkeyStatus(): Promise<PasskeyStatus> {
  return read('the passkey status', readStatus, await api.get('/api/v1/auth/passkey/status', { redirectOnSessionEnd: false }));
}

export async function listPasskeys(): Promise<Passkey[]> {
  return read('your passkeys', readList, await api.get('/api/v1/auth/passkeys')).passkeys;
}

export async function deletePasskey(credentialId: string): Promise<void> {
  await api.del(`/api/v1/auth/passkeys/${encodeURIComponent(credentialId)}`);
}

// Makes a passkey on this device for the signed-in account and stores it under the name.
export async function registerPasskey(name: string): Promise<Passkey> {
  const begun = (await api.post('/api/v1/auth/passkey/register/begin', { name })) as Begun;
  const cred = (await navigator.credentials.create({
    publicKey: creationOptions(begun.options.publicKey),
  })) as PublicKeyCredential | null;
  if (!cred) throw new Error('No passkey was made.');
  const resp = cred.response as AuthenticatorAttestationResponse;
  const body = credentialJSON(cred, {
    clientDataJSON: toBase64url(resp.clientDataJSON),
    attestationObject: toBase64url(resp.attestationObject),
    transports: typeof resp.getTransports === 'function' ? resp.getTransports() : [],
  });
  const path = `/api/v1/auth/passkey/register/finish?session=${encodeURIComponent(begun.session)}`;
  return read('the new passkey', readAdded, await api.post(path, body)).passkey;
}

// Signs in with a passkey the browser offers. Conditional: wait for the user to pick one from
// the e-mail field's autofill instead of opening the browser's dialog.
export async function signInWithPasskey(opts: { conditional?: boolean; signal?: AbortSignal } = {}): Promise<User> {
  const begun = (await api.post('/api/v1/auth/passkey/login/begin', undefined, {
    redirectOnSessionEnd: false,
  })) as Begun;
  const cred = (await navigator.credentials.get({
    publicKey: requestOptions(begun.options.publicKey),
    signal: opts.signal,
    ...(opts.conditional ? { mediation: 'conditional' as CredentialMediationRequirement } : {}),
  })) as PublicKeyCredential | null;
  if (!cred) throw new Error('No passkey was chosen.');
  const resp = cred.response as AuthenticatorAssertionResponse;
  const body = credentialJSON(cred, {
    clientDataJSON: toBase64url(resp.clientDataJSON),
    authenticatorData: toBase64url(resp.authenticatorData),
    signature: toBase64url(resp.signature),
    userHandle: resp.userHandle ? toBase64url(resp.userHandle) : '',
  });
  const path = `/api/v1/auth/passkey/login/finish?session=${encodeURIComponent(begun.session)}`;
  return read('the sign-in', readSignedIn, await api.post(path, body, { redirectOnSessionEnd: false })).data.user;
}
