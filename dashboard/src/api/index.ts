// The dashboard's one way to the server: every request a page makes is a function here.
export * from './auth';
export * from './cluster';
export * from './connectors';
export * from './netbird';
export { ApiError, errorText, setSessionEndedHandler } from './client';
export * from './google';
export * from './health';
export * from './hosts';
export * from './invitations';
export * from './logs';
export * from './metrics';
export * from './nodetoken';
export * from './passkeys';
export * from './pbs';
export * from './setup';
export { openStream, streamUrl, type StreamState } from './stream';
export * from './users';
export * from './wallpaper';
