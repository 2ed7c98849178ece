// Where an open overlay panel shows nothing but its own page: points of its body (every
// 16 px) that no text, control or coloured box covers. Runs in the page (the browser tests
// pass the function, the real-window run its source); answers [x, y] pairs.
export function barePanelPoints() {
  const body = document.querySelector('.panel .body');
  const r = body.getBoundingClientRect();
  const points = [];
  for (let y = Math.ceil(r.top) + 2; y < r.bottom - 2; y += 16)
    for (let x = Math.ceil(r.left) + 2; x < r.right - 2; x += 16) {
      const el = document.elementFromPoint(x, y);
      const bareRow =
        el && el.parentElement === body && el.children.length > 0 && getComputedStyle(el).backgroundColor === 'rgba(0, 0, 0, 0)' && ![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (el === body || bareRow) points.push([x, y]);
    }
  return points;
}

/** The panel's own page colour, #181818. */
export const PANEL_PAGE = [0x18, 0x18, 0x18];
