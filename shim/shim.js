// The page bridge script, served to every page of the local server as /_shim.js.
// Stand-in until the bridge lands: it only tells the page which player serves it.
(function () {
  "use strict";
  if (window.__qvShim) return;
  window.__qvShim = { version: "__QV_PLAYER_VERSION__" };
})();
