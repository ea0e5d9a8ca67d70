// The page's layout rules, checked on the live document by its geometry rather than by picture:
// chromium runs it in the browser tests and WebKitGTK in the real window, from the same source
// (`layoutFaults` is handed to the page as the text of one function, so it may use nothing
// outside itself). It answers one line per fault found in what the window shows now:
//
//   broken word    a word split over two lines (a box narrower than its longest word); a run
//                  longer than any word of the page's texts (a web address, a path, a key) may
//                  break, as a row's detail breaks long words;
//   cut            text or a control cut off by a box that clips it, where no scrolling of the
//                  areas the page lets the user scroll shows it; a popover (a menu, the model
//                  list, a tip) may not be clipped by anything around it. Only the window may
//                  cut the body, at its right and bottom, when it is smaller than the body's
//                  least size: that is the one cut the page allows (the root is never scrolled).
//                  A control must still come wholly within the window's height, and show enough
//                  of itself across to be pressed where the body's surplus at the right is cut;
//   spills         a line of text running out of the sides of its box, or out of the bottom of
//                  a box around it whose height does not follow its content;
//   outside        an element of a dialog or a menu outside that dialog or menu; a dialog or a
//                  popover outside the window;
//   scrolled       (with `opened`: the screen has just been opened) a scrolling area that does
//                  not start at its top.
//
// Scrolling areas the page has: the page area, a dialog, a notice, the key test's output, the
// release notes and the model list scroll up and down; a code block of an announcement also
// sideways.

/**
 * @param {{ opened?: boolean }} [options]
 * @returns {string[]}
 */
