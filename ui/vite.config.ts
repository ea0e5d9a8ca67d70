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

export default defineConfig({
  plugins: [react(), projectVersion()],
  // The development shell loads the page from here instead of the embedded table.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The embedded table expects every image as a file of its own, never a data: URL.
    assetsInlineLimit: 0,
  },
});
