// The launch splash lives in the document, outside the React root, so re-renders never restart
// its animation. It fades out through its "done" class and is then removed.
const kRemoveAfterMs = 250;

let dismissed = false;

export function dismissSplash(doc: Document = document): void {
  if (dismissed) return;
  dismissed = true;
  const splash = doc.getElementById("boot-splash");
  if (!splash) return;
  splash.classList.add("done");
  window.setTimeout(() => splash.remove(), kRemoveAfterMs);
}
