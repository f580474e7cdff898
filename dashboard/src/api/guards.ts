// Answers are checked where they arrive. A member of the wrong kind then shows on the page as one
// message naming it, instead of an empty panel or a "cannot read properties of null" thrown from
// deep inside a chart. A list sent as null reads as an empty list (that is how an empty list may
// come across); any other misfit is a BadAnswer.
//
// A reader checks one value and returns it as the pages rely on it. Objects are checked in place:
// the parsed answer belongs to nobody else, and a day of history is thousands of rows.

export type Reader<T> = (v: unknown, at: string) => T;

// Where an answer went wrong; `read` turns it into a BadAnswer that names the answer too.
class Misfit {
  constructor(
    readonly at: string,
    readonly expected: string,
    readonly got: unknown,
  ) {}
}

export class BadAnswer extends Error {
  constructor(
    readonly what: string,
    readonly at: string,
    detail: string,
  ) {
    super(`The server's answer for ${what} could not be read: ${detail}.`);
    this.name = 'BadAnswer';
  }
}

function describe(v: unknown): string {
  if (v === undefined) return 'is missing';
  if (v === null) return 'is null';
  if (Array.isArray(v)) return 'is a list';
  if (typeof v === 'string') return `is the text ${JSON.stringify(v.length > 40 ? `${v.slice(0, 40)}…` : v)}`;
  if (typeof v === 'object') return 'is an object';
  return `is ${typeof v === 'number' ? 'the number ' : ''}${String(v)}`;
}

// Checks a whole answer; `what` names it for the message ("the machine list").
export function read<T>(what: string, reader: Reader<T>, body: unknown): T {
  try {
    return reader(body, '');
  } catch (e) {
    if (!(e instanceof Misfit)) throw e;
    const where = e.at ? `"${e.at}"` : 'the answer';
    throw new BadAnswer(what, e.at, `${where} should be ${e.expected}, but ${describe(e.got)}`);
  }
}

const member = (at: string, key: string) => (at ? `${at}.${key}` : key);

export const num: Reader<number> = (v, at) => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  throw new Misfit(at, 'a number', v);
};

export const text: Reader<string> = (v, at) => {
  if (typeof v === 'string') return v;
  throw new Misfit(at, 'text', v);
};

export const flag: Reader<boolean> = (v, at) => {
  if (typeof v === 'boolean') return v;
  throw new Misfit(at, 'true or false', v);
};

export function oneOf<T extends string>(...values: T[]): Reader<T> {
  return (v, at) => {
    if (values.includes(v as T)) return v as T;
    throw new Misfit(at, `one of ${values.join(', ')}`, v);
  };
}

// Absent or null reads as `fallback`; anything else must fit `r`.
export function or<T, F>(r: Reader<T>, fallback: F): Reader<T | F> {
  return (v, at) => (v === undefined || v === null ? fallback : r(v, at));
}

export const optional = <T>(r: Reader<T>): Reader<T | undefined> => or(r, undefined);
export const nullable = <T>(r: Reader<T>): Reader<T | null> => or(r, null);

// A list, null or absent reading as an empty one.
export function list<T>(item: Reader<T>): Reader<T[]> {
  return (v, at) => {
    if (v === undefined || v === null) return [];
    if (!Array.isArray(v)) throw new Misfit(at, 'a list', v);
    for (let i = 0; i < v.length; i++) v[i] = item(v[i], `${at}[${i}]`);
    return v as T[];
  };
}

// An object with these members, each checked by its reader; members not named pass as sent.
export function shape<T>(fields: { [K in keyof T]-?: Reader<T[K]> }): Reader<T> {
  const keys = Object.keys(fields) as (keyof T & string)[];
  return (v, at) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Misfit(at, 'an object', v);
    const o = v as Record<string, unknown>;
    for (const k of keys) {
      const got = fields[k](o[k], member(at, k));
      if (got !== o[k]) o[k] = got;
    }
    return o as T;
  };
}

// Text the pages show: absent reads as empty, which they already treat as "not known".
export const str: Reader<string> = or(text, '');

// A figure: a number, or null or absent where the server had none (it writes a NaN as null).
// Those are left as sent, since the formatters and charts already show them as a gap; only a
// member of another kind is refused.
export const measure: Reader<number> = (v, at) => (v === undefined || v === null ? (v as never) : num(v, at));
