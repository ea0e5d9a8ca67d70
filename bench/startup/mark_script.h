#pragma once

// The script that reports moments of the page to the cold-start benchmark: when the page's
// first script has run (the early theme script sets `data-theme` on the root element), when the
// document has loaded and, for a signed-in user, when the overview has rendered. It runs before
// the page's own scripts; `send` is the body of a JavaScript function of `what` that hands the
// mark over (to the application, or to the benchmark's server when chromium shows the page), so
// both report the same moments alike.
//
// The overview counts as rendered once the overview's own hero card holds its heading and the
// sidebar's account button names the account (its `title` is set from the profile the hub
// answered, so this waits for the account's data, not the placeholder the page shows before),
// and then two animation frames have begun: the first one's paint holds that content, so the
// second begins only after the content has been painted.

#include <string>
#include <string_view>

namespace velmo::bench {

// Which marks the script reports.
enum class Marks {
  Load,             // "first-script" and "loaded"
  LoadAndOverview,  // those and "overview"
};

// The element and the account text the overview mark waits for.
inline constexpr std::string_view kOverviewHeading = ".hero-card h1";
inline constexpr std::string_view kAccountName = ".sidebar .account-text strong[title]";

inline std::string mark_script(std::string_view send, Marks marks = Marks::Load) {
  std::string script = R"JS((() => {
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
)JS";
  if (marks == Marks::LoadAndOverview) {
    script += R"JS(  const overview = new MutationObserver(() => {
    if (!document.querySelector(")JS" +
              std::string(kOverviewHeading) + R"JS(") ||
        !document.querySelector(")JS" +
              std::string(kAccountName) + R"JS(")) {
      return;
    }
    overview.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => mark("overview")));
  });
  overview.observe(document, {
    childList: true, subtree: true, attributes: true, attributeFilter: ["title"],
  });
)JS";
  }
  script += "})();\n";
  return script;
}

}  // namespace velmo::bench