export function layoutFaults(options) {
  const opened = Boolean(options && options.opened);
  const tolerance = 1;
  // The longest word of the page's texts has 14 letters and a stop.
  const longWord = 20;
  const scrollers = [
    { css: ".page", x: false, y: true },
    { css: ".modal", x: false, y: true },
    { css: ".notice", x: false, y: true },
    { css: ".test-output", x: false, y: true },
    { css: ".update-notes", x: false, y: true },
    { css: ".model-menu", x: false, y: true },
    { css: ".announcement-body pre", x: true, y: true },
  ];
  const popoverCss = ".account-menu, .model-menu, .help-tip-body";
  const containerCss = "section.modal, .account-menu, .model-menu";
  const controlCss =
    'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"]), ' +
    '[role="button"], [role="link"], [role="menuitem"], [role="option"], [role="radio"], [role="checkbox"]';
  const root = document.documentElement;
  const body = document.body;
  const faults = new Set();
  const reported = new Set();
  const styles = new Map();

  const style = (element) => {
    let found = styles.get(element);
    if (!found) {
      found = getComputedStyle(element);
      styles.set(element, found);
    }
    return found;
  };

  const describe = (element) => {
    const parts = [];
    for (let node = element; node && node !== body && parts.length < 4; node = node.parentElement) {
      const classes = [...node.classList].map((c) => `.${c}`).join("");
      parts.unshift(`${node.localName}${classes}`);
    }
    return parts.join(" > ");
  };

  const quote = (text) => {
    const flat = text.replace(/\s+/g, " ").trim();
    return flat.length > 48 ? `"${flat.slice(0, 47)}…"` : `"${flat}"`;
  };

  // Shown: laid out, not hidden, not transparent (a tip waiting for its hover is both).
  const shown = (element) => {
    if (element.getClientRects().length === 0) return false;
    for (let node = element; node; node = node.parentElement) {
      const s = style(node);
      if (s.visibility === "hidden" || s.visibility === "collapse" || Number(s.opacity) === 0) {
        return false;
      }
    }
    return true;
  };

  const clipsOn = (s) => ({
    x: s.overflowX !== "visible",
    y: s.overflowY !== "visible",
  });

  const scrollsOn = (element) => {
    const found = { x: false, y: false };
    for (const scroller of scrollers) {
      if (element.matches(scroller.css)) {
        found.x = found.x || scroller.x;
        found.y = found.y || scroller.y;
      }
    }
    const s = style(element);
    return {
      x: found.x && (s.overflowX === "auto" || s.overflowX === "scroll"),
      y: found.y && (s.overflowY === "auto" || s.overflowY === "scroll"),
    };
  };

  const makesFixedBlock = (s) =>
    s.transform !== "none" ||
    s.perspective !== "none" ||
    (s.filter && s.filter !== "none") ||
    (s.getPropertyValue("backdrop-filter") || s.getPropertyValue("-webkit-backdrop-filter") || "none") !==
      "none" ||
    /paint|layout|strict|content/.test(s.contain || "") ||
    /transform|perspective|filter/.test(s.willChange || "");

  // `element`'s containing blocks, innermost first, each the block the one before is placed in:
  // a positioned box passes over the boxes between it and its block.
  const blocksOf = (element) => {
    const found = [];
    let position = style(element).position;
    for (let node = element.parentElement; node; node = node.parentElement) {
      const s = style(node);
      let holds = true;
      if (position === "fixed") holds = makesFixedBlock(s);
      else if (position === "absolute") holds = s.position !== "static" || makesFixedBlock(s);
      if (!holds) continue;
      found.push(node);
      position = s.position;
    }
    return found;
  };

  // The boxes whose overflow clips `element`'s own box: those of its containing blocks, so a
  // positioned box escapes the clipping boxes it passes over. A chain that reaches the window
  // through a fixed box ends with the window: null, or the root when that box is the body,
  // which the window may cut at its right and bottom.
  const clippersOf = (element) => {
    const blocks = blocksOf(element);
    const found = blocks.filter((node) => {
      const clips = clipsOn(style(node));
      return clips.x || clips.y;
    });
    const outermost = blocks.length > 0 ? blocks[blocks.length - 1] : element;
    if (style(outermost).position === "fixed") found.push(outermost === body ? root : null);
    return found;
  };

  // The part of `element` its overflow shows: inside its borders, without its scroll bars.
  const clipBox = (element) => {
    const r = element.getBoundingClientRect();
    const left = r.left + element.clientLeft;
    const top = r.top + element.clientTop;
    return { left, top, right: left + element.clientWidth, bottom: top + element.clientHeight };
  };

  const viewport = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };

  const within = (r, box) =>
    r.left >= box.left - tolerance &&
    r.right <= box.right + tolerance &&
    r.top >= box.top - tolerance &&
    r.bottom <= box.bottom + tolerance;

  // The body's surplus over a window narrower than its least width is cut at the right; a
  // control that this cut hides in part stays reachable while this much of it shows, enough
  // for a pointer to press and for the eye to see that a control is there.
  const pressable = 12;

  // The box that cuts the rectangle `rect` (a line of `element`'s text, or its own box), or null
  // when some scrolling of the areas the user can scroll shows it inside every box that clips
  // it: what a clipping box hides must be where the page lets that box scroll to, never around
  // a popover. A text or an image larger than a scrolling box may show there a part at a time.
  // The window may cut the body at its right and bottom; but a control must come wholly within
  // the window's height, and show at least `pressable` pixels across where the body's surplus
  // at the right is cut.
  //
  // Each scrolling area moves what it holds against its own box and every box around it; so, on
  // each axis, the shifts of `rect` that the areas so far allow are summed, and kept to those
  // that hold it inside each box, from the innermost outwards.
  const cutBy = (element, rect, clippers, control = false) => {
    const popover = element.closest(popoverCss);
    const axes = {
      x: { start: rect.left, end: rect.right, least: 0, most: 0 },
      y: { start: rect.top, end: rect.bottom, least: 0, most: 0 },
    };
    // Whether the scrolling so far can hold the axis' extent within `start`..`end`.
    const fits = (axis, start, end, scrolls) => {
      const a = axes[axis];
      if (!control && a.end - a.start > end - start + tolerance && scrolls) {
        // Seen a part at a time: the box reaches both its ends, and what shows is the box.
        if (a.least > end - a.end + tolerance || a.most < start - a.start - tolerance) return false;
        axes[axis] = { start, end, least: 0, most: 0 };
        return true;
      }
      a.least = Math.max(a.least, start - a.start - tolerance);
      a.most = Math.min(a.most, end - a.end + tolerance);
      return a.least <= a.most;
    };
    for (const clipper of clippers) {
      if (clipper === null || clipper === root) {
        if (clipper === root && !control) continue;
        const width = axes.x.end - axes.x.start;
        const cutAtRight = clipper === root && body.getBoundingClientRect().right > viewport.right + tolerance;
        const right = cutAtRight ? viewport.right + width - Math.min(pressable, width) : viewport.right;
        if (!fits("x", viewport.left, right, false) || !fits("y", viewport.top, viewport.bottom, false)) {
          return "the window";
        }
        continue;
      }
      const box = clipBox(clipper);
      const clips = clipsOn(style(clipper));
      const inPopover = popover !== null && (clipper === popover || popover.contains(clipper));
      const scrolls = popover === null || inPopover ? scrollsOn(clipper) : { x: false, y: false };
      // This box's own scrolling moves what it holds, not the box.
      if (scrolls.x) {
        axes.x.least -= Math.max(clipper.scrollWidth - clipper.clientWidth - clipper.scrollLeft, 0);
        axes.x.most += clipper.scrollLeft;
      }
      if (scrolls.y) {
        axes.y.least -= Math.max(clipper.scrollHeight - clipper.clientHeight - clipper.scrollTop, 0);
        axes.y.most += clipper.scrollTop;
      }
      if (clips.x && !fits("x", box.left, box.right, scrolls.x)) return describe(clipper);
      if (clips.y && !fits("y", box.top, box.bottom, scrolls.y)) return describe(clipper);
    }
    return null;
  };

  // The box whose lines hold `element`'s text: the nearest one that is not an inline box.
  const blockOf = (element) => {
    let node = element;
    while (node.parentElement && (style(node).display === "inline" || style(node).display === "contents")) {
      node = node.parentElement;
    }
    return node;
  };

  // The boxes that hold `element`'s lines: it and its containing blocks, out to the body (which
  // the window may cut) or the popover they lie in (which may stand out of the boxes around it).
  const holdersOf = (element) => {
    const found = [];
    for (const node of [element, ...blocksOf(element)]) {
      if (node === body || node === root) break;
      const s = style(node);
      if (s.display !== "inline" && s.display !== "contents") found.push(node);
      if (node.matches(popoverCss)) break;
    }
    return found;
  };

  // Words: runs of letters and digits of the scripts that break only between words.
  const word = /(?:(?![\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])[\p{L}\p{N}\p{M}])+/gu;

  const texts = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = texts.nextNode(); node; node = texts.nextNode()) {
    const parent = node.parentElement;
    if (!parent || !node.data.trim() || parent.closest("script, style, svg, title")) continue;
    if (!shown(parent)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (lines.length === 0) continue;

    // One fault a text at most: the first of a broken word, a cut and a spill.
    const fault = (() => {
      if (lines.length > 1) {
        for (const match of node.data.matchAll(word)) {
          if (match[0].length < 2) continue;
          const part = document.createRange();
          part.setStart(node, match.index);
          part.setEnd(node, match.index + match[0].length);
          const tops = [...part.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
          if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > tolerance) {
            // Longer than any word of the page's texts: a web address, a path or a key, which
            // a detail may break.
            const start = node.data.slice(0, match.index).search(/\S*$/);
            const length = match.index - start + node.data.slice(match.index).search(/\s|$/);
            if (length > longWord) continue;
            return `broken word: ${describe(parent)} "${match[0]}" in ${quote(node.data)}`;
          }
        }
      }
      // A box's overflow clips what is inside it, its own text included.
      const own = clipsOn(style(parent));
      const clippers = [...(own.x || own.y ? [parent] : []), ...clippersOf(parent)];
      for (const line of lines) {
        const by = cutBy(parent, line, clippers);
        if (by) return `cut: ${describe(parent)} ${quote(node.data)} by ${by}`;
      }
      const block = blockOf(parent);
      if (!scrollsOn(block).x) {
        const box = block.getBoundingClientRect();
        for (const line of lines) {
          if (line.left < box.left - tolerance || line.right > box.right + tolerance) {
            return `spills: ${describe(parent)} ${quote(node.data)} out of its box`;
          }
        }
      }
      // A box whose height does not follow its text (a fixed one, or one its container
      // shrinks) lets the text run out downward, over what lies below. What a box clips is cut
      // (above) or scrolled to, and shows no lower than that box.
      let bottom = Math.max(...lines.map((line) => line.bottom));
      for (const box of holdersOf(parent)) {
        if (clipsOn(style(box)).y) {
          bottom = Math.min(bottom, clipBox(box).bottom);
          continue;
        }
        const below = bottom - box.getBoundingClientRect().bottom;
        if (below > tolerance) {
          return `spills: ${describe(parent)} ${quote(node.data)} ${Math.round(below)} px below ${describe(box)}`;
        }
      }
      return null;
    })();
    if (fault) {
      faults.add(fault);
      reported.add(parent);
    }
  }

  // Ellipses: a clipped line whose box is narrower than its text.
  for (const element of body.querySelectorAll("*")) {
    const s = style(element);
    if (s.textOverflow !== "ellipsis" || s.overflowX === "visible" || reported.has(element)) continue;
    if (!shown(element)) continue;
    if (element.scrollWidth > element.clientWidth + tolerance) {
      faults.add(`cut: ${describe(element)} ${quote(element.textContent || "")} ends in an ellipsis`);
    }
  }

  // Controls and images: their whole box shows, and a control comes within the window.
  for (const element of body.querySelectorAll(`${controlCss}, img, svg, progress`)) {
    if (element.parentElement && element.parentElement.closest("svg")) continue;
    if (!shown(element)) continue;
    const r = element.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const by = cutBy(element, r, clippersOf(element), element.matches(controlCss));
    if (by) faults.add(`cut: ${describe(element)} ${quote(element.textContent || element.getAttribute("aria-label") || "")} by ${by}`);
  }

  // Dialogs and menus hold their elements; nested popovers are checked on their own.
  for (const container of body.querySelectorAll(containerCss)) {
    if (!shown(container)) continue;
    const box = container.getBoundingClientRect();
    const s = style(container);
    const scrolls = s.overflowY === "auto" || s.overflowY === "scroll";
    const top = scrolls ? box.top + container.clientTop - container.scrollTop : box.top;
    const bottom = scrolls ? top + container.scrollHeight : box.bottom;
    for (const element of container.querySelectorAll("*")) {
      if (element.closest("svg") && element.localName !== "svg") continue;
      const nested = element.closest(popoverCss);
      if (nested && nested !== container && container.contains(nested)) continue;
      // What an inner scrolling area holds shows inside that area, which is checked itself.
      const area = element.parentElement.closest(scrollers.map((scroller) => scroller.css).join(", "));
      if (area && area !== container && container.contains(area) && (scrollsOn(area).x || scrollsOn(area).y)) continue;
      if (!shown(element)) continue;
      const r = element.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (
        r.left < box.left - tolerance ||
        r.right > box.right + tolerance ||
        r.top < top - tolerance ||
        r.bottom > bottom + tolerance
      ) {
        const off = [
          r.left < box.left - tolerance ? `${Math.round(box.left - r.left)} px left` : "",
          r.right > box.right + tolerance ? `${Math.round(r.right - box.right)} px right` : "",
          r.top < top - tolerance ? `${Math.round(top - r.top)} px above` : "",
          r.bottom > bottom + tolerance ? `${Math.round(r.bottom - bottom)} px below` : "",
        ].filter(Boolean);
        faults.add(
          `outside: ${describe(element)} ${quote(element.textContent || "")} ${off.join(", ")} of ${describe(container)}`,
        );
      }
    }
  }
  for (const element of body.querySelectorAll(`section.modal, ${popoverCss}`)) {
    if (!shown(element)) continue;
    const r = element.getBoundingClientRect();
    const fixed = clippersOf(element).includes(null);
    const room = fixed ? viewport : body.getBoundingClientRect();
    if (!within(r, room)) faults.add(`outside: ${describe(element)} outside the ${fixed ? "window" : "body"}`);
  }

  // The window cuts the body only at its right and bottom.
  const scroller = document.scrollingElement || root;
  if (scroller.scrollLeft > 0 || scroller.scrollTop > 0 || body.scrollLeft > 0 || body.scrollTop > 0) {
    faults.add(`cut: the window shows the body scrolled to ${scroller.scrollLeft || body.scrollLeft}, ${scroller.scrollTop || body.scrollTop}`);
  }

  if (opened) {
    for (const scroller of scrollers) {
      for (const element of body.querySelectorAll(scroller.css)) {
        if (shown(element) && (element.scrollTop > 0 || element.scrollLeft > 0)) {
          faults.add(`scrolled: ${describe(element)} opens scrolled to ${element.scrollLeft}, ${element.scrollTop}`);
        }
      }
    }
  }

  return [...faults];
}
