import { describe, expect, it } from 'vitest';
import { BadAnswer, flag, list, measure, nullable, num, oneOf, optional, read, shape, str, text, type Reader } from './guards';

describe('readers', () => {
  const ok: [string, Reader<unknown>, unknown, unknown][] = [
    ['num', num, 0, 0],
    ['text', text, '', ''],
    ['flag', flag, false, false],
    ['oneOf', oneOf('a', 'b'), 'b', 'b'],
    ['str of absent', str, undefined, ''],
    ['str of null', str, null, ''],
    ['measure of null', measure, null, null],
    ['measure of absent', measure, undefined, undefined],
    ['measure of a number', measure, 12.5, 12.5],
    ['optional of null', optional(num), null, undefined],
    ['nullable of absent', nullable(num), undefined, null],
    ['list of null', list(num), null, []],
    ['list of absent', list(num), undefined, []],
    ['nullable list of null', nullable(list(num)), null, null],
  ];
  it.each(ok)('%s reads %j as %j', (_, r, v, want) => {
    expect(read('x', r, v)).toEqual(want);
  });

  const bad: [string, Reader<unknown>, unknown, string][] = [
    ['num', num, '7', 'should be a number, but is the text "7"'],
    ['num', num, undefined, 'should be a number, but is missing'],
    ['text', text, 7, 'should be text, but is the number 7'],
    ['flag', flag, 'true', 'should be true or false'],
    ['oneOf', oneOf('ADMIN', 'USER'), 'root', 'should be one of ADMIN, USER, but is the text "root"'],
    ['str', str, {}, 'should be text, but is an object'],
    ['measure', measure, '42', 'should be a number'],
    ['measure', measure, [], 'should be a number, but is a list'],
    ['list', list(num), {}, 'should be a list, but is an object'],
    ['shape', shape<{ a: number }>({ a: num }), null, 'should be an object, but is null'],
    ['shape', shape<{ a: number }>({ a: num }), [1], 'should be an object, but is a list'],
  ];
  it.each(bad)('%s refuses %j', (_, r, v, message) => {
    expect(() => read('x', r, v)).toThrow(message);
  });

  it('cuts long text in its message', () => {
    const err = (() => {
      try {
        read('x', num, 'y'.repeat(500));
      } catch (e) {
        return e as Error;
      }
    })();
    expect(err?.message.length).toBeLessThan(150);
    expect(err?.message).toContain('…');
  });
});

describe('read', () => {
  const answer = shape<{ hosts: { id: number; name: string }[] }>({
    hosts: list(shape<{ id: number; name: string }>({ id: num, name: str })),
  });

  it('names the answer and the path to the member that does not fit', () => {
    const body = { hosts: [{ id: 1, name: 'a' }, { id: '2', name: 'b' }] };
    let err: unknown;
    try {
      read('the machine list', answer, body);
    } catch (e) {
      err = e;
    }
    expect(err).toBeInstanceOf(BadAnswer);
    expect(err).toMatchObject({
      what: 'the machine list',
      at: 'hosts[1].id',
      message: `The server's answer for the machine list could not be read: "hosts[1].id" should be a number, but is the text "2".`,
    });
  });

  it('says "the answer" when the answer itself does not fit', () => {
    expect(() => read('the machine list', answer, 'oops')).toThrow('the answer should be an object, but is the text "oops"');
  });

  it('keeps members it does not check and fills absent text', () => {
    const got = read('the machine list', answer, { hosts: [{ id: 3, extra: [1] }], more: true });
    expect(got).toEqual({ hosts: [{ id: 3, name: '', extra: [1] }], more: true });
  });

  it('lets faults other than a misfit through unchanged', () => {
    const broken: Reader<never> = () => {
      throw new RangeError('bug');
    };
    expect(() => read('x', broken, {})).toThrow(RangeError);
  });
});
