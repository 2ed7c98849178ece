// The tooltips of the tab bar and the toolbar. The desktop's own tooltip lies under the
// pointer, over the neighbouring controls ("Manage Clip" under a tab, "Columns" under the
// settings button); these lie below both bars, where no control of theirs is.

export const TIP_DELAY_MS = 500;
const GAP_PX = 4;
const BARS = '.tabs, .toolbar';

let shown: HTMLDivElement | null = null;

function hide() {
  shown?.remove();
  shown = null;
}

function show(anchor: HTMLElement, text: string) {
  hide();
  const tip = document.createElement('div');
  tip.className = 'bar-tooltip';
  tip.setAttribute('role', 'tooltip');
  tip.textContent = text;
  document.body.appendChild(tip);
  let top = anchor.getBoundingClientRect().bottom;
  for (const bar of document.querySelectorAll(BARS)) top = Math.max(top, bar.getBoundingClientRect().bottom);
  const left = Math.min(anchor.getBoundingClientRect().left, window.innerWidth - tip.offsetWidth - GAP_PX);
  tip.style.top = `${top + GAP_PX}px`;
  tip.style.left = `${Math.max(GAP_PX, left)}px`;
  shown = tip;
}

/**
 * `use:tip={text}`: the control's tooltip, shown after a rest of the pointer. `label` also
 * names a control that shows only a symbol to assistive technology.
 */
export function tip(node: HTMLElement, text: string | { text: string; label?: boolean }) {
  let current = typeof text === 'string' ? { text } : text;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const apply = () => {
    node.dataset.tip = current.text;
    if (current.label) node.setAttribute('aria-label', current.text);
  };
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const enter = () => {
    cancel();
    timer = setTimeout(() => {
      timer = null;
      if (node.isConnected) show(node, current.text);
    }, TIP_DELAY_MS);
  };
  const leave = () => {
    cancel();
    if (shown) hide();
  };
  apply();
  node.addEventListener('pointerenter', enter);
  node.addEventListener('pointerleave', leave);
  node.addEventListener('pointerdown', leave);
  return {
    update(next: typeof text) {
      current = typeof next === 'string' ? { text: next } : next;
      apply();
      if (shown && timer === null && node.matches(':hover')) show(node, current.text);
    },
    destroy() {
      leave();
      node.removeEventListener('pointerenter', enter);
      node.removeEventListener('pointerleave', leave);
      node.removeEventListener('pointerdown', leave);
    },
  };
}
