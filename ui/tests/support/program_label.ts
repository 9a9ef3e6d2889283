// Imported before the pages' modules: the build label the program injects into every page (a
// release build's), as window.__MIVO_BUILD__.
(globalThis as { __MIVO_BUILD__?: string }).__MIVO_BUILD__ = "0.2.253-b8d4a219";
