import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { pageApi } from "./native/api";
import { browserEnv } from "./page/browserEnv";
import { PageController } from "./page/controller";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  const page = new PageController(pageApi, browserEnv(), { check: pageApi.checkForUpdate });
  createRoot(root).render(
    <StrictMode>
      <App page={page} />
    </StrictMode>,
  );
  page.start();
}
