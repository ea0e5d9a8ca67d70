import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // The development shell loads the page from here instead of the embedded table.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The embedded table expects every image as a file of its own, never a data: URL.
    assetsInlineLimit: 0,
  },
});
