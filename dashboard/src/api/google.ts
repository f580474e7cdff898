// Google sign-in: which flows this server offers, the device flow's calls, and the administrator's
// settings. The web flow is a plain navigation to the start address.
import { api, query } from './client';
import { flag, num, read, shape, str, text } from './guards';

export interface GoogleStatus {
  redirect: boolean;
  device: boolean;
  enabled: boolean;
}

export interface GoogleConfig {
  client_id: string;
  has_client_secret: boolean;
  device_client_id: string;
  has_device_client_secret: boolean;
  redirect_path: string;
  redirect_available: boolean;
  device_available: boolean;
}

export interface GoogleConfigChange {
  client_id?: string;
  client_secret?: string;
  device_client_id?: string;
  device_client_secret?: string;
  clear?: boolean;
}

export interface DeviceSignIn {
  session: string;
  user_code: string;
  verification_url: string;
  interval: number;
  expires_in: number;
}

const readStatus = shape<GoogleStatus>({ redirect: flag, device: flag, enabled: flag });
const readConfig = shape<GoogleConfig>({
  client_id: str,
  has_client_secret: flag,
  device_client_id: str,
  has_device_client_secret: flag,
  redirect_path: text,
  redirect_available: flag,
  device_available: flag,
});
const readDevice = shape<DeviceSignIn>({
  session: text,
  user_code: text,
  verification_url: text,
  interval: num,
  expires_in: num,
});
const readPoll = shape<{ status: string }>({ status: text });

const base = '/api/v1/auth/google';

export async function googleStatus(): Promise<GoogleStatus> {
  return read('Google sign-in', readStatus, await api.get(`${base}/status`, { redirectOnSessionEnd: false }));
}

// Where the browser goes to sign in with Google; it comes back to `returnPath`.
export function googleStartUrl(returnPath: string): string {
  return `${base}/start${query({ return: returnPath })}`;
}

export async function startDeviceSignIn(): Promise<DeviceSignIn> {
  return read('the Google code', readDevice, await api.post(`${base}/device/start`, undefined, { redirectOnSessionEnd: false }));
}

// "ok" once signed in (the session cookies are set), "pending" while Google waits for the user.
export async function pollDeviceSignIn(session: string): Promise<string> {
  const body = await api.post(`${base}/device/poll${query({ session })}`, undefined, { redirectOnSessionEnd: false });
  return read('the Google sign-in', readPoll, body).status;
}

export async function getGoogleConfig(): Promise<GoogleConfig> {
  return read('the Google settings', readConfig, await api.get(`${base}/config`));
}

export async function saveGoogleConfig(change: GoogleConfigChange): Promise<GoogleConfig> {
  return read('the Google settings', readConfig, await api.request(`${base}/config`, { method: 'PUT', body: change }));
}
