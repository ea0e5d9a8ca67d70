#pragma once

// The script that reports two moments of the page to the cold-start benchmark: when the page's
// first script has run (the early theme script sets `data-theme` on the root element) and when
// the document has loaded. It runs before the page's own scripts; `send` is the body of a
// JavaScript function of `what` that hands the mark over (to the application, or to the
// benchmark's server when chromium shows the page), so both report the same moments alike.

#include <string>
#include <string_view>

namespace velmo::bench {

inline std::string mark_script(std::string_view send) {
  return R"JS((() => {
  const mark = (what) => {)JS" +
         std::string(send) + R"JS(};
  let seen = false;
  const check = () => {
    const root = document.documentElement;
    if (!seen && root && root.hasAttribute("data-theme")) {
      seen = true;
      mark("first-script");
    }
  };
  new MutationObserver(check).observe(document, {
    attributes: true, subtree: true, attributeFilter: ["data-theme"],
  });
  window.addEventListener("load", () => {
    check();
    mark("loaded");
  });
})();
)JS";
}

}  // namespace velmo::bench
