import { useEffect } from "react";
import { AgentLogo } from "./AgentLogo";
import { dismissSplash } from "./splash";

// Stand-in root until the screens arrive: it proves the bundle, the style sheet and the images
// load under the page's policy, and hands the window over from the splash.
export function App() {
  useEffect(() => {
    dismissSplash();
  }, []);

  return (
    <main className="app-shell signed-out">
      <section className="page">
        <div className="page-header">
          <AgentLogo agent="codex" large />
          <AgentLogo agent="claude" large />
          <h1>Velmo Desktop</h1>
        </div>
      </section>
    </main>
  );
}
