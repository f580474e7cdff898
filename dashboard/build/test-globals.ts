// What the browser gives the helpers under test: Node.js 18 (Debian 12's) has Web Crypto only as a
// module, later versions also as a global.
import { webcrypto } from 'node:crypto';

if (!('crypto' in globalThis)) Object.defineProperty(globalThis, 'crypto', { value: webcrypto });
