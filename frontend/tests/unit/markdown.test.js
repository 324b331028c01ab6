import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../../src/lib/markdown.js';

describe('renderMarkdown', () => {
  it.each([
    ['escapes HTML before anything else', '<script>alert("x")</script> & co', '<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co</p>'],
    ['paragraph per non-empty line', 'one\n\ntwo', '<p>one</p>\n<p>two</p>'],
    ['inline code and bold', 'run `make` **now**', '<p>run <code>make</code> <strong>now</strong></p>'],
    ['ordered list', '1. a\n2. b', '<ol>\n<li>a</li>\n<li>b</li>\n</ol>'],
    ['unordered list with inline code', '- `x`\n- **y**', '<ul>\n<li><code>x</code></li>\n<li><strong>y</strong></li>\n</ul>'],
    ['list switches kind', '- a\n1. b', '<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>'],
    ['code block keeps markup literally and escaped', '```\n**not bold** <b>\n- no list\n```', '<pre><code>**not bold** &lt;b&gt;\n- no list</code></pre>'],
    ['digits without the space are a paragraph', '1.5 litres', '<p>1.5 litres</p>'],
    ['dash without space is a paragraph', '-x', '<p>-x</p>'],
  ])('%s', (_, input, html) => {
    expect(renderMarkdown(input)).toBe(html);
  });

  it('produces no tag but its own, even from escaped attempts', () => {
    const html = renderMarkdown('<img src=x onerror=alert(1)>\n- <a href="javascript:x">y</a>\n`<i>`');
    const tags = [...html.matchAll(/<\/?([a-z]+)/g)].map((m) => m[1]);
    expect(new Set(tags)).toEqual(new Set(['p', 'ul', 'li', 'code']));
  });

  it('renders an empty or missing body as nothing', () => {
    expect(renderMarkdown('')).toBe('');
    expect(renderMarkdown(null)).toBe('');
  });
});
