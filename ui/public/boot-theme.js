// Runs before the first paint so the splash and the page open in the saved appearance.
// Same rule and key as the page's appearance setting; later system changes are the page's job.
(function () {
  var choice = null;
  try {
    choice = window.localStorage.getItem("velmo.appearance");
  } catch (e) {
    choice = null;
  }
  var dark =
    choice === "dark" ||
    (choice !== "light" &&
      typeof window.matchMedia === "function" &&
      window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
})();
