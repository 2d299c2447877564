// Geometry checks of the page shared by the browser tests: what the window cuts or covers.

/**
 * Faults of the layout inside `scope` (a selector; the whole page when none): controls cut by the
 * window or covered by another element, and toolbars whose content overflows them.
 */
export function layoutFaults(page, scope, whole) {
  return page.evaluate(({ scope, whole }) => {
    const faults = [];
    const root = scope ? document.querySelector(scope) : document.body;
    if (!root) return [`${scope} is not shown`];
    const W = window.innerWidth;
    const H = window.innerHeight;
    const name = (el) => {
      const label = el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent?.trim().slice(0, 40) || "";
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).slice(0, 2).join(".") : ""} "${label}"`;
    };
    /**
     * The part of the element that its clipping ancestors leave visible, or none; `cutBy` names
     * an ancestor that hides it without letting it scroll into view.
     */
    const visibleRect = (el, cut = {}) => {
      const r = el.getBoundingClientRect();
      let { left, top, right, bottom } = r;
      if (r.width < 2 || r.height < 2) return undefined;
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") {
          const before = Math.min(right - left, bottom - top);
          // The client box: a scroll bar hides what lies under it.
          const c = a.getBoundingClientRect();
          const x0 = c.left + a.clientLeft;
          const y0 = c.top + a.clientTop;
          if (style.overflowX !== "visible") {
            left = Math.max(left, x0);
            right = Math.min(right, x0 + a.clientWidth);
          }
          if (style.overflowY !== "visible") {
            top = Math.max(top, y0);
            bottom = Math.min(bottom, y0 + a.clientHeight);
          }
          const fixed = /hidden|clip/.test(style.overflowX + style.overflowY) && !/auto|scroll/.test(style.overflowX + style.overflowY);
          if (before >= 1 && (right - left < 1 || bottom - top < 1) && fixed && !cut.by) cut.by = a;
        }
      }
      if (right - left < 1 || bottom - top < 1) return undefined;
      return { left, top, right, bottom };
    };
    const shown = (el) => {
      if (el.closest("[hidden], [inert], [aria-hidden='true']")) return false;
      const style = getComputedStyle(el);
      return style.visibility !== "hidden" && style.display !== "none";
    };
    const controls = root.querySelectorAll(
      "button, input:not([type=hidden]), select, textarea, a[href], summary, [role=tab], [tabindex='0'], .cm-content",
    );
    for (const el of controls) {
      if (!shown(el)) continue;
      const cut = {};
      const r = visibleRect(el, cut);
      if (cut.by) faults.push(`${name(el)} is cut off by ${name(cut.by)}`);
      if (!r) continue;
      // Text a screen reader alone reads (clipped to a pixel) is no control on screen.
      if (getComputedStyle(el).clip !== "auto" || el.closest(".sr-only")) continue;
      const full = el.getBoundingClientRect();
      if (whole && el.matches(whole) && (r.top > full.top + 0.5 || r.bottom < full.bottom - 0.5 || r.left > full.left + 0.5 || r.right < full.right - 0.5)) {
        faults.push(`${name(el)} is cut: ${Math.round(r.top)}–${Math.round(r.bottom)} of ${Math.round(full.top)}–${Math.round(full.bottom)}`);
        continue;
      }
      if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
        faults.push(`${name(el)} leaves the window (${Math.round(full.left)},${Math.round(full.top)})-(${Math.round(full.right)},${Math.round(full.bottom)})`);
        continue;
      }
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      const hit = document.elementFromPoint(x, y);
      if (!hit || hit === el || el.contains(hit)) continue;
      // A disabled control lets the pointer through to what holds it.
      if (getComputedStyle(el).pointerEvents === "none" && hit.contains(el)) continue;
      // A label over its own field, and the row inspector floating over the grid, are meant.
      if (hit.closest("label")?.contains(el)) continue;
      if (el.closest(".grid-scroll") && hit.closest(".row-inspector")) continue;
      // What scrolls under a sticky head or foot of its own scroller comes out from under it.
      const sticky = (() => {
        for (let a = hit; a; a = a.parentElement) if (getComputedStyle(a).position === "sticky") return a;
        return undefined;
      })();
      const scroller = (() => {
        for (let a = el.parentElement; a; a = a.parentElement) if (/auto|scroll/.test(getComputedStyle(a).overflowY)) return a;
        return undefined;
      })();
      if (sticky && scroller?.contains(sticky) && !sticky.contains(el)) continue;
      faults.push(`${name(el)} lies under ${name(hit)} at (${Math.round(x)},${Math.round(y)})`);
    }
    // A heading keeps clear of the controls beside it.
    const shownControls = [...controls].filter((el) => shown(el) && visibleRect(el));
    for (const heading of root.querySelectorAll("h1, h2, h3, .dialog-title")) {
      if (!shown(heading) || heading.closest(".sr-only") || getComputedStyle(heading).clip !== "auto" || heading.classList.contains("sr-only")) continue;
      // The text's own extent, not the heading's box (which may reserve room for a button).
      const range = document.createRange();
      range.selectNodeContents(heading);
      const h = range.getBoundingClientRect();
      for (const el of shownControls) {
        if (heading.contains(el) || el.contains(heading)) continue;
        if (el.closest(".grid-scroll") && heading.closest(".row-inspector")) continue;
        const c = el.getBoundingClientRect();
        const w = Math.min(h.right, c.right) - Math.max(h.left, c.left);
        const t = Math.min(h.bottom, c.bottom) - Math.max(h.top, c.top);
        if (w > 1 && t > 1) faults.push(`${name(heading)} runs under ${name(el)}`);
      }
    }
    const bars = root.querySelectorAll(
      ".titlebar, .tabbar, .table-toolbar, .filter-row, .pending-bar, .results-footer, .query-toolbar, .query-footer, .dialog-actions, .manager-header, .statusbar",
    );
    for (const bar of bars) {
      if (!shown(bar) || !visibleRect(bar)) continue;
      if (bar.scrollWidth > bar.clientWidth + 1) faults.push(`${name(bar)} overflows: ${bar.scrollWidth} > ${bar.clientWidth}`);
      const box = bar.getBoundingClientRect();
      for (const child of bar.children) {
        if (!shown(child)) continue;
        const c = child.getBoundingClientRect();
        if (c.width === 0 || c.height === 0) continue;
        if (c.left < box.left - 0.5 || c.right > box.right + 0.5 || c.top < box.top - 0.5 || c.bottom > box.bottom + 0.5) {
          faults.push(`${name(child)} sticks out of ${name(bar)}`);
        }
      }
    }
    return faults;
  }, { scope, whole });
}
