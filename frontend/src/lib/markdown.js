// The small Markdown subset of tutorial bodies. The text is escaped first, so the result only ever
// holds the tags produced here.
function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function inline(s) {
  return s.replace(/`([^`]+)`/g, '<code>$1</code>').replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
}

export function renderMarkdown(text) {
  const lines = escapeHtml(text || '').split(/\r?\n/);
  const out = [];
  let list = null; // 'ol' or 'ul'
  let code = null; // lines of an open code block

  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  const openList = (kind) => {
    if (list !== kind) {
      closeList();
      out.push(`<${kind}>`);
      list = kind;
    }
  };

  for (const line of lines) {
    if (code !== null) {
      if (line.startsWith('```')) {
        out.push(`<pre><code>${code.join('\n')}</code></pre>`);
        code = null;
      } else {
        code.push(line);
      }
      continue;
    }
    if (line.startsWith('```')) {
      closeList();
      code = [];
      continue;
    }
    let m;
    if ((m = /^\d+\. (.*)$/.exec(line))) {
      openList('ol');
      out.push(`<li>${inline(m[1])}</li>`);
    } else if (line.startsWith('- ')) {
      openList('ul');
      out.push(`<li>${inline(line.slice(2))}</li>`);
    } else if (line.trim() !== '') {
      closeList();
      out.push(`<p>${inline(line)}</p>`);
    } else {
      closeList();
    }
  }
  closeList();
  // A code fence that is never closed is kept as text rather than swallowing the rest.
  if (code !== null) out.push(`<p>\`\`\`</p>`, ...code.filter((l) => l.trim() !== '').map((l) => `<p>${inline(l)}</p>`));
  return out.join('\n');
}
