import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// Node's own typings are not among the page's packages; this file needs only its environment.
declare const process: { env: Record<string, string | undefined> };

// The application's version has one source, the CMake project; the CMake build of the page
// hands it over in VELMO_VERSION, and the page's document names it where it says
// %VELMO_VERSION%.
function projectVersion(): Plugin {
  return {
    name: "velmo-project-version",
    transformIndexHtml(html) {
      const version = process.env.VELMO_VERSION;
      if (!version) {
        throw new Error("VELMO_VERSION is not set: the page is built by the CMake build");
      }
      return html.replaceAll("%VELMO_VERSION%", version);
    },
  };
}

// The page's content security policy as the application compiles it in (src/desktop/app_config.cpp,
// whose test holds the two texts together). The window's scheme completes it for each document
// with a script directive and a fresh style nonce.
const kPagePolicy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";
const kStyleNoncePlaceholder = "__VELMO_STYLE_NONCE__";
const kDevPort = 1420;

// The development server's documents go out under the same policy, completed for development:
// one nonce for every script and style Vite writes into the document or adds to it later (React's
// refresh preamble is an inline script), the document's own style element among them, and the
// server's WebSocket for hot updates. So the page meets in development what it meets in the
// window, its inline `style=` markup refused alike.
function developmentPolicy(): Plugin {
  const bytes = new Uint8Array(18);
  crypto.getRandomValues(bytes);
  const nonce = btoa(String.fromCharCode(...bytes));
  const policy = completedPolicy(nonce, `ws://localhost:${kDevPort}`);
  return {
    name: "velmo-development-policy",
    apply: "serve",
    config: () => ({ html: { cspNonce: nonce } }),
    transformIndexHtml: (html) => html.replaceAll(kStyleNoncePlaceholder, nonce),
    configureServer(server) {
      server.middlewares.use((_request, response, next) => {
        response.setHeader("Content-Security-Policy", policy);
        next();
      });
    },
  };
}

function completedPolicy(nonce: string, hotUpdates: string): string {
  const directives = kPagePolicy.split(";").map((directive) => directive.trim().split(/\s+/));
  for (const directive of directives) {
    if (directive[0] === "style-src") directive.push(`'nonce-${nonce}'`);
    if (directive[0] === "connect-src") directive.push(hotUpdates);
  }
  directives.push(["script-src", "'self'", `'nonce-${nonce}'`]);
  return directives.map((directive) => directive.join(" ")).join("; ");
}

export default defineConfig({
  plugins: [react(), projectVersion(), developmentPolicy()],
  // The development build's window loads the page from here instead of the embedded table.
  server: { port: kDevPort, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The embedded table expects every image as a file of its own, never a data: URL.
    assetsInlineLimit: 0,
  },
});
