// Placeholder for the presentation shell choice: always the desktop layout
// until the phone layout is built. Keeps the interface the boot calls.
(function (root) {
  'use strict';
  root.VantzShellSelection = {
    placeholder: true,
    readQueryPreference() { try { return new URLSearchParams(root.location.search).get('view'); } catch (_) { return null; } },
    writeStoredPreference() {},
    resolveShell() { return 'desktop'; },
    applyDocumentShell(shell) { if (root.document) root.document.documentElement.setAttribute('data-studio-shell-active', shell || 'desktop'); },
    syncHistoryForShell() {},
  };
})(typeof window !== 'undefined' ? window : globalThis);
