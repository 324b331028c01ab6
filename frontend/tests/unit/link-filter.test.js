import { describe, expect, it } from 'vitest';
import { filterLinks, linkState } from '../../src/lib/link-filter.js';

describe('link search and state filter', () => {
  const links = [
    { id: 1, label: 'Kunde Müller', note: 'Rechnungen', target_dir: '/srv/up/mueller', token: 'AAA', active: true, expired: false },
    { id: 2, label: 'Archiv', note: '', target_dir: '/srv/up/archiv', token: 'BBB', active: true, expired: true },
    { id: 3, label: 'Gesperrt', note: '', target_dir: '/srv/up/x', token: 'CCC', active: false, expired: false },
    { id: 4, label: 'Alt und aus', note: '', target_dir: '/srv/up/y', token: 'DDD', active: false, expired: true, uploader_name: 'Erika' },
  ];
  const ids = (filter) => filterLinks(links, filter).map((l) => l.id);
  it.each([
    ['everything', {}, [1, 2, 3, 4]],
    ['usable only', { state: 'active' }, [1]],
    ['expired, switched off or not', { state: 'expired' }, [2, 4]],
    ['switched off, expired or not', { state: 'blocked' }, [3, 4]],
    ['text in the label, any case', { text: 'müller' }, [1]],
    ['text in note, folder, token and uploader', { text: 'rechnungen' }, [1]],
    ['folder', { text: '/srv/up/archiv' }, [2]],
    ['token', { text: 'ccc' }, [3]],
    ['uploader name', { text: 'erika' }, [4]],
    ['every word must match', { text: 'kunde archiv' }, []],
    ['words in different fields', { text: 'kunde rechnungen' }, [1]],
    ['text and state together', { text: 'srv', state: 'blocked' }, [3, 4]],
    ['blank text matches all', { text: '   ' }, [1, 2, 3, 4]],
  ])('%s', (_, filter, want) => {
    expect(ids(filter)).toEqual(want);
  });
  it('names the state an expired link shows', () => {
    expect(links.map(linkState)).toEqual(['active', 'expired', 'blocked', 'expired']);
  });
});
